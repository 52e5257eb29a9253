// Files written into a mount as streams (from their start on, straight into
// reserved blocks of the image) and the ways out of that path: two writers at
// once, a seek back, a read, a rename or unlink while open, a truncated
// file on a volume without room for both forks, and a kill before release.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "edit/EditTestSupport.h"
#include "edit/HFSEditJournal.h"
#include "generator/GeneratorTestSupport.h"
#include "mount/MountTestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

fs::path imageWith(const TempDir& dir, uint64_t size, const std::map<std::string, std::vector<uint8_t>>& files) {
    const fs::path source = dir / "source";
    fs::create_directories(source);
    for (const auto& [name, bytes] : files) writeFile(source / name, bytes);
    HFSBuildOptions options;
    options.volumeSize = size;
    options.volumeName = "Mounted";
    const fs::path image = dir / "disk.img";
    Error error;
    EXPECT_TRUE(buildImage(source, image, &error, options)) << error.description;
    return image;
}

// Writes all of `bytes` at `offset` through `fd`.
void put(int fd, const std::vector<uint8_t>& bytes, size_t from, size_t length, off_t offset) {
    ASSERT_EQ(::pwrite(fd, bytes.data() + from, length, offset), static_cast<ssize_t>(length)) << std::strerror(errno);
}

int openFile(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags, 0644);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    return fd;
}

TEST(MountStreams, WritersAtOnceASeekBackAReadARenameAndAnUnlink) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = imageWith(dir, 32 << 20, {{"replaced", patterned(70000, 1)}});
    EditModel model = volumeModel(image);
    const auto first = patterned((3 << 20) + 123, 2), second = patterned((2 << 20) + 7, 3);
    const auto third = patterned(3 << 20, 4), fourth = patterned(1 << 20, 5), fifth = patterned(600000, 6);
    const auto patch = patterned(5000, 7);
    auto patched = third;
    std::copy(patch.begin(), patch.end(), patched.begin() + 100000);
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        // Two streams in turns of 256 KiB; the first is committed while the second still runs.
        const int a = openFile(mount / "first", O_WRONLY | O_CREAT | O_EXCL);
        const int b = openFile(mount / "second", O_WRONLY | O_CREAT | O_EXCL);
        for (size_t at = 0; at < first.size() || at < second.size(); at += 256 << 10) {
            if (at < first.size()) put(a, first, at, std::min<size_t>(256 << 10, first.size() - at), static_cast<off_t>(at));
            if (at < second.size()) put(b, second, at, std::min<size_t>(256 << 10, second.size() - at), static_cast<off_t>(at));
        }
        EXPECT_EQ(::close(a), 0);
        EXPECT_EQ(readFile(mount / "first"), first);
        EXPECT_EQ(fs::file_size(mount / "second"), second.size());
        EXPECT_EQ(::close(b), 0);

        // A stream that seeks back: its bytes come into memory, and the write lands in them.
        const int c = openFile(mount / "third", O_RDWR | O_CREAT | O_EXCL);
        put(c, third, 0, 2 << 20, 0);
        put(c, patch, 0, patch.size(), 100000);
        put(c, third, 2 << 20, 1 << 20, 2 << 20);
        EXPECT_EQ(::close(c), 0);

        // A read of a stream, a rename while it is open, then more of it.
        const int d = openFile(mount / "fourth", O_RDWR | O_CREAT | O_EXCL);
        put(d, fourth, 0, 512 << 10, 0);
        std::vector<uint8_t> back(1000);
        ASSERT_EQ(::pread(d, back.data(), back.size(), 300000), 1000);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), fourth.begin() + 300000));
        EXPECT_EQ(::rename((mount / "fourth").c_str(), (mount / "renamed").c_str()), 0);
        put(d, fourth, 512 << 10, 512 << 10, 512 << 10);
        EXPECT_EQ(::close(d), 0);

        // A stream over an existing file, and one unlinked before its close.
        const int e = openFile(mount / "replaced", O_WRONLY | O_TRUNC);
        put(e, fifth, 0, fifth.size(), 0);
        EXPECT_EQ(::close(e), 0);
        const int f = openFile(mount / "gone", O_WRONLY | O_CREAT | O_EXCL);
        put(f, fifth, 0, 300000, 0);
        EXPECT_EQ(::unlink((mount / "gone").c_str()), 0);
        put(f, fifth, 300000, 300000, 300000);
        EXPECT_EQ(::close(f), 0);
        EXPECT_EQ(readFile(mount / "renamed"), fourth);
        mount.unmount();
    }
    model.files["/first"].data = first;
    model.files["/second"].data = second;
    model.files["/third"].data = patched;
    model.files["/renamed"].data = fourth;
    model.files["/replaced"].data = fifth;
    expectImageHolds(image, model);
}

// With no room for the new fork beside the old, a stream over the file
// comes into memory and the fork is replaced in the old one's blocks.
TEST(MountStreams, TruncatedFileWithoutRoomForTwoForks) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = imageWith(dir, 8 << 20, {{"large", patterned(5 << 20, 8)}});
    EditModel model = volumeModel(image);
    const auto bytes = patterned(5 << 20, 9);
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        const int fd = openFile(mount / "large", O_WRONLY | O_TRUNC);
        for (size_t at = 0; at < bytes.size(); at += 1 << 20) put(fd, bytes, at, 1 << 20, static_cast<off_t>(at));
        EXPECT_EQ(::close(fd), 0);
        mount.unmount();
    }
    model.files["/large"].data = bytes;
    expectImageHolds(image, model);
}

// Blocks a stream holds beyond its bytes go back before another file is
// refused room: two files that fit the volume together are both written.
TEST(MountStreams, ReservedBlocksLeaveRoomForOtherWriters) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = imageWith(dir, 16 << 20, {});
    EditModel model = volumeModel(image);
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        struct statvfs status {};
        ASSERT_EQ(::statvfs(mount.folder().c_str(), &status), 0);
        const uint64_t free = uint64_t{status.f_bavail} * status.f_frsize;
        const auto first = patterned(static_cast<size_t>(free * 3 / 10), 14);
        const auto second = patterned(static_cast<size_t>(free * 6 / 10), 15);
        const int a = openFile(mount / "first", O_WRONLY | O_CREAT | O_EXCL);
        for (size_t at = 0; at < first.size(); at += 64 << 10)
            put(a, first, at, std::min<size_t>(64 << 10, first.size() - at), static_cast<off_t>(at));
        const int b = openFile(mount / "second", O_WRONLY | O_CREAT | O_EXCL);
        for (size_t at = 0; at < second.size(); at += 64 << 10)
            put(b, second, at, std::min<size_t>(64 << 10, second.size() - at), static_cast<off_t>(at));
        EXPECT_EQ(::close(b), 0);
        EXPECT_EQ(::close(a), 0);
        mount.unmount();
        model.files["/first"].data = first;
        model.files["/second"].data = second;
    }
    expectImageHolds(image, model);
}

// Killed while streams run and after commits made beside them: the image is
// what the last commit left, the streams' blocks free again.
TEST(MountStreams, KilledBeforeReleaseLeavesTheFilesAsCommitted) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const auto old = patterned(40000, 10);
    const fs::path image = imageWith(dir, 32 << 20, {{"old", old}});
    EditModel model = volumeModel(image);
    const auto synced = patterned(1 << 20, 11), done = patterned(700000, 12);
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        const int fresh = openFile(mount / "fresh", O_WRONLY | O_CREAT | O_EXCL);
        const int over = openFile(mount / "old", O_WRONLY | O_TRUNC);
        const int sync = openFile(mount / "synced", O_WRONLY | O_CREAT | O_EXCL);
        for (int i = 0; i < 4; ++i) {
            put(fresh, patterned(1 << 20, 20 + i), 0, 1 << 20, static_cast<off_t>(i) << 20);
            put(over, patterned(1 << 20, 30 + i), 0, 1 << 20, static_cast<off_t>(i) << 20);
        }
        put(sync, synced, 0, synced.size(), 0);
        EXPECT_EQ(::fsync(sync), 0);
        put(sync, patterned(300000, 13), 0, 300000, static_cast<off_t>(synced.size()));
        // Commits while the streams hold their blocks.
        const int other = openFile(mount / "done", O_WRONLY | O_CREAT | O_EXCL);
        put(other, done, 0, done.size(), 0);
        EXPECT_EQ(::close(other), 0);
        put(fresh, patterned(1 << 20, 24), 0, 1 << 20, 4 << 20);
        mount.kill();
        ::close(fresh);
        ::close(over);
        ::close(sync);
    }
    bool rolledBack = false;
    Error error;
    ASSERT_TRUE(HFSEditJournal::recoverImage(image, &rolledBack, &error)) << error.description;
    model.files["/fresh"] = {};  // made (one commit), never written
    model.files["/old"].data = old;
    model.files["/synced"].data = synced;
    model.files["/done"].data = done;
    expectImageHolds(image, model);
}

}  // namespace
}  // namespace hfs::test
