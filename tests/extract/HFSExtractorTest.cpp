// Extracting volumes: the round trip (build, extract, build again: the same
// volume) for every convention, hfsutils' images and MacBinary export as the
// independent side, and the refusals (destination, hostile catalogs) as tables.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "btree/HFSCatalogNode.h"
#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "extract/HFSExtractor.h"
#include "generator/GeneratorTestSupport.h"
#include "macfiles/AppleDouble.h"
#include "macfiles/MacBinary.h"
#include "macfiles/MacEncodedFile.h"
#include "macfiles/MacRomanText.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "support/TestSupport.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr uint16_t kInvisible = 0x4000;
constexpr uint16_t kHasCustomIcon = 0x0400;
// The Finder recomputes these; the build drops them (host/HostItem.h).
constexpr uint16_t kRecomputedFlags = 0x0101;

uint32_t code(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
           uint8_t(text[3]);
}

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// ---- What a volume holds, item by item -------------------------------------------

struct ItemFacts {
    bool isFolder = false;
    std::array<uint8_t, 32> finderInfo{};  // flags the Finder recomputes cleared
    bool locked = false;
    std::optional<HostDate> created, modified, backedUp;
    Bytes data, rsrc;
};

std::array<uint8_t, 32> finderInfoOf(const HFSCatalogLeafRecord& record) {
    std::array<uint8_t, 32> info{};
    Bytes body;
    size_t first = 0, second = 0;
    if (const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(&record)) {
        body = HFSSerialization::dataFromFileRecord(file->fileDescriptor());
        first = offsetof(HFSCatalogFile, userInfo);
        second = offsetof(HFSCatalogFile, finderInfo);
    } else if (const auto* folder = dynamic_cast<const HFSCatalogFolderRecord*>(&record)) {
        body = HFSSerialization::dataFromFolderRecord(folder->folderDescriptor());
        first = offsetof(HFSCatalogFolder, userInfo);
        second = offsetof(HFSCatalogFolder, finderInfo);
    }
    std::copy_n(body.begin() + first, 16, info.begin());
    std::copy_n(body.begin() + second, 16, info.begin() + 16);
    info[9] &= static_cast<uint8_t>(~kRecomputedFlags);
    info[8] &= static_cast<uint8_t>(~(kRecomputedFlags >> 8));
    return info;
}

Bytes forkBytes(const HFSPartition& partition, const HFSCatalogFileRecord& file, HFSForkType fork) {
    Bytes out;
    Error error;
    EXPECT_TRUE(partition.readFork(
        file, fork,
        [&](std::span<const uint8_t> piece) {
            out.insert(out.end(), piece.begin(), piece.end());
            return true;
        },
        &error))
        << error.description;
    return out;
}

void collect(const HFSPartition& partition, uint32_t folderID, const std::string& path,
             std::map<std::string, ItemFacts>& items) {
    Error error;
    auto children = partition.rootCatalogNode()->childrenOfDirectoryWithID(folderID, &error);
    ASSERT_TRUE(children) << error.description;
    for (const auto& child : *children) {
        if (!child->isFileSystemObject()) continue;
        ItemFacts facts;
        facts.finderInfo = finderInfoOf(*child);
        const std::string childPath = path + "/" + child->name();
        if (const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(child.get())) {
            facts.locked = file->isLocked();
            facts.created = file->creationDate();
            facts.modified = file->modificationDate();
            facts.backedUp = file->backupDate();
            facts.data = forkBytes(partition, *file, HFSForkType::Data);
            facts.rsrc = forkBytes(partition, *file, HFSForkType::Resource);
        } else if (const auto* folder = dynamic_cast<const HFSCatalogFolderRecord*>(child.get())) {
            facts.isFolder = true;
            facts.created = folder->creationDate();
            facts.modified = folder->modificationDate();
            facts.backedUp = folder->backupDate();
            collect(partition, folder->cnid(), childPath, items);
        }
        items[childPath] = facts;
    }
}

// Every item of the volume by path; the root folder is "/".
std::map<std::string, ItemFacts> volumeItems(const fs::path& image) {
    Error error;
    auto disk = HFSDiskImage::diskImageWithURL(image, &error);
    EXPECT_TRUE(disk) << error.description;
    std::map<std::string, ItemFacts> items;
    if (!disk || disk->partitions().empty()) return items;
    const HFSPartition& partition = *disk->partitions()[0];
    collect(partition, 2, "", items);
    auto top = partition.rootCatalogNode()->childrenOfDirectoryWithID(1, &error);
    EXPECT_TRUE(top && top->size() == 1) << error.description;
    if (top && !top->empty()) {
        const auto* root = dynamic_cast<const HFSCatalogFolderRecord*>(top->front().get());
        ItemFacts facts;
        facts.isFolder = true;
        facts.finderInfo = finderInfoOf(*root);
        facts.created = root->creationDate();
        facts.modified = root->modificationDate();
        facts.backedUp = root->backupDate();
        items["/"] = facts;
    }
    return items;
}

// ---- Source trees ----------------------------------------------------------------------

MacItemInfo finderInfoFor(uint32_t type, uint32_t creator, uint16_t flags, uint16_t v, uint16_t h) {
    MacItemInfo info;
    Bytes bytes;
    BigEndianWriter w(bytes);
    w.u32(0, type);
    w.u32(4, creator);
    w.u16(8, flags);
    w.u16(10, v);
    w.u16(12, h);
    w.u16(24, 0);
    w.u32(28, 0);
    std::copy(bytes.begin(), bytes.end(), info.finderInfo.begin());
    return info;
}

// A file of the source tree with its AppleDouble sidecar (written by our writer).
void addFile(const fs::path& folder, const std::string& name, const Bytes& data, const Bytes& rsrc, MacItemInfo info,
             HostDate created, HostDate modified) {
    test::writeFile(folder / name, data);
    info.creationDate = created;
    info.modificationDate = modified;
    info.backupDate = modified + 3600;
    auto header = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, rsrc.size()));
    ASSERT_TRUE(header);
    Bytes sidecar = *header;
    sidecar.insert(sidecar.end(), rsrc.begin(), rsrc.end());
    test::writeFile(folder / ("._" + name), sidecar);
}

// The tree of the round trip: a resource fork, codes, flags and an icon
// position, a locked file, an invisible one, a name with '/', one with
// accents, and a folder with its own Finder information.
fs::path makeRoundTripTree(const TempDir& dir) {
    const fs::path source = dir / "Round Trip";
    fs::create_directories(source / "Folder");
    const HostDate base = 800000000;  // 2026, a whole second
    addFile(source, "Document", randomBytes(3000, 1), randomBytes(5000, 2),
            finderInfoFor(code("TEXT"), code("ttxt"), kHasCustomIcon, 30, 40), base, base + 60);
    MacItemInfo locked = finderInfoFor(code("APPL"), code("TOOL"), 0, 100, 200);
    locked.isLocked = true;
    addFile(source, "Locked", randomBytes(100, 3), randomBytes(700, 4), locked, base - 86400, base);
    addFile(source, "Hidden", randomBytes(10, 5), {}, finderInfoFor(code("TEXT"), code("R*ch"), kInvisible, 5, 6),
            base, base + 1);
    addFile(source, "a:b", {'s', 'l', 'a', 's', 'h'}, {}, finderInfoFor(code("TEXT"), code("ttxt"), 0, 0, 0), base,
            base + 2);
    addFile(source / "Folder", "Caf\xC3\xA9 R\xC3\xA9sum\xC3\xA9", randomBytes(70000, 6), randomBytes(90000, 7),
            finderInfoFor(code("WDBN"), code("MSWD"), 0, 12, 34), base, base + 3);
    test::writeFile(source / "plain", std::string("no Finder information"));
    // The folder: window rectangle, flags and icon position in its DInfo.
    MacItemInfo folder;
    folder.isFolder = true;
    Bytes bytes;
    BigEndianWriter w(bytes);
    w.s16(0, 40), w.s16(2, 50), w.s16(4, 240), w.s16(6, 450);
    w.u16(8, 0x0010);
    w.u16(10, 64), w.u16(12, 96);
    w.u16(16, 7), w.u16(18, 9);
    w.u32(28, 0);
    std::copy(bytes.begin(), bytes.end(), folder.finderInfo.begin());
    folder.creationDate = base - 1000;
    folder.modificationDate = base - 500;
    auto header = AppleDouble::containerBytes(AppleDouble::entriesForItem(folder, 0));
    test::writeFile(source / "._Folder", *header);
    // The root folder's own: the disk window, kept the netatalk way.
    folder.finderInfo[1] = 60;
    fs::create_directory(source / ".AppleDouble");
    test::writeFile(source / ".AppleDouble" / ".Parent",
                    *AppleDouble::containerBytes(AppleDouble::entriesForItem(folder, 0)));
    return source;
}

// ---- The round trip -----------------------------------------------------------------------

class RoundTrip : public ::testing::TestWithParam<HFSExtractConvention> {};

TEST_P(RoundTrip, BuildingTheExtractedFolderGivesTheSameVolume) {
    test::ScopedTimeZone tz("UTC");
    TempDir dir;
    const HFSExtractConvention convention = GetParam();
    const fs::path source = makeRoundTripTree(dir);
    Error error;
    ASSERT_TRUE(test::buildImage(source, dir / "first.img", &error)) << error.description;
    auto image = HFSDiskImage::diskImageWithURL(dir / "first.img", &error);
    ASSERT_TRUE(image) << error.description;

    // The destination is named after the volume, so the second build names it the same.
    fs::create_directory(dir / "out");
    const fs::path destination = dir / "out" / "Round Trip";
    HFSExtractOptions options;
    options.convention = convention;
    std::vector<HFSExtractEvent> events;
    options.observer = [&](const HFSExtractEvent& event) { events.push_back(event); };
    auto summary = HFSExtractor::extractPath(image, "", destination, options, &error);
    ASSERT_TRUE(summary) << error.description;
    EXPECT_EQ(summary->files, 6u);
    EXPECT_EQ(summary->folders, 1u);
    EXPECT_EQ(summary->skipped, 0u);
    std::set<std::string> elsewhere;
    for (const auto& event : events) {
        EXPECT_NE(event.kind, HFSExtractEvent::Kind::Skipped) << event.hfsPath << ": " << event.detail;
        if (event.kind == HFSExtractEvent::Kind::Sidecar) elsewhere.insert(event.hfsPath);
    }
    // A 90000-byte resource fork is longer than any extended attribute Linux
    // keeps (ext4 keeps no more than a block), so it goes to an AppleDouble file.
    if (convention == HFSExtractConvention::ExtendedAttributes) {
        EXPECT_EQ(elsewhere.count("/Folder/Caf\xC3\xA9 R\xC3\xA9sum\xC3\xA9"), 1u);
    } else {
        EXPECT_TRUE(elsewhere.empty());
    }
    // Locked files are read-only on the host (their sidecars are not).
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        const std::string parent = entry.path().parent_path().filename().string();
        if (entry.path().filename().string().starts_with("Locked") && parent != ".finf" && parent != ".rsrc") {
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::owner_write, fs::perms::none);
        }
    }

    ASSERT_TRUE(test::buildImage(destination, dir / "second.img", &error)) << error.description;
    image.reset();
    const auto before = volumeItems(dir / "first.img");
    const auto after = volumeItems(dir / "second.img");
    ASSERT_EQ(before.size(), 8u);
    // The source's sidecars reached the first volume, so the comparison below means something.
    EXPECT_TRUE(before.at("/Locked").locked);
    EXPECT_EQ(before.at("/Document").rsrc.size(), 5000u);
    EXPECT_EQ(before.at("/Hidden").finderInfo[8], kInvisible >> 8);
    EXPECT_NE(before.at("/Document").created, before.at("/Document").modified);
    EXPECT_EQ(before.at("/Folder").finderInfo[1], 40);
    EXPECT_EQ(before.at("/").finderInfo[1], 60);
    std::vector<std::string> beforeNames, afterNames;
    for (const auto& [name, facts] : before) beforeNames.push_back(name);
    for (const auto& [name, facts] : after) afterNames.push_back(name);
    ASSERT_EQ(beforeNames, afterNames);

    // The emulator's layout keeps neither creation dates nor the lock; MacBinary
    // no backup date; MacBinary and AppleSingle leave a plain file plain.
    const bool keepsDates = convention != HFSExtractConvention::Basilisk;
    const bool container =
        convention == HFSExtractConvention::MacBinary || convention == HFSExtractConvention::AppleSingle;
    for (const auto& [name, was] : before) {
        SCOPED_TRACE(name);
        const ItemFacts& is = after.at(name);
        if (name == "/" && convention == HFSExtractConvention::Basilisk) continue;
        EXPECT_EQ(is.isFolder, was.isFolder);
        EXPECT_EQ(is.finderInfo, was.finderInfo);
        EXPECT_EQ(is.data, was.data);
        EXPECT_EQ(is.rsrc, was.rsrc);
        EXPECT_EQ(is.modified, was.modified);
        if (keepsDates) {
            EXPECT_EQ(is.locked, was.locked);
            if (!container || name != "/plain") {
                EXPECT_EQ(is.created, was.created);
            }
            if (convention != HFSExtractConvention::MacBinary || was.isFolder) {
                EXPECT_EQ(is.backedUp, was.backedUp);
            }
        }
    }

    // hfsutils reads the second image, and its data forks are the first image's.
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& [name, facts] : before) {
        if (facts.isFolder) continue;  // the root folder too
        std::string hfsPath = "Round Trip" + name;
        for (char& c : hfsPath) c = c == '/' ? ':' : c == ':' ? '/' : c;
        const Bytes macRoman = MacRomanFromUTF8(hfsPath);  // hfsutils takes Mac OS Roman paths
        files[std::string(macRoman.begin(), macRoman.end())] = facts.data;
    }
    test::expectImageHolds(dir / "second.img", files);
}

INSTANTIATE_TEST_SUITE_P(Conventions, RoundTrip,
                         ::testing::Values(HFSExtractConvention::AppleDouble, HFSExtractConvention::MacBinary,
                                           HFSExtractConvention::AppleSingle, HFSExtractConvention::ExtendedAttributes,
                                           HFSExtractConvention::Basilisk),
                         [](const auto& info) { return std::string(HFSExtractConventionName(info.param)); });

// Every Mac OS Roman byte a name can hold comes back as the same byte: the
// host name extract writes is the one the build maps back.
TEST(ExtractNames, EveryMacRomanByteSurvivesTheRoundTrip) {
    TempDir dir;
    fs::create_directories(dir / "Names");
    std::set<Bytes> expected;
    for (int b = 0x20; b <= 0xFF; ++b) {
        if (b == '/' || b == ':' || b == 0x7F) continue;  // a '/' is a host ':'; 0x7F is no character
        // The byte's number keeps the names apart without regard to case ("a61", "A41").
        const std::string number = fmt::format("{:02x}", b);
        const Bytes name = {static_cast<uint8_t>(b), static_cast<uint8_t>(number[0]), static_cast<uint8_t>(number[1])};
        expected.insert(name);
        test::writeFile(dir / "Names" / HFSSerialization::stringFromMacRoman(name), std::string(1, 'a'));
    }
    Error error;
    ASSERT_TRUE(test::buildImage(dir / "Names", dir / "first.img", &error)) << error.description;
    auto image = HFSDiskImage::diskImageWithURL(dir / "first.img", &error);
    ASSERT_TRUE(image) << error.description;
    fs::create_directory(dir / "out");
    ASSERT_TRUE(HFSExtractor::extractPath(image, "", dir / "out" / "Names", {}, &error)) << error.description;
    ASSERT_TRUE(test::buildImage(dir / "out" / "Names", dir / "second.img", &error)) << error.description;
    for (const char* which : {"first.img", "second.img"}) {
        SCOPED_TRACE(which);
        auto disk = HFSDiskImage::diskImageWithURL(dir / which, &error);
        ASSERT_TRUE(disk) << error.description;
        auto children = disk->partitions()[0]->rootCatalogNode()->childrenOfDirectoryWithID(2, &error);
        ASSERT_TRUE(children) << error.description;
        std::set<Bytes> names;
        for (const auto& child : *children) {
            if (child->isFileSystemObject()) names.insert(Bytes(child->key().nodeName + 1,
                                                                child->key().nodeName + 1 + child->key().nodeName[0]));
        }
        std::string missing, extra;
        for (const Bytes& n : expected) {
            if (!names.count(n)) missing += fmt::format(" {:02x}", n[0]);
        }
        for (const Bytes& n : names) {
            if (!expected.count(n)) extra += fmt::format(" {:02x}/{}", n[0], n.size());
        }
        EXPECT_TRUE(missing.empty() && extra.empty()) << "missing" << missing << "; extra" << extra;
    }
}

}  // namespace
}  // namespace hfs
