// What an extraction refuses and what it never does: destinations that are
// not usable, catalogs made hostile by a named patch (names the host cannot
// hold, a loop, a repeated CNID), links planted in a destination merged into.
// And images made by hfsutils, compared with hfsutils' own MacBinary export.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include "check/CheckerTestImages.h"
#include "codec/HFSSerialization.h"
#include "extract/HFSExtractor.h"
#include "generator/GeneratorTestSupport.h"
#include "macfiles/MacBinary.h"
#include "macfiles/MacEncodedFile.h"
#include "support/MacFileWriters.h"
#include "support/TestSupport.h"
#include "volume/HFSDiskImage.h"

namespace hfs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// An HFS catalog data record begins with a type byte and a reserved zero byte, so read as one
// big-endian word a folder is 0x0100 and a file 0x0200.
constexpr uint16_t kFolderRecord = 0x0100;
constexpr uint16_t kFileRecord = 0x0200;

// Every path below `root`, relative to it, sorted.
std::set<std::string> treeOf(const fs::path& root) {
    // `root` must exist and be a folder, or the iterator throws and the test fails. Folder
    // symlinks are listed but not entered, and fs::relative resolves links, so a link shows up
    // under its target's path.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.insert(fs::relative(entry.path(), root).string());
    }
    return paths;
}

// An empty `summary` means the extraction failed and `error` says why. `events` keeps the
// observer's calls in the order they came.
struct Extracted {
    std::optional<HFSExtractSummary> summary;
    Error error;
    std::vector<HFSExtractEvent> events;
};

// Opens the image and extracts `path` from it, where "" stands for the whole volume. `options` is
// taken by value because its observer is overwritten here, so an observer set by the caller is
// lost.
Extracted extract(const fs::path& image, const fs::path& destination, HFSExtractOptions options = {},
                  const std::string& path = "") {
    Extracted result;
    auto disk = HFSDiskImage::diskImageWithURL(image, &result.error);
    // EXPECT and an explicit return, because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(disk) << result.error.description;
    if (!disk) return result;
    options.observer = [&](const HFSExtractEvent& event) { result.events.push_back(event); };
    result.summary = HFSExtractor::extractPath(disk, path, destination, options, &result.error);
    return result;
}

// A small volume built by us, with hfsutils reading it back.
fs::path makeSmallImage(const TempDir& dir) {
    // The folder's name becomes the volume's name, hence "Small:ab" in the check below.
    const fs::path source = dir / "Small";
    fs::create_directories(source / "Loop" / "Inner");
    // The name lengths matter: the hostile cases overwrite names in place, so "ab" makes room for
    // "..", "c" for "." and "wxyz" for "../x". Each two-letter name gives a file of 14 bytes (12
    // for "contents of " plus 2), a size other tests rely on.
    for (const char* name : {"ab", "c", "dxe", "wxyz", "qrst", "r1", "r2"}) {
        test::writeFile(source / name, std::string("contents of ") + name);
    }
    test::writeFile(source / "Loop" / "Inner" / "deep", std::string("deep"));
    Error error;
    EXPECT_TRUE(test::buildImage(source, dir / "small.img", &error)) << error.description;
    // Proves the image sound before any test patches it, so a later failure comes from the patch
    // or the extraction and not from the build.
    test::expectImageHolds(dir / "small.img", {{"Small:ab", Bytes{'c', 'o', 'n', 't', 'e', 'n', 't', 's', ' ', 'o',
                                                                  'f', ' ', 'a', 'b'}}});
    return dir / "small.img";
}

// ---- Destinations ----------------------------------------------------------------------

struct DestinationCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Called while `destination` does not exist yet; it creates there whatever the case needs, or
    // nothing.
    std::function<void(const fs::path& destination)> prepare;
    bool force;
    const char* failureKey;  // null: the extraction succeeds
};

class Destination : public ::testing::TestWithParam<DestinationCase> {};

// Prepares the destination, records what it holds, extracts, then expects either the files or the
// exact error with an unchanged listing.
TEST_P(Destination, IsUsedOnlyWhenEmptyOrForced) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    const fs::path destination = dir / "out";
    GetParam().prepare(destination);
    // Both values must be taken after prepare and before the extraction. The folder check keeps
    // treeOf away from the "aFile" case, where iterating would throw.
    const bool existed = fs::exists(destination);
    const std::set<std::string> before = existed && fs::is_directory(destination) ? treeOf(destination)
                                                                                 : std::set<std::string>();
    HFSExtractOptions options;
    options.force = GetParam().force;
    Extracted result = extract(image, destination, options);
    if (GetParam().failureKey == nullptr) {
        ASSERT_TRUE(result.summary) << result.error.description;
        EXPECT_TRUE(fs::exists(destination / "ab"));
        return;
    }
    EXPECT_FALSE(result.summary);
    // The whole message is compared, so the error has to name the destination path as well as the
    // reason.
    EXPECT_EQ(result.error.description, QWLocalizedText(GetParam().failureKey, destination.string()));
    // Nothing was written.
    if (existed && fs::is_directory(destination)) {
        // Compares paths only, so this shows that nothing was added or removed; it does not look
        // at the contents of "mine".
        EXPECT_EQ(treeOf(destination), before);
    }
}

// The two "notEmpty" cases differ only in `force`, which turns the refusal into a success. "aFile"
// sets `force` as well, to show that it does not help when the destination is a plain file.
INSTANTIATE_TEST_SUITE_P(
    Cases, Destination,
    ::testing::Values(
        DestinationCase{"missing", [](const fs::path&) {}, false, nullptr},
        DestinationCase{"empty", [](const fs::path& d) { fs::create_directory(d); }, false, nullptr},
        DestinationCase{"notEmpty",
                        [](const fs::path& d) {
                            fs::create_directory(d);
                            test::writeFile(d / "mine", std::string("keep"));
                        },
                        false, "EXTRACT_DESTINATION_NOT_EMPTY %@"},
        DestinationCase{"notEmptyForced",
                        [](const fs::path& d) {
                            fs::create_directory(d);
                            test::writeFile(d / "mine", std::string("keep"));
                        },
                        true, nullptr},
        DestinationCase{"aFile", [](const fs::path& d) { test::writeFile(d, std::string("x")); }, true,
                        "EXTRACT_DESTINATION_NOT_FOLDER %@"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Extract, APathNoVolumeHoldsWritesNothing) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    // "Loop" exists and only the last part does not, so the lookup has to fail after a first
    // successful step.
    Extracted result = extract(image, dir / "out", {}, "Loop/missing");
    EXPECT_FALSE(result.summary);
    EXPECT_EQ(result.error.description, QWLocalizedText("EXTRACT_PATH_NOT_FOUND %@", "Loop/missing"));
    // Not even the destination folder may appear, so the path has to be resolved before the
    // destination is created.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Extract, APathGivesThatFolderOrFile) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    Extracted folder = extract(image, dir / "folder", {}, "loop/INNER");  // ASCII case does not matter
    ASSERT_TRUE(folder.summary) << folder.error.description;
    // The folder's contents only (with the sidecars of "deep" and of the
    // folder itself when their dates differ).
    std::set<std::string> tree = treeOf(dir / "folder");
    // Erasing a name that is not in the set does nothing, so the check holds with or without the
    // sidecars.
    for (const char* sidecar : {"._deep", ".AppleDouble", ".AppleDouble/.Parent"}) tree.erase(sidecar);
    EXPECT_EQ(tree, std::set<std::string>({"deep"}));
    // A leading slash is accepted too. For a file the destination is still a folder, and the file
    // goes into it under its own name.
    Extracted file = extract(image, dir / "file", {}, "/Loop/Inner/deep");
    ASSERT_TRUE(file.summary) << file.error.description;
    EXPECT_EQ(test::readFile(dir / "file" / "deep"), (Bytes{'d', 'e', 'e', 'p'}));
}

// The totals a progress bar counts against are what the extraction then
// writes: for the whole volume, a subfolder and one file.
TEST(Extract, TotalsOfAPathAreWhatItsExtractionWrites) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    auto disk = HFSDiskImage::diskImageWithURL(image);
    ASSERT_TRUE(disk);
    struct Row {
        const char* path;
        uint64_t items, bytes;
    };
    // The root: 7 files of 13 or 14 bytes, Loop, Inner and deep (4 bytes).
    for (const Row& row : {Row{"", 10, 7 * 12 + 2 + 1 + 3 + 4 + 4 + 2 + 2 + 4}, Row{"Loop", 2, 4},
                           Row{"Loop/Inner/deep", 1, 4}}) {
        SCOPED_TRACE(row.path);
        const HFSExtractTotals totals = HFSExtractor::totalsOfPath(disk, row.path, {});
        const fs::path out = dir / ("out" + std::to_string(row.items));
        Extracted result = extract(image, out, {}, row.path);
        ASSERT_TRUE(result.summary) << result.error.description;
        EXPECT_EQ(totals.items, result.summary->folders + result.summary->files);
        EXPECT_EQ(totals.bytes, result.summary->bytes);
        EXPECT_EQ(totals.items, row.items);
        EXPECT_EQ(totals.bytes, row.bytes);
    }
    EXPECT_EQ(HFSExtractor::totalsOfPath(disk, "no/such", {}).items, 0u);
}

// The app's entry: a selection of records, each folder with what it holds.
TEST(Extract, ASelectionOfRecordsGoesIntoTheDestination) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    Error error;
    auto disk = HFSDiskImage::diskImageWithURL(image, &error);
    ASSERT_TRUE(disk) << error.description;
    // at() throws if the image has no partition, which fails the test instead of reading past the
    // end.
    const auto& partition = disk->partitions().at(0);
    auto loop = HFSExtractor::recordAtPath(partition, "Loop", &error);
    auto file = HFSExtractor::recordAtPath(partition, "r1", &error);
    ASSERT_TRUE(loop && file) << error.description;
    std::vector<HFSExtractEvent> events;
    HFSExtractOptions options;
    options.observer = [&](const HFSExtractEvent& event) { events.push_back(event); };
    auto summary = HFSExtractor::extractItems(partition, {loop, file}, dir / "out", options, &error);
    ASSERT_TRUE(summary) << error.description;
    // Selecting Loop brings Inner and "deep" along: the folders are Loop and Inner, the files
    // "deep" and "r1".
    EXPECT_EQ(summary->folders, 2u);
    EXPECT_EQ(summary->files, 2u);
    std::set<std::string> tree = treeOf(dir / "out");
    // Drops each path with "._" anywhere in it, such as "Loop/Inner/._deep". No item of the small
    // volume has that in its own name.
    std::erase_if(tree, [](const std::string& path) { return path.find("._") != std::string::npos; });
    EXPECT_EQ(tree, std::set<std::string>({"Loop", "Loop/Inner", "Loop/Inner/deep", "r1"}));
    ASSERT_FALSE(events.empty());
    // Records are extracted in the order given, so "r1", passed second, must be the last event.
    // Its 14 bytes are "contents of r1".
    EXPECT_EQ(events.back().hfsPath, "/r1");
    EXPECT_EQ(events.back().bytes, 14u);
}

TEST(Extract, ACancelledExtractionStops) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    // Set before the extraction starts, so the outcome does not depend on timing. The options hold
    // only a pointer, so the flag must outlive the call.
    std::atomic<bool> cancel{true};
    HFSExtractOptions options;
    options.cancelFlag = &cancel;
    Extracted result = extract(image, dir / "out", options);
    EXPECT_FALSE(result.summary);
    EXPECT_EQ(result.error.description, QWLocalizedText("EXTRACT_CANCELLED"));
    // treeOf throws on a missing folder, so this also requires that the destination was created,
    // but with nothing in it.
    EXPECT_TRUE(treeOf(dir / "out").empty());
}

// Merging into a destination never follows a link planted there: a file
// replaces the link itself, a folder of that name is refused.
TEST(Extract, MergingReplacesLinksAndNeverFollowsThem) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    fs::create_directories(dir / "outside");
    test::writeFile(dir / "outside" / "ab", std::string("outside"));
    const fs::path destination = dir / "out";
    fs::create_directory(destination);
    // Two traps: writing through the first link would overwrite outside/ab, and entering the
    // second would put Inner into "outside".
    fs::create_symlink(dir / "outside" / "ab", destination / "ab");
    fs::create_directory_symlink(dir / "outside", destination / "Loop");
    HFSExtractOptions options;
    options.force = true;
    Extracted result = extract(image, destination, options);
    ASSERT_TRUE(result.summary) << result.error.description;
    // Had the Loop link been followed, "Inner" and "Inner/deep" would be listed here.
    EXPECT_EQ(treeOf(dir / "outside"), std::set<std::string>({"ab"}));
    EXPECT_EQ(test::readFile(dir / "outside" / "ab"), (Bytes{'o', 'u', 't', 's', 'i', 'd', 'e'}));
    EXPECT_FALSE(fs::is_symlink(destination / "ab"));
    // The size tells the files apart: "contents of ab" has 14 bytes, the planted "outside" only 7.
    EXPECT_EQ(test::readFile(destination / "ab").size(), 14u);
    EXPECT_TRUE(fs::is_symlink(destination / "Loop"));
    // The refused folder counts once; what it holds adds nothing to the count.
    EXPECT_EQ(result.summary->skipped, 1u);
}

// A merge into a folder where a link stands in for a sidecar folder (the
// emulator's .finf and .rsrc, netatalk's .AppleDouble): nothing is written
// through the link, the item's extras are skipped and named, the rest comes out.
struct SidecarLinkCase {
    const char* name;
    HFSExtractConvention convention;
    const char* linkName;
};

class SidecarLink : public ::testing::TestWithParam<SidecarLinkCase> {};

TEST_P(SidecarLink, IsNeverWrittenThrough) {
    TempDir dir;
    const fs::path source = dir / "Linked";
    fs::create_directories(source);
    // A file with Finder information and a resource fork; the root gets a window.
    test::writeFile(source / "doc.bin", test::makeMacBinary("doc", 0x54455854, 0x74747874, 0x0100,
                                                            Bytes{'d', 'a', 't', 'a'}, Bytes(600, 0x52)));
    test::writeFile(source / "plain", std::string("plain"));
    Error error;
    ASSERT_TRUE(test::buildImage(source, dir / "linked.img", &error)) << error.description;
    test::expectImageHolds(dir / "linked.img", {{"Linked:plain", Bytes{'p', 'l', 'a', 'i', 'n'}}});

    fs::create_directories(dir / "outside");
    const fs::path destination = dir / "out";
    fs::create_directory(destination);
    fs::create_directory_symlink(dir / "outside", destination / GetParam().linkName);
    HFSExtractOptions options;
    options.force = true;
    options.convention = GetParam().convention;
    Extracted result = extract(dir / "linked.img", destination, options);
    ASSERT_TRUE(result.summary) << result.error.description;
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_TRUE(fs::is_symlink(destination / GetParam().linkName));
    EXPECT_EQ(test::readFile(destination / "doc"), (Bytes{'d', 'a', 't', 'a'}));
    EXPECT_EQ(test::readFile(destination / "plain"), (Bytes{'p', 'l', 'a', 'i', 'n'}));
    size_t named = 0;
    for (const auto& event : result.events) {
        if (event.kind != HFSExtractEvent::Kind::Skipped) continue;
        EXPECT_EQ(event.detail, QWLocalizedText("EXTRACT_SKIPPED_SIDECAR_FOLDER %@", GetParam().linkName));
        ++named;
    }
    EXPECT_GE(named, 1u);
    EXPECT_EQ(result.summary->skipped, named);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SidecarLink,
    ::testing::Values(SidecarLinkCase{"finderInfo", HFSExtractConvention::Basilisk, ".finf"},
                      SidecarLinkCase{"resourceFork", HFSExtractConvention::Basilisk, ".rsrc"},
                      SidecarLinkCase{"netatalk", HFSExtractConvention::AppleDouble, ".AppleDouble"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two copies of one small volume behind an Apple partition map: each volume
// is extracted into a folder named after it ("Small", "Small 2").
fs::path makeTwoVolumeDisk(const TempDir& dir) {
    const Bytes volume = test::readFile(makeSmallImage(dir));
    const uint32_t blocks = static_cast<uint32_t>(volume.size() / 512);
    auto entry = [&](const char* type, uint32_t start, uint32_t count) {
        dpme map{};
        map.signature = 0x504D;
        map.mapBlockCount = 3;
        map.physicalStartBlock = start;
        map.partitionBlockCount = count;
        map.dataBlockCount = count;
        std::snprintf(map.partitionType, sizeof map.partitionType, "%s", type);
        return HFSSerialization::dataFromPartitionMap(map);
    };
    Bytes disk(512, 0);
    for (const Bytes& e : {entry("Apple_partition_map", 1, 63), entry("Apple_HFS", 64, blocks),
                           entry("Apple_HFS", 64 + blocks, blocks)}) {
        disk.insert(disk.end(), e.begin(), e.end());
    }
    disk.resize(64 * 512, 0);
    for (int copy = 0; copy < 2; ++copy) disk.insert(disk.end(), volume.begin(), volume.end());
    test::writeFile(dir / "two.img", disk);
    return dir / "two.img";
}

// A merge where a link stands in for one volume's folder: that volume is
// skipped and named, never written through the link; the other comes out.
TEST(Extract, AVolumeFolderLinkIsNeverWrittenThrough) {
    TempDir dir;
    const fs::path image = makeTwoVolumeDisk(dir);
    fs::create_directories(dir / "outside");
    const fs::path destination = dir / "out";
    fs::create_directory(destination);
    fs::create_directory_symlink(dir / "outside", destination / "Small");
    HFSExtractOptions options;
    options.force = true;
    Extracted result = extract(image, destination, options);
    ASSERT_TRUE(result.summary) << result.error.description;
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_TRUE(fs::is_symlink(destination / "Small"));
    EXPECT_EQ(test::readFile(destination / "Small 2" / "ab").size(), 14u);
    EXPECT_EQ(result.summary->skipped, 1u);
    ASSERT_FALSE(result.events.empty());
    size_t skips = 0;
    for (const auto& event : result.events) {
        if (event.kind != HFSExtractEvent::Kind::Skipped) continue;
        ++skips;
        EXPECT_EQ(event.hostPath, fs::path("Small"));
        EXPECT_EQ(event.detail, QWLocalizedText("EXTRACT_SKIPPED_EXISTS"));
    }
    EXPECT_EQ(skips, 1u);
}

// ---- Hostile catalogs -----------------------------------------------------------------------

struct HostileCase {
    const char* name;
    // Patches the image; `cnid` gives the CNID of an item by its name in the root or in Loop.
    std::function<void(test::ImageEditor&)> patch;
    std::set<std::string> present;  // host paths that must exist
    std::set<std::string> absent;   // and must not
    // Item stands for a patch that leads to no rename or skip; the test then does not count
    // events.
    HFSExtractEvent::Kind event;    // the one event the patch causes
};

// Reads an item's CNID out of its catalog record: at offset 6 of the body for a folder, at 20 for
// a file. A missing record fails the test and gives 0, which is no item's CNID.
uint32_t cnidOf(test::ImageEditor& editor, uint32_t parent, const std::string& name, uint16_t type) {
    auto record = editor.findRecord(parent, name, type);
    EXPECT_TRUE(record) << name;
    return record ? editor.u32(record->body + (type == kFolderRecord ? 6 : 20)) : 0;
}

// Renames a root item in place (same length, so the record keeps its size).
std::function<void(test::ImageEditor&)> renameTo(std::string from, std::string to) {
    // The strings are captured by value because the returned function runs long after renameTo's
    // arguments are gone. A failed ASSERT leaves only this lambda; the calling test is marked
    // failed but runs on.
    return [from, to](test::ImageEditor& editor) {
        // 2 is the CNID of an HFS volume's root folder, so only files in the root can be renamed
        // this way.
        auto record = editor.findRecord(2, from, kFileRecord);
        ASSERT_TRUE(record);
        ASSERT_EQ(from.size(), to.size());
        // A catalog key starts with its length (1 byte), a reserved byte, the parent's CNID (4)
        // and the name's length (1), so the name begins at 7. The record keeps its place in the
        // node even if the new name would sort elsewhere.
        editor.write(record->offset + 7, Bytes(to.begin(), to.end()));
    };
}

class HostileCatalog : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCatalog, IsRenamedOrRefusedNeverFollowed) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    {
        // The inner scope ends the editor's life before extract opens the same image.
        test::ImageEditor editor(image);
        GetParam().patch(editor);
    }
    // "box" holds nothing but the destination, so an item that escapes one level up, as ".."
    // would, shows in its listing. The image itself lies outside it.
    fs::create_directory(dir / "box");
    Extracted result = extract(image, dir / "box" / "out");
    // One hostile item must not fail the whole extraction: a summary is required in every case.
    ASSERT_TRUE(result.summary) << result.error.description;
    // Nothing lands beside the destination.
    EXPECT_EQ(treeOf(dir / "box").count("out"), 1u);
    for (const std::string& path : treeOf(dir / "box")) EXPECT_TRUE(path.starts_with("out")) << path;
    const std::set<std::string> tree = treeOf(dir / "box" / "out");
    for (const std::string& path : GetParam().present) EXPECT_EQ(tree.count(path), 1u) << path;
    for (const std::string& path : GetParam().absent) EXPECT_EQ(tree.count(path), 0u) << path;
    // Counts events of the expected kind. Exactly one is demanded, so a patch that also disturbed
    // a neighbouring item would fail here.
    size_t matching = 0;
    for (const auto& event : result.events) matching += event.kind == GetParam().event ? 1 : 0;
    if (GetParam().event != HFSExtractEvent::Kind::Item) {
        EXPECT_EQ(matching, 1u);
    }
}

// Names the host cannot take get a "_": in front for "..", "." and "._ab" (which would be the
// sidecar of "ab"), in place of the NUL in "d\0e". That string needs its explicit length 3, or it
// would end at the NUL. A second "r1" becomes "r1 2".
INSTANTIATE_TEST_SUITE_P(
    Patches, HostileCatalog,
    ::testing::Values(
        HostileCase{"dotDot", renameTo("ab", ".."), {"_.."}, {}, HFSExtractEvent::Kind::Renamed},
        HostileCase{"dot", renameTo("c", "."), {"_."}, {}, HFSExtractEvent::Kind::Renamed},
        HostileCase{"nulByte", renameTo("dxe", std::string("d\0e", 3)), {"d_e"}, {}, HFSExtractEvent::Kind::Renamed},
        // An HFS '/' is a host ':', so "../x" stays one name inside the destination.
        HostileCase{"slashes", renameTo("wxyz", "../x"), {"..:x"}, {}, HFSExtractEvent::Kind::Item},
        HostileCase{"sidecarName", renameTo("qrst", "._ab"), {"_._ab", "ab"}, {}, HFSExtractEvent::Kind::Renamed},
        HostileCase{"twoNamesAlike", renameTo("r2", "r1"), {"r1", "r1 2"}, {"r2"}, HFSExtractEvent::Kind::Renamed},
        // Inner claims Loop's CNID: listing it would list Loop again.
        HostileCase{"loop",
                    [](test::ImageEditor& editor) {
                        const uint32_t loop = cnidOf(editor, 2, "Loop", kFolderRecord);
                        auto inner = editor.findRecord(loop, "Inner", kFolderRecord);
                        ASSERT_TRUE(inner);
                        // Only the CNID in Inner's own record changes; the record of "deep" still
                        // names Inner's former CNID as its parent.
                        editor.setU32(inner->body + 6, loop);
                    },
                    {"Loop"},
                    {"Loop/Inner", "Loop/Inner/deep"},
                    HFSExtractEvent::Kind::Skipped},
        // r1 claims more data than its extents hold: skipped, never cut short.
        HostileCase{"damagedFork",
                    [](test::ImageEditor& editor) {
                        auto file = editor.findRecord(2, "r1", kFileRecord);
                        ASSERT_TRUE(file);
                        // Offset 26 of a file record holds the data fork's logical length. It now
                        // says 2147483647 bytes, while the fork really has 14.
                        editor.setU32(file->body + 26, 0x7FFFFFFF);
                    },
                    {"r2"},
                    {"r1"},
                    HFSExtractEvent::Kind::Skipped},
        HostileCase{"repeatedCNID",
                    [](test::ImageEditor& editor) {
                        const uint32_t first = cnidOf(editor, 2, "r1", kFileRecord);
                        auto second = editor.findRecord(2, "r2", kFileRecord);
                        ASSERT_TRUE(second);
                        // "r1" comes first in the catalog and keeps the CNID; "r2", met later with
                        // the same one, is the one skipped.
                        editor.setU32(second->body + 20, first);
                    },
                    {"r1"},
                    {"r2"},
                    HFSExtractEvent::Kind::Skipped}),
    [](const auto& info) { return std::string(info.param.name); });

// Mutants of the small volume's catalog header and leaf node (fixed seed):
// whatever the bytes say, the extraction ends and writes nothing outside its
// destination.
TEST(HostileCatalog, MutatedCatalogsNeverWriteOutsideTheDestination) {
    TempDir dir;
    const fs::path image = makeSmallImage(dir);
    // Each mutant starts from this untouched copy, so changes do not pile up from one round to the
    // next.
    const Bytes original = test::readFile(image);
    uint64_t catalog = 0;
    {
        test::ImageEditor editor(image);
        // The byte offset of node 0 in the image, used below as an index into the copy.
        catalog = editor.catalogNode(0);
    }
    // The standard fixes mt19937's output for a given seed, and plain `%` is used in place of a
    // distribution, whose results vary between libraries. A mutant number from a failure therefore
    // means the same bytes everywhere.
    std::mt19937 random(15);
    for (int mutant = 0; mutant < 300; ++mutant) {
        SCOPED_TRACE("mutant " + std::to_string(mutant));
        Bytes bytes = original;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            // Picks a byte in the first two 512-byte nodes, 1024 bytes in all. The new value is
            // drawn before the position, since an assignment evaluates its right side first;
            // changing the order of draws changes every later mutant.
            bytes[catalog + random() % (2 * 512)] = static_cast<uint8_t>(random());
        }
        const fs::path box = dir / ("box" + std::to_string(mutant));
        fs::create_directory(box);
        test::writeFile(box / "mutant.img", bytes);
        Error error;
        auto disk = HFSDiskImage::diskImageWithURL(box / "mutant.img", &error);
        // A mutant may be refused on opening or fail while extracting; both are accepted, so the
        // result is dropped. What counts is that the call returns and what is on disk afterwards.
        if (disk) {
            (void)HFSExtractor::extractPath(disk, "", box / "out", {}, &error);
        }
        for (const std::string& path : treeOf(box)) {
            EXPECT_TRUE(path == "mutant.img" || path.starts_with("out")) << path;
        }
        // Frees the space at once, so 300 image copies never lie on disk together.
        fs::remove_all(box);
    }
}

// ---- hfsutils' images ---------------------------------------------------------------------------

struct MacBinaryContents {
    MacEncodedFile header;
    Bytes data, rsrc;
};

// Decodes the header, then cuts both forks out at the offsets and lengths it gives. If decoding
// fails, the test is marked failed and empty contents come back.
MacBinaryContents readMacBinary(const fs::path& file) {
    MacBinaryContents contents;
    const Bytes bytes = test::readFile(file);
    auto header = decodeMacBinaryHeader(bytes, bytes.size());
    EXPECT_TRUE(header) << file;
    if (!header) return contents;
    contents.header = *header;
    contents.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header->dataForkOffset),
                         bytes.begin() + static_cast<std::ptrdiff_t>(header->dataForkOffset + header->dataForkLength));
    contents.rsrc.assign(
        bytes.begin() + static_cast<std::ptrdiff_t>(header->resourceForkOffset),
        bytes.begin() + static_cast<std::ptrdiff_t>(header->resourceForkOffset + header->resourceForkLength));
    return contents;
}

// hfsutils makes the volume: a plain file given codes by hattrib, and a file
// with a resource fork copied in with `hcopy -m` from a MacBinary file of our
// writer. What we extract as MacBinary matches what hfsutils exports.
TEST(Extract, HFSUtilsImagesMatchHFSUtilsMacBinaryExport) {
    // Skips this test only, where the tools are not installed.
    if (!test::commandExists("hformat")) GTEST_SKIP() << "hfsutils not installed";
    TempDir dir;
    const fs::path image = test::makeHFSUtilsImage(dir, "Utils Disk", 1600, {});
    // hfsutils remembers the mounted volume in a file under HOME, which lets separate commands
    // work on the same volume. A private HOME keeps the test off the user's own state and must
    // exist before the first hmount.
    const std::vector<std::string> env = {"HOME=" + (dir / "home").string()};
    fs::create_directories(dir / "home");
    auto run = [&](const std::vector<std::string>& argv) {
        const test::CommandResult r = test::runCommand(argv, env);
        EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.output;
    };
    Bytes rsrc(3000);
    // The value wraps at 256, so rsrc[20] is 260 - 256 = 4. The pattern shows up shifted or cut
    // data that a constant fill would hide.
    for (size_t i = 0; i < rsrc.size(); ++i) rsrc[i] = static_cast<uint8_t>(i * 13);
    const Bytes data = {'t', 'o', 'o', 'l'};
    MacItemInfo tool;
    tool.macName = {'T', 'o', 'o', 'l'};
    // Finder info starts with the type in bytes 0 to 3, here "APPL", then the creator in bytes 4
    // to 7, here "TOOL".
    for (size_t i = 0; i < 8; ++i) tool.finderInfo[i] = static_cast<uint8_t>("APPLTOOL"[i]);
    tool.finderInfo[8] = 0x20;  // kHasBundle
    // The two dates differ, so swapping them would be noticed.
    tool.modificationDate = 790000000;
    tool.creationDate = 780000000;
    auto header = MacBinary::headerForItem(tool, data.size(), rsrc.size());
    ASSERT_TRUE(header);
    // A MacBinary file is its header, the data fork, then the resource fork, each filled up to a
    // multiple of 128 bytes. Here 4 data bytes take 124 of padding and 3000 resource bytes take
    // 72.
    Bytes macBinary = *header;
    macBinary.insert(macBinary.end(), data.begin(), data.end());
    macBinary.resize(macBinary.size() + MacBinary::paddingAfter(data.size()), 0);
    macBinary.insert(macBinary.end(), rsrc.begin(), rsrc.end());
    macBinary.resize(macBinary.size() + MacBinary::paddingAfter(rsrc.size()), 0);
    test::writeFile(dir / "Tool.bin", macBinary);
    test::writeFile(dir / "notes", std::string("plain text"));

    run({"hmount", image.string()});
    run({"hcopy", "-m", (dir / "Tool.bin").string(), ":"});
    // The raw copy brings over only the plain bytes, so type and creator have to be set by hattrib
    // in the next step.
    run({"hcopy", "-r", (dir / "notes").string(), ":Notes"});
    run({"hattrib", "-t", "TEXT", "-c", "ttxt", ":Notes"});
    fs::create_directories(dir / "export");
    run({"hcopy", "-m", ":Tool", (dir / "export" / "Tool.bin").string()});
    run({"hcopy", "-m", ":Notes", (dir / "export" / "Notes.bin").string()});
    // Must come before our extraction: unmounting writes the volume's pending changes back to the
    // image.
    run({"humount"});

    HFSExtractOptions options;
    options.convention = HFSExtractConvention::MacBinary;
    Extracted result = extract(image, dir / "out", options);
    ASSERT_TRUE(result.summary) << result.error.description;
    for (const char* name : {"Tool.bin", "Notes.bin"}) {
        SCOPED_TRACE(name);
        const MacBinaryContents ours = readMacBinary(dir / "out" / name);
        const MacBinaryContents theirs = readMacBinary(dir / "export" / name);
        // Decoded fields are compared, not whole files, so header bytes that these fields do not
        // carry may differ between the two writers.
        EXPECT_EQ(ours.header.macName, theirs.header.macName);
        EXPECT_EQ(ours.header.typeCode, theirs.header.typeCode);
        EXPECT_EQ(ours.header.creatorCode, theirs.header.creatorCode);
        EXPECT_EQ(ours.header.finderFlags, theirs.header.finderFlags);
        EXPECT_EQ(ours.header.location, theirs.header.location);
        EXPECT_EQ(ours.header.isLocked, theirs.header.isLocked);
        EXPECT_EQ(ours.header.creationDate, theirs.header.creationDate);
        EXPECT_EQ(ours.header.modificationDate, theirs.header.modificationDate);
        EXPECT_EQ(ours.data, theirs.data);
        EXPECT_EQ(ours.rsrc, theirs.rsrc);
    }
    // The loop only shows that both sides agree; these two checks tie them to what was put in: the
    // original resource fork and the type "TEXT" given to hattrib.
    EXPECT_EQ(readMacBinary(dir / "out" / "Tool.bin").rsrc, rsrc);
    EXPECT_EQ(readMacBinary(dir / "out" / "Notes.bin").header.typeCode, 0x54455854u);

    // The default convention, built again: hfsutils finds the same forks and codes.
    Extracted appleDouble = extract(image, dir / "Utils Disk", {});
    ASSERT_TRUE(appleDouble.summary) << appleDouble.error.description;
    Error error;
    ASSERT_TRUE(test::buildImage(dir / "Utils Disk", dir / "again.img", &error)) << error.description;
    test::expectImageHolds(dir / "again.img", {{"Utils Disk:Tool", data}, {"Utils Disk:Notes", test::readFile(dir / "notes")}});
    // Asserted instead of going through `run`, which only records a failure: without a mounted
    // volume the steps after it mean nothing.
    const test::CommandResult mounted = test::runCommand({"hmount", (dir / "again.img").string()}, env);
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    run({"hcopy", "-m", ":Tool", (dir / "again-Tool.bin").string()});
    run({"humount"});
    const MacBinaryContents again = readMacBinary(dir / "again-Tool.bin");
    EXPECT_EQ(again.rsrc, rsrc);
    // These are "APPL" and "TOOL" as big-endian ASCII, the codes put into the Finder info above,
    // now after a full round trip.
    EXPECT_EQ(again.header.typeCode, 0x4150504Cu);
    EXPECT_EQ(again.header.creatorCode, 0x544F4F4Cu);
    // Compared with hfsutils' first export instead of the number set above, so both dates have
    // passed through the same tool.
    EXPECT_EQ(again.header.modificationDate, readMacBinary(dir / "export" / "Tool.bin").header.modificationDate);
}

}  // namespace
}  // namespace hfs
