// The editor's operations for a mount (HFSEditMountAccess.cpp): queries by
// path, forks replaced whole (through the overlay, or straight to blocks free
// at the last commit), empty files, Finder information, and an edit that goes
// on after a failure.
#include <gtest/gtest.h>

#include "edit/EditTestSupport.h"
#include "generator/GeneratorTestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

fs::path imageWithFiles(const TempDir& dir, uint64_t size = 4 << 20) {
    fs::create_directories(dir / "source" / "folder");
    writeFile(dir / "source" / "small", patterned(1000, 1));
    writeFile(dir / "source" / "folder" / "large", patterned(300 << 10, 2));
    HFSBuildOptions options;
    options.volumeSize = size;
    options.volumeName = "Access";
    const fs::path image = dir / "disk.img";
    Error error;
    EXPECT_TRUE(buildImage(dir / "source", image, &error, options)) << error.description;
    return image;
}

std::shared_ptr<HFSVolumeEditor> openEditor(const fs::path& image, bool readOnly = false) {
    HFSEditOpenOptions options;
    options.readOnly = readOnly;
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, options, &error);
    EXPECT_TRUE(editor) << error.description;
    return editor;
}

TEST(EditMountAccess, ReadsItemsFoldersAndForkRanges) {
    TempDir dir;
    const fs::path image = imageWithFiles(dir);
    auto editor = openEditor(image, true);
    ASSERT_TRUE(editor);
    auto root = editor->folderItems("/");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 2u);
    EXPECT_EQ((*root)[0].name, "folder");
    EXPECT_TRUE((*root)[0].isFolder);
    EXPECT_EQ((*root)[0].valence, 1u);
    auto large = editor->itemAtPath("/folder/large");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->dataLength, 300u << 10);
    // A range across extents and blocks, and one cut at the end of the fork.
    const auto expected = patterned(300 << 10, 2);
    std::vector<uint8_t> out(5000);
    EXPECT_EQ(editor->readForkRange("/folder/large", 0x00, 100000, out), 5000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + 100000));
    EXPECT_EQ(editor->readForkRange("/folder/large", 0x00, (300 << 10) - 10, out), 10u);
    EXPECT_EQ(editor->readForkRange("/folder/large", 0x00, 300 << 10, out), 0u);
    Error error;
    EXPECT_FALSE(editor->itemAtPath("/missing", &error));
    EXPECT_FALSE(error.description.empty());
    // A query that fails does not end the edit; a change to a read-only one fails.
    EXPECT_TRUE(editor->itemAtPath("/small"));
    EXPECT_FALSE(editor->writeFork("/small", 0x00, patterned(10, 3), &error));
}

TEST(EditMountAccess, ForksReplacedWholeReadBack) {
    TempDir dir;
    const fs::path image = imageWithFiles(dir);
    EditModel model = volumeModel(image);
    {
        auto editor = openEditor(image);
        ASSERT_TRUE(editor);
        Error error;
        // Large (straight to free blocks), then small ones through the overlay, in one transaction each.
        ASSERT_TRUE(editor->writeFork("/folder/large", 0x00, patterned(500 << 10, 4), &error)) << error.description;
        ASSERT_TRUE(editor->commit(&error)) << error.description;
        ASSERT_TRUE(editor->createFile("/folder/new", &error)) << error.description;
        ASSERT_TRUE(editor->writeFork("/folder/new", 0xFF, patterned(3000, 5), &error)) << error.description;
        std::array<uint8_t, 32> finderInfo{};
        std::copy_n("TEXTttxt", 8, finderInfo.begin());
        ASSERT_TRUE(editor->setFinderInfo("/folder/new", finderInfo, &error)) << error.description;
        ASSERT_TRUE(editor->writeFork("/small", 0x00, {}, &error)) << error.description;
        ASSERT_TRUE(editor->commit(&error)) << error.description;
    }
    model.files["/folder/large"].data = patterned(500 << 10, 4);
    model.files["/folder/new"].rsrc = patterned(3000, 5);
    model.files["/folder/new"].type = 0x54455854;     // TEXT
    model.files["/folder/new"].creator = 0x74747874;  // ttxt
    model.files["/small"].data.clear();
    expectValid(image);
    expectVolumeMatches(image, model);
    expectHFSUtilsReads(image, hfsUtilsPaths(model, "Access"));
}

// A fork written straight to its blocks and never committed leaves the
// volume as it was: the blocks were free and are free again, and the old
// fork, held while the new blocks were chosen, is untouched.
TEST(EditMountAccess, UncommittedLargeForkChangesNothing) {
    TempDir dir;
    const fs::path image = imageWithFiles(dir);
    const EditModel model = volumeModel(image);
    {
        auto editor = openEditor(image);
        ASSERT_TRUE(editor);
        Error error;
        ASSERT_TRUE(editor->writeFork("/folder/large", 0x00, patterned(600 << 10, 6), &error)) << error.description;
    }
    expectValid(image);
    expectVolumeMatches(image, model);
}

TEST(EditMountAccess, FullVolumeFailsAndTheEditGoesOnAfterDiscarding) {
    TempDir dir;
    const fs::path image = imageWithFiles(dir, 1 << 20);
    EditModel model = volumeModel(image);
    {
        auto editor = openEditor(image);
        ASSERT_TRUE(editor);
        const HFSEditSpace space = editor->space();
        Error error;
        const auto tooLarge = patterned(static_cast<size_t>(space.freeBlocks * space.blockSize + (400 << 10)), 7);
        EXPECT_FALSE(editor->writeFork("/small", 0x00, tooLarge, &error));
        EXPECT_NE(error.description.find("no room"), std::string::npos) << error.description;
        EXPECT_FALSE(editor->createFile("/after", &error));  // the edit ended
        ASSERT_TRUE(editor->discardChanges(&error)) << error.description;
        EXPECT_EQ(editor->space().freeBlocks, space.freeBlocks);
        ASSERT_TRUE(editor->createFile("/after", &error)) << error.description;
        ASSERT_TRUE(editor->commit(&error)) << error.description;
    }
    model.files["/after"] = {};
    expectValid(image);
    expectVolumeMatches(image, model);
}

// The image pieces of a fork range hold its bytes; with changes pending there are none.
TEST(EditMountAccess, ForkRangesInTheImageFile) {
    TempDir dir;
    const fs::path image = imageWithFiles(dir);
    auto editor = openEditor(image);
    ASSERT_TRUE(editor);
    const auto expected = patterned(300 << 10, 2);
    auto pieces = editor->forkRangeInImage("/folder/large", 0x00, 1000, 290 << 10);
    ASSERT_TRUE(pieces);
    const std::vector<uint8_t> file = readFile(image);
    std::vector<uint8_t> joined;
    for (const auto& [offset, length] : *pieces) joined.insert(joined.end(), file.begin() + offset, file.begin() + offset + length);
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), expected.begin() + 1000));
    EXPECT_EQ(joined.size(), size_t{290 << 10});
    Error error;
    ASSERT_TRUE(editor->createFile("/pending", &error)) << error.description;
    EXPECT_FALSE(editor->forkRangeInImage("/folder/large", 0x00, 0, 10));
}

}  // namespace
}  // namespace hfs::test
