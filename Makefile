# The README's two commands: `make run` (the main job) and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-asan
JOBS       ?= $(shell nproc)
SAMPLE     ?= resources/Sample Folder
OUT        ?= $(BUILD)/Sample Folder.img

.PHONY: all deps configure build run test test-plain test-sanitize package clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The main job: build an image of the bundled sample folder, check it, list it.
run: build
	$(BUILD)/bin/folder2hfs build -o "$(OUT)" "$(SAMPLE)"
	$(BUILD)/bin/folder2hfs ls -l -R "$(OUT)"

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DFOLDER2HFS_SANITIZE=ON \
	  -DFOLDER2HFS_BUILD_GUI=OFF -DFOLDER2HFS_BUILD_BENCH=OFF
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-plain test-sanitize

# A Debian package of folder2hfs, hfscheck, the app and the man page, in $(BUILD)/.
package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
