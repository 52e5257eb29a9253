// folder2hfs mount under load: a seeded run of random operations beside a
// host folder, two readers at once, and the mount killed in a write burst.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#include "edit/EditTestSupport.h"
#include "edit/HFSEditJournal.h"
#include "generator/GeneratorTestSupport.h"
#include "mount/MountTestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;
// The checker is run as a program of its own, so its verdict does not rest on the library calls
// that mounted the image.
const std::string kChecker = FOLDER2HFS_BINARY_DIR "/bin/hfscheck";

// Builds from an empty source folder, so each file a test later finds in the volume came through
// the mount. A failed build is only recorded here; the path is returned all the same.
fs::path emptyImage(const TempDir& dir, uint64_t size) {
    fs::create_directories(dir / "source");
    HFSBuildOptions options;
    options.volumeSize = size;
    options.volumeName = "Mounted";
    const fs::path image = dir / "disk.img";
    Error error;
    EXPECT_TRUE(buildImage(dir / "source", image, &error, options)) << error.description;
    return image;
}

// 0, or the errno of the step that failed.
int writeAt(const fs::path& path, const std::vector<uint8_t>& bytes, off_t offset, bool sync = false,
            int folder = AT_FDCWD) {
    // A relative path is resolved from `folder`, an absolute one ignores it. Without O_TRUNC the
    // bytes outside the written range stay.
    const int fd = ::openat(folder, path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return errno;
    int result = 0;
    if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) result = errno;
    if (result == 0 && sync && ::fsync(fd) != 0) result = errno;
    // The first error wins: a failing close is reported only when write and sync went well. It is
    // checked because a FUSE file system can report a failure at close.
    if (::close(fd) != 0 && result == 0) result = errno;
    return result;
}

// Has to wrap the system call directly: errno is read right after the status, and a call in
// between could overwrite it.
int outcome(int status) { return status == 0 ? 0 : errno; }

// The same random operation on the mount and on the host folder; both must end alike.
void randomStep(std::mt19937& random, const fs::path& mount, const fs::path& host) {
    // So few names make the steps meet files that earlier steps made, cut, moved or removed. Three
    // lie in `sub`, so a rename can cross folders, and `other` may equal `name`, a rename onto
    // itself.
    static const std::vector<std::string> names = {"a", "b", "c", "d", "sub/e", "sub/f", "sub/g"};
    const std::string name = names[random() % names.size()];
    const std::string other = names[random() % names.size()];
    // 0 to 4 write, 5 and 6 truncate, 7 and 8 rename, 9 unlinks.
    const int kind = static_cast<int>(random() % 10);
    int onMount = 0, onHost = 0;
    if (kind < 5) {
        // Drawn once and used on both sides. An offset past the end leaves a gap that must read as
        // zeros; a length of 0 makes the file without writing to it.
        const auto bytes = patterned(random() % 6000, static_cast<uint32_t>(random()));
        const off_t offset = static_cast<off_t>(random() % 20000);
        onMount = writeAt(mount / name, bytes, offset);
        onHost = writeAt(host / name, bytes, offset);
        // Read by a new open, which may find the kernel's cache of the file
        // (kept since its writes, a truncate and renames): it must hold what the volume holds.
        if (onHost == 0) {
            EXPECT_TRUE(readFile(mount / name) == readFile(host / name)) << name << " read through the mount";
        }
    } else if (kind < 7) {
        // Writes end at byte 25998 at most (19999 + 5999), so lengths up to 29999 grow files as
        // well as cut them.
        const off_t length = static_cast<off_t>(random() % 30000);
        onMount = outcome(::truncate((mount / name).c_str(), length));
        onHost = outcome(::truncate((host / name).c_str(), length));
    } else if (kind < 9) {
        onMount = outcome(::rename((mount / name).c_str(), (mount / other).c_str()));
        onHost = outcome(::rename((host / name).c_str(), (host / other).c_str()));
    } else {
        onMount = outcome(::unlink((mount / name).c_str()));
        onHost = outcome(::unlink((host / name).c_str()));
    }
    // Compares errno values, not just success: a missing file must give the same error on both
    // sides.
    EXPECT_EQ(onMount, onHost) << "operation " << kind << " on " << name << " / " << other;
}

TEST(MountStress, SeededOperationsMatchAHostFolder) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    // Seven files of at most 29,999 bytes come to about 205 KiB, far below 4 MiB, so the volume
    // does not run full where the host folder would not.
    const fs::path image = emptyImage(dir, 4 << 20);
    const fs::path host = dir / "host";
    fs::create_directories(host / "sub");
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        ASSERT_TRUE(fs::create_directory(mount / "sub"));
        std::mt19937 random(29);
        // Stops at the first mismatch: from then on the two folders may differ, and later steps
        // would only repeat it.
        for (int step = 0; step < 400 && !testing::Test::HasFailure(); ++step) randomStep(random, mount.folder(), host);
        mount.unmount();
    }
    // The expectation comes from the host folder alone. `sub` is added by hand since the loop
    // below takes regular files only.
    EditModel model;
    model.folders.insert("/sub");
    for (const auto& entry : fs::recursive_directory_iterator(host))
        if (entry.is_regular_file()) model.files["/" + fs::relative(entry.path(), host).string()].data = readFile(entry.path());
    // Without this, a run that ended with no files would compare nothing and pass.
    EXPECT_FALSE(model.files.empty());
    const CommandResult check = runCommand({kChecker, image.string()});
    EXPECT_EQ(check.status, 0) << check.output;
    expectVolumeMatches(image, model);
    expectHFSUtilsReads(image, hfsUtilsPaths(model, "Mounted"));
}

TEST(MountStress, TwoReadersOfOneLargeFileGetTheSameBytes) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    fs::create_directories(dir / "source");
    const auto bytes = patterned(8 << 20, 11);
    writeFile(dir / "source" / "large", bytes);
    HFSBuildOptions options;
    options.volumeName = "Mounted";
    Error error;
    ASSERT_TRUE(buildImage(dir / "source", dir / "disk.img", &error, options)) << error.description;
    TestMount mount(dir / "disk.img", dir / "mnt", {"--read-only"});
    ASSERT_TRUE(mount.isMounted());
    std::vector<uint8_t> first, second;
    // Each thread has its own descriptor, and so its own read position, and its own vector, so no
    // lock is needed. If the open fails the vector stays empty and the comparison after the joins
    // fails.
    auto reader = [&](std::vector<uint8_t>& out) {
        const int fd = ::open((mount / "large").c_str(), O_RDONLY);
        if (fd < 0) return;
        std::vector<uint8_t> piece(48 << 10);
        // Appends just the `n` bytes read: 8 MiB is no multiple of 48 KiB, so the last piece is
        // short.
        for (ssize_t n; (n = ::read(fd, piece.data(), piece.size())) > 0;) out.insert(out.end(), piece.begin(), piece.begin() + n);
        ::close(fd);
    };
    std::thread one(reader, std::ref(first)), two(reader, std::ref(second));
    one.join();
    two.join();
    EXPECT_TRUE(first == bytes);
    EXPECT_TRUE(second == bytes);
    mount.unmount();
}

TEST(MountStress, KilledInAWriteBurstKeepsEveryFsyncedFile) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    // At most 256 files of 256 KiB fit in 64 MiB, so the writer's loop ends at a failing write,
    // not at its limit of 1000.
    const fs::path image = emptyImage(dir, 64 << 20);
    std::vector<std::string> synced;
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        // A file written and never closed: its bytes are the mount's alone.
        const int open = ::open((mount / "unsynced").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(open, 0);
        const auto pending = patterned(1 << 20, 12);
        ASSERT_EQ(::write(open, pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
        std::atomic<int> count{0};
        std::mutex guard;
        // Names are opened in the mounted folder itself, never by path: once
        // the kill has unmounted it, a path would reach the host folder
        // beneath and "keep" a file the volume never saw.
        const int folder = ::open(mount.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        // A name is recorded only after its write, fsync and close all succeeded. The count is
        // raised after the name is stored, so a count of 12 means 12 names are there.
        std::thread writer([&] {
            for (int i = 0; i < 1000; ++i) {
                const std::string name = "burst" + std::to_string(i);
                if (writeAt(name, patterned(256 << 10, 100 + i), 0, true, folder) != 0) return;
                std::lock_guard<std::mutex> lock(guard);
                synced.push_back(name);
                ++count;
            }
        });
        while (count < 12) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The writer is still in its loop, so the kill can fall at any step of a write. Joining it
        // before `synced` is read makes the lock unnecessary from here on.
        mount.kill();
        writer.join();
        ::close(open);
        ::close(folder);
    }
    ASSERT_GE(synced.size(), 12u);
    bool rolledBack = false;
    Error error;
    // Recovery comes before the checker and the readers, as the mount never ended in order.
    // `rolledBack` is not tested, since the moment of the kill differs from run to run.
    ASSERT_TRUE(HFSEditJournal::recoverImage(image, &rolledBack, &error)) << error.description;
    const CommandResult check = runCommand({kChecker, image.string()});
    EXPECT_EQ(check.status, 0) << check.output;
    const EditModel found = volumeModel(image);
    std::map<std::string, std::vector<uint8_t>> expected;
    for (const std::string& name : synced) {
        // "burst" has five letters, so "burst12" gives 12 and the pattern seed 112: the contents
        // are made again, not stored.
        const int i = std::stoi(name.substr(5));
        ASSERT_TRUE(found.files.count("/" + name)) << name;
        EXPECT_TRUE(found.files.at("/" + name).data == patterned(256 << 10, 100 + i)) << name;
        expected["Mounted:" + name] = patterned(256 << 10, 100 + i);
    }
    // Only recorded names are compared. `unsynced` and a burst file cut off by the kill may be
    // there or not.
    expectHFSUtilsReadsAll(image, expected);
}

}  // namespace
}  // namespace hfs::test
