// `folder2hfs resize` as a user runs it: the image grows in its place with
// every item's ID kept (hfsutils' `hls -i` lists the same IDs), a size too
// small and an image another command holds open for editing are refused, and
// the image stays byte for byte as it was. A build from an image being edited
// is refused too.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "edit/HFSEditLock.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// An image of a small tree, built by the tool.
fs::path builtImage(const TempDir& dir) {
    fs::create_directories(dir / "Disk" / "Folder");
    writeFile(dir / "Disk" / "Folder" / "file", patterned(40000, 5));
    writeFile(dir / "Disk" / "note", std::string("note"));
    const fs::path image = dir / "Disk.img";
    const CommandResult built = tool({"build", "--no-check", "-q", "-o", image.string(), (dir / "Disk").string()});
    EXPECT_EQ(built.status, 0) << built.output;
    return image;
}

std::string idListing(const TempDir& dir, const fs::path& image) {
    const std::vector<std::string> env{"HOME=" + dir.path().string()};
    const CommandResult mounted = runCommand({"hmount", image.string()}, env);
    EXPECT_EQ(mounted.status, 0) << mounted.output;
    const std::string listing = runCommand({"hls", "-i", "-a", "-l", "-R"}, env).output;
    runCommand({"humount"}, env);
    return listing;
}

TEST(ToolResize, GrowsInPlaceKeepingIDs) {
    TempDir dir;
    const fs::path image = builtImage(dir);
    const std::string before = idListing(dir, image);
    const CommandResult resized = tool({"resize", image.string(), "--size", "3M"});
    ASSERT_EQ(resized.status, 0) << resized.output;
    EXPECT_EQ(fs::file_size(image), 3u << 20);
    EXPECT_EQ(idListing(dir, image), before);
    EXPECT_EQ(tool({"check", "-q", image.string()}).status, 0);
}

TEST(ToolResize, RefusalsLeaveTheImageAsItWas) {
    TempDir dir;
    const fs::path image = builtImage(dir);
    const std::vector<uint8_t> before = readFile(image);
    const CommandResult small = tool({"resize", image.string(), "--size", "64K"});
    EXPECT_EQ(small.status, 1) << small.output;
    EXPECT_NE(small.output.find("needs at least"), std::string::npos) << small.output;
    EXPECT_EQ(tool({"resize", image.string()}).status, 2);
    {
        // Another of our commands holds the image for editing.
        const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(HFSEditLock::lockImage(fd, image, HFSEditLockKind::Exclusive));
        const CommandResult locked = tool({"resize", image.string(), "--size", "3M"});
        EXPECT_EQ(locked.status, 1) << locked.output;
        EXPECT_NE(locked.output.find("Disk.img"), std::string::npos) << locked.output;
        EXPECT_EQ(locked.output.find("Checking"), std::string::npos) << locked.output;
        ::close(fd);
    }
    EXPECT_EQ(readFile(image), before);
}

// A build from an image reads it under a shared lock: one being edited is refused.
TEST(ToolResize, BuildFromAnImageBeingEditedIsRefused) {
    TempDir dir;
    const fs::path image = builtImage(dir);
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(HFSEditLock::lockImage(fd, image, HFSEditLockKind::Exclusive));
    const CommandResult refused = tool({"build", "-o", (dir / "Copy.img").string(), image.string()});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_FALSE(fs::exists(dir / "Copy.img"));
    ::close(fd);
    const CommandResult built = tool({"build", "-o", (dir / "Copy.img").string(), image.string()});
    EXPECT_EQ(built.status, 0) << built.output;
    EXPECT_EQ(idListing(dir, dir / "Copy.img"), idListing(dir, image));
}

}  // namespace
}  // namespace hfs::test
