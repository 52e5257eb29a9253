// What a name's round trip must give, shared by the fuzz target and the unit
// test that walks every code: a host name the build takes as it is.
#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <string>

namespace hfs::test {

// Valid UTF-8 holding no U+FFFD.
inline bool isCleanUTF8(const std::string& text) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        if (c < 0 || c == 0xFFFD) return false;
    }
    return true;
}

}  // namespace hfs::test
