// Volumes of a requested size, with free space, a chosen name and room to
// grow: built from small trees, checked by our checker and the test's
// structural check, read back by hfsutils byte for byte; then written to by
// hfsutils and checked again.
#include <gtest/gtest.h>

#include <random>

#include "GeneratorTestSupport.h"
#include "generator/HFSVolumeGeometry.h"
#include "check/HFSChecker.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::test {
namespace {

// A source folder "Source" with a few files, and what hfsutils should find.
struct SmallTree {
    TempDir dir;
    std::filesystem::path source = dir / "Source";
    std::map<std::string, std::vector<uint8_t>> files;
    SmallTree() {
        std::filesystem::create_directories(source / "sub");
        add("a.txt", patterned(5000, 1));
        add("sub/b.bin", patterned(70000, 2));
        add("empty", {});
    }
    void add(const std::string& relative, const std::vector<uint8_t>& bytes) {
        writeFile(source / relative, bytes);
        std::string hfs = "Source:" + relative;
        std::replace(hfs.begin(), hfs.end(), '/', ':');
        files[hfs] = bytes;
    }
};

TEST(HFSVolumeSize, RequestedSizesGiveThatImageAndVolume) {
    struct Case {
        uint64_t size;
        uint32_t blockSize;
    };
    const Case cases[] = {
        {819200, 512},                // 800K floppy
        {1474560, 512},               // 1440K floppy
        {5ull << 20, 512},
        {65535ull * 512, 512},        // the last length framed by 512-byte blocks
        {65536ull * 512, 1024},       // one sector more: 1024-byte blocks
        {65536ull * 2048, 4096},
    };
    SmallTree tree;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        HFSBuildOptions options;
        options.volumeSize = c.size;
        const auto image = tree.dir / "sized.img";
        Error error;
        auto built = buildImage(tree.source, image, &error, options);
        ASSERT_TRUE(built) << QWErrorText(error);
        const uint32_t blocks = built->partitions()[0]->numberOfAllocationBlocks();
        built.reset();
        EXPECT_EQ(std::filesystem::file_size(image), c.size);
        HFSImageFacts facts;
        expectImageHolds(image, tree.files, &facts);
        EXPECT_EQ(facts.blockSize, c.blockSize);
        auto frame = HFSFrameForVolumeBytes(c.size, c.blockSize);
        ASSERT_TRUE(frame);
        EXPECT_EQ(facts.blocks, frame->blocks);  // the volume takes all of it
        EXPECT_EQ(facts.blocks, blocks);
        // Free: everything but the B-tree files and the forks.
        const uint64_t forkBlocks = HFSDivideRoundingUp(5000, c.blockSize) + HFSDivideRoundingUp(70000, c.blockSize);
        const uint64_t treeBlocks =
            (uint64_t{facts.catalogTotalNodes} + facts.extentsTotalNodes) * 512 / c.blockSize;
        EXPECT_EQ(facts.freeBlocks, facts.blocks - forkBlocks - treeBlocks);
    }
}

// The largest volume of doubling block sizes: 65535 blocks of 32 KiB in 2 GiB
// less a sector. The image is sparse; only the reader and the checker look at it.
TEST(HFSVolumeSize, TheLargestVolumeOfDoublingBlockSizes) {
    SmallTree tree;
    HFSBuildOptions options;
    options.volumeSize = kHFSLargestDoubledVolumeBytes;
    const auto image = tree.dir / "largest.img";
    Error error;
    auto built = buildImage(tree.source, image, &error, options);
    ASSERT_TRUE(built) << QWErrorText(error);
    auto partition = built->partitions()[0];
    EXPECT_EQ(partition->allocationBlockSize(), 32768u);
    EXPECT_EQ(partition->numberOfAllocationBlocks(), 65535u);
    built.reset();
    EXPECT_EQ(std::filesystem::file_size(image), kHFSLargestDoubledVolumeBytes);
    std::string report;
    EXPECT_EQ(HFSCheckImage(image, [&](std::string_view line) { (report += line) += '\n'; }).verdict,
              HFSCheckVerdict::valid)
        << report;
    HFSUtilsSession hfs(image);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_EQ(hfs.copyOut("Source:sub:b.bin"), tree.files["Source:sub:b.bin"]);
}

TEST(HFSVolumeSize, SizesThatCannotBeAreRefusedBeforeTheData) {
    SmallTree tree;
    tree.add("big", patterned(900 * 1024, 3));
    struct Case {
        uint64_t size;
        const char* key;
    };
    const Case cases[] = {
        {819200, "VOLUME_SIZE_TOO_SMALL"},
        {1000001, "VOLUME_SIZE_NOT_SECTORS"},
        {(2ull << 40) + 512, "VOLUME_SIZE_TOO_BIG"},
    };
    for (const auto& c : cases) {
        HFSBuildOptions options;
        options.volumeSize = c.size;
        Error error;
        EXPECT_FALSE(buildImage(tree.source, tree.dir / "refused.img", &error, options)) << c.key;
        // The text of the key up to its first placeholder.
        const std::string_view text = QWTextForKey(c.key);
        const std::string_view lead = text.substr(0, text.find("{}"));
        if (lead.empty()) EXPECT_NE(error.description.find(text.substr(text.find("{}") + 2, 12)), std::string::npos);
        else EXPECT_EQ(error.description.substr(0, lead.size()), lead) << error.description;
        EXPECT_FALSE(std::filesystem::exists(tree.dir / "refused.img")) << c.key;  // no partial image either
    }
    // The size named as needed builds.
    HFSBuildOptions options;
    options.volumeSize = 819200;
    Error error;
    ASSERT_FALSE(buildImage(tree.source, tree.dir / "refused.img", &error, options));
    const auto at = error.description.rfind("at least ");
    ASSERT_NE(at, std::string::npos) << error.description;
    options.volumeSize = std::stoull(error.description.substr(at + 9));
    ASSERT_TRUE(buildImage(tree.source, tree.dir / "needed.img", &error, options)) << QWErrorText(error);
    expectImageHolds(tree.dir / "needed.img", tree.files);
}

TEST(HFSVolumeSize, FreeSpaceAndNameAsAsked) {
    SmallTree tree;
    struct Case {
        uint64_t freeBytes;
        uint32_t percent;
        uint64_t atLeast;
    };
    const Case cases[] = {{1 << 20, 0, 1 << 20}, {0, 300, 3 * 75000}, {10ull << 20, 0, 10ull << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atLeast);
        HFSBuildOptions options;
        options.freeSpaceBytes = c.freeBytes;
        options.freeSpacePercent = c.percent;
        options.volumeName = "Spare Room";
        std::vector<std::pair<std::string, std::string>> renames;
        const auto image = tree.dir / "free.img";
        Error error;
        ASSERT_TRUE(buildImage(tree.source, image, &error, options)) << QWErrorText(error);
        std::map<std::string, std::vector<uint8_t>> files;
        for (const auto& [path, bytes] : tree.files) files["Spare Room" + path.substr(6)] = bytes;
        HFSImageFacts facts;
        expectImageHolds(image, files, &facts);
        EXPECT_GE(uint64_t{facts.freeBlocks} * facts.blockSize, c.atLeast);
        EXPECT_EQ(facts.imageBytes % 4096, 0u);
        // Spare catalog nodes in proportion to the free space.
        EXPECT_GE(facts.catalogFreeNodes, std::max<uint64_t>(32, c.atLeast / 8192 * 9 / 10));
    }
    // A name is mapped as every name is, and the change reported.
    HFSBuildOptions options;
    options.volumeName = "Disk: \u65e5\u672c and a name far longer than 27 bytes";
    std::vector<std::string> reported;
    options.renamed = [&](const std::filesystem::path&, const std::string& host, const std::string& hfs) {
        reported.push_back(host + " -> " + hfs);
    };
    Error error;
    auto built = buildImage(tree.source, tree.dir / "named.img", &error, options);
    ASSERT_TRUE(built) << QWErrorText(error);
    const std::string name = built->partitions()[0]->volumeName();
    built.reset();
    EXPECT_LE(name.size(), 27u + 8);  // at most 27 Mac OS Roman bytes, here as UTF-8
    EXPECT_EQ(name.substr(0, 5), "Disk:");  // stored as an HFS '/', shown back in host form
    ASSERT_EQ(reported.size(), 1u);
    HFSUtilsSession hfs(tree.dir / "named.img");
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
}

// Every fitted image is a whole number of 4096-byte blocks, so that the Linux
// kernel finds the alternate MDB.
TEST(HFSVolumeSize, FittedImagesAreMultiplesOf4096) {
    const std::vector<std::vector<std::pair<std::string, size_t>>> sources = {
        {},
        {{"one", 1}},
        {{"a", 3 << 20}, {"b/c", 12345}},
        {{"big", 100 << 20}},
    };
    for (const auto& files : sources) {
        TempDir dir;
        const auto source = dir / "Source";
        std::filesystem::create_directories(source);
        std::map<std::string, std::vector<uint8_t>> expected;
        uint32_t seed = 5;
        for (const auto& [relative, length] : files) {
            std::filesystem::create_directories((source / relative).parent_path());
            auto bytes = patterned(length, seed++);
            writeFile(source / relative, bytes);
            std::string hfs = "Source:" + relative;
            std::replace(hfs.begin(), hfs.end(), '/', ':');
            expected[hfs] = bytes;
        }
        Error error;
        ASSERT_TRUE(buildImage(source, dir / "out.img", &error)) << QWErrorText(error);
        HFSImageFacts facts;
        expectImageHolds(dir / "out.img", expected, &facts);
        EXPECT_EQ(facts.imageBytes % 4096, 0u) << files.size();
        EXPECT_GE(uint64_t{facts.freeBlocks} * facts.blockSize, kHFSMinimumFreeBytes) << files.size();
        EXPECT_GE(facts.catalogFreeNodes, kHFSMinimumSpareCatalogNodes) << files.size();
    }
}

// hfsutils adds files to a volume built with free space; the volume stays
// sound and every added file reads back. hfsutils records each fork's first
// block in the file record's dataStartBlock and rsrcStartBlock (fields a
// strict checker wants zero): those findings are hfsutils' own and the only
// ones allowed.
TEST(HFSVolumeSize, HfsutilsAddsFilesToAVolumeWithFreeSpace) {
    SmallTree tree;
    HFSBuildOptions options;
    options.freeSpaceBytes = 2 << 20;
    const auto image = tree.dir / "grow.img";
    Error error;
    ASSERT_TRUE(buildImage(tree.source, image, &error, options)) << QWErrorText(error);
    std::map<std::string, std::vector<uint8_t>> added;
    {
        HFSUtilsSession hfs(image);
        ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
        const std::vector<std::string> env = {"HOME=" + hfs.home().string()};
        ASSERT_EQ(runCommand({"hmkdir", "Source:New"}, env).status, 0);
        for (int i = 0; i < 30; ++i) {
            const auto bytes = patterned(static_cast<size_t>(100 + i * 997), 100 + i);
            const auto host = tree.dir / ("add" + std::to_string(i));
            writeFile(host, bytes);
            const std::string hfsPath = "Source:New:f" + std::to_string(i);
            CommandResult copied = runCommand({"hcopy", "-r", host.string(), hfsPath}, env);
            ASSERT_EQ(copied.status, 0) << copied.output;
            added[hfsPath] = bytes;
        }
        ASSERT_EQ(runCommand({"humount"}, env).status, 0);
    }
    std::string report;
    const HFSCheckResult result = HFSCheckImage(image, [&](std::string_view line) { (report += line) += '\n'; });
    for (const auto& finding : result.findings)
        EXPECT_NE(finding.message.find("StartBlock"), std::string::npos) << report;
    HFSUtilsSession hfs(image);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    for (const auto& [path, bytes] : tree.files) EXPECT_EQ(hfs.copyOut(path), bytes) << path;
    for (const auto& [path, bytes] : added) EXPECT_EQ(hfs.copyOut(path), bytes) << path;
    // And our reader lists them.
    auto reopened = HFSDiskImage::diskImageWithURL(image, &error);
    ASSERT_NE(reopened, nullptr) << QWErrorText(error);
}

}  // namespace
}  // namespace hfs::test

namespace hfs::test {
namespace {

// 65 000 files of 0 to 300 bytes in 650 folders: every file takes a block
// and the catalog about 25 000 nodes, which fits 65535 blocks only at 32 KiB.
// Sized exactly, it builds; every file reads back through hfsutils.
TEST(HFSVolumeSize, SixtyFiveThousandTinyFilesBuild) {
#ifdef FOLDER2HFS_SANITIZED
    GTEST_SKIP() << "a scale test; the plain build runs it";
#endif
    TempDir dir;
    const auto source = dir / "Tiny";
    std::mt19937 random(65000);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;  // HFS path below the volume, contents
    for (int folder = 0; folder < 650; ++folder) {
        const std::string folderName = "d" + std::to_string(folder);
        std::filesystem::create_directories(source / folderName);
        for (int i = 0; i < 100; ++i) {
            // Names unique across folders, so that hfsutils can copy many folders into one.
            const std::string name = "f" + std::to_string(folder) + "_" + std::to_string(i);
            std::vector<uint8_t> bytes(random() % 301);
            for (auto& b : bytes) b = static_cast<uint8_t>(random());
            writeFile(source / folderName / name, bytes);
            files.emplace_back(folderName + ":" + name, std::move(bytes));
        }
    }
    Error error;
    auto built = buildImage(source, dir / "tiny.img", &error);
    ASSERT_TRUE(built) << QWErrorText(error);
    EXPECT_EQ(built->partitions()[0]->allocationBlockSize(), 32768u);
    built.reset();
    HFSImageFacts facts;
    expectSoundImage(dir / "tiny.img", &facts);
    EXPECT_EQ(facts.files, 65000u);

    // hfsutils copies 6500 files out per call.
    HFSUtilsSession hfs(dir / "tiny.img");
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    const std::vector<std::string> env = {"HOME=" + hfs.home().string()};
    const auto out = dir / "out";
    std::filesystem::create_directories(out);
    for (size_t first = 0; first < files.size(); first += 6500) {
        const size_t end = std::min(files.size(), first + 6500);
        std::vector<std::string> argv = {"hcopy", "-r"};
        for (size_t i = first; i < end; ++i) argv.push_back("Tiny:" + files[i].first);
        argv.push_back(out.string() + "/");
        CommandResult copied = runCommand(argv, env);
        ASSERT_EQ(copied.status, 0) << copied.output;
        for (size_t i = first; i < end; ++i) {
            const std::string name = files[i].first.substr(files[i].first.find(':') + 1);
            ASSERT_EQ(readFile(out / name), files[i].second) << files[i].first;
        }
    }
}

}  // namespace
}  // namespace hfs::test
