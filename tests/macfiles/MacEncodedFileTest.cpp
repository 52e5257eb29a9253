// MacBinary and BinHex recognition and decoding. The reference files come from
// hfsutils (hcopy -m / hcopy -b out of an image), an independent producer; the
// file going in is written by the test's own small MacBinary II writer.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/BigEndian.h"
#include "support/MacFileWriters.h"
#include "macfiles/MacEncodedFile.h"
#include "support/TestSupport.h"

namespace hfs {
namespace {

using test::TempDir;

Bytes forkBytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 7));
    // Runs exercise the BinHex run-length code, 0x90 its escape.
    for (size_t i = 0; i < n && i < 300; ++i) b[i] = i < 200 ? 0x41 : 0x90;
    return b;
}

using test::makeMacBinary;

Bytes readFork(const std::filesystem::path& file, const MacEncodedFile& m, bool rsrc) {
    if (m.format == MacEncodedFile::Format::MacBinary) {
        Bytes all = test::readFile(file);
        uint64_t off = rsrc ? m.resourceForkOffset : m.dataForkOffset;
        uint64_t len = rsrc ? m.resourceForkLength : m.dataForkLength;
        return Bytes(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + len));
    }
    auto reader = BinHexForkReader::open(file, rsrc);
    EXPECT_TRUE(reader);
    Bytes out;
    uint8_t buf[777];
    while (size_t n = reader->read(buf)) out.insert(out.end(), buf, buf + n);
    return out;
}

TEST(CRC16XMODEM, MatchesTheCheckValue) {
    const char* check = "123456789";
    EXPECT_EQ(crc16XMODEM(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(check), 9)), 0x31C3);
}

TEST(MacBinary, OurOwnFileDecodesAndABrokenCRCDoesNot) {
    TempDir dir;
    Bytes data = forkBytes(1000, 1), rsrc = forkBytes(333, 2);
    Bytes mb = makeMacBinary("Read Me", 0x54455854, 0x74747874, 0x0101 | 0x4000, data, rsrc);
    test::writeFile(dir / "a.bin", mb);
    auto m = decodeMacEncodedFile(dir / "a.bin");
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->macName.begin(), m->macName.end()), "Read Me");
    EXPECT_EQ(m->typeCode, 0x54455854u);
    EXPECT_EQ(m->creatorCode, 0x74747874u);
    EXPECT_EQ(m->finderFlags, 0x4000);  // on-desk and inited cleared
    EXPECT_EQ(m->creationDate, 3000000000u);
    EXPECT_EQ(readFork(dir / "a.bin", *m, false), data);
    EXPECT_EQ(readFork(dir / "a.bin", *m, true), rsrc);

    Bytes broken = mb;
    broken[124] ^= 0x01;  // the CRC no longer matches, and bytes 99-125 are not MacBinary I zeros
    test::writeFile(dir / "b.bin", broken);
    EXPECT_FALSE(decodeMacEncodedFile(dir / "b.bin"));

    Bytes truncated(mb.begin(), mb.begin() + 600);  // forks longer than the file
    test::writeFile(dir / "c.bin", truncated);
    EXPECT_FALSE(decodeMacEncodedFile(dir / "c.bin"));

    test::writeFile(dir / "plain.txt", std::string(500, 'x'));
    EXPECT_FALSE(decodeMacEncodedFile(dir / "plain.txt"));
}

TEST(MacBinary, MacBinaryIIsRecognisedByItsLengths) {
    Bytes data = forkBytes(200, 3);
    Bytes mb = makeMacBinary("Old", 0x41504C00, 0x3F3F3F3F, 0x0100, data, {});
    std::memset(mb.data() + 99, 0, 27);  // MacBinary I: no flags byte, no CRC
    auto m = decodeMacBinaryHeader(mb, mb.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dataForkLength, 200u);
    EXPECT_FALSE(decodeMacBinaryHeader(mb, mb.size() + 128));  // lengths no longer account for the file
}

class HfsutilsProducers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::commandExists("hformat")) GTEST_SKIP() << "hfsutils not installed";
    }
    std::vector<std::string> env() const { return {"HOME=" + home.path().string()}; }
    void run(const std::vector<std::string>& argv) {
        auto r = test::runCommand(argv, env());
        ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.output;
    }
    TempDir home;
};

TEST_F(HfsutilsProducers, MacBinaryAndBinHexWrittenByHcopyDecode) {
    TempDir dir;
    Bytes data = forkBytes(5000, 7), rsrc = forkBytes(1234, 9);
    test::writeFile(dir / "in.bin", makeMacBinary("Tool", 0x4150504C, 0x544F4F4C, 0x2000, data, rsrc));
    const std::string img = (dir / "v.img").string();
    test::writeFile(dir / "v.img", Bytes(800 * 1024, 0));
    run({"hformat", "-l", "Test", img});
    run({"hcopy", "-m", (dir / "in.bin").string(), ":Tool"});
    run({"hcopy", "-m", ":Tool", (dir / "out.bin").string()});
    run({"hcopy", "-b", ":Tool", (dir / "out.hqx").string()});
    run({"humount"});
    for (const char* name : {"out.bin", "out.hqx"}) {
        SCOPED_TRACE(name);
        auto m = decodeMacEncodedFile(dir / name);
        ASSERT_TRUE(m);
        EXPECT_EQ(std::string(m->macName.begin(), m->macName.end()), "Tool");
        EXPECT_EQ(m->typeCode, 0x4150504Cu);
        EXPECT_EQ(m->creatorCode, 0x544F4F4Cu);
        EXPECT_EQ(readFork(dir / name, *m, false), data);
        EXPECT_EQ(readFork(dir / name, *m, true), rsrc);
    }
    // A BinHex file cut short is an ordinary file.
    Bytes hqx = test::readFile(dir / "out.hqx");
    test::writeFile(dir / "cut.hqx", Bytes(hqx.begin(), hqx.begin() + static_cast<long>(hqx.size() / 2)));
    EXPECT_FALSE(decodeMacEncodedFile(dir / "cut.hqx"));
    // One character changed breaks a CRC.
    size_t at = hqx.size() * 3 / 4;
    hqx[at] = hqx[at] == 'A' ? 'B' : 'A';
    test::writeFile(dir / "bad.hqx", hqx);
    EXPECT_FALSE(decodeMacEncodedFile(dir / "bad.hqx"));
}


// What the first bytes alone say of BinHex: ruled out only where the decoder
// would stop within them (a zero byte before any whole banner, or the end of
// a file that is all there), and never for a file that may yet be one.
TEST(BinHex, FirstBytesRuleOutOnlyWhatCannotBeBinHex) {
    const std::string banner = "(This file must be converted with BinHex 4.0)\n:";
    const std::string zero(1, '\0');
    const struct {
        const char* name;
        std::string prefix;
        bool wholeFile;
        bool ruledOut;
    } cases[] = {
        {"binary, zero first", zero + banner, false, true},
        {"banner before the zero", banner + zero, false, false},
        {"banner cut by the zero", banner.substr(0, 20) + zero + banner.substr(20), false, true},
        {"text that goes on", std::string(300, 'a'), false, false},
        {"whole text, no banner", std::string(300, 'a'), true, true},
        {"whole text, banner late", std::string(300, '(') + banner, true, false},
        {"whole text, banner cut at the end", banner.substr(0, 39), true, true},
        {"empty file", "", true, true},
    };
    for (const auto& c : cases) {
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.prefix.data()), c.prefix.size());
        EXPECT_EQ(detail::isBinHexRuledOutByPrefix(bytes, c.wholeFile), c.ruledOut) << c.name;
    }
}

}  // namespace
}  // namespace hfs
