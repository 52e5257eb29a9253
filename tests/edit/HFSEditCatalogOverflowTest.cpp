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
