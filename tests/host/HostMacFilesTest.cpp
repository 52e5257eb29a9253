// Mac files carried by host files (MacBinary and BinHex written by hfsutils,
// AppleSingle by the test's own writer) as host items; types by extension;
// text conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "codec/HFSSerialization.h"
#include "macfiles/AppleDouble.h"
#include "macfiles/MacRomanText.h"
#include "host/HostItem.h"
#include "support/MacFileWriters.h"
#include "support/QWDiagnosticLog.h"
#include "support/TestSupport.h"

namespace hfs {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kAPPL = 0x4150504C, kTOOL = 0x544F4F4C, kTEXT = 0x54455854;
constexpr uint16_t kInvisible = 0x4000;

Bytes patterned(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    std::fill(b.begin(), b.begin() + static_cast<long>(std::min<size_t>(n, 150)), uint8_t{0x90});  // BinHex's escape
    return b;
}

using test::readFork;

HostItem itemAt(const fs::path& path, const HostItemOptions& options = {}) {
    Error error;
    std::optional<HostItem> item = hostItemAtURL(path, options, &error);
    EXPECT_TRUE(item) << error.description;
    return item.value_or(HostItem());
}

class LogCapture {
public:
    LogCapture() : previous_(QWSetLogSink([this](std::string_view l) { text += std::string(l) + "\n"; })) {}
    ~LogCapture() { QWSetLogSink(previous_); }
    std::string text;

private:
    QWLogSink previous_;
};

// The file hfsutils exports: "Tool", APPL/TOOL, invisible, with both forks.
class HostMacFilesFromHfsutils : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::commandExists("hformat")) GTEST_SKIP() << "hfsutils not installed";
        test::writeFile(dir / "in.bin", test::makeMacBinary("Tool", kAPPL, 0, 0, data, rsrc));
        const std::string img = (dir / "v.img").string();
        test::writeFile(dir / "v.img", Bytes(800 * 1024, 0));
        run({"hformat", "-l", "Test", img});
        run({"hcopy", "-m", (dir / "in.bin").string(), ":Tool"});
        run({"hattrib", "-c", "TOOL", "+i", ":Tool"});
        fs::create_directory(dir / "src");
        run({"hcopy", "-m", ":Tool", (dir / "src" / "tool.bin").string()});
        run({"hcopy", "-b", ":Tool", (dir / "src" / "tool.hqx").string()});
        run({"humount"});
    }
    void run(const std::vector<std::string>& argv) {
        auto r = test::runCommand(argv, {"HOME=" + home.path().string()});
        ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.output;
    }
    test::ScopedTimeZone tz{"America/New_York"};
    test::TempDir home, dir;
    const Bytes data = patterned(5000, 3), rsrc = patterned(1234, 5);
};

TEST_F(HostMacFilesFromHfsutils, MacBinaryAndBinHexBecomeTheFileTheyCarry) {
    std::optional<std::vector<HostItem>> items = hostItemsInFolder(dir / "src");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    for (const HostItem& item : *items) {
        SCOPED_TRACE(item.url.string());
        EXPECT_EQ(item.name, "Tool");  // the same name twice: the name mapping numbers them
        EXPECT_EQ(item.info->typeCode(), kAPPL);
        EXPECT_EQ(item.info->creatorCode(), kTOOL);
        EXPECT_EQ(item.info->finderFlags() & kInvisible, kInvisible);
        EXPECT_EQ(readFork(item.dataFork), data);
        EXPECT_EQ(readFork(item.resourceFork), rsrc);
        EXPECT_EQ(item.info->logicalSizeOfDataFork(), 5000);
        EXPECT_EQ(item.info->logicalSizeOfResourceFork(), 1234);
        // The metadata pass asks for the item by path and must see the same.
        HostItem alone = itemAt(item.url);
        EXPECT_EQ(alone.name, "Tool");
        EXPECT_EQ(alone.dataFork.length, item.dataFork.length);
    }
    // MacBinary carries the dates (hcopy kept ours); BinHex has none.
    const HostItem& macBinary = (*items)[0].url.extension() == ".bin" ? (*items)[0] : (*items)[1];
    EXPECT_EQ(macBinary.info->creationDate(), HFSSerialization::cocoaDateFromHFSDate(3000000000u));
    EXPECT_EQ(macBinary.info->modificationDate(), HFSSerialization::cocoaDateFromHFSDate(3100000000u));
}

TEST_F(HostMacFilesFromHfsutils, DamagedOrSwitchedOffTheyStayOrdinaryFiles) {
    Bytes bin = test::readFile(dir / "src" / "tool.bin");
    Bytes hqx = test::readFile(dir / "src" / "tool.hqx");
    fs::create_directory(dir / "bad");
    Bytes badCRC = bin;
    badCRC[124] ^= 0x01;
    test::writeFile(dir / "bad" / "crc.bin", badCRC);
    test::writeFile(dir / "bad" / "cut.hqx", Bytes(hqx.begin(), hqx.begin() + static_cast<long>(hqx.size() / 2)));

    LogCapture log;
    for (const char* name : {"crc.bin", "cut.hqx"}) {
        SCOPED_TRACE(name);
        HostItem item = itemAt(dir / "bad" / name);
        EXPECT_EQ(item.name, name);
        EXPECT_EQ(item.dataFork.kind, HostForkSource::Kind::File);
        EXPECT_EQ(item.dataFork.length, fs::file_size(dir / "bad" / name));
        EXPECT_EQ(item.resourceFork.kind, HostForkSource::Kind::Empty);
    }
    EXPECT_NE(log.text.find("cut.hqx: a BinHex file that does not decode"), std::string::npos) << log.text;

    HostItemOptions off;
    off.decodeMacFiles = false;
    std::optional<std::vector<HostItem>> items = hostItemsInFolder(dir / "src", off);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].name, "tool.bin");
    EXPECT_EQ(readFork((*items)[0].dataFork), bin);
    EXPECT_EQ((*items)[1].name, "tool.hqx");
    EXPECT_EQ((*items)[1].info->typeCode(), kTEXT);  // by extension: .hqx is TEXT/SITx
}

// Text before the banner (a mail header, say) puts the banner and the
// encoded stream anywhere: on either side of the file's first read, or
// across it. Past the first 64 KiB it is no longer looked for.
TEST_F(HostMacFilesFromHfsutils, BinHexDecodesWhereverItsBannerStands) {
    const Bytes hqx = test::readFile(dir / "src" / "tool.hqx");
    const size_t banner = static_cast<size_t>(std::find(hqx.begin(), hqx.end(), uint8_t{'\n'}) - hqx.begin());
    const size_t firstRead = detail::kRecognitionPrefixLength;
    LogCapture log;
    for (size_t before : {size_t{0}, firstRead - banner / 2, firstRead - banner - 1, firstRead, firstRead + 1,
                          size_t{64 * 1024 + 1}}) {
        SCOPED_TRACE(before);
        Bytes file(before, uint8_t{'x'});
        for (size_t at = 63; at < before; at += 64) file[at] = '\n';
        if (before > 0) file.back() = '\n';
        file.insert(file.end(), hqx.begin(), hqx.end());
        const fs::path path = dir / ("preamble" + std::to_string(before) + ".hqx");
        test::writeFile(path, file);
        for (int pass = 0; pass < 2; ++pass) {  // the second one as a later pass of a build sees it
            HostItem item = itemAt(path);
            if (before > 64 * 1024) {
                EXPECT_EQ(item.name, path.filename().string());
                EXPECT_EQ(item.dataFork.length, file.size());
                continue;
            }
            EXPECT_EQ(item.name, "Tool");
            EXPECT_EQ(readFork(item.dataFork), data);
            EXPECT_EQ(readFork(item.resourceFork), rsrc);
        }
    }
    EXPECT_EQ(log.text, "");
}

Bytes finderInfo(uint32_t type, uint32_t creator, uint16_t flags) {
    Bytes out(32, 0);
    BigEndianWriter w(out);
    w.u32(0, type);
    w.u32(4, creator);
    w.u16(8, flags);
    w.u16(10, 64);
    w.u16(12, 128);
    return out;
}

TEST(HostMacFiles, AppleSingleBecomesTheFileItCarries) {
    test::TempDir dir;
    const Bytes data = patterned(700, 1), rsrc = patterned(300, 2);
    Bytes dates(16, 0);
    BigEndianWriter(dates).u32(0, 86400);  // created 2000-01-02 UTC
    const Bytes name = {'R', 0x8E, 's', 'u', 'm', 0x8E, '/', '1'};  // "Résumé/1" in Mac OS Roman
    test::writeFile(dir / "doc.as", test::makeAppleSingle({{3, name},
                                                           {9, finderInfo(kTEXT, 0x74747874, kInvisible | 0x0100)},
                                                           {8, dates},
                                                           {10, {0, 0, 0, 1}},
                                                           {2, rsrc},
                                                           {1, data}}));
    HostItem item = itemAt(dir / "doc.as");
    EXPECT_EQ(item.name, "R\xC3\xA9sum\xC3\xA9:1");  // an HFS '/' shows as ':'
    EXPECT_EQ(readFork(item.dataFork), data);
    EXPECT_EQ(readFork(item.resourceFork), rsrc);
    EXPECT_EQ(item.info->logicalSizeOfDataFork(), 700);
    EXPECT_EQ(item.info->logicalSizeOfResourceFork(), 300);
    EXPECT_EQ(item.info->typeCode(), kTEXT);
    EXPECT_EQ(item.info->finderFlags(), kInvisible);  // inited cleared
    EXPECT_EQ(item.info->location(), (QWFileInfoPoint{64, 128}));
    EXPECT_EQ(item.info->creationDate(), 86400.0 - 366.0 * 86400.0);
    EXPECT_TRUE(item.info->isImmutable());

    // The same bytes as an AppleDouble file without its item stay a file of their own.
    Bytes asDouble = test::readFile(dir / "doc.as");
    asDouble[3] = 0x07;
    test::writeFile(dir / "doc.ad", asDouble);
    EXPECT_EQ(itemAt(dir / "doc.ad").name, "doc.ad");
}

TEST(HostMacFiles, ExtensionTypesApplyOnlyWithoutOtherCodes) {
    test::TempDir dir;
    test::writeFile(dir / "photo.JPG", std::string("jpeg"));
    test::writeFile(dir / "app.jpg", std::string("not really"));
    test::writeFile(dir / "._app.jpg", test::makeAppleSingle({{9, finderInfo(kAPPL, kTOOL, 0)}}, 0x00051607));
    test::writeFile(dir / "plain.bin", test::makeMacBinary("notes.txt", 0, 0, 0, {'x'}, {}));
    test::writeFile(dir / "unknown.qqq", std::string("?"));
    std::optional<std::vector<HostItem>> items = hostItemsInFolder(dir.path());
    ASSERT_TRUE(items);
    std::map<std::string, std::pair<uint32_t, uint32_t>> codes;
    for (const HostItem& item : *items) codes[item.name] = {item.info->typeCode(), item.info->creatorCode()};
    using Codes = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(codes["photo.JPG"], (Codes{0x4A504547, 0x6F676C65}));  // JPEG/ogle
    EXPECT_EQ(codes["app.jpg"], (Codes{kAPPL, kTOOL}));               // the sidecar's
    EXPECT_EQ(codes["notes.txt"], (Codes{kTEXT, 0x74747874}));        // decoded without codes: by its Mac name
    EXPECT_EQ(codes["unknown.qqq"], (Codes{0, 0}));

    test::writeFile(dir / "map", std::string("# ours\nJPG TEXT R*ch\nqqq QQ QQQQ\n"));
    Error error;
    std::optional<HostItemOptions> options = HostItemOptions::optionsWithTypeMapFile(true, false, dir / "map", &error);
    ASSERT_TRUE(options) << error.description;
    EXPECT_EQ(itemAt(dir / "photo.JPG", *options).info->creatorCode(), 0x522A6368u);  // overridden
    EXPECT_EQ(itemAt(dir / "unknown.qqq", *options).info->typeCode(), 0x51512020u);   // added, padded

    test::writeFile(dir / "bad map", std::string("txt TEXT\n"));
    EXPECT_FALSE(HostItemOptions::optionsWithTypeMapFile(true, false, dir / "bad map", &error));
    EXPECT_NE(error.description.find("line 1"), std::string::npos) << error.description;
    EXPECT_FALSE(HostItemOptions::optionsWithTypeMapFile(true, false, dir / "missing", &error));
}

TEST(HostMacFiles, TextFilesAreConvertedOnlyWhenAsked) {
    test::TempDir dir;
    // LF, CR LF, CR, a composed and a decomposed é, and ł that Mac OS Roman lacks.
    const std::string text = "one\ntwo\r\nthree\rcaf\xC3\xA9 cafe\xCC\x81 \xC5\x82\n";
    const Bytes expected = {'o', 'n', 'e', '\r', 't', 'w', 'o', '\r', 't', 'h', 'r', 'e', 'e', '\r', 'c', 'a',
                            'f', 0x8E, ' ', 'c', 'a', 'f', 0x8E, ' ', 'l', '\r'};
    test::writeFile(dir / "a.txt", text);
    test::writeFile(dir / "latin1.txt", std::string("caf\xE9\n"));  // not UTF-8
    test::writeFile(dir / "a.dat", text);                             // not TEXT

    HostItemOptions convert;
    convert.convertText = true;
    HostItem item = itemAt(dir / "a.txt", convert);
    EXPECT_EQ(item.dataFork.kind, HostForkSource::Kind::MacRomanText);
    EXPECT_EQ(item.dataFork.length, expected.size());
    EXPECT_EQ(item.info->logicalSizeOfDataFork(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(readFork(item.dataFork), expected);

    LogCapture log;
    for (const char* name : {"latin1.txt", "a.dat"}) {
        HostItem kept = itemAt(dir / name, convert);
        EXPECT_EQ(kept.dataFork.kind, HostForkSource::Kind::File) << name;
        EXPECT_EQ(readFork(kept.dataFork), test::readFile(dir / name)) << name;
    }
    EXPECT_NE(log.text.find("latin1.txt: not UTF-8 text"), std::string::npos) << log.text;

    HostItem unasked = itemAt(dir / "a.txt");
    EXPECT_EQ(unasked.dataFork.kind, HostForkSource::Kind::File);
    EXPECT_EQ(unasked.dataFork.length, text.size());
}

// The text the streaming converter makes of `text` fed whole: what a converted
// fork must read, whether its bytes were kept from the measurement or are
// converted again.
Bytes convertedWhole(const std::string& text) {
    MacRomanTextConverter converter;
    Bytes out;
    converter.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
    converter.finish(out);
    return out;
}

struct ConvertedTextCase {
    const char* name;
    std::string text;
    bool converted;  // false: not UTF-8, copied as it is
};

std::string repeated(std::string_view piece, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
}

// The first read of a converted fork takes the bytes its measurement kept; a
// second one converts the file again (so does one of a text too long to keep):
// both read exactly the converter's bytes, whichever reading the read buffers
// and the converter's 16 KiB pieces cut where.
TEST(HostMacFiles, ConvertedTextReadsTheSameKeptOrConvertedAgain) {
    test::TempDir dir;
    LogCapture log;  // the text that is not UTF-8 is named there
    const ConvertedTextCase cases[] = {
        {"bom-crlf-lone-cr", "\xEF\xBB\xBFone\r\ntwo\rthree\r", true},
        {"unmappable", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC5\x82 \xF0\x9F\x98\x80 \xE2\x82\xAC\n", true},
        {"combining-across-pieces", repeated("e\xCC\x81", 40000), true},
        {"crlf-across-reads", std::string(65535, 'a') + "\r\n" + std::string(70000, 'b') + "\r", true},
        {"mixed-lines", repeated("caf\xC3\xA9 \xC5\x81\xC3\xB3" "d\xC5\xBA\r\n\xE4\xB8\xAD\n", 20000), true},
        {"beyond-what-is-kept", repeated("plain text line\n", (8 << 20) + 100), true},
        {"invalid-late", repeated("caf\xC3\xA9\n", 100000) + "\xFF\n", false},
    };
    HostItemOptions convert;
    convert.convertText = true;
    for (const ConvertedTextCase& c : cases) {
        const fs::path file = dir / (std::string(c.name) + ".txt");
        test::writeFile(file, c.text);
        const Bytes expected = c.converted ? convertedWhole(c.text) : Bytes(c.text.begin(), c.text.end());
        HostItem item = itemAt(file, convert);
        EXPECT_EQ(item.dataFork.kind, c.converted ? HostForkSource::Kind::MacRomanText : HostForkSource::Kind::File)
            << c.name;
        EXPECT_EQ(item.dataFork.length, expected.size()) << c.name;
        EXPECT_TRUE(readFork(item.dataFork) == expected) << c.name;
        EXPECT_TRUE(readFork(item.dataFork) == expected) << c.name << ", read again";
    }
}

// A text changed after its measurement is converted afresh from the file, as
// it stands, cut at the measured length: never the bytes kept of its old contents.
TEST(HostMacFiles, ATextChangedAfterItsMeasurementIsConvertedAgain) {
    test::TempDir dir;
    test::writeFile(dir / "a.txt", std::string("caf\xC3\xA9\nold\n"));
    HostItemOptions convert;
    convert.convertText = true;
    HostItem item = itemAt(dir / "a.txt", convert);
    ASSERT_EQ(item.dataFork.length, 9u);
    test::writeFile(dir / "a.txt", std::string("caf\xC3\xA9\nnew\n"));
    // Another modification time, should the rewrite fall within the same clock tick.
    fs::last_write_time(dir / "a.txt", fs::last_write_time(dir / "a.txt") - std::chrono::hours(1));
    EXPECT_EQ(readFork(item.dataFork), (Bytes{'c', 'a', 'f', 0x8E, '\r', 'n', 'e', 'w', '\r'}));
}

// Reads a fork whole; a fork that stops decoding throws, which the data writer reports.
std::optional<Bytes> readForkOrThrow(const HostForkSource& fork) {
    std::unique_ptr<HostForkReader> reader = HostForkReader::open(fork);
    if (!reader) return std::nullopt;
    Bytes out;
    uint8_t buffer[512];
    try {
        for (size_t n; (n = reader->read(buffer)) != 0;) out.insert(out.end(), buffer, buffer + n);
    } catch (const FileHandleException&) {
        return std::nullopt;
    }
    return out;
}

// Every byte of the first 160 of each encoding set to each of a few values:
// whatever is made of the file, its forks read back exactly as long as measured.
TEST(HostMacFiles, DamagedEncodingsNeverDisagreeWithTheirMeasuredLengths) {
    test::TempDir dir;
    const Bytes data = patterned(400, 4), rsrc = patterned(200, 6);
    const std::vector<Bytes> encodings = {
        test::makeMacBinary("Mutant", kAPPL, kTOOL, 0, data, rsrc),
        test::makeAppleSingle({{3, {'M'}}, {9, finderInfo(kAPPL, kTOOL, 0)}, {2, rsrc}, {1, data}}),
    };
    int decoded = 0, rejected = 0;
    for (const Bytes& good : encodings) {
        for (size_t at = 0; at < 160; ++at) {
            for (uint8_t value : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0xFF}}) {
                Bytes mutant = good;
                mutant[at] = value;
                // A name of its own: what is learnt of a file is remembered by path and inode.
                const std::string name = "mutant" + std::to_string(decoded + rejected);
                test::writeFile(dir / name, mutant);
                HostItem item = itemAt(dir / name);
                (item.name != name ? decoded : rejected) += 1;
                for (const HostForkSource* fork : {&item.dataFork, &item.resourceFork}) {
                    std::optional<Bytes> bytes = readForkOrThrow(*fork);
                    ASSERT_TRUE(bytes) << "byte " << at << " = " << int(value);
                    ASSERT_EQ(bytes->size(), fork->length) << "byte " << at << " = " << int(value);
                }
                fs::remove(dir / name);
            }
        }
    }
    EXPECT_GT(decoded, 0);
    EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace hfs
