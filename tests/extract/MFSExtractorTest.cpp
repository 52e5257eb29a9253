// The library's extraction of MFS floppies (extract/MFSExtractor.h), on the
// volume tests/mfs/MFSTestVolume.h makes from the format's layout: every
// file read back through the host-item layer the build uses and compared
// with the floppy's directory entry and forks, in each convention; a chosen
// subset; a damaged chain; cancel; and the private temporary copy removed
// whatever the outcome.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../mfs/MFSTestVolume.h"
#include "codec/HFSSerialization.h"
#include "extract/MFSExtractor.h"
#include "host/HostItem.h"
#include "host/HostSidecars.h"
#include "support/QWTextTable.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// The first directory entry is "Read Me"'s: locked here, with a Finder flag
// the build keeps, so that the lock and the flags are carried too.
constexpr uint64_t kFirstEntry = kDirectoryStart * kSector;

// Points the system's temporary folder at `folder` while it lives, so that a
// test sees every private folder an extraction makes and whether it goes.
class TemporaryFolderScope {
public:
    explicit TemporaryFolderScope(const fs::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        fs::create_directories(folder);
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderScope() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

bool isEmptyFolder(const fs::path& folder) { return fs::is_directory(folder) && fs::is_empty(folder); }

Bytes forkBytes(const HostForkSource& fork) {
    auto reader = HostForkReader::open(fork);
    if (!reader) return {};
    Bytes bytes(fork.length + 1);
    bytes.resize(reader->read(bytes));
    return bytes;
}

struct Convention {
    const char* name;
    HFSExtractConvention convention;
    const char* suffix;  // the host file's name beyond the MFS name
    bool keepsDates;     // the emulator's layout keeps no lock and no date but the modification time
};
void PrintTo(const Convention& c, std::ostream* out) { *out << c.name; }

class MFSExtractorConventions : public ::testing::TestWithParam<Convention> {};

TEST_P(MFSExtractorConventions, EveryFileComesOutAsTheFloppyHoldsIt) {
    const Convention& c = GetParam();
    TempDir dir;
    TemporaryFolderScope temporary(dir / "tmp");
    Bytes volume = makeVolume();
    volume[kFirstEntry] = 0x81;
    put16(volume, kFirstEntry + 10, 0x2100);  // fdFlags: has a bundle, inited
    writeFile(dir / "Old Floppy.img", volume);
    auto floppy = MFSVolume::volumeWithBytes(volume, volume.size());
    ASSERT_TRUE(floppy);
    HFSExtractOptions options;
    options.convention = c.convention;
    Error error;
    auto summary = MFSExtractor::extractFiles(dir / "Old Floppy.img", {}, dir / "out", options, &error);
    ASSERT_TRUE(summary) << QWErrorText(error);
    EXPECT_EQ(summary->files, 3u);
    EXPECT_EQ(summary->skipped, 0u);
    EXPECT_EQ(summary->renamed, 0u);
    const std::vector<TestFile> files = testFiles();
    ASSERT_EQ(floppy->files().size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const MFSFileEntry& entry = floppy->files()[i];
        SCOPED_TRACE(files[i].name);
        // The 60-byte name comes out whole, though the HFS copy held 31 bytes of it.
        auto item = hostItemAtURL(dir / "out" / (files[i].name + c.suffix), &error);
        ASSERT_TRUE(item) << QWErrorText(error);
        // A MacBinary or AppleSingle file keeps the HFS copy's name inside: only its host name is the MFS one.
        if (std::string(c.suffix).empty()) {
            EXPECT_EQ(item->name, files[i].name);
        }
        EXPECT_EQ(forkBytes(item->dataFork), files[i].data);
        EXPECT_EQ(forkBytes(item->resourceFork), files[i].rsrc);
        const QWFileInfo& info = *item->info;
        EXPECT_EQ(info.typeCode(), entry.type);
        EXPECT_EQ(info.creatorCode(), entry.creator);
        // Read back without the flags the Finder recomputes, as the build reads them.
        EXPECT_EQ(info.finderFlags(), entry.finderFlags & ~kFinderFlagsRecomputed);
        EXPECT_EQ(info.location(), (QWFileInfoPoint{uint16_t(entry.locationV), uint16_t(entry.locationH)}));
        EXPECT_EQ(info.modificationDate(), HFSSerialization::cocoaDateFromHFSDate(entry.modified));
        if (c.keepsDates) {
            EXPECT_EQ(info.isImmutable(), entry.isLocked());
            EXPECT_EQ(info.creationDate(), HFSSerialization::cocoaDateFromHFSDate(entry.created));
        }
    }
    EXPECT_TRUE(isEmptyFolder(dir / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(All, MFSExtractorConventions,
                         ::testing::Values(Convention{"AppleDouble", HFSExtractConvention::AppleDouble, "", true},
                                           Convention{"MacBinary", HFSExtractConvention::MacBinary, ".bin", true},
                                           Convention{"AppleSingle", HFSExtractConvention::AppleSingle, ".as", true},
                                           Convention{"Basilisk", HFSExtractConvention::Basilisk, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MFSExtractor, ChosenFilesOnlyWithProgressAgainstTheTotals) {
    TempDir dir;
    TemporaryFolderScope temporary(dir / "tmp");
    writeFile(dir / "f.img", makeVolume());
    const std::vector<TestFile> files = testFiles();
    const std::vector<std::string> names = {"Scattered", files[1].name};
    Error error;
    auto totals = MFSExtractor::totalsOfFiles(dir / "f.img", names, &error);
    ASSERT_TRUE(totals) << QWErrorText(error);
    EXPECT_EQ(totals->items, 2u);
    EXPECT_EQ(totals->bytes, 3500u + 2000u + 1500u);
    uint64_t bytes = 0;
    std::vector<std::string> written;
    HFSExtractOptions options;
    options.observer = [&](const HFSExtractEvent& event) {
        if (event.kind != HFSExtractEvent::Kind::Item) return;
        bytes += event.bytes;
        written.push_back(event.hfsPath);
    };
    auto summary = MFSExtractor::extractFiles(dir / "f.img", names, dir / "out", options, &error);
    ASSERT_TRUE(summary) << QWErrorText(error);
    EXPECT_EQ(bytes, totals->bytes);
    // The events name the floppy's files, the long name whole.
    EXPECT_EQ(written, (std::vector<std::string>{"/Scattered", "/" + files[1].name}));
    EXPECT_EQ(readFile(dir / "out" / "Scattered"), files[2].data);
    EXPECT_EQ(readFile(dir / "out" / files[1].name), files[1].data);
    EXPECT_FALSE(fs::exists(dir / "out" / "Read Me"));
    EXPECT_FALSE(MFSExtractor::extractFiles(dir / "f.img", {"Absent"}, dir / "out2", options, &error));
    EXPECT_EQ(QWErrorText(error), QWLocalizedText("EXTRACT_PATH_NOT_FOUND %@", "Absent"));
    EXPECT_TRUE(isEmptyFolder(dir / "tmp"));
}

TEST(MFSExtractor, DamagedFileIsSkippedAndTheRestComesOut) {
    TempDir dir;
    TemporaryFolderScope temporary(dir / "tmp");
    Bytes volume = makeVolume();
    setMapEntry(volume, 300, 10);  // Scattered's chain loops
    writeFile(dir / "bad.img", volume);
    std::vector<std::string> skipped;
    HFSExtractOptions options;
    options.observer = [&](const HFSExtractEvent& event) {
        if (event.kind == HFSExtractEvent::Kind::Skipped) skipped.push_back(event.hfsPath + ": " + event.detail);
    };
    Error error;
    auto summary = MFSExtractor::extractFiles(dir / "bad.img", {}, dir / "out", options, &error);
    ASSERT_TRUE(summary) << QWErrorText(error);
    EXPECT_EQ(summary->files, 2u);
    EXPECT_EQ(summary->skipped, 1u);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_TRUE(skipped[0].starts_with("/Scattered: ") && skipped[0].find("(a loop)") != std::string::npos) << skipped[0];
    EXPECT_EQ(readFile(dir / "out" / "Read Me"), testFiles()[0].data);
    EXPECT_FALSE(fs::exists(dir / "out" / "Scattered"));
    EXPECT_TRUE(isEmptyFolder(dir / "tmp"));
}

// Each way an extraction ends early leaves no copy behind and says why.
TEST(MFSExtractor, TheCopyGoesOnCancelAndFailure) {
    TempDir dir;
    TemporaryFolderScope temporary(dir / "tmp");
    writeFile(dir / "f.img", makeVolume());
    Error error;
    // Cancelled before it starts.
    std::atomic<bool> cancel{true};
    HFSExtractOptions options;
    options.cancelFlag = &cancel;
    EXPECT_FALSE(MFSExtractor::extractFiles(dir / "f.img", {}, dir / "out", options, &error));
    EXPECT_EQ(QWErrorText(error), QWLocalizedText("EXTRACT_CANCELLED"));
    EXPECT_FALSE(fs::exists(dir / "out"));
    // Cancelled once the first file is written: the next one is not.
    cancel = false;
    uint64_t items = 0;
    options.observer = [&](const HFSExtractEvent& event) {
        if (event.kind != HFSExtractEvent::Kind::Item || event.hfsPath == "/") return;
        ++items;
        cancel = true;
    };
    EXPECT_FALSE(MFSExtractor::extractFiles(dir / "f.img", {}, dir / "out", options, &error));
    EXPECT_EQ(QWErrorText(error), QWLocalizedText("EXTRACT_CANCELLED"));
    EXPECT_EQ(items, 1u);
    EXPECT_FALSE(fs::exists(dir / "out" / "Scattered"));
    // A destination in use: the extraction fails once the copy is made.
    fs::create_directories(dir / "busy");
    writeFile(dir / "busy" / "x", Bytes{1});
    EXPECT_FALSE(MFSExtractor::extractFiles(dir / "f.img", {}, dir / "busy", HFSExtractOptions{}, &error));
    EXPECT_TRUE(isEmptyFolder(dir / "tmp"));
    // A destination used with force whose .finf links elsewhere: the long
    // name is given back in the destination only, never through the link.
    const std::string shortName = std::string(30, 'N') + "&";
    fs::create_directories(dir / "elsewhere");
    writeFile(dir / "elsewhere" / shortName, Bytes{7});
    fs::create_directory_symlink(dir / "elsewhere", dir / "busy" / ".finf");
    options = HFSExtractOptions{};
    options.force = true;
    ASSERT_TRUE(MFSExtractor::extractFiles(dir / "f.img", {}, dir / "busy", options, &error)) << QWErrorText(error);
    EXPECT_EQ(readFile(dir / "busy" / std::string(60, 'N')), testFiles()[1].data);
    EXPECT_EQ(readFile(dir / "elsewhere" / shortName), Bytes{7});
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / std::string(60, 'N')));
    EXPECT_TRUE(isEmptyFolder(dir / "tmp"));
    // An image without an MFS volume.
    writeFile(dir / "not.img", Bytes(400 * 1024, 0));
    EXPECT_FALSE(MFSExtractor::extractFiles(dir / "not.img", {}, dir / "out3", HFSExtractOptions{}, &error));
    EXPECT_NE(QWErrorText(error).find("0xD2D7"), std::string::npos) << QWErrorText(error);
}

}  // namespace
}  // namespace hfs::test
