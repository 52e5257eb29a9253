// HFS names for the entries of a host folder: shortening with the "&" mark,
// numbering of clashes under the catalog name ordering, transliteration of
// characters Mac OS Roman lacks, and the 27-byte volume name.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/HFSCatalogNameOrder.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSNameMapping.h"
#include "generator/HFSURLToFilenameMapping.h"

namespace hfs {
namespace {

// Maps a listing as a folder's entries are mapped; the names in listing order.
std::vector<std::string> mapListing(const std::vector<std::string>& listing) {
    std::vector<HFSFolderEntry> entries;
    for (size_t i = 0; i < listing.size(); ++i) entries.push_back({"/source/" + std::to_string(i), listing[i]});
    std::vector<std::string> names(listing.size());
    const Bytes* previous = nullptr;
    for (const auto& mapping : HFSMappingsForFolderEntries(entries)) {
        // The mappings come sorted in catalog name order.
        if (previous != nullptr) {
            EXPECT_LT(HFSCompareCatalogNames(*previous, mapping->nameBytes()), 0);
        }
        previous = &mapping->nameBytes();
        names[std::stoul(mapping->URL().filename().string())] = mapping->filename();
    }
    return names;
}

struct ListingCase {
    const char* what;
    std::vector<std::string> listing;
    std::vector<std::string> expected;
};

class HFSNameMappingListing : public testing::TestWithParam<ListingCase> {};

TEST_P(HFSNameMappingListing, MapsInListingOrder) {
    EXPECT_EQ(mapListing(GetParam().listing), GetParam().expected);
}

const std::string k26 = "abcdefghijklmnopqrstuvwxyz";

INSTANTIATE_TEST_SUITE_P(
    Table, HFSNameMappingListing,
    testing::Values(
        ListingCase{"ShortNamesStay", {"a", std::string(31, 'b')}, {"a", std::string(31, 'b')}},
        ListingCase{"LongNameKeepsItsExtension", {k26 + "0123456789.txt"}, {k26 + "&.txt"}},
        ListingCase{"LongNameWithoutExtension", {std::string(40, 'a')}, {std::string(30, 'a') + "&"}},
        ListingCase{"CaseClashesAreNumbered", {"Notes", "notes", "NOTES"}, {"Notes", "notes& 2", "NOTES& 3"}},
        ListingCase{"NumberKeepsTheExtension", {"Read Me.txt", "read me.TXT"}, {"Read Me.txt", "read me& 2.TXT"}},
        ListingCase{"ShortenedNamesClash",
                    {k26 + "0123456789.txt", k26 + "9876543210.txt"},
                    {k26 + "&.txt", "abcdefghijklmnopqrstuvwx& 2.txt"}},
        ListingCase{"ColonStaysInTheHostForm", {"Read:Me"}, {"Read:Me"}},
        // The catalog ordering weighs a no-break space like a space.
        ListingCase{"NoBreakSpaceClashesWithSpace", {"a b", "a\u00A0b"}, {"a b", "a\u00A0b& 2"}},
        // Composed and decomposed accents become the same byte.
        ListingCase{"DecomposedAccentClashes", {"caf\u00E9", "cafe\u0301"}, {"caf\u00E9", "caf\u00E9& 2"}},
        ListingCase{"Transliterated", {"日本語", "Привет"}, {"ri ben yu", "Privet"}},
        ListingCase{"MacRomanCharactersStay", {"\u03A9\u2248\u00E7"}, {"\u03A9\u2248\u00E7"}},
        ListingCase{"TransliterationClashesAreNumbered", {"Privet", "Привет"}, {"Privet", "Privet& 2"}},
        ListingCase{"NothingLeftBecomesUnderscore", {"\u200B", "\u200B\u200B"}, {"_", "__"}},
        ListingCase{"UnrepresentableAfterTransliteration", {"x\U0001F389"}, {"x_"}},
        // An extension too long to keep beside the mark is cut like the rest of the name.
        ListingCase{"OverlongExtension", {"a." + std::string(35, 'x')}, {"a." + std::string(28, 'x') + "&"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(HFSNameMapping, TranslatesInvalidUTF8IntoANonEmptyName) {
    Bytes name = HFSEntryNameForHostName("\xff\xfe" "abc");
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 31u);
    EXPECT_EQ(HFSHostNameForMacRoman(name).substr(name.size() - 3), "abc");
}

TEST(HFSNameMapping, ColonIsStoredAsSlash) {
    EXPECT_EQ(HFSEntryNameForHostName("Read:Me"), (Bytes{'R', 'e', 'a', 'd', '/', 'M', 'e'}));
}

// Every name of a folder, whatever the listing, is 1 to 31 bytes and distinct
// from every other under the catalog ordering.
TEST(HFSNameMapping, NamesAreAlwaysDistinctAndShort) {
    std::mt19937 random(1234);
    const std::vector<std::string> pieces = {"a", "A", "\u00E4", "a\u0308", " ", "\u00A0", ".", "txt", "TXT",
                                             "日本", "&", " 2", "\u00C5", "x"};
    std::vector<std::string> listing;
    for (int i = 0; i < 3000; ++i) {
        std::string name;
        const int count = 1 + static_cast<int>(random() % 24);
        for (int j = 0; j < count; ++j) name += pieces[random() % pieces.size()];
        listing.push_back(name);
    }
    HFSUsedFilenames used;
    for (const auto& hostName : listing) {
        Bytes name = HFSUniqueName(HFSEntryNameForHostName(hostName), used);
        ASSERT_FALSE(name.empty());
        ASSERT_LE(name.size(), 31u);
        ASSERT_FALSE(used.contains(name)) << hostName;
        // The host form encodes back to the very same bytes (the records encode it).
        ASSERT_EQ(HFSSerialization::encodeHFSFilename(HFSHostNameForMacRoman(name)), name);
        used.insert(name);
    }
    EXPECT_EQ(used.size(), listing.size());
}

// Long names that all shorten to the same text: each is numbered once, the
// numbers running on (a search from 2 for every name would be quadratic).
TEST(HFSNameMapping, ManyClashingNamesAreNumberedInTurn) {
    std::vector<std::string> listing;
    for (int i = 0; i < 20000; ++i) listing.push_back("an-entry-with-a-name-longer-than-31-" + std::to_string(i));
    const std::vector<std::string> names = mapListing(listing);
    EXPECT_EQ(names[0], "an-entry-with-a-name-longer-th&");
    EXPECT_EQ(names[1], "an-entry-with-a-name-longer-& 2");
    EXPECT_EQ(names[19999], "an-entry-with-a-name-lon& 20000");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), listing.size());
}

TEST(HFSNameMapping, EveryMacRomanByteSurvivesTheHostForm) {
    for (int b = 1; b < 256; ++b) {
        if (b == ':') continue;  // never in an HFS name: a host ':' is stored as '/'
        const Bytes name{static_cast<uint8_t>(b)};
        EXPECT_EQ(HFSSerialization::encodeHFSFilename(HFSHostNameForMacRoman(name)), name) << b;
        EXPECT_EQ(HFSMacRomanNameForHostName(HFSHostNameForMacRoman(name)), name) << b;
    }
}

TEST(HFSNameMapping, SplitsTheExtensionByThePathRule) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"name.txt", "name", "txt"}, {".profile", ".profile", ""}, {"name.", "name.", ""},
        {"a.tar.gz", "a.tar", "gz"}, {"plain", "plain", ""}};
    for (const auto& [name, base, extension] : cases) {
        HFSNamePieces pieces = HFSSplitNameExtension(Bytes(name.begin(), name.end()));
        EXPECT_EQ(std::string(pieces.base.begin(), pieces.base.end()), base) << name;
        EXPECT_EQ(std::string(pieces.extension.begin(), pieces.extension.end()), extension) << name;
    }
}

TEST(HFSNameMapping, VolumeNameIsCutTo27BytesAndNeverEmpty) {
    EXPECT_EQ(HFSVolumeNameForHostName(std::string(31, 'v')), Bytes(27, 'v'));
    EXPECT_EQ(HFSVolumeNameForHostName("Disk"), (Bytes{'D', 'i', 's', 'k'}));
    EXPECT_EQ(HFSVolumeNameForHostName("\u200B"), Bytes{'_'});
    EXPECT_EQ(HFSHostNameForMacRoman(HFSVolumeNameForHostName("日本語")), "ri ben yu");
}

TEST(HFSNameMapping, SortsInCatalogOrder) {
    auto less = [](const std::string& a, const std::string& b) {
        return HFSCatalogNameLess{}(HFSEntryNameForHostName(a), HFSEntryNameForHostName(b));
    };
    EXPECT_TRUE(less("Apfel", "\u00C4pfel"));
    EXPECT_TRUE(less("\u00C4pfel", "Banane"));
    EXPECT_TRUE(less("ab", "abc"));
    EXPECT_TRUE(less("file10", "file9"));
    EXPECT_FALSE(less("a", "A"));
    EXPECT_FALSE(less("A", "a"));
}

}  // namespace
}  // namespace hfs
