/*
 * Checks the table that gives a file name's extension its four-character type and creator codes:
 * first the entries it starts with, then those merged from a map file or set one at a time. Later
 * entries replace earlier ones for the same extension, and a map that cannot be used makes the
 * load return false.
 */
#include <gtest/gtest.h>

#include "host/ExtensionTypeTable.h"
#include "support/TestSupport.h"

namespace hfs {
namespace {

// Takes the high byte first, each cast keeping the low eight bits, so 0x4C4F4E47 reads "LONG".
std::string codeText(uint32_t code) {
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
            static_cast<char>(code)};
}

TEST(ExtensionTypeTable, BuiltInEntriesMatchWithoutRegardToCase) {
    const ExtensionTypeTable table;
    const struct {
        const char* name;
        const char* type;
        const char* creator;
    } cases[] = {
        {"notes.txt", "TEXT", "ttxt"}, {"PHOTO.JPG", "JPEG", "ogle"}, {"a.b.Gif", "GIFf", "ogle"},
        {"x.pdf", "PDF ", "CARO"},     {"Archive.sit", "SIT!", "SIT!"}, {"tune.mp3", "MPG3", "TVOD"},
        {"clip.MOV", "MooV", "TVOD"},  {"page.html", "TEXT", "MOSS"},  {"s.hqx", "TEXT", "SITx"},
    };
    for (const auto& c : cases) {
        auto codes = table.lookup(c.name);
        ASSERT_TRUE(codes) << c.name;
        EXPECT_EQ(codeText(codes->typeCode), c.type) << c.name;
        EXPECT_EQ(codeText(codes->creatorCode), c.creator) << c.name;
    }
    // No dot, nothing before the dot, nothing after it, an unknown extension, and one of 18
    // characters: each finds no entry.
    for (const char* name : {"Makefile", ".txt", "file.", "file.unknownext", "a.TXTTXTTXTTXTTXTTXT"}) {
        EXPECT_FALSE(table.lookup(name)) << name;
    }
}

TEST(ExtensionTypeTable, AMapFileAddsAndOverrides) {
    test::TempDir dir;
    // Covers a leading dot, runs of spaces, a blank line, comments on their own or after an entry,
    // and the three-letter types ROM and PDF.
    test::writeFile(dir / "map", std::string("# my types\n.txt  TEXT R*ch\nrom ROM  MnvM   # emulator ROMs\n\npdf PDF prvw\n"));
    ExtensionTypeTable table;
    ASSERT_TRUE(table.addMapFile(dir / "map"));
    EXPECT_EQ(codeText(table.lookup("a.TXT")->creatorCode), "R*ch");
    // The three-letter type comes back padded with a space to fill its four bytes.
    EXPECT_EQ(codeText(table.lookup("mac.rom")->typeCode), "ROM ");
    EXPECT_EQ(codeText(table.lookup("d.pdf")->creatorCode), "prvw");
    // Extensions at and past the length the look-up lower-cases on the stack (16), in any case.
    const std::pair<const char*, const char*> longOnes[] = {{"abcdefghijklmnop", "x.ABCDEFGHIJKLMNOP"},
                                                            {"abcdefghijklmnopq", "x.AbcdefghijklmnopQ"},
                                                            {"LongExtensionOf20Chr", "x.LONGEXTENSIONOF20CHR"}};
    for (const auto& [extension, name] : longOnes) {
        table.set(extension, TypeAndCreator{0x4C4F4E47, 0x6C6F6E67});
        auto codes = table.lookup(name);
        ASSERT_TRUE(codes) << name;
        EXPECT_EQ(codeText(codes->typeCode), "LONG") << name;
    }
    // Fifteen letters, one short of the shortest extension set above: a mere prefix must not
    // match.
    EXPECT_FALSE(table.lookup("x.abcdefghijklmno"));

    test::writeFile(dir / "bad", std::string("txt TEXT\n"));
    Error error;
    EXPECT_FALSE(table.addMapFile(dir / "bad", &error));
    EXPECT_NE(error.description.find("line 1"), std::string::npos) << error.description;
    EXPECT_FALSE(table.addMapFile(dir / "missing", &error));
    EXPECT_FALSE(table.addMapFile(dir.path(), &error));  // a folder reads as an empty stream
}

}  // namespace
}  // namespace hfs
