// HFS names: Mac OS Roman bytes (or those of the thread's name encoding,
// HFSNameEncoding.h) in length-prefixed buffers.
//
// Host to bytes: the UTF-8 host string is decoded (invalid sequences become
// U+FFFD), put into NFC so that a letter with a combining accent becomes the
// precomposed letter Mac OS Roman holds, and converted with ICU's "macintosh"
// converter and the STOP callback: a single character without a Mac OS Roman
// byte makes the whole conversion yield nothing. Bytes to host never fails;
// every byte value has a character (0xDB is the euro sign, 0xF0 U+F8FF).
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

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPointer = std::unique_ptr<UConverter, ConverterCloser>;

// One strict converter per thread and encoding (ICU converters are not
// shared between threads); null when ICU lacks the converter, and Mac OS
// Roman then stands in.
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
            ucnv_setFallback(opened.get(), false);
        }
        if (U_SUCCESS(status)) slot = std::move(opened);
    }
    if (!slot && !(encoding == HFSNameEncoding::roman())) return converterFor(HFSNameEncoding::roman());
    return slot.get();
}

UConverter* currentConverter() { return converterFor(HFSCurrentNameEncoding()); }

// Printable ASCII (0x20-0x7E): the bytes of most names, which every Mac
// encoding ICU has holds as themselves.
bool isPrintableASCII(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte >= 0x20 && byte < 0x7F; });
}
bool isPrintableASCII(std::string_view text) {
    return isPrintableASCII(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string hostFromEncoded(UConverter* converter, std::span<const uint8_t> bytes);

// Whether the current encoding's converter turns printable ASCII into the same
// bytes and back, so that such a name needs no conversion (asked of ICU once
// per thread and encoding).
bool keepsPrintableASCII() {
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
            const icu::UnicodeString text = icu::UnicodeString::fromUTF8(ascii);
            UErrorCode status = U_ZERO_ERROR;
            ucnv_resetFromUnicode(converter);
            std::string out(ascii.size() * 4 + 1, '\0');
            const int32_t written = ucnv_fromUChars(converter, out.data(), static_cast<int32_t>(out.size()),
                                                    text.getBuffer(), text.length(), &status);
            same = U_SUCCESS(status) && written == static_cast<int32_t>(ascii.size()) &&
                   out.compare(0, ascii.size(), ascii) == 0 &&
                   hostFromEncoded(converter, std::span(reinterpret_cast<const uint8_t*>(ascii.data()),
                                                        ascii.size())) == ascii;
        }
        known[index] = same ? 1 : 0;
    }
    return known[index] == 1;
}

icu::UnicodeString hostString(std::string_view name) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
}

// The strict form of a host string in the current encoding; empty when any
// character has no bytes there.
Bytes encodedFromHost(std::string_view name) {
    if (name.empty()) return {};
    // NFC and the converter leave printable ASCII as it is.
    if (isPrintableASCII(name) && keepsPrintableASCII()) return Bytes(name.begin(), name.end());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return {};
    const icu::UnicodeString composed = nfc->normalize(hostString(name), status);
    UConverter* converter = currentConverter();
    if (U_FAILURE(status) || converter == nullptr) return {};
    ucnv_resetFromUnicode(converter);
    const auto perUnit = static_cast<size_t>(ucnv_getMaxCharSize(converter));
    Bytes out(static_cast<size_t>(composed.length()) * perUnit + 1, 0);
    const int32_t written = ucnv_fromUChars(converter, reinterpret_cast<char*>(out.data()),
                                            static_cast<int32_t>(out.size()), composed.getBuffer(),
                                            composed.length(), &status);
    if (U_FAILURE(status) || written < 0 || static_cast<size_t>(written) > out.size()) return {};
    out.resize(static_cast<size_t>(written));
    return out;
}

// Decodes bytes of the encoding; every byte value decodes (0x00 to U+0000;
// in a multi-byte encoding a broken sequence to U+FFFD).
std::string hostFromEncoded(UConverter* converter, std::span<const uint8_t> bytes) {
    if (bytes.empty() || converter == nullptr) return {};
    ucnv_resetToUnicode(converter);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text;
    const auto capacity = static_cast<int32_t>(bytes.size()) * 2 + 1;
    UChar* buffer = text.getBuffer(capacity);
    const int32_t length = ucnv_toUChars(converter, buffer, capacity,
                                         reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<int32_t>(bytes.size()), &status);
    text.releaseBuffer(U_SUCCESS(status) ? std::clamp(length, 0, capacity) : 0);
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace

size_t HFSSerialization::characterBoundary(std::span<const uint8_t> bytes, size_t limit) {
    limit = std::min(limit, bytes.size());
    if (HFSCurrentNameEncoding().isSingleByte() || limit == bytes.size()) return limit;
    UConverter* converter = currentConverter();
    if (converter == nullptr) return limit;
    ucnv_resetToUnicode(converter);
    const char* start = reinterpret_cast<const char*>(bytes.data());
    const char* at = start;
    const char* end = start + bytes.size();
    size_t boundary = 0;
    while (at < end) {
        UErrorCode status = U_ZERO_ERROR;
        ucnv_getNextUChar(converter, &at, end, &status);
        if (at == start + boundary) ++at;  // no progress on damaged bytes: step one
        const auto next = static_cast<size_t>(at - start);
        if (next > limit) break;
        boundary = next;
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
    for (size_t i = 0; i < n; ++i) buffer[1 + i] = converted[i] == kColon ? kSlash : converted[i];
}

std::optional<std::string> HFSSerialization::decodeHFSFilenameFromBuffer(std::span<const uint8_t> buffer) {
    return decodeHFSFilenameFromBuffer(buffer.data(), buffer.size());
}

std::optional<std::string> HFSSerialization::decodeHFSFilenameFromBuffer(const uint8_t* buffer,
                                                                         uint64_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return std::nullopt;
    // A length byte claiming more than the buffer holds is cut to the buffer.
    const uint64_t n = buffer[0] < bufferSize ? buffer[0] : bufferSize - 1;
    Bytes name(buffer + 1, buffer + 1 + n);
    std::replace(name.begin(), name.end(), kSlash, kColon);
    if (isPrintableASCII(name) && keepsPrintableASCII()) return std::string(name.begin(), name.end());
    return hostFromEncoded(currentConverter(), name);
}

Bytes HFSSerialization::encodeHFSFilename(std::string_view name) {
    // The name's own bytes, never a filler: a double-byte name is shorter than
    // its measure, and the padding would read back as part of the name.
    uint8_t buffer[256] = {};
    encodeHFSFilename(name, buffer, sizeof buffer);
    return Bytes(buffer + 1, buffer + 1 + buffer[0]);
}

std::string HFSSerialization::decodeHFSFilename(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    const size_t count = std::min<size_t>(bytes.size(), 255);
    Bytes buffer(count + 1);
    buffer[0] = static_cast<uint8_t>(count);
    std::copy_n(bytes.begin(), count, buffer.begin() + 1);
    return decodeHFSFilenameFromBuffer(buffer.data(), buffer.size()).value_or(std::string());
}

std::string HFSSerialization::stringFromMacRoman(std::span<const uint8_t> bytes) {
    return hostFromEncoded(converterFor(HFSNameEncoding::roman()), bytes);
}

uint64_t HFSSerialization::lengthOfHFSEncodedFilename(std::string_view name) {
    // One UTF-16 unit per ASCII character.
    const auto units = isPrintableASCII(name) ? static_cast<uint64_t>(name.size())
                                              : static_cast<uint64_t>(hostString(name).length());
    return units * static_cast<uint64_t>(HFSCurrentNameEncoding().maxBytesPerCharacter());
}

}  // namespace hfs
