// HFSDiskImage: the partition map scan, the bare-volume case and creating an
// image file. The HFS volume inside each image is made by hformat; the maps
// around it are written here.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "codec/HFSSerialization.h"
#include "records/HFSCatalogLeafRecord.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/VolumeTestSupport.h"

namespace hfs {
namespace {

using test::TempDir;

// Collects what QWReportError reports and keeps the diagnostic log quiet.
class ReportCollector {
public:
    // The callback captures this, so the collector has to stay at one address while it is in
    // scope. The sink it replaces is kept and put back by the destructor, so later tests log as
    // before.
    ReportCollector()
        : scope_([this](const Error& error) { reports.push_back(error); }),
          previousSink_(QWSetLogSink([](std::string_view) {})) {}
    ~ReportCollector() { QWSetLogSink(previousSink_); }
    // Declared before scope_, so it is constructed before the callback is registered and destroyed
    // after the scope has ended.
    std::vector<Error> reports;

private:
    QWErrorReportScope scope_;
    QWLogSink previousSink_;
};

// Builds the entry in host form; dataFromPartitionMap turns it into bytes. The struct starts
// zeroed and the copy stops one short of the field, so partitionType stays terminated.
dpme mapEntry(const char* type, uint32_t startBlock, uint32_t blockCount, uint32_t mapBlockCount) {
    dpme entry{};
    entry.signature = kHFSPartitionMapSignature;
    entry.mapBlockCount = mapBlockCount;
    entry.physicalStartBlock = startBlock;
    entry.partitionBlockCount = blockCount;
    std::strncpy(entry.partitionType, type, sizeof entry.partitionType - 1);
    return entry;
}

// Formats one volume per test suite and keeps its bytes in memory, since the folder it was made in
// goes away when SetUpTestSuite returns. Each test then writes its own image around those bytes in
// its own dir_. A null volume_ means there is nothing to test with, and SetUp skips the test.
class HFSDiskImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::hfsutilsAvailable()) return;
        TempDir dir;
        test::HFSUtilsImage image(dir / "volume.img", 800, "Mapped");
        ASSERT_TRUE(image.ok());
        ASSERT_TRUE(image.mkdir(":Inside"));
        // Unmounted before the file is read, so the bytes are those of a closed volume.
        image.unmount();
        volume_ = new Bytes(test::readFile(image.path()));
    }
    static void TearDownTestSuite() {
        delete volume_;
        // Reset because the derived parameterized suite shares this static and runs the set-up
        // again for itself.
        volume_ = nullptr;
    }
    void SetUp() override {
        if (volume_ == nullptr) GTEST_SKIP() << "hfsutils is not installed";
    }

    static uint32_t volumeBlocks() { return static_cast<uint32_t>(volume_->size() / 512); }

    // Block 0 zero, the map entries from block 1 on, the volume at block 64.
    std::filesystem::path writeMapImage(const std::vector<dpme>& entries) {
        // Entry i goes to block i + 1, so at most 63 entries fit before the volume at block 64,
        // byte 32768.
        Bytes image(64 * 512, 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Bytes entry = HFSSerialization::dataFromPartitionMap(entries[i]);
            std::copy(entry.begin(), entry.end(), image.begin() + static_cast<ptrdiff_t>(512 * (i + 1)));
        }
        image.insert(image.end(), volume_->begin(), volume_->end());
        const auto path = dir_ / "map.img";
        test::writeFile(path, image);
        return path;
    }

    static Bytes* volume_;
    TempDir dir_;
};

Bytes* HFSDiskImageTest::volume_ = nullptr;

// One map to scan. The map's own entry is added by the test, so types[0] lands in block 2, and
// mapBlockCount is written into every entry.
struct MapCase {
    const char* name;
    uint32_t mapBlockCount;
    std::vector<std::string> types;  // entries 2.. ("BAD" = undecodable, "GAP" = HFS typed, no volume)
    size_t partitions;               // 0: the open fails with "NOT_HFS"
    // A lower bound, so a scan may report more than this without failing the case.
    size_t minimumReports;
};
// Without this, GoogleTest would print the parameter as raw bytes.
void PrintTo(const MapCase& c, std::ostream* out) { *out << c.name; }

// The count includes the map's own entry: 41 stands for that entry plus 40 repeats. With a count
// of 1 the scan ends before block 2, so the Apple_HFS entry there is not reached and the open
// fails.
const MapCase kMapCases[] = {
    {"SecondHFSEntryAfterADamagedOne", 3, {"GAP", "Apple_HFS"}, 1, 1},
    {"UndecodableEntryIsReported", 3, {"BAD", "Apple_HFS"}, 1, 1},
    // Entries naming the range of a volume already taken are skipped with a
    // report: a map cannot multiply one volume into many.
    {"ARepeatedRangeIsSkipped", 3, {"Apple_HFS", "Apple_HFS"}, 1, 1},
    // (said for the first few, the rest counted in one line).
    {"AFloodOfRepeatsGivesOneVolume", 41, std::vector<std::string>(40, "Apple_HFS"), 1, 4},
    {"TypeWithMoreCharacters", 2, {"Apple_HFSX"}, 0, 0},
    {"TypeInLowerCase", 2, {"apple_hfs"}, 0, 0},
    {"OtherTypesAreSkipped", 3, {"Apple_Free", "Apple_HFS"}, 1, 0},
    {"MapCountZero", 0, {"Apple_HFS"}, 0, 0},
    {"MapCountOne", 1, {"Apple_HFS"}, 0, 0},
    // A damaged count ends at the end of the file instead of running 2^32 times.
    {"HugeMapCount", 0xFFFFFFFF, {"Apple_HFS"}, 1, 1},
};

// Takes the shared volume from the fixture and the map from the parameter.
class PartitionMapTest : public HFSDiskImageTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(PartitionMapTest, FindsTheHFSEntries) {
    const MapCase& c = GetParam();
    std::vector<dpme> entries{mapEntry("Apple_partition_map", 1, 63, c.mapBlockCount)};
    for (const std::string& type : c.types) {
        if (type == "GAP") {
            // Blocks 8 to 47 lie between the map entries and the volume at block 64, so the entry
            // has the right type but points at zeros.
            entries.push_back(mapEntry("Apple_HFS", 8, 40, c.mapBlockCount));  // zeros: not HFS
        } else {
            // Types that must be refused also point at the real volume. Apple_HFSX and apple_hfs
            // therefore fail because of their type, not because no volume is there.
            entries.push_back(mapEntry(type.c_str(), 64, volumeBlocks(), c.mapBlockCount));
            if (type == "BAD") entries.back().signature = 0x4D50;
        }
    }
    const auto path = writeMapImage(entries);

    // Must exist before the open, because the reports checked below are made while the map is
    // scanned.
    ReportCollector collector;
    Error error;
    auto image = HFSDiskImage::diskImageWithURL(path, &error);
    if (c.partitions == 0) {
        ASSERT_EQ(image, nullptr);
        EXPECT_EQ(error.domain, QWErrorDomain);
        EXPECT_EQ(error.description, QWLocalizedText("NOT_HFS"));
        return;
    }
    ASSERT_NE(image, nullptr) << error.description;
    ASSERT_EQ(image->partitions().size(), c.partitions);
    for (const auto& partition : image->partitions()) {
        EXPECT_EQ(partition->offset(), 64u * 512);
        // Widened before multiplying, so the expected byte length is computed in 64 bits.
        EXPECT_EQ(partition->length(), uint64_t{volumeBlocks()} * 512);
        EXPECT_EQ(partition->volumeName(), "Mapped");
        // The partition must lead back to the very image object that was returned, not to an equal
        // one.
        EXPECT_EQ(partition->diskImage(), image);
    }
    EXPECT_GE(collector.reports.size(), c.minimumReports);
    EXPECT_EQ(image->url(), path);
    // One root folder record per volume, in map order.
    const auto roots = image->rootItems();
    ASSERT_EQ(roots.size(), c.partitions);
    for (const auto& root : roots) EXPECT_EQ(root->name(), "Mapped");
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Scan, PartitionMapTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With no map in block 1, the whole file counts as one partition: offset 0 and the length of the
// file.
TEST_F(HFSDiskImageTest, FileWithoutAMapIsOneBareVolume) {
    const auto path = dir_ / "bare.img";
    test::writeFile(path, *volume_);
    auto image = HFSDiskImage::diskImageWithURL(path);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->partitions().size(), 1u);
    EXPECT_EQ(image->partitions()[0]->offset(), 0u);
    EXPECT_EQ(image->partitions()[0]->length(), volume_->size());
    EXPECT_EQ(image->fileHandle()->path(), path);
}

TEST_F(HFSDiskImageTest, PartitionOffsetsAreSixtyFourBit) {
    // An entry starting at block 2^23 puts its volume at byte 2^32 (a sparse file).
    const auto path = dir_ / "far.img";
    // 2^23 blocks of 512 bytes are 2^32 bytes. Held in 32 bits, that offset would wrap to 0 and
    // the volume would be looked for at the start of the file.
    const uint64_t far = uint64_t{1} << 32;
    {
        std::vector<dpme> entries{mapEntry("Apple_partition_map", 1, 63, 2),
                                  mapEntry("Apple_HFS", 1u << 23, volumeBlocks(), 2)};
        Bytes head(64 * 512, 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Bytes entry = HFSSerialization::dataFromPartitionMap(entries[i]);
            std::copy(entry.begin(), entry.end(), head.begin() + static_cast<ptrdiff_t>(512 * (i + 1)));
        }
        // The inner scope closes the stream, which flushes the volume to disk before the image is
        // opened.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        // Seeking past the end leaves a hole, so the file takes little real space where sparse
        // files are supported.
        out.seekp(static_cast<std::streamoff>(far));
        out.write(reinterpret_cast<const char*>(volume_->data()), static_cast<std::streamsize>(volume_->size()));
        if (!out) GTEST_SKIP() << "the file system holds no 4 GiB sparse file";
    }
    Error error;
    auto image = HFSDiskImage::diskImageWithURL(path, &error);
    ASSERT_NE(image, nullptr) << error.description;
    ASSERT_EQ(image->partitions().size(), 1u);
    EXPECT_EQ(image->partitions()[0]->offset(), far);
    EXPECT_EQ(image->partitions()[0]->volumeName(), "Mapped");
}

// ---- Files too short for a map -----------------------------------------------------

TEST(HFSDiskImageShortFileTest, ShortFilesFail) {
    TempDir dir;
    struct Case {
        size_t size;
        bool signature;
        std::string domain;
        int64_t code;
        const char* key;
    };
    // At 513 bytes only the P of the signature fits, and at 512 there is no block 1 at all. At 600
    // the signature is complete but just 88 of the entry's 512 bytes exist. At 1500 there is no
    // signature, so the file is tried as a bare volume, whose master directory block starts at
    // byte 1024 and is cut short.
    const Case cases[] = {
        {513, true, std::string(NSCocoaErrorDomain), NSFileReadCorruptFileError, ""},
        {512, false, std::string(NSCocoaErrorDomain), NSFileReadCorruptFileError, ""},
        {600, true, std::string(QWErrorDomain), -1, "UNEXPECTED_EOF"},
        {1500, false, std::string(QWErrorDomain), -1, "VOLUME_PAST_IMAGE_END %@ %@"},  // bare, MDB cut short
    };
    for (const Case& c : cases) {
        Bytes bytes(c.size, 0);
        if (c.signature) {
            // Byte 512 is the start of block 1. A case with signature set therefore needs a size
            // above 512, and the second letter needs one byte more.
            bytes[512] = 'P';
            if (c.size > 513) bytes[513] = 'M';
        }
        const auto path = dir / ("short" + std::to_string(c.size) + ".img");
        test::writeFile(path, bytes);
        Error error;
        EXPECT_EQ(HFSDiskImage::diskImageWithURL(path, &error), nullptr) << c.size;
        EXPECT_EQ(error.domain, c.domain) << c.size;
        EXPECT_EQ(error.code, c.code) << c.size;
        // The 1500-byte case is the one whose text takes arguments: 1500 / 1024 is 1.46, shown as
        // 1.5 KiB.
        const std::string expected = std::string(c.key).empty()    ? ""
                                     : c.size == 1500 ? QWLocalizedText(c.key, "1.5 KiB", "1.0 KiB")
                                                      : QWLocalizedText(c.key);
        EXPECT_EQ(error.description, expected) << c.size;
    }
    Error error;
    EXPECT_EQ(HFSDiskImage::diskImageWithURL(dir / "missing.img", &error), nullptr);
    // A file that cannot be opened gives the system's error domain, unlike the short files above,
    // which open and then fail on their contents.
    EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
    // A folder opens for reading on Linux; its first read fails, and that is an error too.
    error = Error{};
    EXPECT_EQ(HFSDiskImage::diskImageWithURL(dir.path(), &error), nullptr);
    EXPECT_FALSE(error.domain.empty());
}

// ---- Creating an image ---------------------------------------------------------------

TEST(HFSDiskImageCreateTest, RefusesToReplaceAFolder) {
    TempDir dir;
    const auto folder = dir / "image.img";
    std::filesystem::create_directory(folder);
    test::writeFile(folder / "keep.txt", std::string("keep"));
    Error error;
    EXPECT_EQ(HFSDiskImage::newDiskImageAtURL(folder, &error), nullptr);
    EXPECT_EQ(error.domain, QWErrorDomain);
    EXPECT_EQ(error.description, QWLocalizedText("CANT_REPLACE_FOLDER"));
    // The refusal has to come before anything is removed, so the file inside the folder must
    // survive.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "keep.txt"));

    // A link to a folder is refused the same way, and the folder stays.
    const auto link = dir / "link.img";
    std::filesystem::create_directory_symlink(folder, link);
    // Only the result and the folder's contents are checked here; error still holds the text of
    // the first refusal if this call sets nothing.
    EXPECT_EQ(HFSDiskImage::newDiskImageAtURL(link, &error), nullptr);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "keep.txt"));
}

TEST(HFSDiskImageCreateTest, ReplacesAFileWithAnEmptyImage) {
    TempDir dir;
    const auto path = dir / "image.img";
    test::writeFile(path, std::string("old contents"));
    Error error;
    auto image = HFSDiskImage::newDiskImageAtURL(path, &error);
    ASSERT_NE(image, nullptr) << error.description;
    // This overload takes no source folder, so the image starts with no partitions and a file of
    // length 0, the old contents gone.
    EXPECT_TRUE(image->partitions().empty());
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    const Bytes data{1, 2, 3};
    image->fileHandle()->writeData(data);
    // Synchronized first because the file is read back through a second stream while the image
    // still has it open.
    image->fileHandle()->synchronizeFile();
    EXPECT_EQ(test::readFile(path), data);
    image.reset();  // closes the file
    // Closing the image must neither add to the file nor cut it.
    EXPECT_EQ(test::readFile(path), data);
}

TEST(HFSDiskImageCreateTest, RefusesARelativePath) {
    Error error;
    EXPECT_EQ(HFSDiskImage::newDiskImageAtURL("relative.img", &error), nullptr);
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, NSFileWriteUnsupportedSchemeError);
    // The path would resolve against the working directory, so this also checks that the refused
    // call left no file there.
    EXPECT_FALSE(std::filesystem::exists("relative.img"));
}

TEST(HFSDiskImageCreateTest, SetURLStoresAnAbsolutePathForAnExistingFile) {
    TempDir dir;
    const auto path = dir / "image.img";
    auto image = HFSDiskImage::newDiskImageAtURL(path);
    ASSERT_NE(image, nullptr);
    // A newly created image has no URL until setURL is called.
    EXPECT_TRUE(image->url().empty());
    // The "." component must be gone from the stored path. A path with no file behind it, as
    // below, is kept exactly as given, still relative.
    image->setURL(dir.path() / "." / "image.img");
    EXPECT_EQ(image->url(), path);
    image->setURL("not/there.img");
    EXPECT_EQ(image->url(), "not/there.img");
}

}  // namespace
}  // namespace hfs
