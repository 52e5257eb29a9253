// Where a build writes its image: a hidden temporary file beside the target,
// renamed over it only once the volume is complete. An existing image survives
// every failed or cancelled build byte for byte; a link as target is followed;
// an item other than a regular file is never replaced.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>

#include "GeneratorTestSupport.h"
#include "btree/HFSCatalogNode.h"
#include "records/HFSCatalogLeafRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

const std::vector<uint8_t> kOldImage{'o', 'l', 'd', ' ', 'i', 'm', 'a', 'g', 'e'};

// The names in `dir`, so that a test sees any hidden file left behind.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ReplacementTree {
    TempDir dir;
    fs::path source = dir / "Source";
    fs::path image = dir / "disk.img";
    ReplacementTree() {
        fs::create_directory(source);
        writeFile(source / "a.txt", std::string("contents of a"));
        writeFile(image, kOldImage);
    }
};

TEST(HFSImageReplacement, AFinishedBuildReplacesTheImage) {
    ReplacementTree tree;
    Error error;
    ASSERT_TRUE(buildImage(tree.source, tree.image, &error)) << QWErrorText(error);
    expectImageHolds(tree.image, {{"Source:a.txt", readFile(tree.source / "a.txt")}});
    EXPECT_EQ(namesIn(tree.dir.path()), (std::vector<std::string>{"Source", "disk.img"}));
}

// Each way a build can end early leaves the old image as it was and no
// temporary file.
struct FailedBuild {
    const char* name;
    void (*prepare)(ReplacementTree&, HFSBuildOptions&);
};

class HFSImageReplacementFailure : public ::testing::TestWithParam<FailedBuild> {};

TEST_P(HFSImageReplacementFailure, KeepsTheOldImageAndLeavesNothing) {
    ReplacementTree tree;
    HFSBuildOptions options;
    GetParam().prepare(tree, options);
    Error error;
    EXPECT_FALSE(buildImage(tree.source, tree.image, &error, options));
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(readFile(tree.image), kOldImage);
    std::vector<std::string> names = namesIn(tree.dir.path());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind(".disk", 0) == 0; }),
              0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HFSImageReplacementFailure,
    ::testing::Values(
        FailedBuild{"MissingSource", [](ReplacementTree& tree, HFSBuildOptions&) { fs::remove_all(tree.source); }},
        FailedBuild{"Cancelled",
                    [](ReplacementTree&, HFSBuildOptions& options) {
                        options.cancelFlag = std::make_shared<std::atomic<bool>>(true);
                    }},
        FailedBuild{"CancelledAtTheLastItem",
                    [](ReplacementTree&, HFSBuildOptions& options) {
                        // The flag is raised when the scan is already past every item.
                        auto flag = std::make_shared<std::atomic<bool>>(false);
                        options.cancelFlag = flag;
                        options.itemImported = [flag](const HostItem& item) {
                            if (item.url.filename() == "a.txt") flag->store(true);
                        };
                    }},
        FailedBuild{"FileTooBig",
                    [](ReplacementTree& tree, HFSBuildOptions&) {
                        fs::resize_file(tree.source / "a.txt", uint64_t{5} << 30);  // sparse, over 4 GiB
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HFSImageReplacement, ALinkAsTargetIsFollowedAndStaysALink) {
    ReplacementTree tree;
    fs::create_directory(tree.dir / "images");
    fs::rename(tree.image, tree.dir / "images" / "real.img");
    fs::create_symlink("images/real.img", tree.image);
    Error error;
    ASSERT_TRUE(buildImage(tree.source, tree.image, &error)) << QWErrorText(error);
    EXPECT_TRUE(fs::is_symlink(tree.image));
    expectImageHolds(tree.dir / "images" / "real.img", {{"Source:a.txt", readFile(tree.source / "a.txt")}});
    EXPECT_EQ(namesIn(tree.dir / "images"), std::vector<std::string>{"real.img"});

    // A dangling link gets its file made where it points.
    fs::remove(tree.dir / "images" / "real.img");
    ASSERT_TRUE(buildImage(tree.source, tree.image, &error)) << QWErrorText(error);
    EXPECT_TRUE(fs::is_symlink(tree.image));
    EXPECT_TRUE(fs::is_regular_file(tree.dir / "images" / "real.img"));
}

TEST(HFSImageReplacement, RefusesEveryTargetThatIsNoRegularFile) {
    ReplacementTree tree;
    fs::create_directory(tree.dir / "folder");
    ASSERT_EQ(::mkfifo((tree.dir / "fifo").c_str(), 0644), 0);
    fs::create_symlink("fifo", tree.dir / "link-to-fifo");
    fs::create_symlink("loop", tree.dir / "loop");
    for (const char* name : {"folder", "fifo", "link-to-fifo", "/dev/null", "loop"}) {
        const fs::path target = name[0] == '/' ? fs::path(name) : tree.dir / name;
        Error error;
        EXPECT_FALSE(HFSDiskImage::imageTargetForURL(target, &error)) << name;
        EXPECT_FALSE(buildImage(tree.source, target, &error)) << name;
        EXPECT_NE(error.description.find(target.string()), std::string::npos) << error.description;
    }
    EXPECT_TRUE(fs::is_fifo(tree.dir / "fifo"));
    EXPECT_TRUE(fs::is_empty(tree.dir / "folder"));
    EXPECT_EQ(namesIn(tree.dir.path()),
              (std::vector<std::string>{"Source", "disk.img", "fifo", "folder", "link-to-fifo", "loop"}));
}

// An image that replaces a file keeps that file's permissions, whatever the
// umask; a new one gets the mode a new file gets under the caller's umask.
TEST(HFSImageReplacement, TheImageKeepsTheModeOfTheOneItReplaces) {
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        ReplacementTree tree;
        fs::permissions(tree.image, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_all);
        const fs::path fresh = tree.dir / "fresh.img";
        const mode_t previous = ::umask(mask);
        Error error;
        const bool built = buildImage(tree.source, tree.image, &error) != nullptr;
        const bool builtFresh = buildImage(tree.source, fresh, &error) != nullptr;
        ::umask(previous);
        ASSERT_TRUE(built && builtFresh) << QWErrorText(error);
        struct stat st {};
        ASSERT_EQ(::stat(tree.image.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0607u) << std::oct << mask;
        ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
        expectSoundImage(fresh);
        expectSoundImage(tree.image);
    }
}

}  // namespace
}  // namespace hfs::test

namespace hfs::test {
namespace {

// Reading decodes each node of a tree once per open partition: every index
// record that points at a node hands out the same node object, listed as often
// as the caller likes.
TEST(HFSNodeLoading, EveryNodeIsDecodedOncePerPartition) {
    TempDir dir;
    fs::create_directory(dir / "Source");
    for (int i = 0; i < 300; ++i) writeFile(dir / "Source" / ("file " + std::to_string(i)), std::string("x"));
    Error error;
    ASSERT_TRUE(buildImage(dir / "Source", dir / "disk.img", &error)) << QWErrorText(error);
    expectImageHolds(dir / "disk.img", {{"Source:file 299", {'x'}}});

    auto image = HFSDiskImage::diskImageWithURL(dir / "disk.img", &error);
    ASSERT_TRUE(image) << QWErrorText(error);
    auto partition = image->partitions().front();
    auto root = partition->rootCatalogNode();
    ASSERT_TRUE(root && !root->isLeaf());
    std::map<uint32_t, std::shared_ptr<HFSBTreeNode>> seen;
    for (int pass = 0; pass < 2; ++pass) {
        auto roots = root->childrenOfDirectoryWithID(kHFSRootParentID, &error);
        ASSERT_TRUE(roots) << QWErrorText(error);
        auto files = roots->front()->children();
        ASSERT_TRUE(files);
        EXPECT_EQ(files->size(), 300u);
        for (const auto& record : root->records()) {
            auto child = record->childNode();
            ASSERT_TRUE(child);
            auto [it, fresh] = seen.emplace(record->pointer(), child);
            EXPECT_EQ(it->second, child) << "node " << record->pointer() << " decoded again";
            EXPECT_EQ(partition->loadedNode(kHFSCatalogTreeID, record->pointer()), child);
        }
    }

    // A damaged root whose second index record points at the first one's
    // child: both records hand out one node (a chain of such nodes once made
    // every record decode a copy of everything below it).
    uint64_t rootOffset = 0;
    ASSERT_TRUE(partition->getOffset(rootOffset, kHFSCatalogTreeID, root->nodeNumber(), &error));
    rootOffset += partition->offset();
    image.reset();
    std::vector<uint8_t> bytes = readFile(dir / "disk.img");
    auto be16 = [&](uint64_t at) { return static_cast<uint32_t>(bytes[at] << 8 | bytes[at + 1]); };
    const uint64_t first = rootOffset + be16(rootOffset + 512 - 2);
    const uint64_t second = rootOffset + be16(rootOffset + 512 - 4);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(first + 1 + bytes[first]), 4,
                bytes.begin() + static_cast<ptrdiff_t>(second + 1 + bytes[second]));
    writeFile(dir / "damaged.img", bytes);
    image = HFSDiskImage::diskImageWithURL(dir / "damaged.img", &error);
    ASSERT_TRUE(image) << QWErrorText(error);
    const auto& records = image->partitions().front()->rootCatalogNode()->records();
    ASSERT_GE(records.size(), 2u);
    ASSERT_EQ(records[0]->pointer(), records[1]->pointer());
    EXPECT_EQ(records[0]->childNode(), records[1]->childNode());
}

}  // namespace
}  // namespace hfs::test
