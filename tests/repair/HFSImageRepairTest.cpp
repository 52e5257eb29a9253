// The repair, driven through `folder2hfs check --repair` as a user runs it.
//
// Every mendable case is one named change to a small valid hfsutils volume
// (its first-block fields zeroed): the damaged image must fail our checker,
// be left alone by a dry run, be mended to a volume that passes it, with
// every file reading back byte for byte through hfsutils, and come back byte
// for byte from the undo file. Every unmendable case must exit 3, name the
// item, and leave the image as it was.
#include "repair/HFSImageRepair.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "check/CheckerTestImages.h"
#include "check/HFSChecker.h"
#include "codec/HFSSerialization.h"
#include "codec/BigEndian.h"
#include "edit/HFSEditFaults.h"
#include "edit/HFSEditJournal.h"
#include "generator/GeneratorTestSupport.h"

namespace hfs::test {
namespace {

constexpr uint16_t kFolder = 0x0100;
constexpr uint16_t kFile = 0x0200;
constexpr uint16_t kFolderThread = 0x0300;
constexpr uint64_t kMDBAttributes = ImageEditor::kPrimaryMDB + 10;
constexpr uint64_t kMDBFileCount = ImageEditor::kPrimaryMDB + 84;

const HFSUtilsContent kContent{{":Dir", ":Empty", ":Dir:Sub"},
                               {{":a1", 100}, {":a2", 100}, {":f1", 3000}, {":Dir:g", 600}, {":Dir:Sub:h", 0}},
                               {}};

// The bytes makeHFSUtilsImage gives its file number `serial` (from 1).
std::vector<uint8_t> contentOf(size_t size, int serial) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + serial);
    return bytes;
}

// HFS path "Base:Dir:g" -> the contents of every file of the base volume.
std::map<std::string, std::vector<uint8_t>> baseFiles() {
    std::map<std::string, std::vector<uint8_t>> files;
    int serial = 0;
    for (const auto& [path, size] : kContent.files) files["Base" + path] = contentOf(size, ++serial);
    return files;
}

CatalogRecordRef record(ImageEditor& e, uint32_t parent, const std::string& name, uint16_t type) {
    auto r = e.findRecord(parent, name, type);
    EXPECT_TRUE(r.has_value()) << "no record (" << parent << ", " << name << ")";
    return r.value_or(CatalogRecordRef{});
}

uint32_t folderID(ImageEditor& e, uint32_t parent, const std::string& name) {
    return e.u32(record(e, parent, name, kFolder).body + 6);
}

class RepairFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        base_ = makeHFSUtilsImage(*dir_, "Base", kSmallImageSectors, kContent);
        ImageEditor(base_).zeroFileStartBlocks();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    std::filesystem::path copyOfBase(const std::string& name) {
        const std::filesystem::path copy = *dir_ / (name + ".img");
        std::filesystem::copy_file(base_, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(HFSRepairUndoPath(copy));
        return copy;
    }
    // hfsutils reads a copy: mounting may write to the image it reads.
    void expectFilesReadBack(const std::filesystem::path& image, const std::map<std::string, std::vector<uint8_t>>& files) {
        const std::filesystem::path copy = image.string() + ".readback";
        std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
        HFSUtilsSession session(copy);
        ASSERT_TRUE(session.mounted()) << session.mountOutput();
        for (const auto& [path, bytes] : files) {
            const auto read = session.copyOut(path);
            ASSERT_TRUE(read.has_value()) << path;
            EXPECT_EQ(*read, bytes) << path;
        }
    }

    static TempDir* dir_;
    static std::filesystem::path base_;
};
TempDir* RepairFixture::dir_ = nullptr;
std::filesystem::path RepairFixture::base_;

// ---- What the repair mends ------------------------------------------------------------

struct MendCase {
    const char* name;
    // The one change; it may add files (HFS path -> contents) the volume then holds.
    std::function<void(const std::filesystem::path& image, std::map<std::string, std::vector<uint8_t>>& files)> damage;
    HFSCheckProblem found;   // what our checker says of the damaged volume
    const char* reported;    // a piece of the report line
};
void PrintTo(const MendCase& c, std::ostream* os) { *os << c.name; }

void withEditor(const std::filesystem::path& image, const std::function<void(ImageEditor&)>& patch) {
    ImageEditor editor(image);
    patch(editor);
}

// hcopy, as a user adds a file with hfsutils: its first-block field is set.
void hcopyAFile(const std::filesystem::path& image, std::map<std::string, std::vector<uint8_t>>& files,
                const std::string& folder) {
    TempDir home;
    const std::vector<std::string> env = {"HOME=" + home.path().string()};
    const std::vector<uint8_t> bytes = contentOf(1500, 40);
    writeFile(home / "added", bytes);
    EXPECT_EQ(runCommand({"hmount", image.string()}, env).status, 0);
    EXPECT_EQ(runCommand({"hcopy", "-r", (home / "added").string(), ":" + folder + ":added"}, env).status, 0);
    EXPECT_EQ(runCommand({"humount"}, env).status, 0);
    files["Base:" + folder + ":added"] = bytes;
}

void hcopyAFile(const std::filesystem::path& image, std::map<std::string, std::vector<uint8_t>>& files) {
    hcopyAFile(image, files, "Dir");
}

// Node `node` of the catalog marked in use in the header's map record (at
// byte 248 of node 0) and counted out of the free nodes: a node no tree reaches.
void leakCatalogNode(ImageEditor& e) {
    const uint32_t totalNodes = e.u32(e.catalogHeader() + 22);
    uint32_t node = 1;
    while (node < totalNodes && (e.u8(e.catalogNode(0) + 248 + node / 8) & (0x80 >> (node % 8))) != 0) ++node;
    ASSERT_LT(node, totalNodes);
    const uint64_t byte = e.catalogNode(0) + 248 + node / 8;
    e.setU8(byte, static_cast<uint8_t>(e.u8(byte) | (0x80 >> (node % 8))));
    e.setU32(e.catalogHeader() + 26, e.u32(e.catalogHeader() + 26) - 1);
    e.setU8(e.catalogNode(node) + 8, 0xFF);  // left as a leaf would be
}

const MendCase kMendCases[] = {
    {"HFSUtilsAddedFile", [](const auto& image, auto& files) { hcopyAFile(image, files); },
     HFSCheckProblem::startBlockFieldsNotZero, "reserved field"},
    {"FileCountOffByOne",
     [](const auto& image, auto&) {
         withEditor(image, [](ImageEditor& e) { e.setMDB32(84, e.u32(kMDBFileCount) + 1); });
     },
     HFSCheckProblem::countMismatch, "file count 6 -> 5"},
    {"ValenceOffByOne",
     [](const auto& image, auto&) {
         withEditor(image, [](ImageEditor& e) {
             const CatalogRecordRef dir = record(e, 2, "Dir", kFolder);
             e.setU16(dir.body + 4, e.u16(dir.body + 4) + 1);
         });
     },
     HFSCheckProblem::valenceWrong, "valence of folder 16 3 -> 2"},
    {"BitmapBitClearedUnderAFile",
     [](const auto& image, auto&) {
         withEditor(image, [](ImageEditor& e) { e.setAllocated(e.u16(record(e, 2, "f1", kFile).body + 74), false); });
     },
     HFSCheckProblem::underAllocatedBlocks, "volume bitmap rebuilt (blocks marked: 1, freed: 0), free block count 1561 -> 1560"},
    {"BitmapBitSetWithoutAFile",
     [](const auto& image, auto&) { withEditor(image, [](ImageEditor& e) { e.setAllocated(e.blockCount() - 2, true); }); },
     HFSCheckProblem::orphanedBlocks, "volume bitmap rebuilt (blocks marked: 0, freed: 1), free block count 1559 -> 1560"},
    {"LeakedCatalogNode", [](const auto& image, auto&) { withEditor(image, leakCatalogNode); },
     HFSCheckProblem::mapBitsWrong, "catalog B-tree: 1 node no walk reaches freed in the map, catalog B-tree: 1 unused node zeroed, catalog B-tree header freeNodes 6 -> 7"},
    {"FolderThreadMissing",
     [](const auto& image, auto&) {
         withEditor(image, [](ImageEditor& e) { e.removeRecord(record(e, folderID(e, 2, "Empty"), "", kFolderThread)); });
     },
     HFSCheckProblem::threadMissing, "thread of folder 17 added, catalog B-tree header leafRecords 12 -> 13"},
    // The folder record of Empty lost: its thread describes nothing, and the
    // counts and the root's valence are one too many.
    {"FolderRecordLost",
     [](const auto& image, auto&) {
         withEditor(image, [](ImageEditor& e) { e.removeRecord(record(e, 2, "Empty", kFolder)); });
     },
     HFSCheckProblem::threadWithoutRecord, "thread of CNID 17, which has no record, removed"},
    {"AlternateMDBZeroed",
     [](const auto& image, auto&) { withEditor(image, [](ImageEditor& e) { e.write(e.alternateMDB(), Bytes(512, 0)); }); },
     HFSCheckProblem::alternateMDBMissing, "alternate MDB restored from the primary"},
    {"PrimaryMDBZeroed",
     [](const auto& image, auto&) {
         withEditor(image, [](ImageEditor& e) { e.write(ImageEditor::kPrimaryMDB, Bytes(512, 0)); });
     },
     HFSCheckProblem::mdbMismatch, "primary MDB restored from the alternate"},
    {"CleanBitCleared",
     [](const auto& image, auto&) {
         withEditor(image, [](ImageEditor& e) { e.setMDB16(10, static_cast<uint16_t>(e.u16(kMDBAttributes) & ~0x0100)); });
     },
     HFSCheckProblem::notHFS /* our checker does not mind it */, "\"unmounted cleanly\" attribute set"},
    // As the Linux driver leaves a volume it had mounted for writing when it stops.
    {"LeftMountedByTheKernel",
     [](const auto& image, auto&) {
         withEditor(image, [](ImageEditor& e) {
             e.setMDB16(10, static_cast<uint16_t>((e.u16(kMDBAttributes) & ~0x0100) | 0x0800));
         });
     },
     HFSCheckProblem::notHFS, "\"unmounted cleanly\" attribute set"},
};

class MendableImage : public RepairFixture, public ::testing::WithParamInterface<MendCase> {};

TEST_P(MendableImage, IsMendedReadsBackAndComesBackFromTheUndo) {
    const MendCase& c = GetParam();
    const std::filesystem::path image = copyOfBase(c.name);
    std::map<std::string, std::vector<uint8_t>> files = baseFiles();
    c.damage(image, files);
    const HFSCheckResult damaged = HFSCheckImage(image);
    if (c.found == HFSCheckProblem::notHFS) {
        EXPECT_EQ(damaged.verdict, HFSCheckVerdict::valid) << describe(damaged);
    } else {
        EXPECT_TRUE(damaged.has(c.found)) << describe(damaged);
    }
    const std::vector<uint8_t> damagedBytes = readFile(image);

    const CommandResult dryRun = tool({"check", "--repair", "--dry-run", image.string()});
    EXPECT_EQ(dryRun.status, 0) << dryRun.output;
    EXPECT_NE(dryRun.output.find(c.reported), std::string::npos) << dryRun.output;
    EXPECT_EQ(readFile(image), damagedBytes) << "the dry run wrote to the image";

    const CommandResult repair = tool({"check", "--repair", "--keep-undo", image.string()});
    EXPECT_EQ(repair.status, 0) << repair.output;
    EXPECT_NE(repair.output.find(c.reported), std::string::npos) << repair.output;
    const HFSCheckResult mended = HFSCheckImage(image);
    EXPECT_EQ(mended.verdict, HFSCheckVerdict::valid) << describe(mended);
    EXPECT_EQ(ImageEditor(image).u16(kMDBAttributes) & 0x0900, 0x0100);
    const CommandResult again = tool({"check", "--repair", "--dry-run", image.string()});
    EXPECT_NE(again.output.find("needs no repair"), std::string::npos) << again.output;
    expectFilesReadBack(image, files);

    const CommandResult undo = tool({"check", "--undo-repair", image.string()});
    EXPECT_EQ(undo.status, 0) << undo.output;
    EXPECT_TRUE(readFile(image) == damagedBytes) << "the undo did not give back the damaged image";
    EXPECT_FALSE(std::filesystem::exists(HFSRepairUndoPath(image)));
}

INSTANTIATE_TEST_SUITE_P(Cases, MendableImage, ::testing::ValuesIn(kMendCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The Linux driver grew this catalog past the MDB's three extents: the file
// record given a first-block field, as hfsutils writes one, lies in a node
// that only the overflow extents reach.
TEST(RepairKernelGrown, AFileRecordInAnOverflowNodeIsMended) {
    TempDir dir;
    const std::filesystem::path image = unpackKernelGrownFixture(dir.path());
    if (image.empty()) GTEST_SKIP() << "gzip could not unpack the fixture";
    std::string name;
    {
        ImageEditor e(image);
        const auto extents = e.catalogExtents();
        ASSERT_GT(extents.size(), 3u);
        uint64_t mdbNodes = 0;
        for (size_t i = 0; i < 3; ++i) mdbNodes += uint64_t{extents[i].second} * e.u32(ImageEditor::kPrimaryMDB + 20) / 512;
        const uint32_t ka = folderID(e, 2, "KA");
        std::optional<CatalogRecordRef> last;
        for (const CatalogRecordRef& r : e.catalogLeafRecords())
            if (r.type == kFile && r.parent == ka) last = r;
        ASSERT_TRUE(last.has_value());
        ASSERT_GE(last->node, mdbNodes);
        name = last->name;
        e.setU16(last->body + 24, e.u16(last->body + 74));
    }
    const HFSCheckResult damaged = HFSCheckImage(image);
    expectOnly(damaged, HFSCheckProblem::startBlockFieldsNotZero);
    const std::vector<uint8_t> damagedBytes = readFile(image);
    auto contents = [&](const std::string& copyName) {
        const std::filesystem::path copy = dir / copyName;
        std::filesystem::copy_file(image, copy);
        HFSUtilsSession session(copy);
        EXPECT_TRUE(session.mounted()) << session.mountOutput();
        return session.copyOut("src:KA:" + name);
    };
    const auto before = contents("before.img");
    ASSERT_TRUE(before.has_value());
    const CommandResult repair = tool({"check", "--repair", "--keep-undo", image.string()});
    EXPECT_EQ(repair.status, 0) << repair.output;
    EXPECT_NE(repair.output.find("1 reserved field zeroed"), std::string::npos) << repair.output;
    EXPECT_EQ(HFSCheckImage(image).verdict, HFSCheckVerdict::valid);
    EXPECT_EQ(contents("after.img"), before);
    EXPECT_EQ(tool({"check", "--undo-repair", image.string()}).status, 0);
    EXPECT_TRUE(readFile(image) == damagedBytes);
}

// The DiskCopy 4.2 header's checksum covers the disk: it follows the repair.
TEST(RepairDiskCopy, TheChecksumFollowsTheRepair) {
    TempDir dir;
    std::filesystem::create_directories(dir / "src");
    const std::vector<uint8_t> contents = contentOf(20000, 3);
    writeFile(dir / "src" / "a", contents);
    const std::filesystem::path image = dir / "disk.img";
    ASSERT_EQ(tool({"build", "-q", "--format", "diskcopy", "-o", image.string(), (dir / "src").string()}).status, 0);
    constexpr uint64_t kVolume = kDiskCopy42HeaderSize, kVolumeLength = 819200;
    {
        // The damage as a tool that keeps the checksum true would leave it.
        ImageEditor e(image);
        for (uint64_t mdb : {kVolume + 1024, kVolume + kVolumeLength - 1024})
            e.setU32(mdb + 84, e.u32(mdb + 84) + 1);
        e.setU32(72, HFSSerialization::diskCopyChecksum(e.read(kVolume, kVolumeLength)));
    }
    const CommandResult repair = tool({"check", "--repair", image.string()});
    EXPECT_EQ(repair.status, 0) << repair.output;
    EXPECT_NE(repair.output.find("file count 2 -> 1"), std::string::npos) << repair.output;
    const std::vector<uint8_t> bytes = readFile(image);
    DiskCopy42Header header{};
    ASSERT_TRUE(HFSSerialization::loadDiskCopyHeader(header, std::span<const uint8_t>(bytes).first(kDiskCopy42HeaderSize)));
    ASSERT_EQ(header.dataSize, kVolumeLength);
    EXPECT_EQ(HFSSerialization::diskCopyChecksum(std::span<const uint8_t>(bytes).subspan(kVolume, kVolumeLength)),
              header.dataChecksum);
    // hfsutils reads the volume behind the header as a bare image.
    const std::filesystem::path bare = dir / "bare.img";
    writeFile(bare, std::vector<uint8_t>(bytes.begin() + kVolume, bytes.begin() + kVolume + kVolumeLength));
    HFSUtilsSession session(bare);
    ASSERT_TRUE(session.mounted()) << session.mountOutput();
    EXPECT_EQ(session.copyOut("src:a"), contents);
}

// ---- What it will not mend --------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::function<void(const std::filesystem::path& image)> damage;
    const char* named;  // the item the refusal names
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::function<void(const std::filesystem::path&)> patched(std::function<void(ImageEditor&)> patch) {
    return [patch](const std::filesystem::path& image) { withEditor(image, patch); };
}

const RefusalCase kRefusalCases[] = {
    {"BrokenLeafLink", patched([](ImageEditor& e) { e.setU32(e.catalogNode(1) + 4, 5); }), "catalog node 1"},
    {"OverlappingExtents", patched([](ImageEditor& e) {
         const CatalogRecordRef a1 = record(e, 2, "a1", kFile), a2 = record(e, 2, "a2", kFile);
         e.setAllocated(e.u16(a2.body + 74), false);
         e.setU16(a2.body + 74, e.u16(a1.body + 74));
     }),
     "allocation block"},
    {"CatalogHeaderNodeBroken", patched([](ImageEditor& e) { e.setU8(e.catalogNode(0) + 8, 0xFF); }), "catalog node 0"},
    // Cut by 100 sectors: where the alternate MDB would go lie allocation blocks.
    {"ImageCutShort",
     [](const std::filesystem::path& image) {
         std::filesystem::resize_file(image, std::filesystem::file_size(image) - 100 * 512);
     },
     "alternate MDB"},
};

class UnmendableImage : public RepairFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UnmendableImage, ExitsThreeNamesTheItemAndChangesNothing) {
    const std::filesystem::path image = copyOfBase(GetParam().name);
    GetParam().damage(image);
    const std::vector<uint8_t> before = readFile(image);
    const CommandResult repair = tool({"check", "--repair", image.string()});
    EXPECT_EQ(repair.status, 3) << repair.output;
    EXPECT_NE(repair.output.find("does not mend"), std::string::npos) << repair.output;
    EXPECT_NE(repair.output.find(GetParam().named), std::string::npos) << repair.output;
    EXPECT_TRUE(readFile(image) == before) << "the image was changed";
    EXPECT_FALSE(std::filesystem::exists(HFSRepairUndoPath(image)));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnmendableImage, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that starts its leaf and describes nothing: removing it changes
// the leaf's first key, and so the index key above it.
TEST(RepairIndexKeys, AnExtraThreadThatStartsALeafIsRemovedWithItsIndexKey) {
    TempDir dir;
    HFSUtilsContent content;
    for (int i = 0; i < 40; ++i) content.folders.push_back(fmt::format(":Empty{:02}", i));
    const std::filesystem::path image = makeHFSUtilsImage(dir, "Many", kSmallImageSectors, content);
    ASSERT_EQ(HFSCheckImage(image).verdict, HFSCheckVerdict::valid);
    uint32_t lost = 0;
    {
        ImageEditor e(image);
        const std::vector<CatalogRecordRef> records = e.catalogLeafRecords();
        for (const CatalogRecordRef& thread : records) {
            if (thread.type != kFolderThread || thread.index != 0 || thread.parent < 16) continue;
            // The folder's own record, keyed (2, name), must not start a leaf itself.
            for (const CatalogRecordRef& folder : records) {
                if (folder.type != kFolder || folder.index == 0 || e.u32(folder.body + 6) != thread.parent) continue;
                e.removeRecord(folder);
                lost = thread.parent;
                break;
            }
            if (lost != 0) break;
        }
    }
    ASSERT_NE(lost, 0u) << "no folder thread starts a leaf";
    const HFSCheckResult damaged = HFSCheckImage(image);
    ASSERT_TRUE(damaged.has(HFSCheckProblem::threadWithoutRecord)) << describe(damaged);
    const CommandResult repair = tool({"check", "--repair", image.string()});
    EXPECT_EQ(repair.status, 0) << repair.output;
    EXPECT_NE(repair.output.find(fmt::format("thread of CNID {}, which has no record, removed", lost)),
              std::string::npos)
        << repair.output;
    const HFSCheckResult mended = HFSCheckImage(image);
    EXPECT_EQ(mended.verdict, HFSCheckVerdict::valid) << describe(mended);
    const std::filesystem::path copy = dir / "readback.img";
    std::filesystem::copy_file(image, copy);
    HFSUtilsSession session(copy);
    ASSERT_TRUE(session.mounted()) << session.mountOutput();
    EXPECT_NE(session.listing().find("Empty39"), std::string::npos) << session.listing();
}

// ---- The undo file ----------------------------------------------------------------------

TEST_F(RepairFixture, TheUndoFileGoesOnceTheRepairedImagePassesUnlessKept) {
    const std::filesystem::path image = copyOfBase("UndoRemoved");
    withEditor(image, [](ImageEditor& e) { e.setMDB32(84, e.u32(kMDBFileCount) + 1); });
    const CommandResult repair = tool({"check", "--repair", image.string()});
    EXPECT_EQ(repair.status, 0) << repair.output;
    EXPECT_FALSE(std::filesystem::exists(HFSRepairUndoPath(image)));
    const CommandResult undo = tool({"check", "--undo-repair", image.string()});
    EXPECT_EQ(undo.status, 1) << undo.output;
    EXPECT_NE(undo.output.find("no undo file"), std::string::npos) << undo.output;
}

// A damaged undo file is never played, and never left where the journal's
// recovery would find it and keep every command away from the image.
TEST_F(RepairFixture, ADamagedUndoFileIsRefusedWholeAndLeavesTheImageOpen) {
    const std::filesystem::path image = copyOfBase("UndoDamaged");
    withEditor(image, [](ImageEditor& e) { e.setMDB32(84, e.u32(kMDBFileCount) + 1); });
    ASSERT_EQ(tool({"check", "--repair", "--keep-undo", image.string()}).status, 0);
    const std::vector<uint8_t> mended = readFile(image);
    std::vector<uint8_t> undo = readFile(HFSRepairUndoPath(image));
    ASSERT_GT(undo.size(), 600u);
    undo[undo.size() - 1] ^= 0x01;  // the last old byte of the last record
    writeFile(HFSRepairUndoPath(image), undo);
    const CommandResult refused = tool({"check", "--undo-repair", image.string()});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("damaged"), std::string::npos) << refused.output;
    EXPECT_TRUE(readFile(image) == mended);
    EXPECT_FALSE(std::filesystem::exists(HFSEditJournal::journalPathForImage(image)));
    EXPECT_EQ(tool({"check", image.string()}).status, 0);
}

TEST_F(RepairFixture, AnEarlierUndoFileStopsANewRepair) {
    const std::filesystem::path image = copyOfBase("UndoThere");
    withEditor(image, [](ImageEditor& e) { e.setMDB32(84, e.u32(kMDBFileCount) + 1); });
    writeFile(HFSRepairUndoPath(image), std::string("earlier"));
    const std::vector<uint8_t> before = readFile(image);
    const CommandResult repair = tool({"check", "--repair", image.string()});
    EXPECT_EQ(repair.status, 1) << repair.output;
    EXPECT_NE(repair.output.find("earlier repair"), std::string::npos) << repair.output;
    EXPECT_TRUE(readFile(image) == before);
}

// A repair stopped at any write or sync of its undo file or its commit, as a
// kill or a power cut would stop it, leaves after the next open (which plays
// a hot journal back) either the damaged image, or the mended one with an
// undo file that gives the damaged one back.
TEST_F(RepairFixture, AStopAnywhereLosesNothing) {
    const std::filesystem::path image = copyOfBase("Stopped");
    withEditor(image, [](ImageEditor& e) {
        e.setAllocated(e.blockCount() - 2, true);
        e.setMDB32(84, e.u32(kMDBFileCount) + 1);
    });
    const std::vector<uint8_t> damaged = readFile(image);
    uint64_t writes = 0, syncs = 0;
    std::vector<uint8_t> mended;
    {
        HFSEditFaultScope counting(HFSEditFaultPlan{});
        ASSERT_TRUE(HFSRepairImage(image, {}).has_value());
        writes = counting.count(HFSEditOperation::Write);
        syncs = counting.count(HFSEditOperation::Sync);
        mended = readFile(image);
        ASSERT_TRUE(HFSUndoRepair(image));
        ASSERT_TRUE(readFile(image) == damaged);
    }
    ASSERT_GT(writes, 3u);
    for (HFSEditOperation kind : {HFSEditOperation::Write, HFSEditOperation::Sync}) {
        for (uint64_t at = 1; at <= (kind == HFSEditOperation::Write ? writes : syncs); ++at) {
            SCOPED_TRACE(::testing::Message() << (kind == HFSEditOperation::Write ? "write " : "sync ") << at);
            {
                HFSEditFaultPlan plan;
                plan.action = HFSEditFaultAction::Stop;
                plan.operation = kind;
                plan.at = at;
                HFSEditFaultScope stop(plan);
                Error error;
                EXPECT_FALSE(HFSRepairImage(image, {}, &error).has_value());
                EXPECT_TRUE(stop.fired());
            }
            ASSERT_TRUE(HFSEditJournal::recoverImage(image, nullptr));
            const std::vector<uint8_t> now = readFile(image);
            EXPECT_TRUE(now == damaged || now == mended);
            if (std::filesystem::exists(HFSRepairUndoPath(image))) {
                ASSERT_TRUE(HFSUndoRepair(image));
            }
            EXPECT_TRUE(readFile(image) == damaged);
        }
    }
}

// Mutants of the base volume (a fixed seed; a few bytes of its MDB, bitmap
// and trees changed each): the repair never crashes or hangs, never changes
// the image's length, and either mends it to a volume that passes, which the
// undo gives back byte for byte, or writes nothing at all.
TEST_F(RepairFixture, MutatedImagesAreMendedOrLeftAsTheyWere) {
    std::mt19937 random(30);
    const std::vector<uint8_t> base = readFile(base_);
    size_t mended = 0, refused = 0;
    for (int mutant = 0; mutant < 150; ++mutant) {
        SCOPED_TRACE(::testing::Message() << "mutant " << mutant);
        std::vector<uint8_t> bytes = base;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            const size_t at = 1024 + random() % (24 * 1024);
            bytes[at] = static_cast<uint8_t>(random());
        }
        const std::filesystem::path image = *dir_ / "mutant.img";
        writeFile(image, bytes);
        std::filesystem::remove(HFSRepairUndoPath(image));
        Error error;
        const auto report = HFSRepairImage(image, {}, &error);
        ASSERT_TRUE(report.has_value()) << error.description;
        ASSERT_EQ(std::filesystem::file_size(image), bytes.size());
        if (report->outcome != HFSRepairOutcome::mended) {
            EXPECT_TRUE(readFile(image) == bytes);
            EXPECT_FALSE(std::filesystem::exists(HFSRepairUndoPath(image)));
            refused += report->outcome == HFSRepairOutcome::unmendable ? 1 : 0;
            continue;
        }
        ++mended;
        const HFSCheckResult after = HFSCheckImage(image);
        EXPECT_EQ(after.verdict, HFSCheckVerdict::valid) << describe(after);
        ASSERT_TRUE(HFSUndoRepair(image, &error)) << error.description;
        EXPECT_TRUE(readFile(image) == bytes);
    }
    // Both ways out are taken, or the mutants test little.
    EXPECT_GT(mended, 10u);
    EXPECT_GT(refused, 10u);
}

TEST_F(RepairFixture, AFileThatHoldsNoVolumeIsNoImageToRepair) {
    const std::filesystem::path text = *dir_ / "notes.txt";
    writeFile(text, std::string(4096, 'n'));
    const CommandResult repair = tool({"check", "--repair", text.string()});
    EXPECT_EQ(repair.status, 1) << repair.output;
    EXPECT_NE(repair.output.find("no HFS volume"), std::string::npos) << repair.output;
    EXPECT_EQ(readFile(text), std::vector<uint8_t>(4096, 'n'));
}

TEST_F(RepairFixture, RepairOptionsNeedRepair) {
    const CommandResult alone = tool({"check", "--dry-run", base_.string()});
    EXPECT_EQ(alone.status, 2) << alone.output;
}

}  // namespace
}  // namespace hfs::test
