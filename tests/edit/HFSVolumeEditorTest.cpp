// The editor on small volumes: each case edits an image, then our checker must
// find it valid and hfsutils (or the reading side) must read every item back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "edit/EditTestSupport.h"
#include "check/CheckerTestImages.h"
#include "generator/GeneratorTestSupport.h"
#include "codec/HFSSerialization.h"
#include "edit/HFSVolumeEditor.h"
#include "macfiles/ResourceMap.h"
#include "support/MacFileWriters.h"
#include "support/ResourceForkWriter.h"

namespace hfs::test {
namespace {

constexpr uint64_t kSmallVolume = 2 << 20;

std::filesystem::path addFile(const TempDir& dir, const std::string& relative, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path path = dir / relative;
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, bytes);
    return path;
}

bool sameBytes(const std::filesystem::path& a, const std::vector<uint8_t>& b) { return readFile(a) == b; }

TEST(HFSVolumeEditor, AddsFilesAndFoldersThatHFSUtilsReadsBack) {
    TempDir dir;
    const auto image = buildEditImage(dir, "add", kSmallVolume);
    const auto big = patterned(70000, 1), small = patterned(10, 2);
    addFile(dir, "in/Docs/big.bin", big);
    addFile(dir, "in/Docs/Sub/small.txt", small);
    addFile(dir, "in/loose", {});
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.addItems({dir / "in/Docs", dir / "in/loose"}, "/", {}, error) &&
               editor.makeFolder("Made/Deeper/Deepest", true, error);
    });
    expectValid(image);
    expectHFSUtilsReads(image, {{"Edited:Docs:big.bin", big}, {"Edited:Docs:Sub:small.txt", small}, {"Edited:loose", {}}});
    const HFSMasterDirectoryBlock mdb = readMDB(image);
    EXPECT_EQ(mdb.drFilCnt, 3u);
    EXPECT_EQ(mdb.drDirCnt, 5u);  // Docs, Sub, Made, Deeper, Deepest
    EXPECT_EQ(mdb.drNmFls, 1u);
    EXPECT_EQ(mdb.drNmRtDirs, 2u);
}

TEST(HFSVolumeEditor, AClashIsAnErrorUnlessReplacing) {
    TempDir dir;
    const auto image = buildEditImage(dir, "clash", kSmallVolume);
    const auto first = addFile(dir, "a/same", patterned(5000, 3));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems({first}, "/", {}, error); });
    const auto second = addFile(dir, "b/same", patterned(900, 4));
    const std::vector<uint8_t> before = readFile(image);
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->addItems({second}, "/", {}, &error));
    EXPECT_NE(error.description.find("/same"), std::string::npos) << error.description;
    EXPECT_FALSE(editor->commit(&error));
    EXPECT_TRUE(sameBytes(image, before));
    editor.reset();  // its lock would keep the next editor out
    HFSEditAddOptions replace;
    replace.replace = true;
    editImage(image, [&](HFSVolumeEditor& e, Error* err) { return e.addItems({second}, "/", replace, err); });
    expectValid(image);
    expectHFSUtilsReads(image, {{"Edited:same", patterned(900, 4)}});
    // The replaced file's blocks went back: only the new one's are in use besides the trees.
    EXPECT_EQ(readMDB(image).drFilCnt, 1u);
}

// Enough files in one folder for a catalog of three levels and more than the
// header node's map covers: the catalog grows by its clump and gets a map node.
// Then the folder goes, with its 6 000 items.
TEST(HFSVolumeEditor, SplitsEveryLevelGrowsTheCatalogAndAddsAMapNode) {
    TempDir dir;
    const auto image = buildEditImage(dir, "many", 8 << 20);
    const uint32_t nodesBefore = treeHeader(image, 4).totalNodes;
    // Enough that the nodes outgrow the header's map even as insertions in key order fill them.
    for (int i = 0; i < 6000; ++i) addFile(dir, "src/Many/file " + std::to_string(i), {static_cast<uint8_t>(i)});
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems({dir / "src/Many"}, "/", {}, error); });
    expectValid(image);
    const BTHeaderRec header = treeHeader(image, 4);
    EXPECT_GE(header.treeDepth, 3);
    EXPECT_GT(header.totalNodes, 2048u);
    EXPECT_GT(header.totalNodes, nodesBefore);
    // Two records per file and the folder's own two.
    EXPECT_EQ(header.leafRecords, 2u * 6000 + 4);
    expectHFSUtilsReads(image, {{"Edited:Many:file 0", {0}}, {"Edited:Many:file 1999", {static_cast<uint8_t>(1999 % 256)}},
                                {"Edited:Many:file 3199", {static_cast<uint8_t>(3199 % 256)}}});
    // The file added last (host name order) keeps the highest CNID in use, so
    // that drNxtCNID stays within 4 096 of it as checkers require.
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.moveItem("/Many/file 999", "/", error) && editor.removeItem("/Many", true, error);
    });
    expectValid(image);
    const BTHeaderRec emptied = treeHeader(image, 4);
    // The root's records and the file's are the tree's first and last keys:
    // what stays in use is two paths from the root, the header and the map node.
    EXPECT_EQ(emptied.leafRecords, 4u);
    EXPECT_LE(emptied.treeDepth, header.treeDepth);
    EXPECT_LE(emptied.totalNodes - emptied.freeNodes, 1u + 1u + 2u * emptied.treeDepth);
    EXPECT_EQ(readMDB(image).drFilCnt, 1u);
}

TEST(HFSVolumeEditor, RemovesAFolderOnlyWhenRecursive) {
    TempDir dir;
    const auto image = buildEditImage(dir, "rm", kSmallVolume);
    for (int i = 0; i < 200; ++i) addFile(dir, "src/Full/" + std::to_string(i), patterned(i * 10, i));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems({dir / "src/Full"}, "/", {}, error); });
    const uint16_t freeBefore = readMDB(image).drFreeBks;
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->removeItem("Full", false, &error));
    EXPECT_NE(error.description.find("200"), std::string::npos) << error.description;
    editor.reset();
    editImage(image, [&](HFSVolumeEditor& e, Error* err) { return e.removeItem("Full", true, err); });
    expectValid(image);
    EXPECT_GT(readMDB(image).drFreeBks, freeBefore);
    EditModel empty;
    expectVolumeMatches(image, empty);
}

// Free space in holes of one block: a new file takes them all, in more
// extents than its catalog record holds.
TEST(HFSVolumeEditor, AFileInFragmentedSpaceTakesOverflowExtents) {
    TempDir dir;
    const auto image = buildEditImage(dir, "fragments", 1 << 20);
    HFSMasterDirectoryBlock mdb = readMDB(image);
    const uint32_t blockSize = mdb.drAlBlkSiz;
    std::vector<std::filesystem::path> pieces;
    for (int i = 0; i < 24; ++i) pieces.push_back(addFile(dir, "src/p" + std::to_string(i), patterned(blockSize, i)));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems(pieces, "/", {}, error); });
    // The rest of the volume but its last block (which is never handed out) and room for the catalog.
    mdb = readMDB(image);
    const auto filler = addFile(dir, "fill/filler", patterned(uint64_t{mdb.drFreeBks - 1u} * blockSize, 99));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems({filler}, "/", {}, error); });
    EXPECT_EQ(readMDB(image).drFreeBks, 1u);
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        for (int i = 0; i < 24; i += 2)
            if (!editor.removeItem("p" + std::to_string(i), false, error)) return false;
        return true;
    });
    const auto spread = patterned(uint64_t{11} * blockSize + 7, 7);
    const auto wide = addFile(dir, "w/wide", spread);
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems({wide}, "/", {}, error); });
    expectValid(image);
    EXPECT_GE(treeHeader(image, 3).leafRecords, 3u);
    expectHFSUtilsReads(image, {{"Edited:wide", spread}, {"Edited:p1", patterned(blockSize, 1)}});
    // Removing it gives back its blocks and its overflow records.
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.removeItem("wide", false, error); });
    expectValid(image);
    EXPECT_EQ(treeHeader(image, 3).leafRecords, 0u);
}

// Patch: the extents file of a new bare volume cut to `nodes` nodes (of 512
// bytes, one block each), the blocks after them given back to the bitmap:
// a valid volume whose extents tree fills after a few dozen records.
void shrinkExtentsFile(const std::filesystem::path& image, uint16_t nodes) {
    std::vector<uint8_t> bytes = readFile(image);
    HFSMasterDirectoryBlock mdb{};
    ASSERT_TRUE(HFSSerialization::loadMDB(mdb, std::span<const uint8_t>(bytes).subspan(1024, 162)));
    ASSERT_EQ(mdb.drAlBlkSiz, 512u);
    HFSExtentDescriptor& extent = mdb.drXTExtRec[0];
    ASSERT_GT(extent.blockCount, nodes);
    const uint64_t node0 = uint64_t{mdb.drAlBlSt} * 512 + uint64_t{extent.startBlock} * 512;
    BTHeaderRec header{};
    ASSERT_TRUE(HFSSerialization::loadBTreeHeader(header, std::span<const uint8_t>(bytes).subspan(node0 + 14, 106)));
    ASSERT_EQ(header.freeNodes + 1, header.totalNodes) << "the extents tree is not empty";
    for (uint32_t block = extent.startBlock + nodes; block < uint32_t{extent.startBlock} + extent.blockCount; ++block)
        bytes[mdb.drVBMSt * 512 + block / 8] &= static_cast<uint8_t>(~(0x80 >> (block % 8)));
    mdb.drFreeBks = static_cast<uint16_t>(mdb.drFreeBks + extent.blockCount - nodes);
    extent.blockCount = nodes;
    mdb.drXTFlSize = uint32_t{nodes} * 512;
    header.totalNodes = nodes;
    header.freeNodes = nodes - 1u;
    const Bytes headerBytes = HFSSerialization::dataFromBTreeHeader(header);
    std::copy(headerBytes.begin(), headerBytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(node0 + 14));
    const Bytes mdbBytes = HFSSerialization::dataFromMDB(mdb);
    for (uint64_t at : {uint64_t{1024}, bytes.size() - 1024})
        std::copy_n(mdbBytes.begin(), 162, bytes.begin() + static_cast<std::ptrdiff_t>(at));
    writeFile(image, bytes);
}

// Free space in holes of one block, and a file that takes so many of them
// that the extents tree (four nodes) must grow, which it cannot: it needs a
// free run of several blocks. The refusal says so (not that a fourth extent
// is needed: the extents file has one), and changes nothing but free blocks.
TEST(HFSVolumeEditor, AnExtentsTreeWithoutAFreeRunToGrowIntoIsRefused) {
    TempDir dir;
    const auto image = buildEditImage(dir, "no run", 1 << 20);
    shrinkExtentsFile(image, 4);
    expectValid(image);
    const uint32_t blockSize = 512;
    std::vector<std::filesystem::path> pieces;
    for (int i = 0; i < 300; ++i) pieces.push_back(addFile(dir, "src/p" + std::to_string(i), patterned(blockSize, i)));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems(pieces, "/", {}, error); });
    const auto filler = addFile(dir, "fill/filler", patterned(uint64_t{readMDB(image).drFreeBks - 1u} * blockSize, 99));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems({filler}, "/", {}, error); });
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        for (int i = 0; i < 300; i += 2)
            if (!editor.removeItem("p" + std::to_string(i), false, error)) return false;
        return true;
    });
    expectValid(image);
    // 100 of the 150 holes: 33 overflow records, more than the root leaf and its split hold.
    const auto wide = addFile(dir, "w/wide", patterned(100 * blockSize, 7));
    const std::vector<uint8_t> before = readFile(image);
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor) << error.description;
    EXPECT_FALSE(editor->addItems({wide}, "/", {}, &error));
    EXPECT_NE(error.description.find("The extents file is full and must grow by "), std::string::npos) << error.description;
    EXPECT_NE(error.description.find("in one piece, but the longest free run of the volume holds 512 B;"),
              std::string::npos)
        << error.description;
    EXPECT_EQ(error.description.find("fourth extent"), std::string::npos) << error.description;
    editor.reset();
    EXPECT_TRUE(sameOutsideFreeBlocks(image, before));
    expectValid(image);
}

TEST(HFSVolumeEditor, AFullVolumeOrCatalogIsRefusedWithNothingChanged) {
    TempDir dir;
    const auto image = buildEditImage(dir, "full", 1 << 20);
    const HFSMasterDirectoryBlock mdb = readMDB(image);
    const auto tooBig = addFile(dir, "big/too big", patterned(uint64_t{mdb.drFreeBks} * mdb.drAlBlkSiz, 5));
    const std::vector<uint8_t> before = readFile(image);
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->addItems({tooBig}, "/", {}, &error));
    EXPECT_NE(error.description.find("short"), std::string::npos) << error.description;
    EXPECT_TRUE(sameBytes(image, before));
    editor.reset();  // its lock would keep the next editor out

    // Every block taken, then more empty files than the spare catalog nodes hold.
    const auto filler = addFile(dir, "fill/filler", patterned(uint64_t{mdb.drFreeBks - 1u} * mdb.drAlBlkSiz, 6));
    editImage(image, [&](HFSVolumeEditor& e, Error* err) { return e.addItems({filler}, "/", {}, err); });
    for (int i = 0; i < 400; ++i) addFile(dir, "empties/Lots/e" + std::to_string(i), {});
    const std::vector<uint8_t> filled = readFile(image);
    editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->addItems({dir / "empties/Lots"}, "/", {}, &error));
    EXPECT_NE(error.description.find("catalog"), std::string::npos) << error.description;
    editor.reset();
    EXPECT_TRUE(sameBytes(image, filled));
    expectValid(image);
}

TEST(HFSVolumeEditor, MovesAcrossFoldersAndRenamesAcrossTheKeyOrder) {
    TempDir dir;
    const auto image = buildEditImage(dir, "mv", kSmallVolume);
    const auto data = patterned(3000, 11);
    addFile(dir, "src/A/zeta", data);
    addFile(dir, "src/A/Inner/x", {1, 2});
    std::filesystem::create_directories(dir / "src/B");
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.addItems({dir / "src/A", dir / "src/B"}, "/", {}, error) &&
               editor.moveItem("A/zeta", "B", error) &&          // into a folder, keeping its name
               editor.moveItem("B/zeta", "B/aaa first", error) &&  // a rename that sorts first
               editor.moveItem("A/Inner", "B/Inner2", error);
    });
    expectValid(image);
    expectHFSUtilsReads(image, {{"Edited:B:aaa first", data}, {"Edited:B:Inner2:x", {1, 2}}});
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->moveItem("B", "B/Inner2", &error));
    EXPECT_NE(error.description.find("inside itself"), std::string::npos) << error.description;
}

TEST(HFSVolumeEditor, SetsInfoAndTheVolumeName) {
    TempDir dir;
    const auto image = buildEditImage(dir, "set", kSmallVolume);
    addFile(dir, "src/doc", {1});
    HFSEditInfo info;
    info.typeCode = ResourceType("TEXT");
    info.creatorCode = ResourceType("ttxt");
    info.flagsOn = kHFSFinderIsInvisible | kHFSFinderIsStationery;
    info.label = 3;
    info.modified = 100000000.0;
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.addItems({dir / "src/doc"}, "/", {}, error) && editor.setInfo("doc", info, error) &&
               editor.setVolumeName("A Much Later Name", error);
    });
    expectValid(image);
    EditModel model;
    model.files["/doc"] = {{1}, {}, ResourceType("TEXT"), ResourceType("ttxt"),
                           static_cast<uint16_t>(kHFSFinderIsInvisible | kHFSFinderIsStationery | (3 << 1))};
    expectVolumeMatches(image, model);
    const HFSMasterDirectoryBlock mdb = readMDB(image);
    EXPECT_EQ(HFSSerialization::decodeHFSFilenameFromBuffer(mdb.drVN, sizeof mdb.drVN), "A Much Later Name");
    expectHFSUtilsReads(image, {{"A Much Later Name:doc", {1}}});
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    HFSEditInfo lockRoot;
    lockRoot.flagsOn = kHFSFinderNameLocked;
    EXPECT_FALSE(editor->setInfo("/", lockRoot, &error));
}

// HFS dates are unsigned seconds from 1904: dates outside that range are held
// at its ends, never wrapped to the other end.
TEST(HFSVolumeEditor, DatesOutsideWhatHFSHoldsAreClamped) {
    TempDir dir;
    const auto image = buildEditImage(dir, "dates", kSmallVolume);
    addFile(dir, "src/doc", {1});
    const HostDate reference = HFSSerialization::referenceDate();
    HFSEditInfo info;
    info.created = reference - 86400.0 * 365;  // 1903
    info.modified = reference + 4294967296.0 + 86400.0 * 365;  // 2041
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.addItems({dir / "src/doc"}, "/", {}, error) && editor.setInfo("doc", info, error);
    });
    expectValid(image);
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor) << error.description;
    const auto item = editor->itemAtPath("doc", &error);
    ASSERT_TRUE(item) << error.description;
    EXPECT_EQ(HFSSerialization::hfsDateFromCocoaDate(item->created), 0u);
    EXPECT_EQ(HFSSerialization::hfsDateFromCocoaDate(item->modified), 0xFFFFFFFFu);
}

// An item made now is never dated after the clock, even late in a second
// (when rounding would take it into the next one).
TEST(HFSVolumeEditor, NewItemsAreNotDatedAheadOfTheClock) {
    TempDir dir;
    const auto image = buildEditImage(dir, "now", kSmallVolume);
    using namespace std::chrono;
    const auto fraction = [] { return duration<double>(system_clock::now().time_since_epoch()).count(); };
    while (std::fmod(fraction(), 1.0) < 0.6) std::this_thread::sleep_for(milliseconds(20));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.makeFolder("Late", false, error); });
    const double after = fraction();
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor) << error.description;
    const auto item = editor->itemAtPath("Late", &error);
    ASSERT_TRUE(item) << error.description;
    EXPECT_LE(item->created + kHostDateUnixOffset, after);
    EXPECT_GT(item->created + kHostDateUnixOffset, after - 5);
}

TEST(HFSVolumeEditor, BlessesAFolder) {
    TempDir dir;
    const auto image = buildEditImage(dir, "bless", kSmallVolume);
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.makeFolder("System Folder", false, error) && editor.blessFolder("System Folder", error);
    });
    expectValid(image);
    const HFSMasterDirectoryBlock mdb = readMDB(image);
    EXPECT_GE(mdb.drFndrInfo[0], kHFSFirstGeneratedCNID);
    // Removing the folder unblesses the volume.
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.removeItem("System Folder", false, error); });
    EXPECT_EQ(readMDB(image).drFndrInfo[0], 0u);
}

// A System file added as MacBinary (decoded on the way in) carries the boot blocks.
TEST(HFSVolumeEditor, BlessingCopiesTheSystemFilesBootBlocks) {
    TempDir dir;
    const auto image = buildEditImage(dir, "boot", kSmallVolume);
    Bytes boot(1200);
    for (size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<uint8_t>(i * 7 + 1);
    const Bytes fork = makeResourceFork({{ResourceType("boot"), 1, std::nullopt, boot}});
    addFile(dir, "src/System Folder/System.bin", makeMacBinary("System", kSystemFileType, kSystemFileCreator, 0, {}, fork));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.addItems({dir / "src/System Folder"}, "/", {}, error) && editor.blessFolder("System Folder", error);
    });
    expectValid(image);
    const std::vector<uint8_t> bytes = readFile(image);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1024, boot.begin()));
}

// A damaged node read by an edit stops it, naming the node, with nothing changed.
TEST(HFSVolumeEditor, ADamagedNodeStopsTheEditWithNothingChanged) {
    TempDir dir;
    for (int i = 0; i < 40; ++i) addFile(dir, "damaged-source/f" + std::to_string(i), {});
    const auto image = buildEditImage(dir, "damaged", kSmallVolume);
    const auto file = addFile(dir, "src/one", {1});
    ImageEditor patch(image);
    // The last leaf, where the new file's thread goes and which opening the
    // volume does not read, claims more records than its offset table can hold.
    ASSERT_GE(treeHeader(image, 4).treeDepth, 2);
    patch.setU16(patch.catalogNode(patch.u32(patch.catalogHeader() + 14)) + 10, 300);
    const std::vector<uint8_t> before = readFile(image);
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor) << error.description;
    EXPECT_FALSE(editor->addItems({file}, "/", {}, &error));
    EXPECT_NE(error.description.find("catalog tree is damaged"), std::string::npos) << error.description;
    EXPECT_FALSE(editor->commit(&error));
    editor.reset();
    EXPECT_TRUE(sameBytes(image, before));
}

TEST(HFSVolumeEditor, AVolumeNotCleanlyUnmountedIsRefusedUnlessForced) {
    TempDir dir;
    const auto image = buildEditImage(dir, "dirty", kSmallVolume);
    std::vector<uint8_t> bytes = readFile(image);
    bytes[1024 + 10] &= ~0x01;  // drAtrb bit 8 (high byte's low bit)
    writeFile(image, bytes);
    Error error;
    EXPECT_FALSE(HFSVolumeEditor::editorForImage(image, {}, &error));
    EXPECT_NE(error.description.find("Check it first"), std::string::npos) << error.description;
    HFSEditOpenOptions force;
    force.force = true;
    EXPECT_TRUE(HFSVolumeEditor::editorForImage(image, force, &error)) << error.description;
}

TEST(HFSVolumeEditor, EditsAPartitionedDiskAndADiskCopyImage) {
    TempDir dir;
    const auto data = patterned(2500, 21);
    const auto file = addFile(dir, "src/inside", data);
    for (auto kind : {HFSBuildOptions::ImageKind::PartitionedDisk, HFSBuildOptions::ImageKind::DiskCopy}) {
        HFSBuildOptions options;
        options.imageKind = kind;
        const bool isDiskCopy = kind == HFSBuildOptions::ImageKind::DiskCopy;
        const auto image = buildEditImage(dir, isDiskCopy ? "dc" : "pm", isDiskCopy ? 819200 : kSmallVolume, options);
        Error error;
        auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
        ASSERT_TRUE(editor) << error.description;
        ASSERT_TRUE(editor->addItems({file}, "/", {}, &error)) << error.description;
        ASSERT_TRUE(editor->commit(&error)) << error.description;
        expectValid(image, editor->volumeOffset(), editor->volumeLength());
        // hfsutils locks the image too: the editor lets go of it first.
        editor.reset();
        const std::vector<uint8_t> bytes = readFile(image);
        if (isDiskCopy) {
            DiskCopy42Header header{};
            ASSERT_TRUE(HFSSerialization::loadDiskCopyHeader(header, bytes));
            EXPECT_EQ(header.dataChecksum, HFSSerialization::diskCopyChecksum(
                                               std::span<const uint8_t>(bytes).subspan(84, header.dataSize)));
        } else {
            expectHFSUtilsReads(image, {{"Edited:inside", data}});
        }
    }
}

TEST(HFSVolumeEditor, EditsAnImageMadeByHFSUtils) {
    if (!commandExists("hformat")) GTEST_SKIP() << "hfsutils not installed";
    TempDir dir;
    const auto image = makeHFSUtilsImage(dir, "theirs", 4096, {{":Old"}, {{":Old:kept", 1500}}, {}});
    const auto data = patterned(40000, 31);
    const auto file = addFile(dir, "src/new", data);
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.addItems({file}, "Old", {}, error) && editor.makeFolder("Old/More", false, error);
    });
    // hfsutils keeps a fork's first block in reserved fields of its own records.
    ImageEditor(image).zeroFileStartBlocks();
    expectValid(image);
    HFSUtilsSession hfs(image);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_EQ(hfs.copyOut(":Old:new"), data);
}

// A few hundred operations of every kind, from a fixed seed, against a model
// of the volume; every 50 operations the edit is committed and the volume
// must equal the model and pass the checker.
TEST(HFSVolumeEditor, ARandomSequenceKeepsTheVolumeEqualToTheModel) {
    TempDir dir;
    const auto image = buildEditImage(dir, "random", 4 << 20);
    std::mt19937 random(20240624);
    EditModel model;
    std::vector<std::string> folders{""};
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::shared_ptr<HFSVolumeEditor> editor;
    Error error;
    int made = 0;
    for (int step = 1; step <= 300; ++step) {
        if (!editor) editor = HFSVolumeEditor::editorForImage(image, {}, &error);
        ASSERT_TRUE(editor) << error.description;
        const std::string folder = folders[pick(folders.size())];
        const std::string name = "n" + std::to_string(pick(40));
        const std::string path = folder + "/" + name;
        const bool taken = model.files.count(path) != 0 || model.folders.count(path) != 0;
        switch (pick(6)) {
            case 0: case 1: {  // add a file
                if (taken) break;
                const auto bytes = patterned(pick(6000), static_cast<uint32_t>(step));
                const auto host = addFile(dir, "r" + std::to_string(++made) + "/" + name, bytes);
                ASSERT_TRUE(editor->addItems({host}, folder, {}, &error)) << error.description;
                model.files[path] = {bytes, {}, 0, 0, 0};
                break;
            }
            case 2:  // make a folder
                if (taken || folders.size() > 12) break;
                ASSERT_TRUE(editor->makeFolder(path, false, &error)) << error.description;
                model.folders.insert(path);
                folders.push_back(path);
                break;
            case 3: {  // remove a file
                if (model.files.empty()) break;
                auto it = std::next(model.files.begin(), static_cast<std::ptrdiff_t>(pick(model.files.size())));
                ASSERT_TRUE(editor->removeItem(it->first, false, &error)) << error.description;
                model.files.erase(it);
                break;
            }
            case 4: {  // move a file into another folder, under a new name
                if (model.files.empty() || taken) break;
                auto it = std::next(model.files.begin(), static_cast<std::ptrdiff_t>(pick(model.files.size())));
                ASSERT_TRUE(editor->moveItem(it->first, path, &error)) << error.description;
                model.files[path] = it->second;
                model.files.erase(it);
                break;
            }
            case 5: {  // set a type and a flag
                if (model.files.empty()) break;
                auto it = std::next(model.files.begin(), static_cast<std::ptrdiff_t>(pick(model.files.size())));
                HFSEditInfo info;
                info.typeCode = static_cast<uint32_t>(random());
                info.flagsOn = kHFSFinderHasBundle;
                ASSERT_TRUE(editor->setInfo(it->first, info, &error)) << error.description;
                it->second.type = *info.typeCode;
                it->second.flags |= kHFSFinderHasBundle;
                break;
            }
        }
        if (step % 50 == 0) {
            ASSERT_TRUE(editor->commit(&error)) << error.description;
            editor.reset();
            expectValid(image);
            expectVolumeMatches(image, model);
        }
    }
}

}  // namespace
}  // namespace hfs::test

namespace hfs::test {
namespace {

// The verbs of the command line, each with its exit status, then hfsutils reads the result.
TEST(EditCommands, EveryVerbChangesTheImageAndChecksIt) {
    TempDir dir;
    const auto image = buildEditImage(dir, "cli", 2 << 20);
    const auto data = patterned(4000, 41);
    writeFile(dir / "Letter", data);
    struct Step {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Step> steps = {
        {{"add", image.string(), (dir / "Letter").string()}, 0},
        {{"add", image.string(), (dir / "Letter").string()}, 1},  // a clash without --replace
        {{"mkdir", "-p", image.string(), "Mail/Sent"}, 0},
        {{"mv", image.string(), "Letter", "Mail/Sent"}, 0},
        {{"set", image.string(), "Mail/Sent/Letter", "--type", "TEXT", "--creator", "ttxt", "--flag", "+locked",
          "--label", "4", "--created", "2001-02-03 04:05"}, 0},
        {{"set", image.string(), "Mail", "--flag", "+sparkly"}, 2},
        {{"set", image.string(), "/", "--name", "Letters"}, 0},
        {{"rm", image.string(), "Mail"}, 1},
        {{"bless", image.string(), "Mail"}, 0},
        {{"rm", image.string(), "Nothing here"}, 1},
    };
    for (const Step& step : steps) {
        const CommandResult result = tool(step.args);
        EXPECT_EQ(result.status, step.status) << step.args.front() << ": " << result.output;
    }
    expectValid(image);
    expectHFSUtilsReads(image, {{"Letters:Mail:Sent:Letter", data}});
    EditModel model;
    model.folders = {"/Mail", "/Mail/Sent"};
    model.files["/Mail/Sent/Letter"] = {data, {}, ResourceType("TEXT"), ResourceType("ttxt"), 4 << 1};
    expectVolumeMatches(image, model);
    EXPECT_EQ(tool({"rm", "-r", image.string(), "Mail"}).status, 0);
    EXPECT_EQ(readMDB(image).drFndrInfo[0], 0u);
}

}  // namespace
}  // namespace hfs::test
