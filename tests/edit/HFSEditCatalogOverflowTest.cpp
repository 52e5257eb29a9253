// A catalog file that grows past the MDB's three extents into overflow
// records of the extents tree (file 4), on our volumes and on one the Linux
// driver grew: our checker, hfsutils and our reader read every item back.
#include <gtest/gtest.h>

#include "check/CheckerTestImages.h"
#include "codec/HFSSerialization.h"
#include "edit/EditTestSupport.h"
#include "generator/GeneratorTestSupport.h"

namespace hfs::test {
namespace {

std::filesystem::path addFile(const TempDir& dir, const std::string& relative, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path path = dir / relative;
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, bytes);
    return path;
}

uint64_t catalogExtentBlocks(const HFSMasterDirectoryBlock& mdb) {
    uint64_t blocks = 0;
    for (const HFSExtentDescriptor& extent : mdb.drCTExtRec) blocks += extent.blockCount;
    return blocks;
}

// The free space of a 1 MiB volume in holes of 24 blocks (every third file of
// 12 blocks kept), then files in three edits: the catalog, full after the
// first, grows by its clump into the holes, one extent per hole.
TEST(HFSEditCatalogOverflow, TheCatalogGrowsIntoOverflowExtentsInFragmentedSpace) {
    TempDir dir;
    const auto image = buildEditImage(dir, "fragmented", 1 << 20);
    const uint32_t blockSize = readMDB(image).drAlBlkSiz;
    ASSERT_EQ(blockSize, 512u);
    std::vector<std::filesystem::path> fillers;
    for (int i = 0; i < 140; ++i) fillers.push_back(addFile(dir, "fill/f" + std::to_string(i), patterned(12 * blockSize, i)));
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.addItems(fillers, "/", {}, error); });
    EditModel model;
    editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
        for (int i = 0; i < 140; ++i) {
            if (i % 3 == 2) {
                model.files["/f" + std::to_string(i)] = {patterned(12 * blockSize, i), {}, 0, 0, 0};
                continue;
            }
            if (!editor.removeItem("f" + std::to_string(i), false, error)) return false;
        }
        return true;
    });
    const HFSMasterDirectoryBlock fragmented = readMDB(image);
    ASSERT_EQ(fragmented.drCTExtRec[1].blockCount, 0u) << "the catalog had more than one extent before the adds";
    for (int round = 0; round < 3; ++round) {
        const std::string folder = "round" + std::to_string(round);
        for (int i = 0; i < 250; ++i) {
            const std::string name = "r" + std::to_string(round) + " item " + std::to_string(i);
            const auto bytes = i % 5 == 0 ? patterned(100 + i, 1000 * round + i) : std::vector<uint8_t>{};
            addFile(dir, "src/" + folder + "/" + name, bytes);
            model.files["/" + folder + "/" + name] = {bytes, {}, 0, 0, 0};
        }
        model.folders.insert("/" + folder);
        editImage(image, [&](HFSVolumeEditor& editor, Error* error) {
            return editor.addItems({dir / "src" / folder}, "/", {}, error);
        });
    }
    const HFSMasterDirectoryBlock mdb = readMDB(image);
    // Every data fork is one extent, so each overflow record is the catalog's.
    const BTHeaderRec extentsTree = treeHeader(image, 3);
    EXPECT_GE(extentsTree.leafRecords, 2u) << "the catalog did not reach a seventh extent";
    EXPECT_NE(mdb.drCTExtRec[2].blockCount, 0u);
    EXPECT_GT(uint64_t{mdb.drCTFlSize}, catalogExtentBlocks(mdb) * blockSize);
    EXPECT_EQ(uint64_t{treeHeader(image, 4).totalNodes} * 512, mdb.drCTFlSize);
    expectValid(image);
    expectVolumeMatches(image, model);
    expectHFSUtilsReadsAll(image, hfsUtilsPaths(model, "Edited"));
}

}  // namespace
}  // namespace hfs::test

namespace hfs::test {
namespace {

// One of our images after the Linux 6.1 driver made folder KA and 150 files
// in it: its catalog continues in overflow records (tests/check/fixtures/README).
class KernelGrownImage : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = unpackKernelGrownFixture(dir_.path());
        ASSERT_FALSE(image_.empty()) << "gzip could not unpack the fixture";
        ASSERT_NE(readMDB(image_).drCTExtRec[2].blockCount, 0u);
        ASSERT_GE(treeHeader(image_, 3).leafRecords, 1u) << "the fixture's catalog no longer continues in overflow records";
        model_ = volumeModel(image_);
        const HFSMasterDirectoryBlock mdb = readMDB(image_);
        volumeName_ = HFSSerialization::decodeHFSFilenameFromBuffer(mdb.drVN, sizeof mdb.drVN).value_or("");
        ASSERT_EQ(model_.files.size(), 152u);
        ASSERT_EQ(model_.files["/a.txt"].data, (Bytes{'h', 'e', 'l', 'l', 'o', '\n'}));
        ASSERT_EQ(model_.files["/b.bin"].data, Bytes(3000, 'x'));
    }
    // Our checker, our reader and hfsutils after an edit.
    void expectHolds() {
        expectValid(image_);
        expectVolumeMatches(image_, model_);
        expectHFSUtilsReadsAll(image_, hfsUtilsPaths(model_, volumeName_));
    }
    void rename(const std::string& from, const std::string& to) {
        for (auto it = model_.files.begin(); it != model_.files.end();) {
            if (it->first.rfind(from, 0) != 0) {
                ++it;
                continue;
            }
            model_.files[to + it->first.substr(from.size())] = it->second;
            it = model_.files.erase(it);
        }
        if (model_.folders.erase(from) != 0) model_.folders.insert(to);
    }
    TempDir dir_;
    std::filesystem::path image_;
    EditModel model_;
    std::string volumeName_;
};

TEST_F(KernelGrownImage, AddsRemovesAndRenamesInIt) {
    // Adds: enough for the catalog to grow again, and a file of many blocks.
    for (int i = 0; i < 200; ++i) {
        const std::string name = "n" + std::to_string(i);
        const auto bytes = patterned(i % 3 == 0 ? 40 + i : 0, i);
        addFile(dir_, "src/New/" + name, bytes);
        model_.files["/New/" + name] = {bytes, {}, 0, 0, 0};
    }
    addFile(dir_, "src/big", patterned(100000, 5));
    model_.files["/big"] = {patterned(100000, 5), {}, 0, 0, 0};
    model_.folders.insert("/New");
    const uint32_t catalogBefore = readMDB(image_).drCTFlSize;
    editImage(image_, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.addItems({dir_ / "src/New", dir_ / "src/big"}, "/", {}, error);
    });
    EXPECT_GT(readMDB(image_).drCTFlSize, catalogBefore);
    expectHolds();

    // Removes: half of the driver's files, one of ours, and one just added.
    std::vector<std::string> removed;
    for (const auto& [path, file] : model_.files)
        if (path.rfind("/KA/", 0) == 0 && removed.size() < 75) removed.push_back(path);
    removed.push_back("/b.bin");
    removed.push_back("/New/n7");
    editImage(image_, [&](HFSVolumeEditor& editor, Error* error) {
        for (const std::string& path : removed)
            if (!editor.removeItem(path, false, error)) return false;
        return true;
    });
    for (const std::string& path : removed) model_.files.erase(path);
    expectHolds();

    // Renames: the driver's folder, a file across the key order, a move between folders.
    const std::string kept = "/big";
    editImage(image_, [&](HFSVolumeEditor& editor, Error* error) {
        return editor.moveItem("KA", "Kernel's", error) && editor.moveItem("a.txt", "New/0 first", error) &&
               editor.moveItem(kept, "Kernel's", error);
    });
    rename("/KA", "/Kernel's");
    rename("/a.txt", "/New/0 first");
    rename(kept, "/Kernel's" + kept.substr(kept.rfind('/')));
    expectHolds();
}

}  // namespace
}  // namespace hfs::test
