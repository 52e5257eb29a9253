// B-tree files that continue in the extents overflow tree: a catalog grown by
// hfsutils, and one grown by the Linux hfs driver (a fixture, see fixtures/README).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "check/CheckerTestImages.h"
#include "check/HFSChecker.h"
#include "codec/BigEndian.h"
#include "codec/HFSStructures.h"

namespace hfs::test {
namespace {

constexpr uint16_t kFile = 0x0200;

bool ranEveryPhase(const std::vector<std::string>& lines) {
    for (const char* phase : {"catalog records", "folder hierarchy", "volume bitmap"}) {
        const bool found = std::any_of(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.find(phase) != std::string::npos; });
        if (!found) return false;
    }
    return lines.back().find("skipped") == std::string::npos;
}

// The offsets in the image of the catalog's overflow records (file 4, data
// fork), in leaf order; the extents file lies in its MDB extent.
std::vector<uint64_t> catalogOverflowRecords(ImageEditor& e) {
    std::vector<uint64_t> records;
    const uint64_t extentsFile = e.blockOffset(e.u16(ImageEditor::kPrimaryMDB + 134));
    std::set<uint32_t> seen;
    for (uint32_t node = e.u32(extentsFile + 14 + 10); node != 0 && seen.insert(node).second;) {
        const uint64_t base = extentsFile + uint64_t{node} * 512;
        const Bytes bytes = e.read(base, 512);
        BigEndianReader r(bytes);
        for (uint16_t i = 0; i < r.u16(10); ++i) {
            const uint16_t start = r.u16(510 - 2 * i);
            if (r.u8(start + 1) == 0 && r.u32(start + 2) == kHFSCatalogFileID) records.push_back(base + start);
        }
        node = r.u32(0);
    }
    return records;
}

// --- A catalog grown by hfsutils --------------------------------------------

// 150 files added one after the other: each catalog clump hfsutils adds lands
// after the data written so far, so the catalog ends up in six extents, three
// of them in the extents overflow tree.
class GrownCatalogImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        HFSUtilsContent content;
        for (int i = 0; i < 150; ++i) content.files.emplace_back(":f" + std::to_string(i), 1500);
        base_ = makeHFSUtilsImage(*dir_, "Grown", kSmallImageSectors, content);
        ImageEditor e(base_);
        ASSERT_GT(e.catalogExtents().size(), 3u);
        e.zeroFileStartBlocks();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        image_ = *dir_ / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".img");
        std::filesystem::copy_file(base_, image_, std::filesystem::copy_options::overwrite_existing);
    }
    static TempDir* dir_;
    static std::filesystem::path base_;
    std::filesystem::path image_;
};
TempDir* GrownCatalogImage::dir_ = nullptr;
std::filesystem::path GrownCatalogImage::base_;

// drCTFlSize counts the overflow extents too: the MDB's extents alone are no rule.
TEST_F(GrownCatalogImage, IsValidAndEveryPhaseRuns) {
    std::vector<std::string> lines;
    const HFSCheckResult r = HFSCheckImage(image_, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(r.verdict, HFSCheckVerdict::valid) << describe(r);
    EXPECT_TRUE(ranEveryPhase(lines)) << lines.back();
}

TEST_F(GrownCatalogImage, FaultsInTheOverflowPartOfTheCatalogAreFound) {
    ImageEditor e(image_);
    const uint32_t blockSize = e.u32(ImageEditor::kPrimaryMDB + 20);
    uint64_t mdbNodes = 0;
    for (size_t i = 0; i < 3; ++i) mdbNodes += uint64_t{e.catalogExtents()[i].second} * blockSize / 512;
    std::optional<CatalogRecordRef> target;
    for (const CatalogRecordRef& rec : e.catalogLeafRecords()) {
        if (rec.type == kFile && rec.node >= mdbNodes) target = rec;
    }
    ASSERT_TRUE(target) << "no file record lies in the overflow extents";
    e.setU32(target->body + 98, 0xDEADBEEF);  // the file record's reserved word
    expectOnly(HFSCheckImage(image_), HFSCheckProblem::reservedFieldsNotZero);
}

// The kernel hands out the last allocation block to a growing catalog too: the
// extent rule flags that extent, and the catalog is still read through it.
TEST_F(GrownCatalogImage, ACatalogExtentOnTheLastBlockIsFlaggedAndStillRead) {
    ImageEditor e(image_);
    const std::vector<uint64_t> records = catalogOverflowRecords(e);
    ASSERT_FALSE(records.empty());
    const uint64_t record = records.front();
    // Move the record's last used extent, bytes and bitmap bits, to the volume's end.
    int last = 2;
    while (last > 0 && e.u16(record + 10 + 4 * last) == 0) --last;
    const uint16_t from = e.u16(record + 8 + 4 * last), count = e.u16(record + 10 + 4 * last);
    const auto to = static_cast<uint16_t>(e.blockCount() - count);
    const uint32_t blockSize = e.u32(ImageEditor::kPrimaryMDB + 20);
    e.write(e.blockOffset(to), e.read(e.blockOffset(from), size_t{count} * blockSize));
    for (uint16_t i = 0; i < count; ++i) e.setBit(from + i, false);
    for (uint16_t i = 0; i < count; ++i) e.setBit(to + i, true);
    e.setU16(record + 8 + 4 * last, to);
    std::vector<std::string> lines;
    const HFSCheckResult r = HFSCheckImage(image_, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(ranEveryPhase(lines)) << describe(r);
    expectOnly(r, HFSCheckProblem::badOverflowRecord);
    for (const HFSCheckFinding& f : r.findings) EXPECT_FALSE(f.fatal) << describe(r);
}

TEST_F(GrownCatalogImage, AGapInTheCatalogsOverflowRecordsStopsTheCatalogCheck) {
    ImageEditor e(image_);
    const std::vector<uint64_t> records = catalogOverflowRecords(e);
    ASSERT_FALSE(records.empty());
    // The record's start block no longer follows the MDB's extents.
    e.setU16(records.front() + 6, e.u16(records.front() + 6) + 1);
    const HFSCheckResult r = HFSCheckImage(image_);
    EXPECT_TRUE(r.has(HFSCheckProblem::badOverflowRecord)) << describe(r);
    ASSERT_TRUE(r.has(HFSCheckProblem::fileSizeMismatch));
    for (const HFSCheckFinding& f : r.findings) {
        if (f.problem == HFSCheckProblem::fileSizeMismatch) {
            EXPECT_TRUE(f.fatal);
        }
    }
}

// --- A catalog grown by the Linux hfs driver --------------------------------

// The fixture decompressed into a temporary folder.
class KernelGrownCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = unpackKernelGrownFixture(dir_.path());
        ASSERT_FALSE(image_.empty()) << "gzip could not unpack the fixture";
        ASSERT_EQ(std::filesystem::file_size(image_), kSmallImageSectors * 512);
    }
    TempDir dir_;
    std::filesystem::path image_;
};

// hfsutils reads what the driver wrote: 150 files in KA beside the two built ones.
TEST_F(KernelGrownCatalog, PassesAndHFSUtilsReadsItBack) {
    ImageEditor e(image_);
    ASSERT_GE(catalogOverflowRecords(e).size(), 2u) << "the catalog no longer continues in overflow records";
    std::vector<std::string> lines;
    const HFSCheckResult r = HFSCheckImage(image_, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(r.verdict, HFSCheckVerdict::valid) << describe(r);
    EXPECT_TRUE(ranEveryPhase(lines)) << lines.back();

    const std::vector<std::string> env = {"HOME=" + dir_.path().string()};
    ASSERT_EQ(runCommand({"hmount", image_.string()}, env).status, 0);
    const CommandResult listing = runCommand({"hls", "-1", ":KA"}, env);
    EXPECT_EQ(std::count(listing.output.begin(), listing.output.end(), '\n'), 150) << listing.output;
    for (const auto& [name, bytes] : {std::pair<std::string, Bytes>{"a.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
                                      std::pair<std::string, Bytes>{"b.bin", Bytes(3000, 'x')}}) {
        const std::filesystem::path out = dir_ / name;
        EXPECT_EQ(runCommand({"hcopy", "-r", ":" + name, out.string()}, env).status, 0);
        EXPECT_EQ(readFile(out), bytes) << name;
    }
    EXPECT_EQ(runCommand({"humount"}, env).status, 0);
}

struct OverflowDamage {
    const char* name;
    std::function<void(ImageEditor&, const std::vector<uint64_t>& records)> patch;
    HFSCheckProblem expected;
};
void PrintTo(const OverflowDamage& c, std::ostream* os) { *os << c.name; }

const OverflowDamage kOverflowDamages[] = {
    // The second record's first file block no longer follows the first record's blocks.
    {"GapBetweenOverflowRecords",
     [](ImageEditor& e, const std::vector<uint64_t>& records) { e.setU16(records[1] + 6, e.u16(records[1] + 6) + 1); },
     HFSCheckProblem::badOverflowRecord},
    // The second record's first extent lies on the first record's first extent.
    {"OverlapBetweenOverflowExtents",
     [](ImageEditor& e, const std::vector<uint64_t>& records) { e.setU16(records[1] + 8, e.u16(records[0] + 8)); },
     HFSCheckProblem::overlappingExtents},
    // An overflow extent over the catalog's first MDB extent.
    {"OverlapWithTheMDBExtents",
     [](ImageEditor& e, const std::vector<uint64_t>& records) {
         e.setU16(records[0] + 8, e.u16(ImageEditor::kPrimaryMDB + 150));
     },
     HFSCheckProblem::overlappingExtents},
    // The last overflow extent has one block more than drCTFlSize counts.
    {"OverflowLongerThanTheFile",
     [](ImageEditor& e, const std::vector<uint64_t>& records) {
         int last = 2;
         while (last > 0 && e.u16(records.back() + 10 + 4 * last) == 0) --last;
         const uint64_t count = records.back() + 10 + 4 * last;
         e.setU16(count, e.u16(count) + 1);
     },
     HFSCheckProblem::fileSizeMismatch},
};

class DamagedKernelCatalog : public KernelGrownCatalog, public ::testing::WithParamInterface<OverflowDamage> {};

// Each damage is named, and the catalog is not read through the broken extents.
TEST_P(DamagedKernelCatalog, IsFoundAndStopsTheCatalogCheck) {
    {
        ImageEditor e(image_);
        const std::vector<uint64_t> records = catalogOverflowRecords(e);
        ASSERT_GE(records.size(), 2u);
        GetParam().patch(e, records);
    }
    const HFSCheckResult r = HFSCheckImage(image_);
    EXPECT_EQ(r.verdict, HFSCheckVerdict::problemsFound);
    EXPECT_TRUE(r.has(GetParam().expected)) << describe(r);
    const bool sizeFatal = std::any_of(r.findings.begin(), r.findings.end(), [](const HFSCheckFinding& f) {
        return f.problem == HFSCheckProblem::fileSizeMismatch && f.fatal;
    });
    EXPECT_TRUE(sizeFatal) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Patches, DamagedKernelCatalog, ::testing::ValuesIn(kOverflowDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
