// HFS name bytes in every usable encoding: they decode to clean UTF-8 and
// encode back to the same bytes, whole and cut short. Input: byte 0 picks
// the encoding (among the usable ones), byte 1 is the buffer size of the cut,
// the rest are the name bytes. A name that does not come back aborts, so
// that the fuzzer keeps it.
//
// regressions/names_round_trip holds what an earlier harness found: names that
// came back as other bytes (NFC folding a compatibility ideograph, duplicate
// vendor codes), broken sequences read as U+001A, and single characters that
// the padded form of a name read back as two.
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"
#include "FuzzNameRoundTrip.h"

namespace {

using hfs::Bytes;
using hfs::HFSSerialization;

const std::vector<hfs::HFSNameEncoding>& usableEncodings() {
    static const std::vector<hfs::HFSNameEncoding> usable = [] {
        std::vector<hfs::HFSNameEncoding> out;
        for (const auto& encoding : hfs::HFSNameEncoding::all())
            if (encoding.isAvailable()) out.push_back(encoding);
        return out;
    }();
    return usable;
}

// The name comes back from its host form; 0x3A, which no HFS name holds,
// comes back as '/'.
void expectRoundTrip(const Bytes& name) {
    const std::string host = HFSSerialization::decodeHFSFilename(name);
    Bytes expected = name;
    std::replace(expected.begin(), expected.end(), uint8_t{0x3A}, uint8_t{0x2F});
    if (!hfs::test::isCleanUTF8(host) || HFSSerialization::encodeHFSFilename(host) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& encodings = usableEncodings();
    if (size < 2 || encodings.empty()) return 0;
    hfs::HFSNameEncodingScope scope(encodings[data[0] % encodings.size()]);
    const Bytes name(data + 2, data + std::min<size_t>(size, 2 + 255));
    expectRoundTrip(name);
    // Cut into a buffer of data[1] bytes: a prefix of whole characters that comes back too.
    Bytes buffer(std::max<size_t>(data[1], 1), 0);
    const std::string host = HFSSerialization::decodeHFSFilename(name);
    HFSSerialization::encodeHFSFilename(host, buffer.data(), data[1]);
    const Bytes cut(buffer.begin() + 1, buffer.begin() + 1 + (data[1] == 0 ? 0 : buffer[0]));
    expectRoundTrip(cut);
    return 0;
}
