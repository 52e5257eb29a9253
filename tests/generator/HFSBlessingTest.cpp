// Blessed system folders: drFndrInfo[0] names the folder holding a System and
// a Finder, and the boot blocks come from the System file's 'boot' resource 1.
// System and Finder are made with AppleDouble sidecars (codes and resource fork).
#include <gtest/gtest.h>

#include <random>

#include "GeneratorTestSupport.h"
#include "check/HFSChecker.h"
#include "macfiles/ResourceMap.h"
#include "records/HFSCatalogLeafRecord.h"
#include "support/MacFileWriters.h"
#include "support/QWDiagnosticLog.h"
#include "support/ResourceForkWriter.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::test {
namespace {

// 32 bytes of Finder information: type and creator, the rest zero.
Bytes finderInfo(uint32_t type, uint32_t creator) {
    Bytes info(32, 0);
    BigEndianWriter w(info);
    w.u32(0, type);
    w.u32(4, creator);
    return info;
}

// A Mac file: its data fork, and an AppleDouble sidecar with its codes and resource fork.
void macFile(const std::filesystem::path& path, uint32_t type, uint32_t creator, const Bytes& data,
             const Bytes& resourceFork) {
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, data);
    // Entry 9 is the Finder information and entry 2 the resource fork; the magic number 0x00051607
    // makes the container AppleDouble, which carries no data fork, so that one is written as the
    // file itself.
    std::vector<AppleEntry> entries{{9, finderInfo(type, creator)}};
    // An empty fork gets no entry at all, as for the Finder made below.
    if (!resourceFork.empty()) entries.push_back({2, resourceFork});
    writeFile(path.parent_path() / ("._" + path.filename().string()), makeAppleSingle(entries, 0x00051607));
}

// Two 512-byte sectors, the size of a volume's boot blocks, beginning with their 'LK' signature.
// Built once, so the fork written and the bytes expected later are the same.
const Bytes& bootCode() {
    static const Bytes boot = [] {
        Bytes b = patterned(1024, 9);
        b[0] = 'L';
        b[1] = 'K';
        return b;
    }();
    return boot;
}

// One row of the table: the first fields shape the source tree and the options, blessed and
// bootFromSystem say what the image must then show.
struct Case {
    const char* what;
    bool systemHasBoot;     // the System file's resource fork holds 'boot' 1
    bool withFinder;        // a Finder beside the System
    bool bless;             // HFSBuildOptions::bless
    const char* blessFolder;
    const char* blessed;    // the folder expected in drFndrInfo[0]; "" for none
    bool bootFromSystem;    // the boot blocks are the resource's bytes (else zero)
};

// Rows differ in few fields so that each rule stands out. Without a Finder the System Folder is
// blessed when blessFolder names it, but not when the folder has to be found. Naming "Apps"
// blesses a folder without a System, so its boot blocks stay zero although the System Folder has a
// 'boot' 1.
const Case kCases[] = {
    {"a System Folder", true, true, true, "", "System Folder", true},
    {"blessing turned off", true, true, false, "", "", false},
    {"another folder named", true, true, true, "Apps", "Apps", false},
    {"the System Folder named", true, false, true, "System Folder", "System Folder", true},
    {"no Finder beside the System", true, false, true, "", "", false},
    {"a System without 'boot' 1", false, true, true, "", "System Folder", false},
};

class HFSBlessing : public ::testing::TestWithParam<Case> {};

// Builds one row's tree, then follows the blessing through three stages: the image object returned
// by the build, the raw bytes of the file, and the volume opened afresh.
TEST_P(HFSBlessing, BlessesTheSystemFolderAndTakesItsBootBlocks) {
    const Case& c = GetParam();
    TempDir dir;
    const auto source = dir / "Boot Disk";
    const Bytes readme = patterned(3000, 1);
    std::filesystem::create_directories(source / "Apps");
    writeFile(source / "Apps" / "readme", readme);
    // The string resource is there in every row, so a System without 'boot' 1 still has a readable
    // fork and fails on the lookup alone.
    std::vector<TestResource> resources{{ResourceType("STR "), 0, "version", {'7'}}};
    if (c.systemHasBoot) resources.push_back({ResourceType("boot"), 1, std::nullopt, bootCode()});
    macFile(source / "System Folder" / "System", ResourceType("zsys"), ResourceType("MACS"), {},
            makeResourceFork(resources));
    if (c.withFinder)
        macFile(source / "System Folder" / "Finder", ResourceType("FNDR"), ResourceType("MACS"), patterned(100, 2), {});

    HFSBuildOptions options;
    options.bless = c.bless;
    options.blessFolder = c.blessFolder;
    const auto path = dir / "boot.img";
    std::vector<std::string> log;
    QWLogSink previous = QWSetLogSink([&](std::string_view line) { log.emplace_back(line); });
    Error error;
    auto image = buildImage(source, path, &error, options);
    // The sink refers to the local log, so the previous one is put back before an assertion can
    // leave the test.
    QWSetLogSink(previous);
    ASSERT_TRUE(image) << QWErrorText(error);

    uint32_t expectedCNID = 0;
    const auto roots = image->rootItems();
    ASSERT_EQ(roots.size(), 1u);
    const auto children = roots[0]->children();
    ASSERT_TRUE(children);
    // The ID is taken from the catalog by name, not assumed. With "" expected no child matches and
    // it stays 0, the value of an unblessed volume.
    for (const auto& child : *children)
        if (child->name() == c.blessed) expectedCNID = child->cnid();
    // Without this, an expected folder absent from the catalog would leave 0 and pass for a volume
    // that was rightly not blessed.
    EXPECT_EQ(*c.blessed == 0, expectedCNID == 0);
    EXPECT_EQ(image->partitions()[0]->masterDirectoryBlock().drFndrInfo[0], expectedCNID);
    // Let go of the object first: from here on the file is the evidence.
    image.reset();

    const Bytes bytes = readFile(path);
    const Bytes bootBlocks(bytes.begin(), bytes.begin() + 1024);
    EXPECT_EQ(bootBlocks, c.bootFromSystem ? bootCode() : Bytes(1024, 0));
    const std::string blessedLine = QWLocalizedText("BLESSED_FOLDER %@", c.blessed);
    // Exactly one line for a blessed folder, so a build that reports it twice fails as well.
    EXPECT_EQ(std::count(log.begin(), log.end(), blessedLine), *c.blessed == 0 ? 0 : 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), QWLocalizedText("BOOT_BLOCKS_FROM %@", "System")),
              c.bootFromSystem ? 1 : 0);

    // Every reader still takes the volume; the reopened MDB keeps the blessing.
    const HFSCheckResult check = HFSCheckImage(path);
    EXPECT_EQ(check.verdict, HFSCheckVerdict::valid);
    auto reopened = HFSDiskImage::diskImageWithURL(path, &error);
    ASSERT_TRUE(reopened) << QWErrorText(error);
    EXPECT_EQ(reopened->partitions()[0]->masterDirectoryBlock().drFndrInfo[0], expectedCNID);
    HFSUtilsSession hfs(path);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_EQ(hfs.copyOut("Boot Disk:Apps:readme"), readme);
}

INSTANTIATE_TEST_SUITE_P(Cases, HFSBlessing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // gtest takes no spaces or quotes in a parameter's name, so only
                             // letters and digits are kept: "a System without 'boot' 1" becomes
                             // "aSystemwithoutboot1". Two rows must not shrink to the same name.
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// A folder asked for by name is a demand: the build fails instead of going on unblessed.
TEST(HFSBlessingFolder, AFolderThatIsNotInTheSourceIsRefused) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Source");
    writeFile(dir / "Source" / "file", patterned(10, 3));
    HFSBuildOptions options;
    options.blessFolder = "Missing Folder";
    Error error;
    EXPECT_EQ(buildImage(dir / "Source", dir / "out.img", &error, options), nullptr);
    EXPECT_EQ(error.description, QWLocalizedText("BLESS_FOLDER_NOT_FOUND %@", "Missing Folder"));
}

// Damage in the resource fork costs the boot blocks, not the build or the blessing.
TEST(HFSBlessingFolder, ADamagedSystemResourceForkLeavesTheBootBlocksZero) {
    TempDir dir;
    const auto source = dir / "Source";
    Bytes fork = makeResourceFork({{ResourceType("boot"), 1, std::nullopt, bootCode()}});
    // The fork's header is four 32-bit numbers, the map's length being the last, at byte 12. The
    // rest of the fork stays intact.
    BigEndianWriter(fork).u32(12, 0xFFFFFFFF);  // a map length past the fork's end
    macFile(source / "System Folder" / "System", ResourceType("zsys"), ResourceType("MACS"), {}, fork);
    macFile(source / "System Folder" / "Finder", ResourceType("FNDR"), ResourceType("MACS"), {1}, {});
    std::vector<std::string> log;
    QWLogSink previous = QWSetLogSink([&](std::string_view line) { log.emplace_back(line); });
    Error error;
    auto image = buildImage(source, dir / "out.img", &error);
    QWSetLogSink(previous);
    ASSERT_TRUE(image) << QWErrorText(error);
    // The folder is still blessed, since that needs the System and the Finder to be there, not a
    // readable fork.
    EXPECT_NE(image->partitions()[0]->masterDirectoryBlock().drFndrInfo[0], 0u);
    image.reset();
    const Bytes bytes = readFile(dir / "out.img");
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 1024), Bytes(1024, 0));
    // The reader's own reason is the second argument, so this also checks that the cause reaches
    // the log.
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         QWLocalizedText("BOOT_BLOCKS_UNREADABLE %@ %@", "System",
                                         QWLocalizedText("RESOURCE_HEADER_DAMAGED"))),
              1);
}

}  // namespace
}  // namespace hfs::test
