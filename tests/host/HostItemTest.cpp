// The host-item layer: plain items, every sidecar convention, their order of
// precedence, damaged and orphaned sidecars, and that the item list and the
// fork lengths agree with what the fork readers deliver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "codec/BigEndian.h"
#include "support/MacFileWriters.h"
#include "macfiles/AppleDouble.h"
#include "host/HostItem.h"
#include "support/QWDiagnosticLog.h"
#include "support/TestSupport.h"

namespace hfs {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kAPPL = 0x4150504C;  // 'APPL'
constexpr uint32_t kTEST = 0x54455354;  // 'TEST'

// A small AppleDouble writer of the test's own: entries in the order given,
// their bytes packed after the entry table.
using Entry = test::AppleEntry;

// The layout is the same as AppleSingle's, so the shared writer serves with another magic number.
// The default version is 2; rows that need another version mark pass their own.
Bytes appleDouble(const std::vector<Entry>& entries, uint32_t version = 0x00020000) {
    return test::makeAppleSingle(entries, kAppleDoubleMagic, version);
}

// FInfo + FXInfo of a file.
Bytes fileFinderInfo(uint32_t type, uint32_t creator, uint16_t flags, uint16_t extendedFlags = 0,
                     uint32_t putAway = 0) {
    // FInfo fills bytes 0 to 15 and FXInfo bytes 16 to 31. Fields not written below stay zero, so
    // a comparison sees only what the caller asked for and the fixed location (40, 80).
    Bytes out(32, 0);
    BigEndianWriter w(out);
    w.u32(0, type);
    w.u32(4, creator);
    w.u16(8, flags);
    w.u16(10, 40);  // v
    w.u16(12, 80);  // h
    w.u16(24, extendedFlags);
    w.u32(28, putAway);
    return out;
}

// Byte i is (7 + i) mod 256, since the counter is a uint8_t and wraps. A fork read from a wrong
// offset therefore differs, unless the offset is out by a multiple of 256.
const Bytes kResourceFork = [] {
    Bytes b(3000);
    std::iota(b.begin(), b.end(), uint8_t{7});
    return b;
}();

using test::readFork;

// Keeps the order of the items, so comparing with a literal list checks the sorting as well as
// which items are there.
std::vector<std::string> names(const std::vector<HostItem>& items) {
    std::vector<std::string> out;
    for (const HostItem& item : items) out.push_back(item.name);
    return out;
}

// A function that returns a value can't use ASSERT_TRUE, so a failed listing is recorded and an
// empty list returned. Callers must check the names or the size with an ASSERT before they index
// into the result.
std::vector<HostItem> itemsIn(const fs::path& folder) {
    Error error;
    std::optional<std::vector<HostItem>> items = hostItemsInFolder(folder, &error);
    EXPECT_TRUE(items) << error.description;
    return items.value_or(std::vector<HostItem>());
}

// Captures the diagnostic log for the scope.
class LogCapture {
public:
    // The sink captures this, so the object has to stay where it was built until the destructor
    // puts the former sink back. Captures that nest must end in reverse order.
    LogCapture() : previous_(QWSetLogSink([this](std::string_view l) { lines.emplace_back(l); })) {}
    ~LogCapture() { QWSetLogSink(previous_); }
    bool mentions(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Must stay declared before previous_: members are built in order of declaration, and the
    // initializer of previous_ installs a sink that appends to this vector.
    std::vector<std::string> lines;

private:
    QWLogSink previous_;
};

// Flags of 0 create the attribute or replace an existing one, and the l form sets it on a link
// itself rather than on its target. False also covers file systems that keep no user attributes.
bool setAttribute(const fs::path& path, const char* name, const Bytes& value) {
    return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// One folder with a file, a folder, a link and a FIFO shows how each kind is typed and where its
// fork bytes come from when no sidecar is present.
TEST(HostItem, PlainItemsAreTypedMeasuredAndSortedByNameBytes) {
    test::TempDir dir;
    test::writeFile(dir / "b", std::string(1234, 'b'));
    test::writeFile(dir / "B", std::string("x"));
    test::writeFile(dir / "\xE9t\xE9", std::string("latin-1 name"));  // not UTF-8: kept as bytes
    fs::create_directory(dir / "Folder");
    fs::create_symlink("../some/target", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    std::vector<HostItem> items = itemsIn(dir.path());
    // Byte order puts capitals before small letters: 'B' is 0x42, 'F' 0x46, 'b' 0x62, and 0xE9
    // comes last. The indexes used below rest on this order.
    EXPECT_EQ(names(items), (std::vector<std::string>{"B", "Folder", "b", "link", "pipe", "\xE9t\xE9"}));
    const HostItem& file = items[2];
    EXPECT_EQ(file.type, HostItem::Type::File);
    EXPECT_EQ(file.url, dir / "b");
    EXPECT_EQ(file.info->logicalSizeOfDataFork(), 1234);
    EXPECT_EQ(readFork(file.dataFork), Bytes(1234, 'b'));
    EXPECT_EQ(file.resourceFork.kind, HostForkSource::Kind::Empty);
    EXPECT_EQ(items[1].type, HostItem::Type::Folder);
    const HostItem& link = items[3];
    EXPECT_EQ(link.type, HostItem::Type::Symlink);
    EXPECT_EQ(link.dataFork.kind, HostForkSource::Kind::Memory);
    // The data fork of a link is the text of its target, 14 bytes here. The target does not exist,
    // so nothing could have been read through the link.
    EXPECT_EQ(readFork(link.dataFork), Bytes({'.', '.', '/', 's', 'o', 'm', 'e', '/', 't', 'a', 'r', 'g', 'e', 't'}));
    EXPECT_EQ(link.info->logicalSizeOfDataFork(), 14);
    // Opening a FIFO would block; its forks are empty and never opened.
    const HostItem& pipe = items[4];
    EXPECT_EQ(pipe.type, HostItem::Type::Special);
    EXPECT_EQ(pipe.dataFork.kind, HostForkSource::Kind::Empty);
    EXPECT_TRUE(readFork(pipe.dataFork).empty());

    // The path is given with a detour through "..", and the item's url must come back in its plain
    // form.
    std::optional<HostItem> root = hostItemAtURL(dir.path() / "Folder" / "..");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->type, HostItem::Type::Folder);
    EXPECT_EQ(root->url, dir.path());
    Error error;
    EXPECT_FALSE(hostItemsInFolder(dir / "missing", &error));
    // A folder that can't be listed gives no value and a POSIX error, which tells it apart from an
    // empty folder, whose list is present but empty.
    EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
}

// One convention per row: a folder holding "App" (data "data") whose type,
// creator, flags and resource fork come from the row's sidecars.
struct ConventionCase {
    const char* name;
    // Writes the sidecars into the folder; false when the host cannot hold them.
    std::function<bool(const fs::path& dir, const Bytes& finderInfo)> write;
    // False where the convention holds Finder information only; the test then expects an empty
    // resource fork.
    bool carriesResourceFork;
    // What finderInfoConvention must report. Netatalk's metadata attribute counts as
    // ExtendedAttributes, not as Netatalk, because the place it was found decides.
    HostSidecarConvention convention;
};

// The flags 0x2101 hold one bit that must survive, 0x2000, and two that the import must clear,
// 0x0100 and 0x0001. The other values are all nonzero, so a field that was not read shows up.
const Bytes kAppFinderInfo = fileFinderInfo(kAPPL, kTEST, 0x2101, 0x0004, 77);

const ConventionCase kConventions[] = {
    {"DotUnderscoreV2",
     [](const fs::path& d, const Bytes& fi) {
         // Entry 9 is the Finder information and entry 2 the resource fork; these numbers recur in
         // the sidecars below.
         test::writeFile(d / "._App", appleDouble({{9, fi}, {2, kResourceFork}}));
         return true;
     },
     true, HostSidecarConvention::AppleDouble},
    {"DotUnderscoreV1",
     [](const fs::path& d, const Bytes& fi) {
         // The entries are swapped as well as the version changed: a reader has to go by the entry
         // numbers, not by their position in the table.
         test::writeFile(d / "._App", appleDouble({{2, kResourceFork}, {9, fi}}, 0x00010000));
         return true;
     },
     true, HostSidecarConvention::AppleDouble},
    {"MacOSAttributeBlockAfterFinderInfo",
     [](const fs::path& d, const Bytes& fi) {
         // The entry is longer than the 32 bytes of Finder information. The reader must take the
         // first 32 and neither reject the rest nor let it leak into the fields.
         Bytes extended = fi;
         extended.resize(3802, 0xAB);  // "ATTR" block and padding follow the 32 bytes
         test::writeFile(d / "._App", appleDouble({{9, extended}, {2, kResourceFork}}));
         return true;
     },
     true, HostSidecarConvention::AppleDouble},
    {"RsrcSuffixAppleDouble",
     [](const fs::path& d, const Bytes& fi) {
         test::writeFile(d / "App.rsrc", appleDouble({{9, fi}, {2, kResourceFork}}));
         return true;
     },
     true, HostSidecarConvention::AppleDouble},
    {"NetatalkFolder",
     [](const fs::path& d, const Bytes& fi) {
         fs::create_directory(d / ".AppleDouble");
         test::writeFile(d / ".AppleDouble" / "App", appleDouble({{9, fi}, {2, kResourceFork}}));
         return true;
     },
     true, HostSidecarConvention::Netatalk},
    {"EmulatorFolders",
     [](const fs::path& d, const Bytes& fi) {
         fs::create_directory(d / ".finf");
         fs::create_directory(d / ".rsrc");
         // The emulator folders hold bare bytes: exactly the 32 bytes of Finder information in one
         // file and the whole fork in the other, with no AppleDouble header around them.
         test::writeFile(d / ".finf" / "App", fi);
         test::writeFile(d / ".rsrc" / "App", kResourceFork);
         return true;
     },
     true, HostSidecarConvention::EmulatorFolder},
    {"AppleAttributes",
     [](const fs::path& d, const Bytes& fi) {
         // The attributes are set on App itself, so App must exist before this runs. If the first
         // call fails the second is not tried, and the test is skipped.
         return setAttribute(d / "App", "user.com.apple.FinderInfo", fi) &&
                setAttribute(d / "App", "user.com.apple.ResourceFork", kResourceFork);
     },
     true, HostSidecarConvention::ExtendedAttributes},
    {"NetatalkMetadataAttribute",
     [](const fs::path& d, const Bytes& fi) {
         // The attribute's value is a whole AppleDouble blob with no entry 2, which is why this
         // row expects no resource fork.
         Bytes blob = appleDouble({{9, fi}, {14, Bytes(16, 1)}}, 0x00020002);  // netatalk 3's version mark
         return setAttribute(d / "App", "user.org.netatalk.Metadata", blob);
     },
     false, HostSidecarConvention::ExtendedAttributes},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConventionCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ConventionCase& c, std::ostream* os) { *os << c.name; }

class HostItemConvention : public testing::TestWithParam<ConventionCase> {};

TEST_P(HostItemConvention, GivesTheItemItsFinderInfoAndResourceFork) {
    const ConventionCase& c = GetParam();
    test::TempDir dir;
    test::writeFile(dir / "App", std::string("data"));
    // App is written first because the attribute rows need a file to attach to. A false return
    // skips the row instead of failing it.
    if (!c.write(dir.path(), kAppFinderInfo)) GTEST_SKIP() << "the temporary folder keeps no user attributes";

    LogCapture log;
    std::vector<HostItem> items = itemsIn(dir.path());
    ASSERT_EQ(names(items), std::vector<std::string>{"App"});  // the sidecars are not items
    // The streamed part is evaluated only when the check fails, that is, when there is a line, so
    // front() is never called on an empty vector.
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    const HostItem& app = items[0];
    EXPECT_EQ(app.info->typeCode(), kAPPL);
    EXPECT_EQ(app.info->creatorCode(), kTEST);
    EXPECT_EQ(app.info->finderFlags(), 0x2000);  // on-desk and inited cleared
    EXPECT_EQ(app.info->location(), (QWFileInfoPoint{40, 80}));
    EXPECT_EQ(app.info->extendedFinderFlags(), 0x0004);
    EXPECT_EQ(app.info->putAwayFolderID(), 77u);
    EXPECT_EQ(app.finderInfoConvention, c.convention);
    EXPECT_EQ(readFork(app.dataFork), Bytes({'d', 'a', 't', 'a'}));
    // The bytes read, the size in the file information and the length in the fork source must all
    // agree with this one value.
    Bytes expectedFork = c.carriesResourceFork ? kResourceFork : Bytes();
    EXPECT_EQ(readFork(app.resourceFork), expectedFork);
    EXPECT_EQ(app.info->logicalSizeOfResourceFork(), static_cast<int64_t>(expectedFork.size()));
    EXPECT_EQ(app.resourceFork.length, expectedFork.size());

    // The single-item form reads the same sidecars from the parent folder.
    std::optional<HostItem> alone = hostItemAtURL(dir / "App");
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->info->typeCode(), kAPPL);
    EXPECT_EQ(readFork(alone->resourceFork), expectedFork);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Sidecars, HostItemConvention, testing::ValuesIn(kConventions),
                         [](const testing::TestParamInfo<ConventionCase>& info) { return info.param.name; });

// Dates in the sidecar are signed 32-bit seconds from the start of 2000, and 0x80000000 means
// unknown. The sidecar has no entry 9, so the type code has to stay 0 although other entries were
// read.
TEST(HostItem, AppleDoubleDatesAndLockBitAreImported) {
    test::TempDir dir;
    test::writeFile(dir / "Doc", std::string("x"));
    Bytes dates(16, 0);
    BigEndianWriter w(dates);
    w.u32(0, 0);            // created 2000-01-01 00:00:00 UTC
    w.u32(4, 0x80000000);   // modification unknown: the file system's is kept
    w.u32(8, 0xFFFFFFFF);   // backed up one second before 2000
    Bytes fileInfo = {0, 0, 0, 1};  // locked
    test::writeFile(dir / "._Doc", appleDouble({{8, dates}, {10, fileInfo}, {3, Bytes{'D', 'o', 'c'}}}));

    std::optional<HostItem> plain = hostItemAtURL(dir / "Doc");
    std::vector<HostItem> items = itemsIn(dir.path());
    ASSERT_EQ(items.size(), 1u);
    const QWFileInfo& info = *items[0].info;
    // QWFileInfo counts seconds from the start of 2001. The year 2000 had 366 days, so a stored 0
    // becomes -366 * 86400, and 0xFFFFFFFF, read as -1, one second less.
    EXPECT_EQ(info.creationDate(), -366.0 * 86400.0);
    EXPECT_EQ(info.backupDate(), -366.0 * 86400.0 - 1.0);
    // The expected value is read from the file system by a separate call, so the test doesn't
    // depend on when the file was written.
    EXPECT_EQ(info.modificationDate(), QWFileInfo::fileInfoWithURL(dir / "Doc")->modificationDate());
    EXPECT_TRUE(info.isImmutable());
    EXPECT_EQ(info.typeCode(), 0u);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->info->isImmutable());
}

// A folder's record may stand beside it as "._Beside" or inside it as ".AppleDouble/.Parent". Both
// get the same 32 bytes, so one loop can check both folders.
TEST(HostItem, FolderInfoComesFromBesideOrFromItsOwnParentRecord) {
    test::TempDir dir;
    fs::create_directories(dir / "Beside");
    fs::create_directories(dir / "Own" / ".AppleDouble");
    Bytes dinfo(32, 0);
    BigEndianWriter w(dinfo);
    w.u16(0, 10), w.u16(2, 20), w.u16(4, 300), w.u16(6, 400);  // frRect
    w.u16(8, 0x4101);                                        // frFlags, inited + on-desk set
    w.u16(10, 5), w.u16(12, 6);                              // frLocation
    w.u16(16, 7), w.u16(18, 8);                              // frScroll
    w.u16(24, 0x0002);                                       // extended flags
    w.u32(28, 16);                                           // frPutAway
    test::writeFile(dir / "._Beside", appleDouble({{9, dinfo}}));
    test::writeFile(dir / "Own" / ".AppleDouble" / ".Parent", appleDouble({{9, dinfo}}));

    std::vector<HostItem> items = itemsIn(dir.path());
    ASSERT_EQ(names(items), (std::vector<std::string>{"Beside", "Own"}));
    for (const HostItem& folder : items) {
        SCOPED_TRACE(folder.name);
        EXPECT_EQ(folder.info->windowBounds(), (QWFileInfoRect{10, 20, 300, 400}));
        // These 32 bytes are laid out differently from a file's: the window rectangle takes the
        // first eight, where a file has its type and creator.
        EXPECT_EQ(folder.info->finderFlags(), 0x4000);
        EXPECT_EQ(folder.info->location(), (QWFileInfoPoint{5, 6}));
        EXPECT_EQ(folder.info->scrollPosition(), (QWFileInfoPoint{7, 8}));
        EXPECT_EQ(folder.info->extendedFinderFlags(), 0x0002);
        EXPECT_EQ(folder.info->putAwayFolderID(), 16u);
        // Read with a file's layout, the first two rectangle words, 10 and 20, would give the type
        // 0x000A0014. Zero shows that the folder layout was used.
        EXPECT_EQ(folder.info->typeCode(), 0u);
    }
    // Inside, the netatalk folder is never an item; the source root reads its own record.
    EXPECT_TRUE(itemsIn(dir / "Own").empty());
    std::optional<HostItem> root = hostItemAtURL(dir / "Own");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->info->scrollPosition(), (QWFileInfoPoint{7, 8}));
}

// Sidecars are ranked, but the Finder information and the resource fork are settled separately, so
// one item can take them from two different sidecars.
TEST(HostItem, TheFirstConventionWinsFieldByField) {
    test::TempDir dir;
    test::writeFile(dir / "A", std::string("a"));
    test::writeFile(dir / "B", std::string("b"));
    fs::create_directory(dir / ".finf");
    fs::create_directory(dir / ".rsrc");
    // A: ._A has Finder info only; the emulator folders add the resource fork.
    test::writeFile(dir / "._A", appleDouble({{9, fileFinderInfo(kAPPL, kTEST, 0)}}));
    // Ranks below ._A and must lose. Its codes differ from those in ._A, so the creator check
    // shows which of the two was used.
    test::writeFile(dir / ".finf" / "A", fileFinderInfo(0x41414141, 0x41414141, 0));
    test::writeFile(dir / ".rsrc" / "A", kResourceFork);
    // B: ._B has a resource fork and all-zero Finder info, which says nothing.
    Bytes bFork = {1, 2, 3};
    // The zero Finder information must not count as found. B therefore takes its creator from
    // B.rsrc, while its fork stays the three bytes given here, not the 3000 bytes offered by
    // B.rsrc and .rsrc/B.
    test::writeFile(dir / "._B", appleDouble({{9, Bytes(32, 0)}, {2, bFork}}));
    test::writeFile(dir / "B.rsrc", appleDouble({{9, fileFinderInfo(kAPPL, 0x42424242, 0)}, {2, kResourceFork}}));
    test::writeFile(dir / ".rsrc" / "B", kResourceFork);

    std::vector<HostItem> items = itemsIn(dir.path());
    ASSERT_EQ(names(items), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(items[0].info->creatorCode(), kTEST);
    EXPECT_EQ(items[0].finderInfoConvention, HostSidecarConvention::AppleDouble);
    EXPECT_EQ(readFork(items[0].resourceFork), kResourceFork);
    EXPECT_EQ(items[0].resourceForkConvention, HostSidecarConvention::EmulatorFolder);
    EXPECT_EQ(items[1].info->creatorCode(), 0x42424242u);
    EXPECT_EQ(readFork(items[1].resourceFork), bFork);
    EXPECT_EQ(items[1].info->logicalSizeOfResourceFork(), 3);
}

// Each row damages one field of an otherwise good ._App.
struct DamageCase {
    const char* name;
    // Changes the sidecar in place. The offsets assume the sidecar that the test builds, with
    // entry 9 first and entry 2 second.
    std::function<void(Bytes&)> damage;
    // Part of the expected log line, not the whole of it.
    const char* warning;
};

// The header takes 26 bytes and each entry 12, so the table ends at 50, the Finder information at
// 82 and the fork at 3082. Sizes 20 and 40 cut the header and the table; 500 entries would need
// 6026 bytes; dropping the last byte leaves the fork one short.
const DamageCase kDamages[] = {
    {"TruncatedHeader", [](Bytes& b) { b.resize(20); }, "entry table runs past the end"},
    {"EntryTableTruncated", [](Bytes& b) { b.resize(40); }, "entry table runs past the end"},
    {"EntryCountLies", [](Bytes& b) { BigEndianWriter(b).u16(24, 500); }, "entry table runs past the end"},
    {"EntryPastTheEnd", [](Bytes& b) { b.pop_back(); }, "entry 2 lies past the end"},
    {"OffsetWrapsAround",
     [](Bytes& b) {
         // The second entry starts at 38, with its offset at 42 and its length at 46. Added in 32
         // bits, 0xFFFFFFF0 + 0x20 wraps to 0x10, which would look as if it lay inside the file.
         BigEndianWriter(b).u32(26 + 12 + 4, 0xFFFFFFF0);
         BigEndianWriter(b).u32(26 + 12 + 8, 0x20);
     },
     "entry 2 lies past the end"},
    // 0x00051601: neither AppleDouble nor AppleSingle (0x00051600, which would decode as a Mac file).
    {"WrongMagic", [](Bytes& b) { b[3] = 0x01; }, "not an AppleDouble file"},
    {"UnknownVersion", [](Bytes& b) { b[5] = 0x03; }, "not an AppleDouble file"},
    {"ShortDatesEntry",
     [](Bytes& b) {
         BigEndianWriter(b).u32(26, 8);       // the Finder info entry becomes dates...
         BigEndianWriter(b).u32(26 + 8, 12);  // ...of 12 bytes
     },
     "entry 8 is shorter than its layout"},
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class HostItemDamagedSidecar : public testing::TestWithParam<DamageCase> {};

TEST_P(HostItemDamagedSidecar, StaysAnOrdinaryFileWithAWarning) {
    test::TempDir dir;
    test::writeFile(dir / "App", std::string("data"));
    Bytes sidecar = appleDouble({{9, kAppFinderInfo}, {2, kResourceFork}});
    GetParam().damage(sidecar);
    test::writeFile(dir / "._App", sidecar);

    LogCapture log;
    std::vector<HostItem> items = itemsIn(dir.path());
    // The damaged sidecar is now an item of its own, and sorts first because '.' is less than 'A'.
    ASSERT_EQ(names(items), (std::vector<std::string>{"._App", "App"}));
    EXPECT_TRUE(log.mentions(GetParam().warning)) << (log.lines.empty() ? "no warning" : log.lines[0]);
    EXPECT_TRUE(log.mentions("kept as an ordinary file"));
    // Nothing is taken from a sidecar that fails, not even an intact part: in the EntryPastTheEnd
    // row the Finder information is whole, yet the type stays 0.
    EXPECT_EQ(items[1].info->typeCode(), 0u);
    EXPECT_EQ(items[1].resourceFork.kind, HostForkSource::Kind::Empty);
    EXPECT_EQ(readFork(items[0].dataFork), sidecar);
}

INSTANTIATE_TEST_SUITE_P(Sidecars, HostItemDamagedSidecar, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// Every byte of the header and entry table, set to each of a few values:
// parsing never reads outside the blob, and whatever parses is in range.
TEST(AppleDouble, NoMutationOfTheHeaderReadsOutOfRange) {
    // Four entries make a table of 48 bytes, so the loop covers the 74 bytes before the first
    // entry's data. With five values each, that is 370 blobs.
    const Bytes good = appleDouble({{8, Bytes(16, 0)}, {9, kAppFinderInfo}, {10, Bytes(4, 0)}, {2, kResourceFork}});
    int parsed = 0;
    for (size_t at = 0; at < 26 + 4 * 12; ++at) {
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
            Bytes mutant = good;
            mutant[at] = value;
            AppleDoubleProblem problem = AppleDoubleProblem::None;
            uint32_t entry = 0;
            std::optional<HostSidecarRecord> record = AppleDouble::parseBytes(mutant, "mutant", &problem, &entry);
            if (!record) {
                // A refusal must carry its reason; the reset to None before each call keeps an
                // earlier one from passing for it.
                EXPECT_NE(problem, AppleDoubleProblem::None) << at;
                continue;
            }
            ++parsed;
            if (record->resourceFork) {
                EXPECT_EQ(record->resourceFork->bytes.size(), record->resourceFork->length) << at;
                EXPECT_LE(record->resourceFork->length, mutant.size()) << at;
            }
        }
    }
    // Keeps the test from passing on refusals alone. Some blobs equal the good one, such as the
    // first: byte 0 of the magic number is already 0x00.
    EXPECT_GT(parsed, 0);
}

// An orphan lying in the folder itself stays in the list as a file, whereas one inside a sidecar
// folder is dropped, since that folder is not listed. Both give a warning.
TEST(HostItem, SidecarsWithoutTheirItemAreKeptOrDroppedWithAWarning) {
    test::TempDir dir;
    test::writeFile(dir / "._Gone", appleDouble({{9, kAppFinderInfo}}));
    test::writeFile(dir / "Gone.rsrc", appleDouble({{2, kResourceFork}}));
    // Not an AppleDouble file and with no item it could belong to, so the suffix alone must not
    // cause a warning.
    test::writeFile(dir / "Notes.rsrc", std::string("plain text, no item named Notes"));
    fs::create_directory(dir / ".finf");
    test::writeFile(dir / ".finf" / "Gone", kAppFinderInfo);
    test::writeFile(dir / "Short", std::string("s"));
    test::writeFile(dir / ".finf" / "Short", Bytes(5, 1));

    LogCapture log;
    std::vector<HostItem> items = itemsIn(dir.path());
    EXPECT_EQ(names(items), (std::vector<std::string>{"._Gone", "Gone.rsrc", "Notes.rsrc", "Short"}));
    EXPECT_EQ(log.lines.size(), 4u);  // ._Gone, Gone.rsrc, .finf/Gone, .finf/Short; nothing on Notes.rsrc
    EXPECT_TRUE(log.mentions((dir / ".finf" / "Gone").string() + ": no item of that name beside it; ignored."));
    EXPECT_TRUE(log.mentions("5 bytes of Finder information instead of 32"));

    // Every pass of a build enumerates the folder; within one scope each warning shows once.
    log.lines.clear();
    {
        // Without the scope the two listings would log eight lines. The lines were cleared above,
        // so four also shows that warnings given before the scope do not silence those inside it.
        HostSidecarWarningScope once;
        (void)itemsIn(dir.path());
        (void)itemsIn(dir.path());
    }
    EXPECT_EQ(log.lines.size(), 4u);
}

// Entries are taken for what the folder listing says they are; only real
// files are sidecars and only real folders sidecar folders. A link or a FIFO
// with a sidecar's name stays an item, never followed, never opened.
TEST(HostItem, LinksFIFOsAndFoldersAreNeverSidecars) {
    test::TempDir dir;
    fs::create_directory(dir / "elsewhere");
    test::writeFile(dir / "elsewhere" / "ad", appleDouble({{9, kAppFinderInfo}, {2, kResourceFork}}));
    test::writeFile(dir / "elsewhere" / "fi", kAppFinderInfo);
    fs::create_directory(dir / "elsewhere" / "nd");
    test::writeFile(dir / "elsewhere" / "nd" / "B", appleDouble({{9, kAppFinderInfo}}));
    test::writeFile(dir / "A", std::string("a"));
    fs::create_symlink(dir / "elsewhere" / "ad", dir / "._A");            // a link with a sidecar's name
    test::writeFile(dir / "B", std::string("b"));
    fs::create_directory_symlink(dir / "elsewhere" / "nd", dir / ".AppleDouble");  // a linked sidecar folder
    test::writeFile(dir / "C", std::string("c"));
    test::writeFile(dir / "D", std::string("d"));
    fs::create_directory(dir / ".finf");
    fs::create_symlink(dir / "elsewhere" / "fi", dir / ".finf" / "C");   // a link inside a sidecar folder
    fs::create_directory(dir / ".finf" / "D");                          // a folder inside one
    test::writeFile(dir / "E", std::string("e"));
    ASSERT_EQ(::mkfifo((dir / "._E").c_str(), 0600), 0);               // would block whoever opened it

    LogCapture log;
    std::vector<HostItem> items = itemsIn(dir.path());
    // The real .finf folder is missing from the list, but the linked .AppleDouble is in it, as a
    // plain link. It sorts before "._A" because 'A' is less than '_'.
    EXPECT_EQ(names(items), (std::vector<std::string>{".AppleDouble", "._A", "._E", "A", "B", "C", "D", "E",
                                                      "elsewhere"}));
    // Runs parallel to the names above; a name added there needs its type at the same place here.
    const std::vector<HostItem::Type> types = {HostItem::Type::Symlink, HostItem::Type::Symlink,
                                               HostItem::Type::Special, HostItem::Type::File,
                                               HostItem::Type::File,    HostItem::Type::File,
                                               HostItem::Type::File,    HostItem::Type::File,
                                               HostItem::Type::Folder};
    // Bounded by both lists because the check of the names is an EXPECT: after a mismatch the loop
    // still runs, and must not index past the shorter one.
    for (size_t i = 0; i < items.size() && i < types.size(); ++i) {
        SCOPED_TRACE(items[i].name);
        EXPECT_EQ(items[i].type, types[i]);
        EXPECT_EQ(items[i].finderInfoConvention, HostSidecarConvention::None);
        EXPECT_EQ(items[i].resourceFork.length, 0u);
        EXPECT_EQ(items[i].info->typeCode(), 0u);
        EXPECT_EQ(static_cast<uint64_t>(items[i].info->logicalSizeOfDataFork()), items[i].dataFork.length);
    }
    // The length is that of the path stored in the link, which is absolute here, and not that of
    // anything in the folder it points to.
    EXPECT_EQ(items[0].dataFork.length, (dir / "elsewhere" / "nd").string().size());  // a link holds its text
    EXPECT_EQ(log.lines.size(), 2u);  // .finf/C and .finf/D; nothing on the links or the FIFO
    EXPECT_TRUE(log.mentions((dir / ".finf" / "C").string() + ": not a regular file; ignored."));
    EXPECT_TRUE(log.mentions((dir / ".finf" / "D").string() + ": not a regular file; ignored."));
}

// What the scan counts (the valence), what the size estimate adds up and what
// the data writer copies must be the same items and the same lengths.
TEST(HostItem, ItemCountAndForkLengthsAgreeWithTheBytesRead) {
    test::TempDir dir;
    test::writeFile(dir / "One", std::string(5000, '1'));
    test::writeFile(dir / "._One", appleDouble({{9, kAppFinderInfo}, {2, kResourceFork}}));
    test::writeFile(dir / "Two", std::string("2"));
    fs::create_directory(dir / ".finf");
    fs::create_directory(dir / ".rsrc");
    test::writeFile(dir / ".finf" / "Two", kAppFinderInfo);
    test::writeFile(dir / ".rsrc" / "Two", Bytes(70000, 2));
    fs::create_directory(dir / "Sub");
    // Any nonzero Finder information will do: all zeros would count as none, and Sub would be
    // missing from the tally below.
    test::writeFile(dir / "._Sub", appleDouble({{9, Bytes(32, 1)}}));
    fs::create_directory(dir / ".AppleDouble");
    test::writeFile(dir / ".AppleDouble" / "Three", appleDouble({{2, Bytes(10, 3)}}));
    test::writeFile(dir / "Three", std::string());

    std::vector<HostItem> items = itemsIn(dir.path());
    EXPECT_EQ(names(items), (std::vector<std::string>{"One", "Sub", "Three", "Two"}));
    uint64_t estimated = 0, copied = 0;
    for (const HostItem& item : items) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.info->logicalSizeOfDataFork(), static_cast<int64_t>(item.dataFork.length));
        EXPECT_EQ(item.info->logicalSizeOfResourceFork(), static_cast<int64_t>(item.resourceFork.length));
        estimated += item.dataFork.length + item.resourceFork.length;
        // Reads the forks to their end, so the lengths announced in the listing are compared with
        // real bytes and not with each other.
        Bytes data = readFork(item.dataFork), rsrc = readFork(item.resourceFork);
        EXPECT_EQ(data.size(), item.dataFork.length);
        EXPECT_EQ(rsrc.size(), item.resourceFork.length);
        copied += data.size() + rsrc.size();
    }
    // One gives 5000 + 3000, Two 1 + 70000, Three an empty data fork and 10, and Sub nothing:
    // 78011 bytes. The sidecars' headers and Finder information are not part of the sum.
    EXPECT_EQ(estimated, 5000u + 3000u + 1u + 70000u + 10u);
    EXPECT_EQ(copied, estimated);

    HostSidecarTally tally;
    for (const HostItem& item : items) tally.add(item);
    // One and Sub have AppleDouble Finder information and Two has the emulator's. Three has a
    // netatalk sidecar without entry 9, so it counts for its resource fork only.
    EXPECT_EQ(tally.summary(),
              "Finder information: 2 from AppleDouble, 0 from netatalk, 1 from emulator folders, 0 from extended "
              "attributes; resource forks: 1 from AppleDouble, 1 from netatalk, 1 from emulator folders, 0 from "
              "extended attributes.");
}

}  // namespace
}  // namespace hfs
