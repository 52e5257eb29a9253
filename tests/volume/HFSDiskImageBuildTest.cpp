// HFSDiskImage and HFSPartition on the building side: the new-volume defaults,
// the image read back by our reader and by hfsutils, and a failing build.
#include <gtest/gtest.h>

#include <cmath>

#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogLeafRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/VolumeTestSupport.h"

namespace hfs {
namespace {

using test::TempDir;

TEST(HFSDiskImageBuildTest, BuildsAVolumeThatBothReadersList) {
    if (!test::hfsutilsAvailable()) GTEST_SKIP() << "hfsutils is not installed";
    test::ScopedTimeZone tz("Europe/Amsterdam");
    TempDir dir;
    const auto source = dir / "Source Folder";
    std::filesystem::create_directories(source / "Inner");
    // hfsutils mounts no volume below 800 KiB; this file makes the volume larger.
    Bytes data(900 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    test::writeFile(source / "data.bin", data);
    test::writeFile(source / "Inner" / "note.txt", std::string("hello"));

    const auto path = dir / "built.img";
    Error error;
    auto image = HFSDiskImage::newDiskImageAtURL(path, source, &error);
    ASSERT_NE(image, nullptr) << error.description;
    ASSERT_EQ(image->partitions().size(), 1u);
    auto partition = image->partitions()[0];
    EXPECT_EQ(partition->offset(), 0u);
    EXPECT_EQ(partition->length(), 0u);  // never updated after the build
    EXPECT_EQ(partition->mdbSig(), kHFSSigWord);
    EXPECT_EQ(partition->catalogNodeSize(), 512);
    EXPECT_EQ(partition->extentsNodeSize(), 512);
    EXPECT_EQ(partition->firstVBMBlock(), 3);
    EXPECT_EQ(partition->masterDirectoryBlock().drCrDate, partition->masterDirectoryBlock().drLsMod);
    EXPECT_NE(partition->masterDirectoryBlock().drCrDate, 0u);
    EXPECT_EQ(partition->volumeName(), "Source Folder");
    const auto builtRoots = image->rootItems();
    ASSERT_EQ(builtRoots.size(), 1u);
    image.reset();  // closes the file

    // Our reader.
    auto reopened = HFSDiskImage::diskImageWithURL(path, &error);
    ASSERT_NE(reopened, nullptr) << error.description;
    const auto roots = reopened->rootItems();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->name(), "Source Folder");
    auto children = roots[0]->children();
    ASSERT_TRUE(children.has_value());
    std::vector<std::string> names;
    for (const auto& child : *children) names.push_back(child->name());
    EXPECT_EQ(names, (std::vector<std::string>{"data.bin", "Inner"}));

    // hfsutils, byte for byte.
    TempDir home;
    const std::vector<std::string> env{"HOME=" + home.path().string()};
    ASSERT_EQ(test::runCommand({"hmount", path.string()}, env).status, 0);
    const auto out = dir / "out";
    std::filesystem::create_directory(out);
    EXPECT_EQ(test::runCommand({"hcopy", "-r", ":data.bin", (out / "data.bin").string()}, env).status, 0);
    EXPECT_EQ(test::runCommand({"hcopy", "-r", ":Inner:note.txt", (out / "note.txt").string()}, env).status, 0);
    test::runCommand({"humount"}, env);
    EXPECT_EQ(test::readFile(out / "data.bin"), data);
    EXPECT_EQ(test::readFile(out / "note.txt"), test::readFile(source / "Inner" / "note.txt"));
}

TEST(HFSDiskImageBuildTest, AFailedBuildGivesNoImage) {
    TempDir dir;
    Error error;
    auto image = HFSDiskImage::newDiskImageAtURL(dir / "built.img", dir / "missing", &error);
    EXPECT_EQ(image, nullptr);
    EXPECT_FALSE(error.domain.empty());
    // Nothing is left: neither a partial image nor the hidden file it was written to.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace hfs

namespace hfs {
namespace {

// Both forks of a built file read back through the partition, byte for byte;
// the extents of an unfragmented fork are those of its record.
TEST(HFSDiskImageBuildTest, ForksReadBackThroughThePartition) {
    test::TempDir dir;
    const auto source = dir / "Source";
    std::filesystem::create_directories(source);
    Bytes data(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 509);
    test::writeFile(source / "data.bin", data);
    Error error;
    ASSERT_NE(HFSDiskImage::newDiskImageAtURL(dir / "built.img", source, &error), nullptr) << error.description;

    auto image = HFSDiskImage::diskImageWithURL(dir / "built.img", &error);
    ASSERT_NE(image, nullptr) << error.description;
    auto roots = image->rootItems();
    ASSERT_EQ(roots.size(), 1u);
    auto children = roots[0]->children();
    ASSERT_TRUE(children && children->size() == 1u);
    auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(children->front());
    ASSERT_NE(file, nullptr);
    const auto& partition = *image->partitions()[0];
    Bytes readBack;
    ASSERT_TRUE(partition.readFork(*file, HFSForkType::Data, [&](std::span<const uint8_t> piece) {
        readBack.insert(readBack.end(), piece.begin(), piece.end());
        return true;
    }, &error)) << error.description;
    EXPECT_EQ(readBack, data);
    bool called = false;
    EXPECT_TRUE(partition.readFork(*file, HFSForkType::Resource, [&](std::span<const uint8_t>) {
        called = true;
        return true;
    }));
    EXPECT_FALSE(called);  // an empty resource fork
    auto extents = partition.extentsOfFork(file->cnid(), HFSForkType::Data, file->dataExtents(),
                                           static_cast<uint64_t>(file->dataPhysicalSize()), &error);
    ASSERT_TRUE(extents) << error.description;
    ASSERT_EQ(extents->size(), 1u);
    EXPECT_EQ(extents->front().blockCount, file->dataExtents()[0].blockCount);

    // A record claiming more blocks than its extents hold is refused, not read short.
    HFSExtentRecord shortExtents = file->dataExtents();
    shortExtents[0].blockCount = 1;
    EXPECT_FALSE(partition.extentsOfFork(file->cnid(), HFSForkType::Data, shortExtents,
                                         static_cast<uint64_t>(file->dataPhysicalSize()), &error));
}

}  // namespace
}  // namespace hfs
