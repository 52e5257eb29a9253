#include "generator/HFSNameMapping.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "codec/HFSCatalogNameOrder.h"
#include "codec/HFSSerialization.h"

namespace hfs {
namespace {

constexpr uint8_t kReplacementByte = '_';

// The Mac OS Roman byte of one code point, or 0 when it has none. (A host name
// never holds U+0000, so 0 is free to mean "none".)
uint8_t macRomanByteForCodePoint(UChar32 c) {
    std::string utf8;
    icu::UnicodeString(c).toUTF8String(utf8);
    uint8_t buffer[2] = {0, 0};
    HFSSerialization::encodeHFSFilename(utf8, buffer, sizeof buffer);
    return buffer[0] == 1 ? buffer[1] : 0;
}

// One transliterator per thread: making one costs far more than using it.
const icu::Transliterator* latinTransliterator() {
    thread_local std::unique_ptr<icu::Transliterator> transliterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(t) : nullptr;
    }();
    return transliterator.get();
}

// Appends the bytes of a run of characters Mac OS Roman lacks: transliterated,
// then '_' for each character still without a byte.
void appendTransliteratedRun(const icu::UnicodeString& run, Bytes& out) {
    icu::UnicodeString latin(run);
    if (const icu::Transliterator* t = latinTransliterator()) t->transliterate(latin);
    for (int32_t i = 0; i < latin.length(); i = latin.moveIndex32(i, 1)) {
        uint8_t b = macRomanByteForCodePoint(latin.char32At(i));
        out.push_back(b != 0 ? b : kReplacementByte);
    }
}

Bytes concatenated(std::initializer_list<std::span<const uint8_t>> pieces) {
    Bytes out;
    for (auto piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

}  // namespace

bool HFSCatalogNameLess::operator()(const Bytes& a, const Bytes& b) const {
    return HFSCompareCatalogNames(a, b) < 0;
}

Bytes HFSMacRomanNameForHostName(std::string_view hostName) {
    // The common case: the whole name converts (strictly, after NFC).
    uint8_t buffer[256] = {};
    HFSSerialization::encodeHFSFilename(hostName, buffer, sizeof buffer);
    if (buffer[0] != 0) return Bytes(buffer + 1, buffer + 1 + buffer[0]);

    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(hostName.data(), hostName.size()));
    UErrorCode status = U_ZERO_ERROR;
    if (const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status); U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(text, status);
        if (U_SUCCESS(status)) text = composed;
    }
    Bytes out;
    icu::UnicodeString run;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        UChar32 c = text.char32At(i);
        uint8_t b = macRomanByteForCodePoint(c);
        if (b == 0) {
            run.append(c);
            continue;
        }
        if (!run.isEmpty()) appendTransliteratedRun(run, out);
        run.remove();
        out.push_back(b);
    }
    if (!run.isEmpty()) appendTransliteratedRun(run, out);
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
    const size_t kept = fixed >= limit ? 0 : std::min(pieces.base.size(), limit - fixed);
    const uint8_t mark = '&', space = ' ', dot = '.';
    Bytes out(pieces.base.begin(), pieces.base.begin() + static_cast<std::ptrdiff_t>(kept));
    out.push_back(mark);
    if (!suffixBytes.empty()) {
        out.push_back(space);
        out.insert(out.end(), suffixBytes.begin(), suffixBytes.end());
    }
    if (pieces.hasExtension) out = concatenated({out, std::span<const uint8_t>(&dot, 1), pieces.extension});
    if (out.size() > limit) out.resize(limit);
    return out;
}

Bytes HFSUniqueName(const Bytes& name, const HFSUsedFilenames& used, size_t limit) {
    if (!used.contains(name)) return name;
    // The numbers end the candidate (before its extension), so every candidate
    // differs from the others and some n at most one past the used count is free.
    for (uint64_t n = 2;; ++n) {
        Bytes candidate = HFSShortenedName(name, std::to_string(n), limit);
        if (!used.contains(candidate)) return candidate;
    }
}

Bytes HFSEntryNameForHostName(std::string_view hostName) {
    Bytes name = HFSMacRomanNameForHostName(hostName);
    if (name.size() > kHFSLongestFilename) name = HFSShortenedName(name, {}, kHFSLongestFilename);
    return name;
}

Bytes HFSVolumeNameForHostName(std::string_view hostName) {
    Bytes name = HFSMacRomanNameForHostName(hostName);
    if (name.size() > kHFSLongestVolumeName) name.resize(kHFSLongestVolumeName);
    return name;
}

}  // namespace hfs
