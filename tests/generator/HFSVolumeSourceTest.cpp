// A disk image as the source of a build: the copy holds every item of the
// source's volume under the same catalog ID and parent, with the same name,
// record fields and forks, and the volume keeps its own fields. Compared item
// by item through our reading side and through hfsutils (hls -i and hcopy),
// and checked by our checker.
#include <gtest/gtest.h>

#include <deque>

#include "GeneratorTestSupport.h"
#include "btree/HFSCatalogSalvage.h"
#include "check/HFSChecker.h"
#include "generator/HFSVolumeResize.h"
#include "check/CheckerTestImages.h"
#include "codec/HFSSerialization.h"
#include "support/QWTextTable.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "codec/BigEndian.h"
#include "diskimage/HFSImageVolumes.h"
#include "macfiles/BinHex.h"
#include "support/MacFileWriters.h"
#include "support/ResourceForkWriter.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::test {
namespace {

// One item of a volume as the copy must keep it: its place, its name bytes,
// its record without what says where the forks lie, and both forks' bytes.
struct ItemDump {
    uint32_t parentID = 0;
    Bytes name;
    Bytes record;
    Bytes data, rsrc;
    bool operator==(const ItemDump&) const = default;
};

struct VolumeDump {
    std::map<uint32_t, ItemDump> items;
    HFSMasterDirectoryBlock mdb{};
    Bytes bootBlocks;
    uint64_t offset = 0, length = 0;
};

Bytes forkBytes(const HFSPartition& partition, const HFSCatalogFileRecord& file, HFSForkType fork) {
    Bytes bytes;
    EXPECT_TRUE(partition.readFork(file, fork, [&](std::span<const uint8_t> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
    }));
    return bytes;
}

// The bytes the volumes' offsets of `image` count in: the file, or the disk a
// compressed or encoded image decodes to (whole, for the small test images).
Bytes diskBytes(const std::filesystem::path& image) {
    Error error;
    auto contents = HFSOpenImageContents(image, &error);
    if (!contents) {
        ADD_FAILURE() << error.description;
        return {};
    }
    const uint64_t size = contents->seekToEndOfFile();
    contents->seekToFileOffset(0);
    return contents->readDataOfLength(static_cast<size_t>(size));
}

// Every item of volume `index` of `image`, breadth first through the reading side.
VolumeDump dumpVolume(const std::filesystem::path& image, size_t index = 0) {
    VolumeDump dump;
    auto disk = HFSDiskImage::diskImageWithURL(image);
    if (!disk || disk->partitions().size() <= index) {
        ADD_FAILURE() << "no volume " << index << " in " << image;
        return dump;
    }
    std::shared_ptr<HFSPartition> partition = disk->partitions()[index];
    dump.mdb = partition->masterDirectoryBlock();
    dump.offset = partition->offset();
    dump.length = partition->length();
    const Bytes whole = diskBytes(image);
    if (whole.size() < dump.offset + 1024) {
        ADD_FAILURE() << "no boot blocks in " << image;
        return dump;
    }
    dump.bootBlocks.assign(whole.begin() + static_cast<std::ptrdiff_t>(dump.offset),
                           whole.begin() + static_cast<std::ptrdiff_t>(dump.offset + 1024));
    HFSCatalogSalvage salvage(partition);
    std::deque<uint32_t> folders{1};
    while (!folders.empty()) {
        const uint32_t parent = folders.front();
        folders.pop_front();
        for (const auto& record : salvage.childrenOfDirectoryWithID(parent)) {
            ItemDump item;
            item.parentID = parent;
            const HFSCatalogKey& key = record->key();
            item.name.assign(key.nodeName + 1, key.nodeName + 1 + key.nodeName[0]);
            if (auto folder = std::dynamic_pointer_cast<HFSCatalogFolderRecord>(record)) {
                item.record = HFSSerialization::dataFromFolderRecord(folder->folderDescriptor());
                folders.push_back(record->cnid());
            } else if (auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(record)) {
                HFSCatalogFile body = file->fileDescriptor();
                body.dataStartBlock = body.rsrcStartBlock = 0;
                body.dataPhysicalSize = body.rsrcPhysicalSize = 0;
                body.dataExtents = body.rsrcExtents = HFSExtentRecord{};
                item.record = HFSSerialization::dataFromFileRecord(body);
                item.data = forkBytes(*partition, *file, HFSForkType::Data);
                item.rsrc = forkBytes(*partition, *file, HFSForkType::Resource);
            } else {
                continue;
            }
            EXPECT_TRUE(dump.items.emplace(record->cnid(), std::move(item)).second) << record->cnid();
        }
    }
    return dump;
}

// The item's HFS path for hfsutils: the volume name, then each name, ':' between.
std::string hfsPath(const VolumeDump& dump, uint32_t cnid) {
    std::string path;
    for (size_t depth = 0; depth < 64 && dump.items.count(cnid) != 0; ++depth) {
        const ItemDump& item = dump.items.at(cnid);
        path = std::string(item.name.begin(), item.name.end()) + (path.empty() ? "" : ":" + path);
        cnid = item.parentID;
    }
    return dump.items.size() > 1 && path.find(':') == std::string::npos ? path + ":" : path;
}

// The volume of `image` at [offset, offset + length), as a bare volume file for hfsutils.
std::filesystem::path bareVolume(const TempDir& dir, const std::filesystem::path& image, const VolumeDump& dump,
                                 const std::string& name) {
    const Bytes whole = diskBytes(image);
    if (whole.size() < dump.offset + dump.length) {
        ADD_FAILURE() << "volume past the disk of " << image;
        return dir / name;
    }
    const auto volume = dir / name;
    writeFile(volume, Bytes(whole.begin() + static_cast<std::ptrdiff_t>(dump.offset),
                            whole.begin() + static_cast<std::ptrdiff_t>(dump.offset + dump.length)));
    return volume;
}

std::string hfsutilsIDs(const std::filesystem::path& volume) {
    HFSUtilsSession session(volume);
    EXPECT_TRUE(session.mounted()) << session.mountOutput();
    return runCommand({"hls", "-i", "-a", "-l", "-R"}, {"HOME=" + session.home().string()}).output;
}

// Our checker accepts the copy, and it has the generator's layout but for the
// boot blocks, which are the source's.
void expectSoundCopy(const std::filesystem::path& volume) {
    std::string report;
    const HFSCheckResult result = HFSCheckImage(volume, [&](std::string_view line) { (report += line) += '\n'; });
    EXPECT_EQ(result.verdict, HFSCheckVerdict::valid) << report;
    HFSImageFacts facts;
    for (const auto& problem : readImageFacts(volume, facts))
        if (problem != "boot blocks not zero") ADD_FAILURE() << problem;
}

// The copy holds what the source holds, item by item, and the volume's own
// fields; hfsutils lists both alike (IDs included) and copies out the same forks.
void expectCopyOf(const std::filesystem::path& source, const std::filesystem::path& copy, size_t sourceIndex = 0,
                  size_t copyIndex = 0) {
    const VolumeDump before = dumpVolume(source, sourceIndex);
    const VolumeDump after = dumpVolume(copy, copyIndex);
    ASSERT_FALSE(before.items.empty());
    EXPECT_EQ(after.items.size(), before.items.size());
    for (const auto& [cnid, item] : before.items) {
        auto kept = after.items.find(cnid);
        ASSERT_NE(kept, after.items.end()) << "ID " << cnid << " lost";
        EXPECT_EQ(kept->second, item) << "ID " << cnid << " differs";
    }
    EXPECT_EQ(after.mdb.drCrDate, before.mdb.drCrDate);
    EXPECT_EQ(after.mdb.drLsMod, before.mdb.drLsMod);
    EXPECT_EQ(after.mdb.drVolBkUp, before.mdb.drVolBkUp);
    EXPECT_EQ(Bytes(after.mdb.drVN, after.mdb.drVN + 28), Bytes(before.mdb.drVN, before.mdb.drVN + 28));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(after.mdb.drFndrInfo[i], before.mdb.drFndrInfo[i]) << i;
    EXPECT_GE(after.mdb.drNxtCNID, before.mdb.drNxtCNID);
    EXPECT_EQ(after.bootBlocks, before.bootBlocks);

    TempDir dir;
    const auto copyVolume = bareVolume(dir, copy, after, "copy.img");
    const auto sourceVolume = bareVolume(dir, source, before, "source.img");
    expectSoundCopy(copyVolume);
    EXPECT_EQ(hfsutilsIDs(copyVolume), hfsutilsIDs(sourceVolume));
    HFSUtilsSession session(copyVolume);
    ASSERT_TRUE(session.mounted()) << session.mountOutput();
    for (const auto& [cnid, item] : before.items) {
        if (item.record.size() != kHFSCatalogFileSize) continue;
        EXPECT_EQ(session.copyOut(hfsPath(before, cnid)), item.data) << hfsPath(before, cnid);
    }
}

// A tree with Finder information and resource forks (the emulator folder
// layout), an empty file, nested folders and a file of several blocks.
std::filesystem::path makeTree(const TempDir& dir) {
    const auto root = dir / "Old Disk";
    std::filesystem::create_directories(root / "Games" / "Saved");
    std::filesystem::create_directories(root / ".finf");
    std::filesystem::create_directories(root / ".rsrc");
    writeFile(root / "Read Me", std::string("Hello\r"));
    writeFile(root / "Empty", Bytes());
    writeFile(root / "Games" / "Big", patterned(200000, 7));
    writeFile(root / "Games" / "Saved" / "Level 1", patterned(3000, 9));
    Bytes finf(32, 0);
    const char codes[] = "APPLGAME";
    std::copy(codes, codes + 8, finf.begin());
    finf[8] = 0x01;  // fdFlags: has bundle
    finf[10] = 0x00, finf[11] = 0x40;  // fdLocation
    writeFile(root / ".finf" / "Read Me", finf);
    writeFile(root / ".rsrc" / "Read Me", patterned(1500, 3));
    return root;
}

std::filesystem::path buildFromTree(const TempDir& dir, HFSBuildOptions::ImageKind kind, const std::string& name) {
    HFSBuildOptions options;
    options.imageKind = kind;
    const auto image = dir / name;
    Error error;
    EXPECT_TRUE(buildImage(makeTree(dir), image, &error, options)) << error.description;
    return image;
}

std::filesystem::path copyOf(const TempDir& dir, const std::filesystem::path& source, HFSBuildOptions options = {}) {
    const auto copy = dir / "Copy.img";
    Error error;
    EXPECT_TRUE(buildImage(source, copy, &error, options)) << error.description;
    return copy;
}

// Sets a field of the MDB (and of the alternate MDB, where a checker reads it) of a bare volume.
void patchMDB(const std::filesystem::path& image, size_t offset, const Bytes& bytes) {
    Bytes whole = readFile(image);
    for (size_t at : {size_t{1024}, whole.size() - 1024})
        std::copy(bytes.begin(), bytes.end(), whole.begin() + static_cast<std::ptrdiff_t>(at + offset));
    writeFile(image, whole);
}

TEST(HFSVolumeSource, BareVolumeKeepsItemsAndVolumeFields) {
    TempDir dir;
    const auto source = buildFromTree(dir, HFSBuildOptions::ImageKind::BareVolume, "Old.img");
    // A blessed folder, its window chain and boot blocks, and a creation date
    // of long ago, as a Mac leaves them.
    Bytes whole = readFile(source);
    const Bytes boot = patterned(1024, 11);
    std::copy(boot.begin(), boot.end(), whole.begin());
    writeFile(source, whole);
    patchMDB(source, offsetof(HFSMasterDirectoryBlock, drCrDate), {0x9A, 0x00, 0x00, 0x01});
    patchMDB(source, offsetof(HFSMasterDirectoryBlock, drFndrInfo), {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 16});
    HFSBuildOptions options;
    options.freeSpaceBytes = 2 << 20;
    const auto copy = copyOf(dir, source, options);
    expectCopyOf(source, copy);
    const VolumeDump after = dumpVolume(copy);
    EXPECT_EQ(after.mdb.drCrDate, 0x9A000001u);
    EXPECT_EQ(after.mdb.drFndrInfo[0], 16u);
    EXPECT_GE(after.length, 2u << 20);
}

TEST(HFSVolumeSource, PartitionedAndDiskCopyImages) {
    for (auto kind : {HFSBuildOptions::ImageKind::PartitionedDisk, HFSBuildOptions::ImageKind::DiskCopy}) {
        TempDir dir;
        const auto source = buildFromTree(dir, kind, "Old.img");
        HFSBuildOptions options;
        options.imageKind = kind;
        const auto copy = copyOf(dir, source, options);
        SCOPED_TRACE(static_cast<int>(kind));
        expectCopyOf(source, copy);
    }
}

TEST(HFSVolumeSource, HFSUtilsImageWithFolderMovedUnderANewerOne) {
    TempDir dir;
    HFSUtilsContent content;
    content.folders = {":Old", ":New", ":Old:Inner"};
    content.files = {{":Old:a", 3000}, {":New:b", 70000}, {":gone", 9000}, {":Old:Inner:c", 10}};
    content.removed = {":gone"};
    const auto source = makeHFSUtilsImage(dir, "hfsutils.img", 4000, content);
    {
        // Folder Old (an older, smaller ID) moves into New: the catalog no
        // longer has parents before their children in ID order.
        HFSUtilsSession session(source);
        ASSERT_TRUE(session.mounted()) << session.mountOutput();
        ASSERT_EQ(runCommand({"hrename", ":Old", ":New:Old"}, {"HOME=" + session.home().string()}).status, 0);
    }
    const auto copy = copyOf(dir, source);
    expectCopyOf(source, copy);
}

TEST(HFSVolumeSource, KernelGrownImageWithCatalogInOverflowRecords) {
    TempDir dir;
    const auto source = unpackKernelGrownFixture(dir.path());
    if (source.empty()) GTEST_SKIP() << "gzip could not unpack the fixture";
    const auto copy = copyOf(dir, source);
    expectCopyOf(source, copy);
}

TEST(HFSVolumeSource, PartitionChosenAmongSeveral) {
    TempDir dir;
    const auto volume = buildFromTree(dir, HFSBuildOptions::ImageKind::BareVolume, "Old.img");
    const auto disk = dir / "Two.img";
    writeFile(disk, diskWithTwoCopies(readFile(volume)));
    Error error;
    EXPECT_FALSE(buildImage(disk, dir / "None.img", &error));
    EXPECT_NE(error.description.find("--partition"), std::string::npos) << error.description;
    HFSBuildOptions options;
    options.sourcePartition = "9";
    EXPECT_FALSE(buildImage(disk, dir / "None.img", &error, options));
    EXPECT_NE(error.description.find("'9'"), std::string::npos) << error.description;
    options.sourcePartition = "3";  // the second Apple_HFS entry of the map
    const auto copy = copyOf(dir, disk, options);
    expectCopyOf(disk, copy, 1);
}

// Damage of a source, by a named patch of its catalog, and the item it makes unreadable.
struct SourceDamage {
    const char* name;
    void (*patch)(ImageEditor&);
    const char* unreadable;  // the item's path below the volume, as the failure names it
};

uint32_t folderID(ImageEditor& editor, const char* name) {
    auto folder = editor.findRecord(kHFSRootFolderID, name, kHFSFolderRecord);
    return folder ? editor.u32(folder->body + offsetof(HFSCatalogFolder, folderID)) : 0;
}

// The logical length past the physical one: the fork cannot be read.
void forkPastItsBlocks(ImageEditor& editor) {
    auto big = editor.findRecord(folderID(editor, "Games"), "Big", kHFSFileRecord);
    ASSERT_TRUE(big);
    editor.setU32(big->body + offsetof(HFSCatalogFile, dataLogicalSize), 0x00100000);
}

// "Read Me" claims the ID of "Empty", met first.
void idRepeated(ImageEditor& editor) {
    auto empty = editor.findRecord(kHFSRootFolderID, "Empty", kHFSFileRecord);
    auto readMe = editor.findRecord(kHFSRootFolderID, "Read Me", kHFSFileRecord);
    ASSERT_TRUE(empty && readMe);
    editor.setU32(readMe->body + offsetof(HFSCatalogFile, fileID),
                  editor.u32(empty->body + offsetof(HFSCatalogFile, fileID)));
}

// What cannot be read is named and fails the build; left out on request, the
// rest is copied, and the folder holding it counts one entry less.
TEST(HFSVolumeSource, DamagedItemIsNamedAndLeftOutOnRequest) {
    const SourceDamage damages[] = {
        {"a fork past its blocks", forkPastItsBlocks, "Games/Big"},
        {"a repeated ID", idRepeated, "Old Disk/Read Me"},
    };
    for (const SourceDamage& damage : damages) {
        SCOPED_TRACE(damage.name);
        TempDir dir;
        const auto source = buildFromTree(dir, HFSBuildOptions::ImageKind::BareVolume, "Old.img");
        const VolumeDump before = dumpVolume(source);
        {
            ImageEditor editor(source);
            damage.patch(editor);
        }
        Error error;
        EXPECT_FALSE(buildImage(source, dir / "Copy.img", &error));
        EXPECT_NE(error.description.find(damage.unreadable), std::string::npos) << error.description;
        HFSBuildOptions options;
        options.skipUnreadable = true;
        const auto copy = copyOf(dir, source, options);
        const VolumeDump after = dumpVolume(copy);
        EXPECT_EQ(after.items.size(), before.items.size() - 1);
        TempDir check;
        expectSoundCopy(bareVolume(check, copy, after, "copy.img"));
    }
}

// A name asked for names the copy: its root folder's record, its thread and the MDB.
TEST(HFSVolumeSource, NameAskedForNamesTheCopy) {
    TempDir dir;
    const auto source = buildFromTree(dir, HFSBuildOptions::ImageKind::BareVolume, "Old.img");
    HFSBuildOptions options;
    options.volumeName = "New Name";
    const auto copy = copyOf(dir, source, options);
    const VolumeDump before = dumpVolume(source), after = dumpVolume(copy);
    EXPECT_EQ(std::string(after.mdb.drVN + 1, after.mdb.drVN + 1 + after.mdb.drVN[0]), "New Name");
    ASSERT_EQ(after.items.count(kHFSRootFolderID), 1u);
    EXPECT_EQ(after.items.at(kHFSRootFolderID).name, Bytes({'N', 'e', 'w', ' ', 'N', 'a', 'm', 'e'}));
    EXPECT_EQ(after.items.size(), before.items.size());
    TempDir check;
    expectSoundCopy(bareVolume(check, copy, after, "copy.img"));
}

// ---- a compressed or encoded image as the source ----------------------------

// The image's bytes as the data fork of a BinHex file.
Bytes binHexOf(const Bytes& data, const Bytes& rsrc = {}) {
    MacItemInfo item;
    item.macName = {'O', 'l', 'd'};
    Bytes text;
    BinHexWriter writer(
        [&text](std::span<const uint8_t> bytes) { text.insert(text.end(), bytes.begin(), bytes.end()); });
    EXPECT_TRUE(writer.begin(item, data.size(), rsrc.size()));
    writer.add(data);
    writer.add(rsrc);
    EXPECT_TRUE(writer.finish());
    return text;
}

// A DiskCopy 6 (NDIF) image of `disk` in a MacBinary file: chunks of 64
// sectors, stored raw, or as nothing when all zero, so that the decoded
// disk's offsets are not the data fork's; the block map is 'bcem' 128.
Bytes ndifInMacBinary(const Bytes& disk) {
    constexpr uint64_t kChunkSectors = 64;
    const uint64_t sectors = disk.size() / 512;
    Bytes data;
    std::vector<std::array<uint64_t, 4>> entries;  // sector, type, offset, length
    for (uint64_t sector = 0; sector < sectors; sector += kChunkSectors) {
        const uint64_t n = std::min(kChunkSectors, sectors - sector);
        const auto bytes = std::span<const uint8_t>(disk).subspan(sector * 512, n * 512);
        const bool zeros = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
        entries.push_back({sector, zeros ? 0u : 2u, data.size(), zeros ? 0 : bytes.size()});
        if (!zeros) data.insert(data.end(), bytes.begin(), bytes.end());
    }
    entries.push_back({sectors, 0xFF, data.size(), 0});
    Bytes bcem(128 + entries.size() * 12, 0);
    BigEndianWriter w(bcem);
    w.u16(0, 11);
    w.u8(4, 3);
    w.bytes(5, "Old", 3);
    w.u32(68, static_cast<uint32_t>(sectors));
    w.u32(72, static_cast<uint32_t>(kChunkSectors));
    w.u32(124, static_cast<uint32_t>(entries.size()));
    for (size_t e = 0; e < entries.size(); ++e) {
        const uint64_t at = 128 + e * 12;
        w.u8(at, static_cast<uint8_t>(entries[e][0] >> 16));
        w.u16(at + 1, static_cast<uint16_t>(entries[e][0]));
        w.u8(at + 3, static_cast<uint8_t>(entries[e][1]));
        w.u32(at + 4, static_cast<uint32_t>(entries[e][2]));
        w.u32(at + 8, static_cast<uint32_t>(entries[e][3]));
    }
    const Bytes rsrc = makeResourceFork({{0x6263656D, 128, std::nullopt, bcem}});
    return makeMacBinary("Old.img", 0x64496D67, 0x64436370, 0, data, rsrc);
}

// A source image made from the built one: its kind, how it is wrapped, and
// how the reading side must find its disk stored.
struct EncodedSource {
    const char* name;
    HFSBuildOptions::ImageKind kind;
    Bytes (*wrap)(const Bytes&);
    HFSImageEncoding encoding;
};

void PrintTo(const EncodedSource& source, std::ostream* out) { *out << source.name; }

const EncodedSource kEncodedSources[] = {
    {"dmg", HFSBuildOptions::ImageKind::UDIF, [](const Bytes& b) { return b; }, HFSImageEncoding::udif},
    {"dmg_in_MacBinary", HFSBuildOptions::ImageKind::UDIF,
     [](const Bytes& b) { return makeMacBinary("Old.dmg", 0x64657669, 0x64647363, 0, b, {}); }, HFSImageEncoding::udif},
    {"dmg_in_BinHex", HFSBuildOptions::ImageKind::UDIF, [](const Bytes& b) { return binHexOf(b); },
     HFSImageEncoding::udif},
    {"BinHex", HFSBuildOptions::ImageKind::BareVolume, [](const Bytes& b) { return binHexOf(b); },
     HFSImageEncoding::binHex},
    {"NDIF_in_MacBinary", HFSBuildOptions::ImageKind::BareVolume, ndifInMacBinary, HFSImageEncoding::ndif},
    // Not decoded: read by position in the file, the window's start added.
    {"bare_in_MacBinary", HFSBuildOptions::ImageKind::BareVolume,
     [](const Bytes& b) { return makeMacBinary("Old.img", 0x72686477, 0x61677570, 0, b, {}); }, HFSImageEncoding::none},
};

// Every file of the tree (its data fork, through hcopy) and the resource fork
// of "Read Me" (through our reading side) are the folder's bytes.
void expectFolderIn(const std::filesystem::path& copy, const std::filesystem::path& root) {
    HFSUtilsSession session(copy);
    ASSERT_TRUE(session.mounted()) << session.mountOutput();
    size_t files = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
        const std::string name = it->path().filename().string();
        if (name == ".finf" || name == ".rsrc") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        std::string path = root.filename().string();
        for (const auto& part : std::filesystem::relative(it->path(), root)) path += ":" + part.string();
        EXPECT_EQ(session.copyOut(path), readFile(it->path())) << path;
        ++files;
    }
    EXPECT_EQ(files, 4u);
    const VolumeDump dump = dumpVolume(copy);
    const Bytes readMe{'R', 'e', 'a', 'd', ' ', 'M', 'e'};
    const auto item = std::find_if(dump.items.begin(), dump.items.end(),
                                   [&](const auto& entry) { return entry.second.name == readMe; });
    ASSERT_NE(item, dump.items.end());
    EXPECT_EQ(item->second.rsrc, readFile(root / ".rsrc" / "Read Me"));
}

class HFSVolumeEncodedSource : public ::testing::TestWithParam<EncodedSource> {};

// The forks' extents count in the decoded disk, not in the file: read there,
// the copy holds the source's bytes (read in the file, they are other bytes or none).
TEST_P(HFSVolumeEncodedSource, ForksAreReadThroughTheDecodedDisk) {
    const EncodedSource& source = GetParam();
    TempDir dir;
    const auto built = buildFromTree(dir, source.kind, "Built.img");
    const auto image = dir / "Old.src";
    writeFile(image, source.wrap(readFile(built)));
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    ASSERT_EQ(layout.volumes.size(), 1u) << layout.problemText;
    EXPECT_EQ(layout.encoding, source.encoding);
    const auto copy = copyOf(dir, image);
    expectCopyOf(image, copy);
    expectFolderIn(copy, dir / "Old Disk");
}

INSTANTIATE_TEST_SUITE_P(Sources, HFSVolumeEncodedSource, ::testing::ValuesIn(kEncodedSources),
                         [](const auto& info) { return std::string(info.param.name); });

bool isTextOf(const Error& error, const char* key) {
    const std::string_view text = QWTextForKey(key);
    return error.description.find(text.substr(0, std::min<size_t>(text.find('{'), 24))) != std::string::npos;
}

// A range handed to the copier outside what it is read from (the file, or
// the decoded disk) is refused before a byte is read; one just inside reads.
TEST(HFSVolumeSource, RangeOutsideItsContainerIsRefused) {
    TempDir dir;
    const auto plain = buildFromTree(dir, HFSBuildOptions::ImageKind::BareVolume, "Old.img");
    const auto dmg = buildFromTree(dir, HFSBuildOptions::ImageKind::UDIF, "Old.dmg");
    ASSERT_EQ(HFSImageLayoutOfFile(dmg).encoding, HFSImageEncoding::udif);
    auto decoded = HFSOpenImageContents(dmg);
    ASSERT_TRUE(decoded);
    const std::shared_ptr<HostSharedFile> containers[] = {HostSharedFile::open(plain),
                                                          HostSharedFile::decoded(decoded, dmg)};
    for (const auto& container : containers) {
        ASSERT_TRUE(container);
        SCOPED_TRACE(container->isDecoded());
        const uint64_t size = container->size();
        const Bytes whole = container->isDecoded() ? diskBytes(dmg) : readFile(plain);
        ASSERT_EQ(whole.size(), size);
        HostForkSource fork;
        fork.kind = HostForkSource::Kind::FileRanges;
        fork.sharedFile = container;
        fork.length = 20;
        const std::vector<HostByteRange> outside[] = {
            {{size - 10, 20}}, {{size, 20}}, {{0, 10}, {size + 512, 10}}, {{UINT64_MAX - 5, 20}}};
        for (const auto& ranges : outside) {
            fork.ranges = ranges;
            Error error;
            EXPECT_FALSE(HostForkReader::open(fork, &error));
            EXPECT_TRUE(isTextOf(error, "SOURCE_RANGE_OUTSIDE %@ %@ %@ %@")) << error.description;
        }
        fork.ranges = {{0, 4}, {size - 16, 16}};
        Error error;
        auto reader = HostForkReader::open(fork, &error);
        ASSERT_TRUE(reader) << error.description;
        Bytes read(20);
        size_t got = 0;
        while (got < read.size()) {
            const size_t n = reader->read(std::span<uint8_t>(read).subspan(got));
            if (n == 0) break;
            got += n;
        }
        Bytes expected(whole.begin(), whole.begin() + 4);
        expected.insert(expected.end(), whole.end() - 16, whole.end());
        EXPECT_EQ(read, expected);
    }
}

// ---- resize --------------------------------------------------------------------

// Resizing keeps every item where the source had it (what an alias looks up:
// its ID, its parent's ID) and the volume's name and creation date.
TEST(HFSVolumeResize, BareVolumeGrowsAndShrinksKeepingItems) {
    TempDir dir;
    const auto image = buildFromTree(dir, HFSBuildOptions::ImageKind::BareVolume, "Disk.img");
    const auto original = dir / "Original.img";
    std::filesystem::copy_file(image, original);
    for (uint64_t size : {uint64_t{8} << 20, uint64_t{900} << 10}) {
        HFSResizeRequest request;
        request.image = image;
        request.size = size;
        Error error;
        ASSERT_TRUE(HFSResizeImage(request, &error)) << error.description;
        EXPECT_EQ(std::filesystem::file_size(image), size);
        expectCopyOf(original, image);
    }
    HFSResizeRequest request;
    request.image = image;
    request.freeSpaceBytes = 3 << 20;
    Error error;
    ASSERT_TRUE(HFSResizeImage(request, &error)) << error.description;
    EXPECT_GE(dumpVolume(image).length, uint64_t{3} << 20);
    expectCopyOf(original, image);
}

TEST(HFSVolumeResize, TooSmallIsRefusedNamingTheSizeAndChangesNothing) {
    TempDir dir;
    const auto image = buildFromTree(dir, HFSBuildOptions::ImageKind::BareVolume, "Disk.img");
    const Bytes before = readFile(image);
    HFSResizeRequest request;
    request.image = image;
    request.size = 100 << 10;
    Error error;
    EXPECT_FALSE(HFSResizeImage(request, &error));
    EXPECT_NE(error.description.find("needs at least"), std::string::npos) << error.description;
    EXPECT_EQ(readFile(image), before);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path() << " left behind";
}

TEST(HFSVolumeResize, PartitionedDiskGrowsItsLastHFSPartitionOnly) {
    TempDir dir;
    const auto image = buildFromTree(dir, HFSBuildOptions::ImageKind::PartitionedDisk, "Disk.img");
    const auto original = dir / "Original.img";
    std::filesystem::copy_file(image, original);
    HFSResizeRequest request;
    request.image = image;
    request.size = 6 << 20;
    Error error;
    ASSERT_TRUE(HFSResizeImage(request, &error)) << error.description;
    EXPECT_EQ(std::filesystem::file_size(image), request.size);
    expectCopyOf(original, image);
    const Bytes before = readFile(original), after = readFile(image);
    const uint64_t start = dumpVolume(image).offset;
    dpme entry{};
    ASSERT_TRUE(HFSSerialization::loadPartitionMap(entry, std::span(after).subspan(2 * 512, 512)));
    EXPECT_EQ(uint64_t{entry.physicalStartBlock} * 512, start);
    EXPECT_EQ(uint64_t{entry.partitionBlockCount} * 512, request.size - start);
    Block0 block0{};
    ASSERT_TRUE(HFSSerialization::loadDriverDescriptorMap(block0, std::span(after).first(512)));
    EXPECT_EQ(uint64_t{block0.sbBlkCount} * 512, request.size);
    // Everything before the partition but the map entry and the block count stays.
    for (size_t at = 0; at < start; ++at) {
        if (at < 8 || (at >= 2 * 512 && at < 3 * 512)) continue;
        ASSERT_EQ(after[at], before[at]) << "byte " << at;
    }
}

TEST(HFSVolumeResize, PartitionFollowedByAnotherIsRefused) {
    TempDir dir;
    const auto volume = buildFromTree(dir, HFSBuildOptions::ImageKind::BareVolume, "Old.img");
    const auto disk = dir / "Two.img";
    writeFile(disk, diskWithTwoCopies(readFile(volume)));
    const Bytes before = readFile(disk);
    HFSResizeRequest request;
    request.image = disk;
    request.size = 8 << 20;
    request.partition = "2";
    Error error;
    EXPECT_FALSE(HFSResizeImage(request, &error));
    EXPECT_TRUE(isTextOf(error, "RESIZE_PARTITION_IN_THE_WAY")) << error.description;
    EXPECT_EQ(readFile(disk), before);
    request.partition = "3";  // the last one grows
    ASSERT_TRUE(HFSResizeImage(request, &error)) << error.description;
    expectCopyOf(volume, disk, 0, 1);
    const Bytes after = readFile(disk);
    // The first HFS partition stays byte for byte.
    EXPECT_TRUE(std::equal(before.begin() + 64 * 512, before.begin() + 64 * 512 + static_cast<std::ptrdiff_t>(
                                                                                      readFile(volume).size()),
                           after.begin() + 64 * 512));
}

TEST(HFSVolumeResize, DiskCopyFloppyTakesFloppySizesOnly) {
    TempDir dir;
    const auto image = buildFromTree(dir, HFSBuildOptions::ImageKind::DiskCopy, "Disk.img");
    const auto original = dir / "Original.img";
    std::filesystem::copy_file(image, original);
    HFSResizeRequest request;
    request.image = image;
    request.size = 1440 << 10;
    Error error;
    ASSERT_TRUE(HFSResizeImage(request, &error)) << error.description;
    EXPECT_EQ(dumpVolume(image).length, request.size);
    expectCopyOf(original, image);
    const Bytes before = readFile(image);
    request.size = 2 << 20;
    EXPECT_FALSE(HFSResizeImage(request, &error));
    EXPECT_TRUE(isTextOf(error, "RESIZE_NOT_A_FLOPPY_SIZE")) << error.description;
    EXPECT_EQ(readFile(image), before);
}

}  // namespace
}  // namespace hfs::test
