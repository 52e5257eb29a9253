#include "macfiles/MacRomanText.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"

namespace hfs {
namespace {

constexpr uint8_t kReplacementByte = '_';
constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
// Lines longer than this are cut; a piece is converted (normalised and
// transliterated) as a whole, so this bounds the memory one piece takes.
constexpr size_t kLongestPiece = 16 * 1024;
// The longest UTF-8 sequence: what a cut must see beyond its place.
constexpr size_t kLookahead = 4;
// How far back from kLongestPiece a cut looks for a normalisation boundary.
constexpr size_t kBoundarySearch = 256;

// The bytes of a code point outside ASCII in the thread's name encoding,
// through the strict converter of the HFS name codec; nothing when the
// encoding lacks it. (No encoding puts a byte below 0x40 in a double-byte
// character, so the codec's ':' to '/' exchange never touches one.)
std::optional<Bytes> convertedCodePoint(UChar32 c) {
    std::string utf8;
    icu::UnicodeString(c).toUTF8String(utf8);
    uint8_t buffer[8] = {};
    HFSSerialization::encodeHFSFilename(utf8, buffer, sizeof buffer);
    if (buffer[0] == 0 || buffer[1] == 0) return std::nullopt;
    return Bytes(buffer + 1, buffer + 1 + buffer[0]);
}

// Mac OS Roman: one byte per character it holds, remembered for the whole
// Basic Multilingual Plane, as texts repeat their characters.
std::optional<uint8_t> macRomanByte(UChar32 c) {
    constexpr int16_t kUnknown = -2, kNone = -1;
    if (c >= 0 && c < 0x10000) {
        thread_local std::vector<int16_t> basic(0x10000, kUnknown);
        int16_t& known = basic[static_cast<size_t>(c)];
        if (known == kUnknown) {
            std::optional<Bytes> b = convertedCodePoint(c);
            known = b && b->size() == 1 ? int16_t{(*b)[0]} : kNone;
        }
        if (known == kNone) return std::nullopt;
        return static_cast<uint8_t>(known);
    }
    return std::nullopt;  // Mac OS Roman holds nothing beyond the BMP
}

// Appends the bytes of `c` in the thread's name encoding; false when it has none.
// ASCII is the same in every Mac encoding (':' included: only names store it as '/').
bool appendEncoded(UChar32 c, Bytes& out) {
    if (c >= 0 && c < 0x80) {
        out.push_back(static_cast<uint8_t>(c));
        return true;
    }
    const HFSNameEncoding& encoding = HFSCurrentNameEncoding();
    if (encoding == HFSNameEncoding::roman()) {
        std::optional<uint8_t> b = macRomanByte(c);
        if (b) out.push_back(*b);
        return b.has_value();
    }
    thread_local std::map<std::pair<int, UChar32>, std::optional<Bytes>> known;
    auto key = std::make_pair(encoding.index(), c);
    auto it = known.find(key);
    if (it == known.end()) it = known.emplace(key, convertedCodePoint(c)).first;
    if (!it->second) return false;
    out.insert(out.end(), it->second->begin(), it->second->end());
    return true;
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
    // A lone character is the common case in Latin text (ł, ő); its bytes are
    // remembered, as transliterating costs far more than a lookup.
    thread_local std::map<std::pair<int, UChar32>, Bytes> lone;
    const bool isLone = run.countChar32() == 1;
    const auto key = std::make_pair(HFSCurrentNameEncoding().index(), isLone ? run.char32At(0) : 0);
    if (isLone) {
        if (auto it = lone.find(key); it != lone.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    const size_t start = out.size();
    icu::UnicodeString latin(run);
    if (const icu::Transliterator* t = latinTransliterator()) t->transliterate(latin);
    for (int32_t i = 0; i < latin.length(); i = latin.moveIndex32(i, 1)) {
        if (!appendEncoded(latin.char32At(i), out)) out.push_back(kReplacementByte);
    }
    if (isLone) lone.emplace(key, Bytes(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()));
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// The code point starting at `at`, or -1 when the bytes there do not form one.
UChar32 codePointAt(const uint8_t* bytes, size_t at, size_t length) {
    int32_t i = static_cast<int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(bytes, i, static_cast<int32_t>(length), c);
    return c;
}

// Where to cut a line of at least kLongestPiece + kLookahead bytes: at the
// start of a code point that begins a normalisation segment, so that no
// character and no composed sequence is split between two pieces.
size_t cutPoint(const uint8_t* bytes, size_t length) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const size_t end = std::min(length, kLongestPiece + kLookahead);
    for (size_t at = kLongestPiece; at > kLongestPiece - kBoundarySearch; --at) {
        if ((bytes[at] & 0xC0) == 0x80) continue;  // inside a sequence
        UChar32 c = codePointAt(bytes, at, end);
        if (c < 0 || U_FAILURE(status) || nfc->hasBoundaryBefore(c)) return at;
    }
    for (size_t at = kLongestPiece; at > 0; --at) {
        if ((bytes[at] & 0xC0) != 0x80) return at;
    }
    return kLongestPiece;  // no sequence starts anywhere: the text is not UTF-8
}

}  // namespace

Bytes MacRomanFromUTF8(std::string_view text) {
    if (isASCII(text)) return Bytes(text.begin(), text.end());
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    UErrorCode status = U_ZERO_ERROR;
    if (const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status); U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = composed;
    }
    Bytes out;
    out.reserve(static_cast<size_t>(unicode.length()));
    icu::UnicodeString run;
    const UChar* units = unicode.getBuffer();
    const int32_t length = unicode.length();
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U16_NEXT(units, i, length, c);
        const size_t mark = out.size();
        if (!appendEncoded(c, out)) {
            run.append(c);
            continue;
        }
        if (!run.isEmpty()) {
            // The run before this character goes first.
            Bytes encoded(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end());
            out.resize(mark);
            appendTransliteratedRun(run, out);
            run.remove();
            out.insert(out.end(), encoded.begin(), encoded.end());
        }
    }
    if (!run.isEmpty()) appendTransliteratedRun(run, out);
    return out;
}

bool IsValidUTF8(std::span<const uint8_t> bytes) {
    const size_t length = bytes.size();
    for (size_t at = 0; at < length;) {
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        int32_t i = static_cast<int32_t>(at);
        UChar32 c = 0;
        U8_NEXT(bytes.data(), i, static_cast<int32_t>(length), c);
        if (c < 0) return false;
        at = static_cast<size_t>(i);
    }
    return true;
}

void MacRomanTextConverter::add(std::span<const uint8_t> input, Bytes& output) {
    pending_.insert(pending_.end(), input.begin(), input.end());
    convertReady(output, false);
    if (consumed_ == pending_.size() || consumed_ > kLongestPiece) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
}

void MacRomanTextConverter::finish(Bytes& output) {
    convertReady(output, true);
    pending_.clear();
    consumed_ = 0;
}

void MacRomanTextConverter::convertPiece(size_t length, Bytes& output) {
    std::span<const uint8_t> piece(pending_.data() + consumed_, length);
    if (valid_ && !IsValidUTF8(piece)) valid_ = false;
    Bytes converted = MacRomanFromUTF8(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    consumed_ += length;
    // CR and LF convert to themselves: the line ends are rewritten afterwards.
    for (uint8_t b : converted) {
        if (b == kLF && afterCR_) {
            afterCR_ = false;
            continue;
        }
        afterCR_ = b == kCR;
        output.push_back(b == kLF ? kCR : b);
    }
}

// Converts the input in pieces of up to kLongestPiece bytes, each ending at a
// line end where the piece holds one; `atEnd` when no more input will come. A
// piece is only cut once all the bytes that decide where are there, so the
// pieces never depend on how the input was fed.
void MacRomanTextConverter::convertReady(Bytes& output, bool atEnd) {
    for (;;) {
        const uint8_t* p = pending_.data() + consumed_;
        const size_t available = pending_.size() - consumed_;
        if (!started_) {
            if (available < 3 && !atEnd) return;
            started_ = true;
            if (available >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
                consumed_ += 3;
                continue;
            }
        }
        if (available == 0) return;
        if (available >= kLongestPiece + kLookahead) {
            std::reverse_iterator<const uint8_t*> begin(p + kLongestPiece), end(p);
            auto lineEnd = std::find_if(begin, end, [](uint8_t b) { return b == kCR || b == kLF; });
            convertPiece(lineEnd != end ? static_cast<size_t>(end - lineEnd) : cutPoint(p, available), output);
            continue;
        }
        if (!atEnd) return;
        convertPiece(available, output);
        return;
    }
}

}  // namespace hfs
