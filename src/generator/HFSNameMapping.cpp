#include "generator/HFSNameMapping.h"

#include <algorithm>
#include <memory>

#include "codec/HFSCatalogNameOrder.h"
#include "codec/HFSSerialization.h"
#include "macfiles/MacRomanText.h"

namespace hfs {
namespace {

constexpr uint8_t kReplacementByte = '_';
constexpr uint8_t kColon = ':';
constexpr uint8_t kSlash = '/';

Bytes concatenated(std::initializer_list<std::span<const uint8_t>> pieces) {
    Bytes out;
    for (auto piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

}  // namespace

bool HFSCatalogNameLess::operator()(const Bytes& a, const Bytes& b) const {
    return HFSCompareCatalogNames(a, b) < 0;
}

bool HFSCatalogNameEqual::operator()(const Bytes& a, const Bytes& b) const {
    return a.size() == b.size() && HFSCompareCatalogNames(a, b) == 0;
}

size_t HFSCatalogNameHash::operator()(const Bytes& name) const {
    // FNV-1a over the weights: names of the same key hash alike.
    const std::array<uint16_t, 256>& weights = HFSCatalogNameWeights();
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint8_t byte : name) {
        hash = (hash ^ weights[byte]) * 0x100000001b3ULL;
    }
    return static_cast<size_t>(hash);
}

Bytes HFSMacRomanNameForHostName(std::string_view hostName) {
    // The common case: the whole name converts (strictly, after NFC).
    uint8_t buffer[256] = {};
    HFSSerialization::encodeHFSFilename(hostName, buffer, sizeof buffer);
    if (buffer[0] != 0) return Bytes(buffer + 1, buffer + 1 + buffer[0]);

    // Otherwise: normalised, transliterated where Mac OS Roman lacks a character,
    // and ':' stored as '/' as in every HFS name.
    Bytes out = MacRomanFromUTF8(hostName);
    std::replace(out.begin(), out.end(), kColon, kSlash);
    if (out.empty()) out.push_back(kReplacementByte);
    return out;
}

std::string HFSHostNameForMacRoman(std::span<const uint8_t> name) { return HFSSerialization::decodeHFSFilename(name); }

HFSNamePieces HFSSplitNameExtension(std::span<const uint8_t> name) {
    HFSNamePieces pieces;
    auto dot = std::find(name.rbegin(), name.rend(), uint8_t{'.'});
    size_t dotIndex = dot == name.rend() ? name.size() : static_cast<size_t>(name.rend() - dot) - 1;
    if (dotIndex == name.size() || dotIndex == 0 || dotIndex + 1 == name.size()) {
        pieces.base.assign(name.begin(), name.end());
        return pieces;
    }
    pieces.base.assign(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dotIndex));
    pieces.extension.assign(name.begin() + static_cast<std::ptrdiff_t>(dotIndex) + 1, name.end());
    pieces.hasExtension = true;
    return pieces;
}

Bytes HFSShortenedName(std::span<const uint8_t> name, std::string_view suffix, size_t limit) {
    HFSNamePieces pieces = HFSSplitNameExtension(name);
    const Bytes suffixBytes(suffix.begin(), suffix.end());
    const size_t suffixLength = suffixBytes.empty() ? 0 : suffixBytes.size() + 1;  // " " + suffix
    size_t fixed = 1 + suffixLength + (pieces.hasExtension ? 1 + pieces.extension.size() : 0);
    if (fixed > limit && pieces.hasExtension) {
        // No room for the extension beside the mark: keep the start of the whole name instead.
        pieces.base.assign(name.begin(), name.end());
        pieces.extension.clear();
        pieces.hasExtension = false;
        fixed = 1 + suffixLength;
    }
    // Cut between characters: a double-byte character is never halved.
    const size_t kept = fixed >= limit ? 0 : HFSSerialization::characterBoundary(pieces.base, limit - fixed);
    const uint8_t mark = '&', space = ' ', dot = '.';
    Bytes out(pieces.base.begin(), pieces.base.begin() + static_cast<std::ptrdiff_t>(kept));
    out.push_back(mark);
    if (!suffixBytes.empty()) {
        out.push_back(space);
        out.insert(out.end(), suffixBytes.begin(), suffixBytes.end());
    }
    if (pieces.hasExtension) out = concatenated({out, std::span<const uint8_t>(&dot, 1), pieces.extension});
    if (out.size() > limit) out.resize(HFSSerialization::characterBoundary(out, limit));
    return out;
}

Bytes HFSUniqueName(const Bytes& name, const HFSUsedFilenames& used, size_t limit, HFSNextNumbers* nextNumbers) {
    if (!used.contains(name)) return name;
    // The numbers end the candidate (before its extension), so every candidate
    // differs from the others and some n at most one past the used count is free.
    uint64_t first = 2;
    if (nextNumbers != nullptr) {
        if (auto it = nextNumbers->find(name); it != nextNumbers->end()) first = it->second;
    }
    for (uint64_t n = first;; ++n) {
        Bytes candidate = HFSShortenedName(name, std::to_string(n), limit);
        if (used.contains(candidate)) continue;
        if (nextNumbers != nullptr) (*nextNumbers)[name] = n + 1;
        return candidate;
    }
}

Bytes HFSEntryNameForHostName(std::string_view hostName) {
    Bytes name = HFSMacRomanNameForHostName(hostName);
    if (name.size() > kHFSLongestFilename) name = HFSShortenedName(name, {}, kHFSLongestFilename);
    return name;
}

Bytes HFSVolumeNameForHostName(std::string_view hostName) {
    Bytes name = HFSMacRomanNameForHostName(hostName);
    if (name.size() > kHFSLongestVolumeName)
        name.resize(HFSSerialization::characterBoundary(name, kHFSLongestVolumeName));
    return name;
}

}  // namespace hfs
