// The catalog name ordering of HFS: one sort weight per Mac OS Roman byte.
//
// The weight of byte c is c << 8, except for the letters and punctuation
// below. The high byte of a weight names the character it sorts with (the
// capital letter, the space or the plain quote); the low byte orders the
// variants after it. Accented capitals at 0xE5-0xF4 and 0xD9 are not listed:
// they keep c << 8 and sort after all letters.
#include "codec/HFSCatalogNameOrder.h"

#include <algorithm>

namespace hfs {

namespace {

struct WeightRow {
    uint8_t byte;
    uint16_t weight;
};

constexpr WeightRow kWeightRows[] = {
    {0x60, 0x4180},                  // `
    {0x88, 0x4104}, {0xCB, 0x4104},  // à À
    {0x80, 0x4108}, {0x8A, 0x4108},  // Ä ä
    {0x8B, 0x410A}, {0xCC, 0x410A},  // ã Ã
    {0x81, 0x410C}, {0x8C, 0x410C},  // Å å
    {0xAE, 0x4114}, {0xBE, 0x4114},  // Æ æ
    {0x87, 0x4182},                  // á
    {0x89, 0x4186},                  // â
    {0xBB, 0x4192},                  // ª
    {0x82, 0x4310}, {0x8D, 0x4310},  // Ç ç
    {0x83, 0x4502}, {0x8E, 0x4502},  // É é
    {0x8F, 0x4584},                  // è
    {0x90, 0x4586},                  // ê
    {0x91, 0x4588},                  // ë
    {0x92, 0x4982},                  // í
    {0x93, 0x4984},                  // ì
    {0x94, 0x4986},                  // î
    {0x95, 0x4988},                  // ï
    {0x84, 0x4E0A}, {0x96, 0x4E0A},  // Ñ ñ
    {0x85, 0x4F08}, {0x9A, 0x4F08},  // Ö ö
    {0x9B, 0x4F0A}, {0xCD, 0x4F0A},  // õ Õ
    {0xAF, 0x4F0E}, {0xBF, 0x4F0E},  // Ø ø
    {0xCE, 0x4F14}, {0xCF, 0x4F14},  // Œ œ
    {0x97, 0x4F82},                  // ó
    {0x98, 0x4F84},                  // ò
    {0x99, 0x4F86},                  // ô
    {0xBC, 0x4F92},                  // º
    {0xA7, 0x5382},                  // ß
    {0x86, 0x5508}, {0x9F, 0x5508},  // Ü ü
    {0x9C, 0x5582},                  // ú
    {0x9D, 0x5584},                  // ù
    {0x9E, 0x5586},                  // û
    {0xD8, 0x5988},                  // ÿ
    {0xCA, 0x2000},                  // no-break space sorts as the space
    {0xD2, 0x2202},                  // left double quotation mark
    {0xD3, 0x2204},                  // right double quotation mark
    {0xC7, 0x2206},                  // left guillemet
    {0xC8, 0x2208},                  // right guillemet
    {0xD4, 0x2702},                  // left single quotation mark
    {0xD5, 0x2704},                  // right single quotation mark
};

std::array<uint16_t, 256> makeWeights() {
    std::array<uint16_t, 256> weights{};
    for (size_t c = 0; c < weights.size(); ++c) weights[c] = static_cast<uint16_t>(c << 8);
    for (size_t c = 'a'; c <= 'z'; ++c) weights[c] = static_cast<uint16_t>((c - 'a' + 'A') << 8);
    for (const WeightRow& row : kWeightRows) weights[row.byte] = row.weight;
    return weights;
}

}  // namespace

const std::array<uint16_t, 256>& HFSCatalogNameWeights() {
    static const std::array<uint16_t, 256> weights = makeWeights();
    return weights;
}

int HFSCompareCatalogNames(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const std::array<uint16_t, 256>& weights = HFSCatalogNameWeights();
    const size_t common = std::min(a.size(), b.size());
    // Equal bytes weigh the same: the weights matter from the first byte that differs.
    size_t same = 0;
    while (same < common && a[same] == b[same]) ++same;
    for (size_t i = same; i < common; ++i) {
        const uint16_t wa = weights[a[i]];
        const uint16_t wb = weights[b[i]];
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int HFSCompareCatalogKeys(uint32_t parentA, std::span<const uint8_t> nameA, uint32_t parentB,
                          std::span<const uint8_t> nameB) {
    if (parentA != parentB) return parentA < parentB ? -1 : 1;
    return HFSCompareCatalogNames(nameA, nameB);
}

int HFSCompareCatalogKeys(const HFSCatalogKey& a, const HFSCatalogKey& b) {
    const auto name = [](const HFSCatalogKey& key) {
        const size_t length = std::min<size_t>(key.nodeName[0], kHFSMaxNameLength);
        return std::span<const uint8_t>(key.nodeName + 1, length);
    };
    return HFSCompareCatalogKeys(a.parentID, name(a), b.parentID, name(b));
}

}  // namespace hfs
