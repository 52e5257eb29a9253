// The image kinds beyond a bare volume: a partitioned hard disk (with drivers
// copied from a template made here), and a DiskCopy 4.2 floppy. Each is read
// back by our reader and by hfsutils, and its volume checked by our checker.
#include <gtest/gtest.h>

#include <random>

#include "GeneratorTestSupport.h"
#include "codec/HFSSerialization.h"
#include "diskimage/HFSDiskImageKinds.h"
#include "records/HFSCatalogLeafRecord.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::test {
namespace {

// Map entries and driver descriptors count in blocks of this size, while slice() and the reader's
// partition offsets count bytes, so a block number is multiplied before it reaches either: block
// 64 is byte 32768.
constexpr uint64_t kBlock = 512;

// Copies the range without checking it, so offset + length must not pass the end of `bytes`. The
// tests assert the image's size before they slice, which also stops them when build() returned
// nothing.
Bytes slice(const Bytes& bytes, uint64_t offset, uint64_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// A small source tree and the files hfsutils must find on its volume "Source".
struct Source {
    // Declared before `path`, which is made from it: members are initialised in the order they are
    // declared.
    TempDir dir;
    std::filesystem::path path = dir / "Source";
    std::map<std::string, Bytes> files{{"Source:data.bin", patterned(5000, 1)}, {"Source:Inner:note.txt", {'h', 'i'}}};
    // The keys of `files` are the volume's colon-separated paths and start with the volume's name,
    // which is the source folder's name. Files are written from the same map that is later
    // compared, so expected and actual contents cannot drift apart.
    Source() {
        std::filesystem::create_directories(path / "Inner");
        writeFile(path / "data.bin", files["Source:data.bin"]);
        writeFile(path / "Inner" / "note.txt", files["Source:Inner:note.txt"]);
    }
};

// Our checker, the generator's layout facts and hfsutils on the volume at
// [offset, offset + length) of the image, written out as a bare volume.
void expectVolumeAt(const Bytes& image, uint64_t offset, uint64_t length, const std::map<std::string, Bytes>& files) {
    TempDir dir;
    const auto volume = dir / "volume.img";
    writeFile(volume, slice(image, offset, length));
    expectImageHolds(volume, files);
}

// `block` counts from the start of the disk, where block 0 is the driver descriptor map, so the
// first map entry is at 1. A block that fails to load is only an EXPECT failure; the caller still
// gets an entry and its own comparisons run on it.
dpme entryAt(const Bytes& image, uint64_t block) {
    dpme entry{};
    EXPECT_TRUE(HFSSerialization::loadPartitionMap(entry, std::span(image).subspan(block * kBlock, kBlock)));
    return entry;
}

// True when `description` is the text of `key` with some arguments: the
// text's pieces between its placeholders appear in it, in order.
bool isTextOfKey(const std::string& description, std::string_view key) {
    // Worked through for "A {0} B": the first piece is "A ", the search for '}' moves `piece` just
    // behind it, and the next piece " B" runs to the end of the text, where no '}' is left and the
    // loop ends. A text that ends in a placeholder gives an empty last piece, which matches at
    // once.
    const std::string_view text = QWTextForKey(key);
    size_t at = 0, piece = 0;
    while (piece <= text.size()) {
        const size_t open = std::min(text.find('{', piece), text.size());
        const std::string_view literal = text.substr(piece, open - piece);
        const size_t found = description.find(literal, at);
        if (found == std::string::npos) return false;
        // The next piece is searched only behind this one, which is what enforces the order.
        // Nothing ties the first piece to the start of the description or the last one to its end;
        // a test that needs that checks it separately.
        at = found + literal.size();
        const size_t close = text.find('}', open);
        if (close == std::string_view::npos) break;
        piece = close + 1;
    }
    return true;
}

// A name that fills all 32 bytes has no terminating zero, so the length is bounded by the field
// instead of read with strlen.
std::string text(const char (&field)[32]) { return std::string(field, strnlen(field, 32)); }

// ---- Partitioned hard disks -------------------------------------------------------

struct ExpectedEntry {
    const char* type;
    const char* name;
    uint32_t start;
    uint32_t blocks;  // 0: up to the disk's end
    uint32_t status;
};

// Expects entry i in block 1 + i and the count of all entries repeated in each of them. `expected`
// must therefore list the whole map, the map's own entry included.
void expectMap(const Bytes& image, const std::vector<ExpectedEntry>& expected) {
    const uint64_t diskBlocks = image.size() / kBlock;
    for (size_t i = 0; i < expected.size(); ++i) {
        const dpme e = entryAt(image, 1 + i);
        const ExpectedEntry& x = expected[i];
        // For an image whose size the build chose itself the length cannot be written down
        // beforehand, so 0 derives it: on a disk of 8192 blocks an entry starting at 64 gets 8128.
        const uint32_t blocks = x.blocks != 0 ? x.blocks : static_cast<uint32_t>(diskBlocks - x.start);
        EXPECT_EQ(e.signature, kHFSPartitionMapSignature) << i;
        EXPECT_EQ(e.mapBlockCount, expected.size()) << i;
        EXPECT_EQ(e.physicalStartBlock, x.start) << i;
        EXPECT_EQ(e.partitionBlockCount, blocks) << i;
        EXPECT_EQ(text(e.partitionType), x.type) << i;
        EXPECT_EQ(text(e.partitionName), x.name) << i;
        EXPECT_EQ(e.logicalDataStart, 0u) << i;
        EXPECT_EQ(e.dataBlockCount, blocks) << i;
        EXPECT_EQ(e.partitionStatus, x.status) << i;
        EXPECT_EQ(e.bootCodeSize, 0u) << i;
        EXPECT_EQ(e.processorType[0], 0) << i;
    }
    // The map partition covers blocks 1 to 63, and what its entries do not use must be zero. With
    // two entries this checks blocks 3 to 63, so the image must have at least 64 blocks.
    for (uint64_t block = 1 + expected.size(); block < 64; ++block)
        EXPECT_EQ(slice(image, block * kBlock, kBlock), Bytes(kBlock, 0)) << "map block " << block;
}

// A failed ASSERT leaves only this helper, not the test that called it; the caller goes on with
// its next check.
void expectDriverDescriptorMap(const Bytes& image, uint16_t drivers) {
    Block0 block0{};
    ASSERT_TRUE(HFSSerialization::loadDriverDescriptorMap(block0, image));
    EXPECT_EQ(block0.sbBlkSize, 512);
    EXPECT_EQ(block0.sbBlkCount, image.size() / kBlock);
    EXPECT_EQ(block0.sbDrvrCount, drivers);
}

// Builds and returns the image's bytes; fails the test when the build fails.
Bytes build(const Source& source, const HFSBuildOptions& options, const std::string& name = "disk.img") {
    Error error;
    const auto path = source.dir / name;
    auto image = buildImage(source.path, path, &error, options);
    EXPECT_TRUE(image) << QWErrorText(error);
    // Lets go of the built image before its file is read, so that the bytes come from the file as
    // the finished build left it.
    image.reset();
    // A function that returns a value cannot use ASSERT, so a failed build yields empty bytes and
    // the caller's size assertion ends the test.
    return std::filesystem::exists(path) ? readFile(path) : Bytes{};
}

HFSBuildOptions partitioned() {
    HFSBuildOptions options;
    options.imageKind = HFSBuildOptions::ImageKind::PartitionedDisk;
    return options;
}

TEST(HFSImageKinds, APartitionedDiskHoldsTheMapAndTheVolumeThatEveryReaderAccepts) {
    Source source;
    const Bytes image = build(source, partitioned());
    // Block 0 and the 63 map blocks come before the volume, so anything shorter has no volume to
    // slice out.
    ASSERT_GT(image.size(), 64 * kBlock);
    expectDriverDescriptorMap(image, 0);
    expectMap(image, {{"Apple_partition_map", "Apple", 1, 63, 0x33}, {"Apple_HFS", "Source", 64, 0, 0x40000033}});
    expectVolumeAt(image, 64 * kBlock, image.size() - 64 * kBlock, source.files);

    // Our reader takes the map; hfsutils mounts the disk as it is.
    Error error;
    auto reopened = HFSDiskImage::diskImageWithURL(source.dir / "disk.img", &error);
    ASSERT_TRUE(reopened) << QWErrorText(error);
    ASSERT_EQ(reopened->partitions().size(), 1u);
    EXPECT_EQ(reopened->partitions()[0]->offset(), 64 * kBlock);
    ASSERT_EQ(reopened->rootItems().size(), 1u);
    EXPECT_EQ(reopened->rootItems()[0]->name(), "Source");
    HFSUtilsSession hfs(source.dir / "disk.img");
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    for (const auto& [path, bytes] : source.files) EXPECT_EQ(hfs.copyOut(path), bytes) << path;
}

TEST(HFSImageKinds, ASizedPartitionedDiskGivesTheVolumeWhatTheMapLeaves) {
    Source source;
    HFSBuildOptions options = partitioned();
    // On a partitioned disk this size is that of the whole image, map included: 4 MiB is 8192
    // blocks, of which 64 go before the volume and 8128 remain for it.
    options.volumeSize = 4 << 20;
    const Bytes image = build(source, options);
    ASSERT_EQ(image.size(), uint64_t{4} << 20);
    expectDriverDescriptorMap(image, 0);
    expectMap(image, {{"Apple_partition_map", "Apple", 1, 63, 0x33}, {"Apple_HFS", "Source", 64, 8128, 0x40000033}});
    expectVolumeAt(image, 64 * kBlock, image.size() - 64 * kBlock, source.files);
}

TEST(HFSImageKinds, SpaceAfterTheVolumeIsAnAppleFreePartition) {
    const HFSPartitionMapLayout layout = HFSPartitionMapLayout::layoutForTemplate(nullptr);
    const Bytes name{'V', 'o', 'l'};
    // The volume's 1000 blocks start at 64 and end before 1064; of the disk's 1200 blocks 136 are
    // left, and they become the third entry. When the volume reaches the end of the disk, as in
    // the tests above, the map has just two entries.
    const auto entries = layout.partitionMapEntries(nullptr, 1000, 1200, name);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(text(entries[1].partitionName), "Vol");
    EXPECT_EQ(text(entries[2].partitionType), "Apple_Free");
    EXPECT_EQ(text(entries[2].partitionName), "Extra");
    EXPECT_EQ(entries[2].physicalStartBlock, 1064u);
    EXPECT_EQ(entries[2].partitionBlockCount, 136u);
    EXPECT_EQ(entries[2].partitionStatus, 0u);
    for (const dpme& e : entries) EXPECT_EQ(e.mapBlockCount, 3u);
}

// ---- Driver templates ---------------------------------------------------------------

// A hard-disk image as a Mac's formatter leaves it: a DDM with two descriptors
// into an Apple_Driver43 partition at block 16, Apple_Patches at 40, free space after.
struct Template {
    // Enough for the last partition to end exactly at the end of the disk: the free space takes
    // 112 blocks from 48.
    static constexpr uint64_t kBlocks = 160;
    Bytes bytes = Bytes(kBlocks * kBlock, 0);
    dpme driver{}, patches{};

    // The entry is zeroed first and at most 31 characters are copied, so name and type always end
    // in a zero. The map count is fixed at 4, the number of entries the constructor writes; adding
    // an entry there means changing it here.
    static dpme entry(uint32_t start, uint32_t blocks, const char* name, const char* type, uint32_t status) {
        dpme e{};
        e.signature = kHFSPartitionMapSignature;
        e.mapBlockCount = 4;
        e.physicalStartBlock = start;
        e.partitionBlockCount = blocks;
        std::strncpy(e.partitionName, name, 31);
        std::strncpy(e.partitionType, type, 31);
        e.dataBlockCount = blocks;
        e.partitionStatus = status;
        return e;
    }
    // Overwrites in place and never grows `bytes`, so the data must fit between the start of
    // `block` and the end of the disk.
    void put(uint64_t block, const Bytes& data) { std::copy(data.begin(), data.end(), bytes.begin() + block * kBlock); }

    Template() {
        Block0 b{};
        b.sbSig = kDriverDescriptorMapSignature;
        b.sbBlkSize = 512;
        b.sbBlkCount = kBlocks;
        b.sbDevType = 1;
        b.sbDevId = 1;
        b.sbDrvrCount = 2;
        // Start block, size in blocks, type. Both descriptors lie in the driver partition, blocks
        // 16 to 39, and the second (18 to 21) lies inside the first (16 to 35). Its start differs
        // from the partition's, so a copy that pointed every descriptor at the partition's first
        // block would be noticed.
        b.sbMap[0] = {16, 20, 1};
        b.sbMap[1] = {18, 4, 0xF8FF};
        put(0, HFSSerialization::dataFromDriverDescriptorMap(b));
        driver = entry(16, 24, "Macintosh", "Apple_Driver43", 0x37F);
        // These boot fields are set to nonzero values because the copied entry is later compared
        // as a whole block; left at zero, a field lost in copying would go unseen.
        driver.bootCodeSize = 0x2800;
        driver.bootLoadAddress = 0x1000;
        driver.bootEntryPoint = 0x1004;
        driver.bootChecksum = 0xABCD;
        std::memcpy(driver.processorType, "68000", 5);
        patches = entry(40, 8, "Patch Partition", "Apple_Patches", 0x1);
        put(1, HFSSerialization::dataFromPartitionMap(entry(1, 10, "Apple", "Apple_partition_map", 0x37)));
        put(2, HFSSerialization::dataFromPartitionMap(driver));
        put(3, HFSSerialization::dataFromPartitionMap(patches));
        put(4, HFSSerialization::dataFromPartitionMap(entry(48, 112, "Extra", "Apple_Free", 0)));
        put(16, patterned(24 * kBlock, 7));
        put(40, patterned(8 * kBlock, 8));
        put(48, Bytes(112 * kBlock, 0xEE));  // free space is not copied
    }
};

TEST(HFSImageKinds, DriversAreCopiedByteForByteAndTheirDescriptorsFollowThem) {
    Source source;
    Template tmpl;
    writeFile(source.dir / "template.img", tmpl.bytes);
    HFSBuildOptions options = partitioned();
    options.driverTemplate = source.dir / "template.img";
    const Bytes image = build(source, options);
    ASSERT_GT(image.size(), 96 * kBlock);

    // Drivers at 64 and 88, in template order; the volume after them at 96.
    Block0 block0{};
    ASSERT_TRUE(HFSSerialization::loadDriverDescriptorMap(block0, image));
    EXPECT_EQ(block0.sbBlkCount, image.size() / kBlock);
    EXPECT_EQ(block0.sbDevType, 1);
    EXPECT_EQ(block0.sbDevId, 1);
    ASSERT_EQ(block0.sbDrvrCount, 2);
    EXPECT_EQ(uint32_t{block0.sbMap[0].ddBlock}, 64u);
    EXPECT_EQ(block0.sbMap[0].ddSize, 20);
    EXPECT_EQ(block0.sbMap[0].ddType, 1);
    // A descriptor moves by the same distance as its partition: 16 became 64, a shift of 48, so 18
    // becomes 66. Size and type stay as they were.
    EXPECT_EQ(uint32_t{block0.sbMap[1].ddBlock}, 66u);
    EXPECT_EQ(block0.sbMap[1].ddSize, 4);
    EXPECT_EQ(block0.sbMap[1].ddType, 0xF8FF);
    EXPECT_EQ(uint32_t{block0.sbMap[2].ddBlock}, 0u);

    // The entries are the template's, but for their place (both maps hold 4 entries).
    for (auto [block, entry, start] : {std::tuple{2u, tmpl.driver, 64u}, std::tuple{3u, tmpl.patches, 88u}}) {
        // `entry` is a copy held by the loop's tuple, so the template keeps its own start block
        // for the comparisons below.
        entry.physicalStartBlock = start;
        EXPECT_EQ(slice(image, block * kBlock, kBlock), HFSSerialization::dataFromPartitionMap(entry)) << block;
    }
    EXPECT_EQ(slice(image, 64 * kBlock, 24 * kBlock), slice(tmpl.bytes, 16 * kBlock, 24 * kBlock));
    EXPECT_EQ(slice(image, 88 * kBlock, 8 * kBlock), slice(tmpl.bytes, 40 * kBlock, 8 * kBlock));
    const dpme volume = entryAt(image, 4);
    EXPECT_EQ(text(volume.partitionType), "Apple_HFS");
    EXPECT_EQ(volume.physicalStartBlock, 96u);
    EXPECT_EQ(volume.mapBlockCount, 4u);
    expectVolumeAt(image, 96 * kBlock, image.size() - 96 * kBlock, source.files);
    HFSUtilsSession hfs(source.dir / "disk.img");
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_EQ(hfs.copyOut("Source:data.bin"), source.files["Source:data.bin"]);
}

// One way to spoil a good template and the key of the message that must refuse it. `patch` is a
// plain function pointer, so the lambdas in the table cannot capture anything and work only on the
// Template they are given.
struct TemplateDamage {
    const char* what;
    void (*patch)(Template& t);
    const char* key;
};

// The constructor has already written the entries into `bytes`, so a change to `driver` or
// `patches` has no effect on the template file until it is put back with this.
void rewrite(Template& t, uint64_t block, const dpme& e) { t.put(block, HFSSerialization::dataFromPartitionMap(e)); }
void patchBlock0(Template& t, void (*change)(Block0&)) {
    Block0 b{};
    ASSERT_TRUE(HFSSerialization::loadDriverDescriptorMap(b, t.bytes));
    change(b);
    t.put(0, HFSSerialization::dataFromDriverDescriptorMap(b));
}
// Changes the count in the map's first entry only; the other three keep saying 4.
void setMapCount(Template& t, uint32_t count) {
    dpme map = entryAt(t.bytes, 1);
    map.mapBlockCount = count;
    rewrite(t, 1, map);
}

// The numbers are chosen against the template's layout. The map partition has 10 blocks, so it
// cannot hold 11 entries; block 100 is in the free space, which starts at 48; block 5000 is past
// the disk's 160; and 25 blocks from 16 run one past the driver's 24. A descriptor map has room
// for 61 descriptors of 8 bytes after its 18-byte head, as a 62nd would end at byte 514 of a
// 512-byte block.
const TemplateDamage kTemplateDamages[] = {
    {"no driver descriptor map", [](Template& t) { t.bytes[0] = 0; }, "DRIVER_TEMPLATE_NO_DDM %@"},
    {"2048-byte blocks", [](Template& t) { patchBlock0(t, [](Block0& b) { b.sbBlkSize = 2048; }); },
     "DRIVER_TEMPLATE_BLOCK_SIZE %@ %@"},
    {"no partition map", [](Template& t) { t.bytes[512] = 0; }, "DRIVER_TEMPLATE_NO_MAP %@"},
    {"an entry count of 0", [](Template& t) { setMapCount(t, 0); }, "DRIVER_TEMPLATE_BAD_MAP %@ %@"},
    {"an entry count of 1000", [](Template& t) { setMapCount(t, 1000); }, "DRIVER_TEMPLATE_BAD_MAP %@ %@"},
    {"an entry count beyond the map partition", [](Template& t) { setMapCount(t, 11); },
     "DRIVER_TEMPLATE_BAD_MAP %@ %@"},
    {"a damaged entry", [](Template& t) { t.bytes[3 * 512] = 0; }, "DRIVER_TEMPLATE_BAD_ENTRY %@ %@"},
    {"a driver past the end",
     [](Template& t) {
         // The driver would then run from block 16 to 516 on a disk of 160.
         t.driver.partitionBlockCount = 500;
         rewrite(t, 2, t.driver);
     },
     "DRIVER_TEMPLATE_BAD_ENTRY %@ %@"},
    {"no driver partition",
     [](Template& t) {
         // Both partitions have to change, since Apple_Patches is copied like a driver and would
         // by itself be enough for the template to be accepted.
         std::strcpy(t.driver.partitionType, "Apple_Free");
         std::strcpy(t.patches.partitionType, "Apple_HFS");
         rewrite(t, 2, t.driver);
         rewrite(t, 3, t.patches);
     },
     "DRIVER_TEMPLATE_NO_DRIVER %@"},
    {"a descriptor into the free space",
     [](Template& t) { patchBlock0(t, [](Block0& b) { b.sbMap[1].ddBlock = 100; }); },
     "DRIVER_TEMPLATE_BAD_DESCRIPTOR %@ %@"},
    {"a descriptor past the end", [](Template& t) { patchBlock0(t, [](Block0& b) { b.sbMap[0].ddBlock = 5000; }); },
     "DRIVER_TEMPLATE_BAD_DESCRIPTOR %@ %@"},
    {"a descriptor running out of its driver",
     [](Template& t) { patchBlock0(t, [](Block0& b) { b.sbMap[0].ddSize = 25; }); },
     "DRIVER_TEMPLATE_BAD_DESCRIPTOR %@ %@"},
    {"62 descriptors", [](Template& t) { patchBlock0(t, [](Block0& b) { b.sbDrvrCount = 62; }); },
     "DRIVER_TEMPLATE_BAD_DESCRIPTOR %@ %@"},
};

TEST(HFSImageKinds, DamagedTemplatesAreRefusedBeforeAnythingIsWritten) {
    Source source;
    const auto templatePath = source.dir / "template.img";
    for (const TemplateDamage& damage : kTemplateDamages) {
        // A new template for each round, because a patch changes it for good and the damages must
        // not add up.
        Template tmpl;
        damage.patch(tmpl);
        writeFile(templatePath, tmpl.bytes);
        HFSBuildOptions options = partitioned();
        options.driverTemplate = templatePath;
        Error error;
        const auto image = source.dir / "refused.img";
        EXPECT_EQ(buildImage(source.path, image, &error, options), nullptr) << damage.what;
        // isTextOfKey() accepts its pieces anywhere in the description, so that the message opens
        // with the template's path is checked here.
        EXPECT_TRUE(error.description.rfind(templatePath.string(), 0) == 0) << damage.what;
        EXPECT_TRUE(isTextOfKey(error.description, damage.key)) << damage.what << ": " << error.description;
        EXPECT_FALSE(std::filesystem::exists(image)) << damage.what;
    }
    // Drivers need a partition map.
    Template tmpl;
    // This template is undamaged and the image kind is left at its default, so the missing
    // partition map is the only reason to refuse.
    writeFile(templatePath, tmpl.bytes);
    HFSBuildOptions options;
    options.driverTemplate = templatePath;
    Error error;
    EXPECT_EQ(buildImage(source.path, source.dir / "bare.img", &error, options), nullptr);
    EXPECT_EQ(error.description, QWLocalizedText("DRIVER_TEMPLATE_WITHOUT_MAP"));
}

// ---- DiskCopy 4.2 -----------------------------------------------------------------------

HFSBuildOptions diskCopy(uint64_t size) {
    HFSBuildOptions options;
    options.imageKind = HFSBuildOptions::ImageKind::DiskCopy;
    options.volumeSize = size;
    return options;
}

// A size to ask for, and the volume size and the two format bytes the header must then show.
struct Floppy {
    uint64_t size;  // 0: the default
    uint64_t bytes;
    uint8_t diskFormat;
    uint8_t formatByte;
};

TEST(HFSImageKinds, DiskCopyImagesCarryTheirHeaderAndAreReadBack) {
    const Floppy floppies[] = {{0, 819200, 1, 0x22},
                               {819200, 819200, 1, 0x22},
                               {1474560, 1474560, 3, 0x22},
                               {409600, 409600, 0, 0x02},
                               {737280, 737280, 2, 0x22}};
    for (const Floppy& floppy : floppies) {
        // Names the requested size in each failure inside the loop, the ones from the helpers
        // included.
        SCOPED_TRACE(floppy.size);
        Source source;
        const Bytes image = build(source, diskCopy(floppy.size));
        ASSERT_EQ(image.size(), 84 + floppy.bytes);
        DiskCopy42Header header{};
        ASSERT_TRUE(HFSSerialization::loadDiskCopyHeader(header, image));
        // The name is a Pascal string: its first byte is the length, 6 for "Source", and the
        // characters follow it.
        EXPECT_EQ(std::string(header.diskName + 1, header.diskName + 1 + header.diskName[0]), "Source");
        EXPECT_EQ(header.dataSize, floppy.bytes);
        EXPECT_EQ(header.tagSize, 0u);
        // The sum is taken over everything after the 84-byte header. That is the volume alone,
        // because the image carries no tags, as the size asserted above and the tag size of 0
        // confirm.
        EXPECT_EQ(header.dataChecksum, HFSSerialization::diskCopyChecksum(std::span(image).subspan(84)));
        EXPECT_EQ(header.tagChecksum, 0u);
        EXPECT_EQ(header.diskFormat, floppy.diskFormat);
        EXPECT_EQ(header.formatByte, floppy.formatByte);
        EXPECT_EQ(header.privateWord, 0x0100);
        if (floppy.bytes >= 819200) {
            expectVolumeAt(image, 84, floppy.bytes, source.files);
        } else {
            // hfsutils mounts no volume below 800K: our checker and reader judge these.
            const auto volume = source.dir / "volume.img";
            writeFile(volume, slice(image, 84, floppy.bytes));
            expectSoundImage(volume);
        }

        Error error;
        auto reopened = HFSDiskImage::diskImageWithURL(source.dir / "disk.img", &error);
        ASSERT_TRUE(reopened) << QWErrorText(error);
        ASSERT_EQ(reopened->partitions().size(), 1u);
        // The volume starts right after the header, at a byte offset that is no multiple of 512,
        // so the reader must not round partition offsets to blocks.
        EXPECT_EQ(reopened->partitions()[0]->offset(), 84u);
        EXPECT_EQ(reopened->partitions()[0]->length(), floppy.bytes);
        ASSERT_EQ(reopened->rootItems().size(), 1u);
        EXPECT_EQ(reopened->rootItems()[0]->name(), "Source");
    }
}

TEST(HFSImageKinds, DiskCopyRefusesSizesItDoesNotKnow) {
    Source source;
    // An arbitrary size, one byte more than a size that is accepted, and a size that is good for a
    // partitioned disk but not for a floppy.
    for (uint64_t size : {uint64_t{1000000}, uint64_t{1474561}, uint64_t{4} << 20}) {
        Error error;
        EXPECT_EQ(buildImage(source.path, source.dir / "floppy.img", &error, diskCopy(size)), nullptr) << size;
        EXPECT_EQ(error.description, QWLocalizedText("DISKCOPY_SIZE %@", size));
        EXPECT_FALSE(std::filesystem::exists(source.dir / "floppy.img"));
    }
}

TEST(HFSImageKinds, TheReaderJudgesADiskCopyHeaderItFinds) {
    Source source;
    const Bytes image = build(source, diskCopy(0));
    ASSERT_EQ(image.size(), 84u + 819200);
    const auto path = source.dir / "patched.img";

    // A data size beyond the file's end.
    Bytes longer = image;
    // Byte 64 of the header, right behind the 64-byte name field, holds the data size. The file
    // still has only 819200 bytes of data, so a claim of 1474560 runs past its end.
    BigEndianWriter(longer).u32(64, 1474560);
    writeFile(path, longer);
    Error error;
    EXPECT_EQ(HFSDiskImage::diskImageWithURL(path, &error), nullptr);
    EXPECT_EQ(error.description, QWLocalizedText("DISKCOPY_BAD_SIZE %@ %@", path.string(), 1474560));

    // A wrong checksum is reported, and the volume still opens.
    Bytes wrong = image;
    // Flips one bit in the stored checksum, which starts at byte 72, and leaves the data alone;
    // the volume is intact and only the comparison of the sums can fail.
    wrong[72] ^= 1;
    writeFile(path, wrong);
    std::vector<std::string> lines;
    // The sink is shared by the whole process and this one refers to the local `lines`, so the
    // previous sink is put back straight after the open, before an ASSERT can leave the test.
    QWLogSink previous = QWSetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    auto opened = HFSDiskImage::diskImageWithURL(path, &error);
    QWSetLogSink(previous);
    ASSERT_TRUE(opened) << QWErrorText(error);
    EXPECT_EQ(opened->rootItems().size(), 1u);
    // Comparing the whole list also shows that the open logged nothing else and reported the
    // checksum once.
    EXPECT_EQ(lines, std::vector<std::string>{QWLocalizedText("DISKCOPY_BAD_CHECKSUM %@", path.string())});
}

}  // namespace
}  // namespace hfs::test
