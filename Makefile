# The README's two commands: `make run` (the main job) and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-asan
BUILD_FUZZ ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz`; `make test` runs each briefly.
FUZZ_SECONDS ?= 60
# Every source of tests/fuzz but the replay driver is one target.
FUZZ_TARGETS := $(basename $(notdir $(filter-out %FuzzReplayMain.cpp,$(wildcard tests/fuzz/*.cpp))))
JOBS       ?= $(shell nproc)
SAMPLE     ?= resources/Sample Folder
OUT        ?= $(BUILD)/Sample Folder.img

.PHONY: all deps deps-test configure build run test test-plain test-sanitize fuzz package clean

all: build

# What a build needs; deps-test adds what the tests, fuzzing, the screenshot,
# the benchmarks and the packages run.
deps:
	./scripts/install-deps

deps-test:
	./scripts/install-deps --test

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The main job: build an image of the bundled sample folder, check it, list it.
# It builds only the two programs that job runs (the tool and the checker it
# falls back on), not the app, the tests or the benchmarks.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target folder2hfs hfscheck
	$(BUILD)/bin/folder2hfs build -o "$(OUT)" "$(SAMPLE)"
	$(BUILD)/bin/folder2hfs ls -l -R "$(OUT)"

# The project's own tests treat compiler warnings as errors.
test-plain: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFOLDER2HFS_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps-test
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DFOLDER2HFS_SANITIZE=ON -DFOLDER2HFS_WERROR=ON \
	  -DFOLDER2HFS_BUILD_GUI=OFF -DFOLDER2HFS_BUILD_BENCH=OFF
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer), each
# run for FUZZ_SECONDS from its seed corpus in tests/fuzz/corpus/NAME; new
# inputs go to $(BUILD_FUZZ)/corpus/NAME, findings (crash-*, leak-*, timeout-*)
# to $(BUILD_FUZZ)/findings/NAME, and the run fails when there is one. A
# finding, once fixed, is kept in tests/fuzz/regressions/NAME.
fuzz: deps-test
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DFOLDER2HFS_FUZZ=ON -DFOLDER2HFS_WERROR=ON -DFOLDER2HFS_BUILD_GUI=OFF -DFOLDER2HFS_BUILD_BENCH=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$t $(BUILD_FUZZ)/findings/$$t $(BUILD_FUZZ)/logs; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s (log: $(BUILD_FUZZ)/logs/$$t.log)"; \
	  status=0; $(BUILD_FUZZ)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=$(BUILD_FUZZ)/findings/$$t/ \
	    $(BUILD_FUZZ)/corpus/$$t tests/fuzz/corpus/$$t > $(BUILD_FUZZ)/logs/$$t.log 2>&1 || status=$$?; \
	  grep -E "INITED|DONE|number_of_executed_units|peak_rss|ERROR|SUMMARY" $(BUILD_FUZZ)/logs/$$t.log || true; \
	  if [ $$status -ne 0 ] || [ -n "$$(ls -A $(BUILD_FUZZ)/findings/$$t)" ]; then \
	    echo "fuzz: $$t found a problem (status $$status):"; ls $(BUILD_FUZZ)/findings/$$t; exit 1; fi; \
	done

test: test-plain test-sanitize
	$(MAKE) fuzz FUZZ_SECONDS=12

# Two Debian packages in $(BUILD)/: folder2hfs (the tool, hfscheck, their man
# pages) and folder2hfs-gui (the app, its menu entry, icon and man page).
package: deps-test configure
	cmake --build $(BUILD) -j $(JOBS)
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
