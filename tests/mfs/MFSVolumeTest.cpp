// The MFS reader on the volume of MFSTestVolume.h. Damaged volumes are made
// from it by one named patch each. A build from it makes an HFS
// volume of its files, read back by hfsutils and checked by our checker.
#include <gtest/gtest.h>

#include "generator/GeneratorTestSupport.h"
#include "codec/HFSSerialization.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/MFSVolume.h"
#include "MFSTestVolume.h"

namespace hfs::test {
namespace {

Bytes forkBytes(const Bytes& volume, const std::vector<MFSExtent>& extents) {
    Bytes bytes;
    for (const MFSExtent& extent : extents)
        bytes.insert(bytes.end(), volume.begin() + static_cast<std::ptrdiff_t>(extent.offset),
                     volume.begin() + static_cast<std::ptrdiff_t>(extent.offset + extent.length));
    return bytes;
}

TEST(MFSVolume, ReadsTheVolumeMadeFromThePublishedLayout) {
    const Bytes bytes = makeVolume();
    Error error;
    auto volume = MFSVolume::volumeWithBytes(bytes, bytes.size(), &error);
    ASSERT_TRUE(volume) << error.description;
    EXPECT_EQ(std::string(volume->info().name.begin(), volume->info().name.end()), "Old Floppy");
    EXPECT_EQ(volume->info().drCrDate, 0x9A000000u);
    EXPECT_TRUE(volume->problems().empty());
    const std::vector<TestFile> expected = testFiles();
    ASSERT_EQ(volume->files().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const MFSFileEntry& file = volume->files()[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(std::string(file.name.begin(), file.name.end()), expected[i].name);
        EXPECT_EQ(file.type, expected[i].type);
        EXPECT_EQ(file.creator, expected[i].creator);
        EXPECT_EQ(file.locationH, 60);
        auto data = volume->forkExtents(file, false, &error);
        auto rsrc = volume->forkExtents(file, true, &error);
        ASSERT_TRUE(data && rsrc) << error.description;
        EXPECT_EQ(forkBytes(bytes, *data), expected[i].data);
        EXPECT_EQ(forkBytes(bytes, *rsrc), expected[i].rsrc);
    }
}

// One patch of the good volume, and the key of the text its reader must say.
struct Damage {
    const char* name;
    void (*patch)(Bytes&);
    const char* key;  // of the fork's failure, or of the volume's
};

void loopingChain(Bytes& v) { setMapEntry(v, 300, 10); }   // Scattered: 40 10 300 -> 10 again
void blockPastTheEnd(Bytes& v) { setMapEntry(v, 10, 1000); }  // Scattered: 40 -> 10 -> 1000
void chainIntoFreeBlock(Bytes& v) { setMapEntry(v, 40, 200); }  // block 200 is free
void chainEndsShort(Bytes& v) { setMapEntry(v, 300, 1); }
// A fourth entry after the third (at byte 230 of sector 4) whose 255-byte name would end at byte 536.
void entryPastItsSector(Bytes& v) {
    const uint64_t at = kDirectoryStart * kSector + 230;
    v[at] = 0x80;
    v[at + 50] = 255;
}
void blockSizeNotSectors(Bytes& v) { put32(v, 1024 + 20, 1000); }
void directoryPastTheEnd(Bytes& v) { put16(v, 1024 + 14, 900); }
void noSignature(Bytes& v) { put16(v, 1024, 0x4244); }

TEST(MFSVolume, DamagedVolumesFailCleanly) {
    const Damage damages[] = {
        {"a looping chain", loopingChain, "MFS_CHAIN_LOOPS %@"},
        {"a block past the end", blockPastTheEnd, "MFS_CHAIN_OUTSIDE %@"},
        {"a chain into a free block", chainIntoFreeBlock, "MFS_CHAIN_FREE_BLOCK %@"},
        {"a chain ending short", chainEndsShort, "MFS_CHAIN_SHORT %@"},
        {"an entry running past its sector", entryPastItsSector, "MFS_ENTRY_PAST_SECTOR %@ %@"},
        {"a block size of 1000", blockSizeNotSectors, "MFS_BAD_BLOCK_SIZE %@"},
        {"a directory past the end", directoryPastTheEnd, "MFS_BAD_DIRECTORY %@ %@"},
        {"no signature", noSignature, "MFS_NO_SIGNATURE"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        Bytes bytes = makeVolume();
        damage.patch(bytes);
        const std::string_view text = QWTextForKey(damage.key);
        const std::string start(text.substr(0, std::min(text.find('{'), text.size())));
        Error error;
        auto volume = MFSVolume::volumeWithBytes(bytes, bytes.size(), &error);
        if (!volume) {
            EXPECT_NE(error.description.find(start), std::string::npos) << error.description;
            continue;
        }
        std::string said;
        for (const std::string& problem : volume->problems()) said += problem + "\n";
        for (const MFSFileEntry& file : volume->files()) {
            for (bool resource : {false, true}) {
                Error fork;
                if (!volume->forkExtents(file, resource, &fork)) said += fork.description + "\n";
            }
        }
        EXPECT_NE(said.find(start), std::string::npos) << said;
        // The other files still read.
        EXPECT_TRUE(volume->forkExtents(volume->files().front(), false));
    }
}

TEST(MFSVolume, FoundBareAndInADiskCopyImage) {
    TempDir dir;
    const Bytes volume = makeVolume();
    writeFile(dir / "bare.img", volume);
    Bytes diskCopy(84, 0);
    diskCopy[0] = 10;
    std::copy_n("Old Floppy", 10, diskCopy.begin() + 1);
    put32(diskCopy, 64, static_cast<uint32_t>(volume.size()));
    diskCopy[80] = 0;     // 400K
    diskCopy[81] = 0x02;  // a Mac disk
    put16(diskCopy, 82, 0x0100);
    diskCopy.insert(diskCopy.end(), volume.begin(), volume.end());
    writeFile(dir / "diskcopy.image", diskCopy);
    auto bare = MFSVolume::locateInImage(dir / "bare.img");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->offset, 0u);
    auto inside = MFSVolume::locateInImage(dir / "diskcopy.image");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->offset, 84u);
    EXPECT_EQ(inside->length, volume.size());
    Error error;
    auto read = MFSVolume::volumeWithImage(dir / "diskcopy.image", *inside, &error);
    ASSERT_TRUE(read) << error.description;
    EXPECT_EQ(read->files().size(), 3u);
    writeFile(dir / "text.txt", std::string(4000, 'x'));
    EXPECT_FALSE(MFSVolume::locateInImage(dir / "text.txt"));
}

// A build from the floppy makes an HFS volume of its files, flat in the root
// folder: hfsutils copies out the same forks, the long name is shortened.
TEST(MFSVolume, BuildMakesAnHFSVolumeOfItsFiles) {
    TempDir dir;
    writeFile(dir / "Floppy.img", makeVolume());
    const auto image = dir / "HFS.img";
    Error error;
    ASSERT_TRUE(buildImage(dir / "Floppy.img", image, &error)) << error.description;
    const std::vector<TestFile> files = testFiles();
    expectImageHolds(image, {{"Old Floppy:Read Me", files[0].data}, {"Old Floppy:Scattered", files[2].data}});
    HFSUtilsSession session(image);
    const std::string listing = session.listing();
    EXPECT_NE(listing.find("APPL/GAME"), std::string::npos) << listing;
    // The 60-byte name, cut to the 31 bytes an HFS name holds (30 and a mark of the cut).
    EXPECT_NE(listing.find(" " + std::string(30, 'N')), std::string::npos) << listing;
    EXPECT_EQ(listing.find(std::string(31, 'N')), std::string::npos) << listing;
}

}  // namespace
}  // namespace hfs::test
