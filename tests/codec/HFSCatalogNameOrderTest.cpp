// The catalog name ordering: weights, name comparison, key comparison.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/HFSCatalogNameOrder.h"

namespace hfs {
namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int compare(const std::string& a, const std::string& b) {
    return HFSCompareCatalogNames(bytesOf(a), bytesOf(b));
}

TEST(HFSCatalogNameWeights, SeventyNineBytesDifferFromTheirOwnValue) {
    const auto& weights = HFSCatalogNameWeights();
    size_t differing = 0;
    for (size_t c = 0; c < 256; ++c) differing += weights[c] != (c << 8);
    EXPECT_EQ(differing, 79u);
    EXPECT_EQ(weights['a'], 0x4100);
    EXPECT_EQ(weights['z'], 0x5A00);
    EXPECT_EQ(weights[0x60], 0x4180);
    EXPECT_EQ(weights[0xCA], 0x2000);
    EXPECT_EQ(weights[0xE7], 0xE700);  // accented capitals outside the letters keep their own
    EXPECT_EQ(weights[0xD9], 0xD900);
    EXPECT_EQ(weights[0xD5], 0x2704);
}

struct OrderCase {
    const char* name;
    std::string first;
    std::string second;
    int expected;  // sign of compare(first, second)
};

class HFSCatalogNameComparison : public ::testing::TestWithParam<OrderCase> {};

int sign(int v) { return (v > 0) - (v < 0); }

TEST_P(HFSCatalogNameComparison, OrdersAsClassicHFS) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(sign(compare(c.first, c.second)), c.expected);
    EXPECT_EQ(sign(compare(c.second, c.first)), -c.expected);
}

// Names are Mac OS Roman bytes: 0x80 is Ä, 0x87 á, 0x8A ä, 0xE7 Á, 0xCA no-break space.
INSTANTIATE_TEST_SUITE_P(
    Names, HFSCatalogNameComparison,
    ::testing::Values(OrderCase{"CaseIgnored", "a", "A", 0},
                      OrderCase{"PlainBeforeUmlaut", "Apfel", "\x80pfel", -1},
                      OrderCase{"UmlautBeforeNextLetter", "\x80pfel", "Banane", -1},
                      OrderCase{"UmlautCapitalAndSmallEqual", "\x80pfel", "\x8A" "pfel", 0},
                      OrderCase{"ShorterFirst", "ab", "abc", -1},
                      OrderCase{"EmptyFirst", "", "a", -1},
                      OrderCase{"ZebraBeforeAccentedCapital", "Zebra", "\xE7x", -1},
                      OrderCase{"UnderscoreAfterZebra", "_x", "Zebra", 1},
                      OrderCase{"GraveAfterAz", "`", "Az", 1},
                      OrderCase{"GraveBeforeSmallAAcute", "`", "\x87", -1},
                      OrderCase{"NoNumericOrdering", "file10", "file9", -1},
                      OrderCase{"NoBreakSpaceIsSpace", "a b", "a\xCA" "b", 0},
                      OrderCase{"HighBytesAreUnsigned", "\xFF", "a", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HFSCatalogKeyComparison, ParentFirstThenNameAndThreadKeysFirst) {
    const std::string empty;
    EXPECT_LT(HFSCompareCatalogKeys(1, bytesOf("zzz"), 2, bytesOf("a")), 0);
    EXPECT_GT(HFSCompareCatalogKeys(0xFFFFFFFFu, bytesOf("a"), 1, bytesOf("a")), 0);
    // A thread record's key (the item's CNID, empty name) precedes its children.
    EXPECT_LT(HFSCompareCatalogKeys(17, bytesOf(empty), 17, bytesOf(" ")), 0);
    EXPECT_EQ(HFSCompareCatalogKeys(17, bytesOf("Name"), 17, bytesOf("NAME")), 0);

    HFSCatalogKey a{};
    HFSCatalogKey b{};
    a.parentID = b.parentID = 2;
    a.nodeName[0] = 1;
    a.nodeName[1] = 'b';
    b.nodeName[0] = 2;
    b.nodeName[1] = 'B';
    b.nodeName[2] = 'a';
    EXPECT_LT(HFSCompareCatalogKeys(a, b), 0);
    b.nodeName[0] = 250;  // damaged length: only the 31 bytes of the buffer count
    EXPECT_LT(HFSCompareCatalogKeys(a, b), 0);
}

// The comparison is a strict weak order on random names: antisymmetric and
// transitive, so the generator, the nodes and the checker can all sort by it.
TEST(HFSCatalogNameComparison, IsAConsistentOrderOnRandomNames) {
    std::mt19937 random(1904);
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        std::string n(random() % 4, '\0');
        for (char& c : n) c = "aAbB\x80\x8A`\xCA \xE7"[random() % 10];
        names.push_back(n);
    }
    for (const auto& x : names) {
        for (const auto& y : names) {
            ASSERT_EQ(sign(compare(x, y)), -sign(compare(y, x)));
            for (const auto& z : names) {
                if (compare(x, y) <= 0 && compare(y, z) <= 0) {
                    ASSERT_LE(compare(x, z), 0);
                }
            }
        }
    }
}

}  // namespace
}  // namespace hfs
