// HFS names: the bytes of the thread's name encoding (HFSNameEncoding.h, Mac
// OS Roman by default) in length-prefixed buffers, and their host form.
//
// Bytes to host. The bytes are read one character at a time with the
// encoding's strict converter, and a character whose bytes the converter
// gives back unchanged is written as it stands, never normalised: NFC would
// fold a compatibility ideograph (Korean D0 D0, U+F909) into its unified twin,
// whose bytes are CC F8. Bytes that are no character (a broken double-byte
// sequence), and a character that the table writes back as other bytes (Mac
// Japanese EE 95 reads as the character of FB B1) or cannot write at all (FB 9F),
// are written as escapes instead: '%' and two upper-case hex digits per byte
// ("%EE%95"). A '/' reads as ':' (the host's separator is the one character an
// HFS name may hold that a host name may not), and so does 0x3A, which no HFS
// name holds.
//
// Host to bytes. A host name that is the host form of some bytes gives back
// exactly those bytes: its escapes become the bytes again and its characters
// are converted as they stand. Any other host name is text: put into NFC (a
// letter and a combining accent become the precomposed letter Mac OS Roman
// holds), ':' stored as '/', and converted strictly, one character without
// bytes in the encoding making the whole conversion yield nothing; a '%' in it
// is a '%'.
//
// So the escape rule is exact both ways: "%HH" stands for a byte only in a name
// that is, as a whole, the host form of bytes ("100%41" stays six characters;
// in Mac OS Roman, where every byte is a character, no name ever carries an
// escape). Where name bytes hold a '%' before two upper-case hex digits and
// reading them literally would not give the same bytes back, that '%' is
// written "%25".
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"

namespace hfs {

namespace {

constexpr uint8_t kColon = 0x3A;
constexpr uint8_t kSlash = 0x2F;
constexpr uint8_t kPercent = 0x25;
constexpr UChar32 kReplacementCharacter = 0xFFFD;

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPointer = std::unique_ptr<UConverter, ConverterCloser>;

// One strict converter per thread and encoding (ICU converters are not
// shared between threads), stopping at every byte or character it has no
// mapping for; null when ICU lacks the converter, and Mac OS Roman then
// stands in.
UConverter* converterFor(const HFSNameEncoding& encoding) {
    thread_local std::vector<ConverterPointer> converters;
    const auto index = static_cast<size_t>(encoding.index());
    if (converters.size() <= index) converters.resize(HFSNameEncoding::all().size());
    if (index >= converters.size()) return nullptr;
    ConverterPointer& slot = converters[index];
    if (!slot && !encoding.converterName().empty()) {
        UErrorCode status = U_ZERO_ERROR;
        ConverterPointer opened(ucnv_open(encoding.converterName().c_str(), &status));
        if (U_SUCCESS(status)) {
            ucnv_setFromUCallBack(opened.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
            ucnv_setToUCallBack(opened.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
            ucnv_setFallback(opened.get(), false);
        }
        if (U_SUCCESS(status)) slot = std::move(opened);
    }
    if (!slot && !(encoding == HFSNameEncoding::roman())) return converterFor(HFSNameEncoding::roman());
    return slot.get();
}

UConverter* currentConverter() { return converterFor(HFSCurrentNameEncoding()); }

// Printable ASCII (0x20-0x7E) without '%': the bytes of most names, which
// every Mac encoding ICU has holds as themselves, and which carry no escape.
bool isPlainASCII(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](uint8_t byte) { return byte >= 0x20 && byte < 0x7F && byte != kPercent; });
}
bool isPlainASCII(std::string_view text) {
    return isPlainASCII(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// One character of name bytes as the encoding reads it: the bytes
// [begin, end) and their text, or no text when the bytes are no character.
struct NameUnit {
    size_t begin = 0;
    size_t end = 0;
    icu::UnicodeString text;
    bool isCharacter = false;
};

std::vector<NameUnit> unitsOf(UConverter* converter, std::span<const uint8_t> bytes) {
    std::vector<NameUnit> units;
    ucnv_resetToUnicode(converter);
    const char* start = reinterpret_cast<const char*>(bytes.data());
    const char* at = start;
    const char* end = start + bytes.size();
    while (at < end) {
        const char* before = at;
        UErrorCode status = U_ZERO_ERROR;
        const UChar32 c = ucnv_getNextUChar(converter, &at, end, &status);
        if (U_SUCCESS(status) && at == before && !units.empty()) {
            units.back().text.append(c);  // a further code point of the same bytes
            continue;
        }
        if (at == before) ++at;  // no progress on damaged bytes: one byte
        NameUnit unit;
        unit.begin = static_cast<size_t>(before - start);
        unit.end = static_cast<size_t>(at - start);
        if (U_SUCCESS(status)) {
            unit.text.append(c);
            unit.isCharacter = true;
        } else {
            ucnv_resetToUnicode(converter);
        }
        units.push_back(std::move(unit));
    }
    return units;
}

// The strict bytes of a text; nothing when a character has none.
std::optional<Bytes> strictBytes(UConverter* converter, const icu::UnicodeString& text) {
    if (text.isEmpty()) return Bytes();
    ucnv_resetFromUnicode(converter);
    UErrorCode status = U_ZERO_ERROR;
    const auto perUnit = static_cast<size_t>(ucnv_getMaxCharSize(converter));
    Bytes out(static_cast<size_t>(text.length()) * perUnit + 1, 0);
    const int32_t written = ucnv_fromUChars(converter, reinterpret_cast<char*>(out.data()),
                                            static_cast<int32_t>(out.size()), text.getBuffer(), text.length(),
                                            &status);
    if (U_FAILURE(status) || written < 0 || static_cast<size_t>(written) > out.size()) return std::nullopt;
    out.resize(static_cast<size_t>(written));
    return out;
}

// Decodes bytes of the encoding as text, a broken sequence as U+FFFD.
std::string hostFromEncoded(UConverter* converter, std::span<const uint8_t> bytes) {
    if (bytes.empty() || converter == nullptr) return {};
    icu::UnicodeString text;
    for (const NameUnit& unit : unitsOf(converter, bytes)) {
        if (unit.isCharacter) {
            text.append(unit.text);
        } else {
            text.append(kReplacementCharacter);
        }
    }
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Whether the current encoding's converter turns plain ASCII into the same
// bytes and back, so that such a name needs no conversion (asked of ICU once
// per thread and encoding).
bool keepsPlainASCII() {
    thread_local std::vector<int8_t> known;
    const HFSNameEncoding& encoding = HFSCurrentNameEncoding();
    const auto index = static_cast<size_t>(encoding.index());
    if (known.size() <= index) known.resize(std::max(index + 1, HFSNameEncoding::all().size()), -1);
    if (known[index] < 0) {
        std::string ascii;
        for (char c = 0x20; c < 0x7F; ++c) ascii += c;
        UConverter* converter = currentConverter();
        bool same = false;
        if (converter != nullptr) {
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ascii.data()), ascii.size());
            same = strictBytes(converter, icu::UnicodeString::fromUTF8(ascii)) == Bytes(bytes.begin(), bytes.end()) &&
                   hostFromEncoded(converter, bytes) == ascii;
        }
        known[index] = same ? 1 : 0;
    }
    return known[index] == 1;
}

std::string plainASCIIName(std::span<const uint8_t> bytes) {
    std::string name(bytes.begin(), bytes.end());
    std::replace(name.begin(), name.end(), static_cast<char>(kSlash), static_cast<char>(kColon));
    return name;
}

Bytes plainASCIIBytes(std::string_view name) {
    Bytes bytes(name.begin(), name.end());
    std::replace(bytes.begin(), bytes.end(), kColon, kSlash);
    return bytes;
}

// --- Bytes to host: characters and escapes --------------------------------

// One piece of a host name: a character (UTF-8) or the escape of one byte.
struct NamePiece {
    std::string text;
    bool isEscape = false;
};

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

NamePiece escapeOf(uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {std::string{'%', kDigits[byte >> 4], kDigits[byte & 0x0F]}, true};
}

// Whether the name bytes of a unit read back as themselves: a character that
// the converter writes as the same bytes.
bool givesBack(UConverter* converter, const NameUnit& unit, std::span<const uint8_t> bytes) {
    if (!unit.isCharacter) return false;
    const std::optional<Bytes> back = strictBytes(converter, unit.text);
    return back && std::equal(back->begin(), back->end(), bytes.begin() + static_cast<std::ptrdiff_t>(unit.begin),
                              bytes.begin() + static_cast<std::ptrdiff_t>(unit.end));
}

std::vector<NamePiece> piecesOf(UConverter* converter, std::span<const uint8_t> bytes) {
    std::vector<NamePiece> pieces;
    for (const NameUnit& unit : unitsOf(converter, bytes)) {
        const bool single = unit.end == unit.begin + 1;
        if (unit.isCharacter && single && unit.text == u"/") {
            pieces.push_back({":", false});
        } else if (givesBack(converter, unit, bytes)) {
            NamePiece piece;
            unit.text.toUTF8String(piece.text);
            pieces.push_back(std::move(piece));
        } else {
            for (size_t i = unit.begin; i < unit.end; ++i) pieces.push_back(escapeOf(bytes[i]));
        }
    }
    return pieces;
}

// Whether the piece at `i` is a '%' character before two upper-case hex digits.
bool isPercentBeforeHex(const std::vector<NamePiece>& pieces, size_t i) {
    auto isHexCharacter = [&](size_t at) {
        return at < pieces.size() && !pieces[at].isEscape && pieces[at].text.size() == 1 &&
               isUpperHexDigit(pieces[at].text[0]);
    };
    return !pieces[i].isEscape && pieces[i].text == "%" && isHexCharacter(i + 1) && isHexCharacter(i + 2);
}

std::string joined(const std::vector<NamePiece>& pieces, bool escapePercent) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i)
        out += escapePercent && isPercentBeforeHex(pieces, i) ? escapeOf(kPercent).text : pieces[i].text;
    return out;
}

// The common case at once: bytes without a '%' that the converter reads
// without a fault and writes back the same, as a whole. (Such a name needs no
// escape, and its host form converts back to these bytes.)
std::optional<std::string> wholeName(UConverter* converter, const Bytes& bytes) {
    if (std::find(bytes.begin(), bytes.end(), kPercent) != bytes.end()) return std::nullopt;
    ucnv_resetToUnicode(converter);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text;
    const auto capacity = static_cast<int32_t>(bytes.size()) * 2 + 1;
    UChar* buffer = text.getBuffer(capacity);
    const int32_t length = ucnv_toUChars(converter, buffer, capacity, reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<int32_t>(bytes.size()), &status);
    text.releaseBuffer(U_SUCCESS(status) ? std::clamp(length, 0, capacity) : 0);
    if (U_FAILURE(status) || strictBytes(converter, text) != bytes) return std::nullopt;
    text.findAndReplace(u"/", u":");
    std::string out;
    text.toUTF8String(out);
    return out;
}

struct HostName {
    std::string text;
    bool escaped = false;
};

Bytes encodedFromHost(std::string_view name);

HostName hostFromName(std::span<const uint8_t> name) {
    if (name.empty()) return {};
    if (isPlainASCII(name) && keepsPlainASCII()) return {plainASCIIName(name), false};
    UConverter* converter = currentConverter();
    if (converter == nullptr) return {};
    // A 0x3A is read as the '/' it comes back as, so that the host form is
    // one of the bytes a build can give back.
    Bytes bytes(name.begin(), name.end());
    std::replace(bytes.begin(), bytes.end(), kColon, kSlash);
    if (std::optional<std::string> whole = wholeName(converter, bytes)) return {std::move(*whole), false};
    const std::vector<NamePiece> pieces = piecesOf(converter, bytes);
    bool escaped = false, percentBeforeHex = false;
    for (size_t i = 0; i < pieces.size(); ++i) {
        escaped = escaped || pieces[i].isEscape;
        percentBeforeHex = percentBeforeHex || isPercentBeforeHex(pieces, i);
    }
    std::string plain = joined(pieces, false);
    // A literal '%' before hex digits is kept where the name still reads back
    // as these bytes (reading it reads shorter bytes first, so this ends).
    if (!percentBeforeHex) return {std::move(plain), escaped};
    if (encodedFromHost(plain) == bytes) return {std::move(plain), escaped};
    return {joined(pieces, true), true};
}

// --- Host to bytes ----------------------------------------------------------

std::optional<uint8_t> escapeAt(std::string_view name, size_t i) {
    if (i + 2 >= name.size() || name[i] != '%' || !isUpperHexDigit(name[i + 1]) || !isUpperHexDigit(name[i + 2]))
        return std::nullopt;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    return static_cast<uint8_t>(value(name[i + 1]) << 4 | value(name[i + 2]));
}

icu::UnicodeString hostString(std::string_view name) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
}

// Host text with ':' as the '/' the volume stores.
icu::UnicodeString withSlashes(std::string_view name) {
    icu::UnicodeString text = hostString(name);
    text.findAndReplace(u":", u"/");
    return text;
}

// The bytes whose host form is `name`, when it is one: escapes read back,
// every other character converted as it stands.
std::optional<Bytes> exactBytesOf(UConverter* converter, std::string_view name) {
    Bytes out;
    size_t runStart = 0;
    auto convertRun = [&](size_t until) {
        const std::optional<Bytes> run = strictBytes(converter, withSlashes(name.substr(runStart, until - runStart)));
        if (run) out.insert(out.end(), run->begin(), run->end());
        return run.has_value();
    };
    for (size_t i = 0; i < name.size();) {
        const std::optional<uint8_t> byte = escapeAt(name, i);
        if (!byte) {
            ++i;
            continue;
        }
        if (!convertRun(i)) return std::nullopt;
        out.push_back(*byte);
        i += 3;
        runStart = i;
    }
    if (!convertRun(name.size())) return std::nullopt;
    if (hostFromName(out).text != name) return std::nullopt;
    return out;
}

// The strict form of host text: NFC, then converted; nothing when any
// character has no bytes in the encoding.
std::optional<Bytes> textBytesOf(UConverter* converter, std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString composed = nfc->normalize(hostString(name), status);
    if (U_FAILURE(status)) return std::nullopt;
    composed.findAndReplace(u":", u"/");
    return strictBytes(converter, composed);
}

// The bytes of a host name in the current encoding; empty when it has none.
Bytes encodedFromHost(std::string_view name) {
    if (name.empty()) return {};
    if (isPlainASCII(name) && keepsPlainASCII()) return plainASCIIBytes(name);
    UConverter* converter = currentConverter();
    if (converter == nullptr) return {};
    if (std::optional<Bytes> exact = exactBytesOf(converter, name)) return *exact;
    return textBytesOf(converter, name).value_or(Bytes());
}

}  // namespace

size_t HFSSerialization::characterBoundary(std::span<const uint8_t> bytes, size_t limit) {
    limit = std::min(limit, bytes.size());
    if (HFSCurrentNameEncoding().isSingleByte() || limit == bytes.size()) return limit;
    UConverter* converter = currentConverter();
    if (converter == nullptr) return limit;
    size_t boundary = 0;
    for (const NameUnit& unit : unitsOf(converter, bytes)) {
        if (unit.end > limit) break;
        boundary = unit.end;
    }
    return boundary;
}

void HFSSerialization::encodeHFSFilename(std::string_view name, std::span<uint8_t> buffer) {
    encodeHFSFilename(name, buffer.data(), buffer.size());
}

void HFSSerialization::encodeHFSFilename(std::string_view name, uint8_t* buffer, uint64_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return;
    const uint64_t capacity = bufferSize > 256 ? 255 : bufferSize - 1;
    const Bytes converted = encodedFromHost(name);
    const size_t n = characterBoundary(converted, static_cast<size_t>(capacity));
    buffer[0] = static_cast<uint8_t>(n);
    std::copy_n(converted.begin(), n, buffer + 1);
}

std::optional<std::string> HFSSerialization::decodeHFSFilenameFromBuffer(std::span<const uint8_t> buffer) {
    return decodeHFSFilenameFromBuffer(buffer.data(), buffer.size());
}

std::optional<std::string> HFSSerialization::decodeHFSFilenameFromBuffer(const uint8_t* buffer,
                                                                         uint64_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return std::nullopt;
    // A length byte claiming more than the buffer holds is cut to the buffer.
    const uint64_t n = buffer[0] < bufferSize ? buffer[0] : bufferSize - 1;
    return hostFromName(std::span<const uint8_t>(buffer + 1, static_cast<size_t>(n))).text;
}

Bytes HFSSerialization::encodeHFSFilename(std::string_view name) {
    // The name's own bytes, never a filler: a double-byte name is shorter than
    // its measure, and the padding would read back as part of the name.
    uint8_t buffer[256] = {};
    encodeHFSFilename(name, buffer, sizeof buffer);
    return Bytes(buffer + 1, buffer + 1 + buffer[0]);
}

std::string HFSSerialization::decodeHFSFilename(std::span<const uint8_t> bytes) {
    return hostFromName(bytes.first(std::min<size_t>(bytes.size(), 255))).text;
}

bool HFSSerialization::isHFSFilenameEscaped(std::span<const uint8_t> bytes) {
    return hostFromName(bytes.first(std::min<size_t>(bytes.size(), 255))).escaped;
}

std::string HFSSerialization::stringFromMacRoman(std::span<const uint8_t> bytes) {
    return hostFromEncoded(converterFor(HFSNameEncoding::roman()), bytes);
}

uint64_t HFSSerialization::lengthOfHFSEncodedFilename(std::string_view name) {
    // One UTF-16 unit per ASCII character.
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    const auto units = ascii ? static_cast<uint64_t>(name.size()) : static_cast<uint64_t>(hostString(name).length());
    return units * static_cast<uint64_t>(HFSCurrentNameEncoding().maxBytesPerCharacter());
}

}  // namespace hfs
