#include "check/HFSChecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "check/CheckerTestImages.h"
#include "check/HFSImageChecking.h"
#include "codec/HFSStructures.h"
#include "support/HFSCheckerLocator.h"

namespace hfs::test {
namespace {

constexpr uint16_t kFolder = 0x0100;
constexpr uint16_t kFile = 0x0200;
constexpr uint16_t kFolderThread = 0x0300;

// The small valid volume every damaged image is made from: folders 16 (Dir),
// 17 (Empty, no items) and 18 (Dir:Sub), and files in all three levels, with
// hfsutils' first-block fields zeroed.
class CheckerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const HFSUtilsContent content{{":Dir", ":Empty", ":Dir:Sub"},
                                      {{":a1", 100}, {":a2", 100}, {":f1", 3000}, {":Dir:g", 600}, {":Dir:Sub:h", 0}},
                                      {}};
        base_ = makeHFSUtilsImage(*dir_, "Base", kSmallImageSectors, content);
        ImageEditor(base_).zeroFileStartBlocks();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // A fresh copy of the base image.
    std::filesystem::path copyOfBase(const std::string& name) {
        const std::filesystem::path copy = *dir_ / (name + ".img");
        std::filesystem::copy_file(base_, copy, std::filesystem::copy_options::overwrite_existing);
        return copy;
    }

    static TempDir* dir_;
    static std::filesystem::path base_;
};
TempDir* CheckerFixture::dir_ = nullptr;
std::filesystem::path CheckerFixture::base_;

TEST_F(CheckerFixture, TheBaseImageIsValid) {
    std::vector<std::string> lines;
    const HFSCheckResult r = HFSCheckImage(base_, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(r.verdict, HFSCheckVerdict::valid) << describe(r);
    EXPECT_EQ(r.volumeName, "Base");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("consistent"), std::string::npos);
}

// --- One damaged image per kind of finding --------------------------------

struct DamageCase {
    const char* name;
    std::function<void(ImageEditor&)> patch;
    HFSCheckProblem expected;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

CatalogRecordRef record(ImageEditor& e, uint32_t parent, const std::string& name, uint16_t type) {
    auto r = e.findRecord(parent, name, type);
    EXPECT_TRUE(r.has_value()) << "no record (" << parent << ", " << name << ")";
    return r.value_or(CatalogRecordRef{});
}

void swapA1A2(ImageEditor& e) {
    const CatalogRecordRef a = record(e, 2, "a1", kFile), b = record(e, 2, "a2", kFile);
    ASSERT_EQ(a.node, b.node);
    ASSERT_EQ(a.size, b.size);
    ASSERT_GT(a.index, 0);  // the node's first key stays the index key
    const Bytes ra = e.read(a.offset, a.size), rb = e.read(b.offset, b.size);
    e.write(a.offset, rb);
    e.write(b.offset, ra);
}

void moveF1ToTheLastBlock(ImageEditor& e) {
    const CatalogRecordRef f = record(e, 2, "f1", kFile);
    const uint16_t start = e.u16(f.body + 74), count = e.u16(f.body + 76);
    const uint16_t newStart = static_cast<uint16_t>(e.blockCount() - count);
    for (uint16_t i = 0; i < count; ++i) {
        e.setBit(start + i, false);
        ASSERT_FALSE(e.bit(newStart + i));
        e.setBit(newStart + i, true);
    }
    e.setU16(f.body + 74, newStart);
}

// a2's data fork is pointed at a1's block; its own block is freed in the bitmap.
void shareA1sBlockWithA2(ImageEditor& e) {
    const CatalogRecordRef a1 = record(e, 2, "a1", kFile), a2 = record(e, 2, "a2", kFile);
    ASSERT_EQ(e.u16(a2.body + 76), 1);
    e.setAllocated(e.u16(a2.body + 74), false);
    e.setU16(a2.body + 74, e.u16(a1.body + 74));
}

const DamageCase kDamageCases[] = {
    {"PrimarySignature", [](ImageEditor& e) { e.setU16(ImageEditor::kPrimaryMDB, 0x4242); },
     HFSCheckProblem::mdbMismatch},
    {"AlternateMDBMissing", [](ImageEditor& e) { e.setU16(e.alternateMDB(), 0); },
     HFSCheckProblem::alternateMDBMissing},
    {"AllocationStartOneTooSmall", [](ImageEditor& e) { e.setMDB16(28, e.u16(ImageEditor::kPrimaryMDB + 28) - 1); },
     HFSCheckProblem::badAllocationStart},
    // 1600 sectors, one bitmap sector: at most 1596 blocks fit.
    {"BlockCountTooLarge", [](ImageEditor& e) { e.setMDB16(18, 1597); }, HFSCheckProblem::badBlockCount},
    {"EmbeddedVolume", [](ImageEditor& e) { e.setMDB16(124, 0x482B); }, HFSCheckProblem::embeddedVolume},
    {"TwoKeysSwapped", swapA1A2, HFSCheckProblem::keysOutOfOrder},
    {"IndexKeyDiffersFromChild",
     [](ImageEditor& e) {
         // Root index node, record 2: the key (16, "") of leaf 2 becomes (15, "").
         const uint64_t root = e.catalogNode(e.u32(e.catalogHeader() + 2));
         const uint64_t rec = root + e.u16(root + 512 - 6);
         ASSERT_EQ(e.u32(rec + 2), 16u);
         e.setU32(rec + 2, 15);
     },
     HFSCheckProblem::indexKeyMismatch},
    {"BackwardLinkWrong", [](ImageEditor& e) { e.setU32(e.catalogNode(1) + 4, 5); }, HFSCheckProblem::badLink},
    {"LeafHeightWrong", [](ImageEditor& e) { e.setU8(e.catalogNode(1) + 9, 2); }, HFSCheckProblem::badNodeHeight},
    {"OddRecordOffset", [](ImageEditor& e) { e.setU16(e.catalogNode(1) + 508, e.u16(e.catalogNode(1) + 508) + 1); },
     HFSCheckProblem::badOffsetTable},
    {"UnusedNodeNotZero",
     [](ImageEditor& e) { e.setU8(e.catalogNode(e.u32(e.catalogHeader() + 22) - 1) + 100, 0xAA); },
     HFSCheckProblem::unusedNodeNotZero},
    {"LeafRecordCountWrong", [](ImageEditor& e) { e.setU32(e.catalogHeader() + 6, e.u32(e.catalogHeader() + 6) + 1); },
     HFSCheckProblem::headerFieldMismatch},
    {"MapBitOfALeafCleared",
     [](ImageEditor& e) { e.setU8(e.catalogNode(0) + 248, static_cast<uint8_t>(e.u8(e.catalogNode(0) + 248) & ~0x40)); },
     HFSCheckProblem::mapBitsWrong},
    {"BitmapBitSet", [](ImageEditor& e) { e.setAllocated(e.blockCount() - 2, true); }, HFSCheckProblem::orphanedBlocks},
    {"BitmapBitCleared", [](ImageEditor& e) { e.setAllocated(e.u16(record(e, 2, "f1", kFile).body + 74), false); },
     HFSCheckProblem::underAllocatedBlocks},
    {"ValenceWrong",
     [](ImageEditor& e) {
         const CatalogRecordRef root = record(e, 1, "Base", kFolder);
         e.setU16(root.body + 4, e.u16(root.body + 4) + 1);
     },
     HFSCheckProblem::valenceWrong},
    {"PrimaryBlockCountDiffers",
     [](ImageEditor& e) { e.setU16(ImageEditor::kPrimaryMDB + 18, e.blockCount() - 1); }, HFSCheckProblem::mdbMismatch},
    {"FolderThreadMissing", [](ImageEditor& e) { e.removeRecord(record(e, 17, "", kFolderThread)); },
     HFSCheckProblem::threadMissing},
    {"FolderReservedFlag",
     [](ImageEditor& e) {
         const CatalogRecordRef dir = record(e, 2, "Dir", kFolder);
         e.setU16(dir.body + 2, 0x0001);
     },
     HFSCheckProblem::reservedFieldsNotZero},
    {"FileReservedWord", [](ImageEditor& e) { e.setU32(record(e, 2, "f1", kFile).body + 98, 1); },
     HFSCheckProblem::reservedFieldsNotZero},
    {"FileStartBlockSet", [](ImageEditor& e) { e.setU16(record(e, 2, "f1", kFile).body + 34, 7); },
     HFSCheckProblem::startBlockFieldsNotZero},
    {"ExtentIntoTheLastBlock", moveF1ToTheLastBlock, HFSCheckProblem::badForkExtents},
    {"LogicalSizeAbovePhysical",
     [](ImageEditor& e) {
         const CatalogRecordRef f = record(e, 2, "f1", kFile);
         e.setU32(f.body + 26, e.u32(f.body + 30) + 1);
     },
     HFSCheckProblem::badLogicalSize},
    {"NextCNIDTooLow", [](ImageEditor& e) { e.setU32(ImageEditor::kPrimaryMDB + 30, 16); },
     HFSCheckProblem::badNextCNID},
    {"VolumeNameDiffers", [](ImageEditor& e) { e.setU8(ImageEditor::kPrimaryMDB + 37, 'C'); },
     HFSCheckProblem::volumeNameMismatch},
    {"FileCountDiffers", [](ImageEditor& e) { e.setU32(ImageEditor::kPrimaryMDB + 84, e.u32(ImageEditor::kPrimaryMDB + 84) + 1); },
     HFSCheckProblem::countMismatch},
    {"ClumpSizeZero", [](ImageEditor& e) { e.setU32(ImageEditor::kPrimaryMDB + 24, 0); }, HFSCheckProblem::badClumpSize},
    {"VolumeStateBitSet", [](ImageEditor& e) { e.setU16(ImageEditor::kPrimaryMDB + 10, 0x0102); },
     HFSCheckProblem::badAttributes},
    {"RootNameLocked",
     [](ImageEditor& e) {
         const CatalogRecordRef root = record(e, 1, "Base", kFolder);
         e.setU16(root.body + 30, e.u16(root.body + 30) | 0x1000);
     },
     HFSCheckProblem::rootNameLocked},
    {"EmptyThreadName", [](ImageEditor& e) { e.setU8(record(e, 16, "", kFolderThread).body + 14, 0); },
     HFSCheckProblem::badThread},
    {"TwoFilesShareABlock", shareA1sBlockWithA2, HFSCheckProblem::overlappingExtents},
    {"ThreadNameDiffers", [](ImageEditor& e) { e.setU8(record(e, 16, "", kFolderThread).body + 15, 'X'); },
     HFSCheckProblem::threadMismatch},
    {"UnknownRecordType", [](ImageEditor& e) { e.setU16(record(e, 2, "a1", kFile).body, 0x0500); },
     HFSCheckProblem::unknownRecordType},
};

class DamagedImage : public CheckerFixture, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedImage, IsFlaggedForItsOwnFault) {
    const std::filesystem::path image = copyOfBase(GetParam().name);
    {
        ImageEditor editor(image);
        GetParam().patch(editor);
    }
    expectOnly(HFSCheckImage(image), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Patches, DamagedImage, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- drFreeBks against the bitmap ------------------------------------------

struct FreeCountCase {
    const char* name;
    std::function<uint16_t(uint16_t free)> stated;
};
void PrintTo(const FreeCountCase& c, std::ostream* os) { *os << c.name; }

const FreeCountCase kFreeCountCases[] = {
    {"FiveTooMany", [](uint16_t free) { return static_cast<uint16_t>(free + 5); }},
    {"HundredTooMany", [](uint16_t free) { return static_cast<uint16_t>(free + 100); }},
    {"Zero", [](uint16_t) { return uint16_t{0}; }},
};

class WrongFreeCount : public CheckerFixture, public ::testing::WithParamInterface<FreeCountCase> {};

// The platform's checker lets any drFreeBks pass; a Mac shows and allocates by it.
TEST_P(WrongFreeCount, IsFoundWithBothFigures) {
    const HFSCheckResult good = HFSCheckImage(base_);
    ASSERT_FALSE(good.has(HFSCheckProblem::freeBlockCountWrong)) << describe(good);
    const std::filesystem::path image = copyOfBase(std::string("Free") + GetParam().name);
    ImageEditor e(image);
    const uint16_t free = e.u16(ImageEditor::kPrimaryMDB + 34);
    ASSERT_GT(free, 0);
    const uint16_t stated = GetParam().stated(free);
    e.setMDB16(34, stated);
    const HFSCheckResult r = HFSCheckImage(image);
    expectOnly(r, HFSCheckProblem::freeBlockCountWrong);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].message,
              "drFreeBks says " + std::to_string(stated) + " free blocks; the bitmap has " + std::to_string(free));
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongFreeCount, ::testing::ValuesIn(kFreeCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckerFixture, AnImageWithoutAnyHFSVolumeIsUnreadable) {
    const std::filesystem::path image = copyOfBase("BothSignatures");
    ImageEditor editor(image);
    editor.setU16(ImageEditor::kPrimaryMDB, 0);
    editor.setU16(editor.alternateMDB(), 0);
    EXPECT_EQ(HFSCheckImage(image).verdict, HFSCheckVerdict::unreadable);
    EXPECT_EQ(HFSCheckImage(*dir_ / "does-not-exist.img").verdict, HFSCheckVerdict::unreadable);
    const std::filesystem::path text = *dir_ / "text.img";
    writeFile(text, std::string("not a disk image"));
    EXPECT_EQ(HFSCheckImage(text).verdict, HFSCheckVerdict::unreadable);
}

// Dir (2, "Dir") and Sub (16, "Sub") trade folder IDs: Sub becomes folder 16
// inside folder 16. The records stay in key order, so only the hierarchy (and
// the threads and valences that follow from it) can tell.
TEST_F(CheckerFixture, AFolderThatIsItsOwnParentIsAReportedLoop) {
    const std::filesystem::path image = copyOfBase("Loop");
    ImageEditor e(image);
    const CatalogRecordRef dir = record(e, 2, "Dir", kFolder), sub = record(e, 16, "Sub", kFolder);
    e.setU32(dir.body + 6, e.u32(sub.body + 6));
    e.setU32(sub.body + 6, 16);
    const HFSCheckResult r = HFSCheckImage(image);
    EXPECT_EQ(r.verdict, HFSCheckVerdict::problemsFound);
    EXPECT_TRUE(r.has(HFSCheckProblem::hierarchyLoop)) << describe(r);
}

// An image one sector longer than its volume has no alternate MDB where it is looked for.
TEST_F(CheckerFixture, AnImageLongerThanItsVolumeIsFlagged) {
    const std::filesystem::path image = copyOfBase("Longer");
    std::filesystem::resize_file(image, std::filesystem::file_size(image) + 512);
    expectOnly(HFSCheckImage(image), HFSCheckProblem::alternateMDBMissing);
}

// A missing alternate MDB is told to fix the image's size only when the size is what is wrong.
TEST_F(CheckerFixture, TheSizeAdviceIsGivenWhereItHelps) {
    const uint64_t size = std::filesystem::file_size(base_);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> patch;
        const char* saying;
        bool sizeAdvice;
    };
    const Case cases[] = {
        {"Longer", [&](const auto& image) { std::filesystem::resize_file(image, size + 3 * 512); },
         "so the image is 3 sectors longer than the volume", true},
        {"Shorter", [&](const auto& image) { std::filesystem::resize_file(image, size / 2); },
         "the image ends before the volume does", true},
        {"Zeroed",
         [&](const auto& image) {
             ImageEditor e(image);
             e.setU16(e.alternateMDB(), 0);
         },
         "the alternate MDB is missing or damaged", false},
        // A locked volume is held to the same rule while it has no copy in its last block.
        {"ZeroedAndLocked",
         [&](const auto& image) {
             ImageEditor e(image);
             e.setU16(e.alternateMDB(), 0);
             e.setU16(ImageEditor::kPrimaryMDB + 10, static_cast<uint16_t>(e.u16(ImageEditor::kPrimaryMDB + 10) | 0x8080));
         },
         "the alternate MDB is missing or damaged", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path image = copyOfBase(std::string("Size") + c.name);
        c.patch(image);
        const HFSCheckResult r = HFSCheckImage(image);
        expectOnly(r, HFSCheckProblem::alternateMDBMissing);
        ASSERT_EQ(r.findings.size(), 1u) << describe(r);
        const std::string& message = r.findings[0].message;
        EXPECT_NE(message.find(c.saying), std::string::npos) << message;
        EXPECT_EQ(message.find("the image must be exactly the volume's size") != std::string::npos, c.sizeAdvice)
            << message;
        EXPECT_TRUE(r.notes.empty()) << describe(r);
    }
}

// A locked volume whose alternate MDB is where it belongs is checked as
// strictly as any: what a CD layout is allowed is not allowed here.
TEST_F(CheckerFixture, ALockedVolumeIsCheckedStrictly) {
    const std::filesystem::path image = copyOfBase("Locked");
    {
        ImageEditor e(image);
        e.setMDB16(10, static_cast<uint16_t>(e.u16(ImageEditor::kPrimaryMDB + 10) | 0x8080));
        e.setAllocated(e.blockCount() - 2, true);
    }
    const HFSCheckResult r = HFSCheckImage(image);
    EXPECT_EQ(r.verdict, HFSCheckVerdict::problemsFound);
    EXPECT_TRUE(r.has(HFSCheckProblem::orphanedBlocks)) << describe(r);
    EXPECT_TRUE(r.notes.empty()) << describe(r);
}

// A volume inside a larger file (as behind a partition map) is checked in
// place through its window; the bytes around it are no part of the check.
TEST_F(CheckerFixture, AVolumeIsCheckedInPlaceAtItsOffset) {
    const Bytes volume = readFile(base_);
    constexpr uint64_t kOffset = 64 * 512;
    Bytes file(kOffset + volume.size() + 8 * 512, 0xA5);
    std::copy(volume.begin(), volume.end(), file.begin() + kOffset);
    const std::filesystem::path image = *dir_ / "Embedded.img";
    writeFile(image, file);

    EXPECT_NE(HFSCheckImage(image).verdict, HFSCheckVerdict::valid);
    const HFSCheckResult whole = HFSCheckVolume(image, kOffset, volume.size());
    EXPECT_EQ(whole.verdict, HFSCheckVerdict::valid) << describe(whole);
    EXPECT_EQ(whole.volumeName, "Base");

    // The window's own alternate MDB is the reference: damaging it is found.
    ImageEditor(image).setU16(kOffset + volume.size() - 1024, 0);
    EXPECT_TRUE(HFSCheckVolume(image, kOffset, volume.size()).has(HFSCheckProblem::alternateMDBMissing));
    // A window that runs past a cut file cannot be checked as a volume.
    std::filesystem::resize_file(image, kOffset + volume.size() / 2);
    EXPECT_EQ(HFSCheckVolume(image, kOffset, volume.size()).verdict, HFSCheckVerdict::unreadable);
}

// --- A mutation loop: damaged bytes never crash or hang the checker --------

TEST_F(CheckerFixture, MutatedImagesNeverCrashOrHang) {
    const Bytes original = readFile(base_);
    ImageEditor editor(base_);
    // The metadata: boot blocks to the end of the catalog file, and the alternate MDB.
    const uint64_t metadataEnd = editor.catalogNode(editor.u32(editor.catalogHeader() + 22));
    const uint64_t alternate = editor.alternateMDB();
    std::mt19937 random(20261218);
    const std::filesystem::path mutant = *dir_ / "mutant.img";  // left behind by a crash, for replay
    size_t flagged = 0;
    constexpr int kMutants = 400;
    for (int i = 0; i < kMutants; ++i) {
        Bytes bytes = original;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int c = 0; c < changes; ++c) {
            const bool inAlternate = random() % 8 == 0;
            const uint64_t at = inAlternate ? alternate + random() % 162 : 1024 + random() % (metadataEnd - 1024);
            // Extreme values find more edge cases than random ones.
            const uint8_t values[] = {0x00, 0xFF, 0x01, 0x80, static_cast<uint8_t>(random())};
            bytes[at] = values[random() % 5];
        }
        writeFile(mutant, bytes);
        const HFSCheckResult r = HFSCheckImage(mutant);
        if (r.verdict != HFSCheckVerdict::valid) ++flagged;
    }
    // Most single-byte changes in the metadata are faults the checker must see.
    EXPECT_GT(flagged, kMutants / 2);
}

// --- Valid hfsutils images of several sizes --------------------------------

class HFSUtilsImage : public ::testing::TestWithParam<uint64_t> {};

// The verdict line of a volume whose findings are all hfsutils leftovers.
std::string leftoversVerdict(const std::string& volume, size_t problems) {
    return "The volume " + volume + " has " + std::to_string(problems) + " problem" + (problems == 1 ? "" : "s") +
           ", only of the kinds hfsutils leaves behind (first-block fields set in file records, freed B-tree nodes "
           "not erased): harmless to a Mac, and mendable.";
}

// hfsutils stores each fork's first block in the file record's dataStartBlock
// field: flagged as its leftover until it is zeroed, valid afterwards.
TEST_P(HFSUtilsImage, IsValidOnceTheFirstBlockFieldsAreZeroed) {
    TempDir dir;
    const uint64_t sectors = GetParam();
    const std::filesystem::path empty = makeHFSUtilsImage(dir, "Empty", sectors, {});
    const HFSCheckResult fresh = HFSCheckImage(empty);
    EXPECT_EQ(fresh.verdict, HFSCheckVerdict::valid) << describe(fresh);
    EXPECT_FALSE(fresh.hasOnlyHFSUtilsLeftovers());

    HFSUtilsContent content{{":Folder"}, {}, {}};
    for (size_t size : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{4096}, size_t{70000}}) {
        content.files.emplace_back(":Folder:file" + std::to_string(size), size);
    }
    content.files.emplace_back(":top", 2000);
    const std::filesystem::path image = makeHFSUtilsImage(dir, "Files", sectors, content);
    std::vector<std::string> lines;
    const HFSCheckResult r = HFSCheckImage(image, [&](std::string_view l) { lines.emplace_back(l); });
    expectOnly(r, HFSCheckProblem::startBlockFieldsNotZero);
    EXPECT_TRUE(r.hasOnlyHFSUtilsLeftovers());
    EXPECT_EQ(lines.back(), leftoversVerdict("Files", r.findingCount));
    ImageEditor(image).zeroFileStartBlocks();
    const HFSCheckResult zeroed = HFSCheckImage(image);
    EXPECT_EQ(zeroed.verdict, HFSCheckVerdict::valid) << describe(zeroed);
}

// Sizes around the bitmap's 4096-block sectors and the block size steps.
INSTANTIATE_TEST_SUITE_P(Sectors, HFSUtilsImage,
                         ::testing::Values(1600, 4093, 4096, 4097, 4101, 8190, 8195, 12290, 65600, 131100));

// Files copied and most of them deleted again: hfsutils frees the emptied
// catalog nodes without erasing them, beside its first-block fields.
TEST(HFSUtilsLeftovers, AreNamedAsSuchUntilAnotherFaultJoinsThem) {
    TempDir dir;
    HFSUtilsContent content;
    for (int i = 0; i < 80; ++i) content.files.emplace_back(":file" + std::to_string(i), 2);
    for (int i = 0; i < 75; ++i) content.removed.push_back(":file" + std::to_string(i));
    const std::filesystem::path image = makeHFSUtilsImage(dir, "Used", kSmallImageSectors, content);
    std::vector<std::string> lines;
    const HFSCheckResult r = HFSCheckImage(image, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(r.has(HFSCheckProblem::startBlockFieldsNotZero)) << describe(r);
    EXPECT_TRUE(r.has(HFSCheckProblem::unusedNodeNotZero)) << describe(r);
    EXPECT_TRUE(r.hasOnlyHFSUtilsLeftovers()) << describe(r);
    EXPECT_EQ(lines.back(), leftoversVerdict("Used", r.findingCount));
    // The front ends' checking path carries it on, to say what the findings mean.
    HFSImageCheckOptions ours;
    ours.checker = HFSCheckerChoice{{}, true};
    const auto onThePath = [&] { return HFSCheckImageFile(image, ours).volumes.at(0); };
    EXPECT_EQ(onThePath().outcome, HFSImageCheckOutcome::failed);
    EXPECT_TRUE(onThePath().onlyHFSUtilsLeftovers);

    // One unrelated fault: the reserved word of a file record.
    ImageEditor e(image);
    const std::vector<CatalogRecordRef> records = e.catalogLeafRecords();
    const auto file = std::find_if(records.begin(), records.end(), [](const CatalogRecordRef& c) { return c.type == kFile; });
    ASSERT_NE(file, records.end());
    e.setU32(file->body + 98, 1);
    lines.clear();
    const HFSCheckResult mixed = HFSCheckImage(image, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(mixed.has(HFSCheckProblem::reservedFieldsNotZero)) << describe(mixed);
    EXPECT_FALSE(mixed.hasOnlyHFSUtilsLeftovers());
    EXPECT_FALSE(onThePath().onlyHFSUtilsLeftovers);
    EXPECT_EQ(lines.back(), "The volume Used has " + std::to_string(mixed.findingCount) + " problems.");
}

// hformat on exactly 32 MiB keeps 512-byte blocks although 65536 of them would
// fit in the image: more than the 65535 an HFS volume can count.
TEST(HFSUtilsGeometry, ThirtyTwoMebibytesWithSmallBlocksIsFlagged) {
    TempDir dir;
    expectOnly(HFSCheckImage(makeHFSUtilsImage(dir, "Edge", 65536, {})), HFSCheckProblem::badBlockSize);
}

// --- Map nodes: a catalog of more nodes than the header's map covers ---------

class MapNodeImage : public ::testing::Test {
protected:
    // 200 MB: hformat gives the catalog 3199 nodes, so node 1 is a map node.
    void SetUp() override {
        image_ = makeHFSUtilsImage(dir_, "Big", 409600, {});
        ImageEditor e(image_);
        ASSERT_EQ(e.u32(e.catalogNode(0)), 1u);
        ASSERT_EQ(e.u8(e.catalogNode(1) + 8), 2);
        ASSERT_EQ(HFSCheckImage(image_).verdict, HFSCheckVerdict::valid);
    }
    TempDir dir_;
    std::filesystem::path image_;
};

TEST_F(MapNodeImage, AMapThatStopsShortOfTotalNodesIsFlagged) {
    ImageEditor e(image_);
    e.setU32(e.catalogNode(0), 0);  // the header no longer links to the map node
    e.write(e.catalogNode(1), Bytes(512, 0));
    e.setU8(e.catalogNode(0) + 248, static_cast<uint8_t>(e.u8(e.catalogNode(0) + 248) & ~0x40));
    e.setU32(e.catalogHeader() + 26, e.u32(e.catalogHeader() + 26) + 1);
    expectOnly(HFSCheckImage(image_), HFSCheckProblem::badMapChain);
}

TEST_F(MapNodeImage, AMapNodeLinkingToItselfIsFlagged) {
    ImageEditor e(image_);
    e.setU32(e.catalogNode(1), 1);
    expectOnly(HFSCheckImage(image_), HFSCheckProblem::badMapChain);
}

// --- The program and how it is found ---------------------------------------

std::filesystem::path bundledChecker() { return std::filesystem::path(FOLDER2HFS_BINARY_DIR) / "bin" / "hfscheck"; }

TEST_F(CheckerFixture, TheProgramExitsWithTheVerdict) {
    if (!std::filesystem::exists(bundledChecker())) GTEST_SKIP() << "hfscheck is not built";
    const CommandResult valid = runCommand({bundledChecker().string(), "-n", base_.string()});
    EXPECT_EQ(valid.status, 0) << valid.output;

    const std::filesystem::path damaged = copyOfBase("ForTheProgram");
    ImageEditor(damaged).setU8(ImageEditor::kPrimaryMDB + 37, 'C');
    const CommandResult problems = runCommand({bundledChecker().string(), "-n", damaged.string()});
    EXPECT_EQ(problems.status, 4) << problems.output;
    EXPECT_NE(problems.output.find("  primary MDB: "), std::string::npos) << problems.output;

    EXPECT_EQ(runCommand({bundledChecker().string(), "-n", (*dir_ / "missing.img").string()}).status, 8);
    EXPECT_EQ(runCommand({bundledChecker().string()}).status, 8);
}

TEST(HFSCheckerLocator, FallsBackToTheBundledCheckerBesideTheProgram) {
    if (!std::filesystem::exists(bundledChecker())) GTEST_SKIP() << "hfscheck is not built";
    // The test programs land in the same bin/ folder as hfscheck.
    const auto bundled = findBundledHFSChecker();
    ASSERT_TRUE(bundled.has_value());
    EXPECT_EQ(std::filesystem::canonical(*bundled), std::filesystem::canonical(bundledChecker()));
    const auto choice = findHFSChecker();
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->isBundled, !findHostHFSChecker().has_value());
}

}  // namespace
}  // namespace hfs::test
