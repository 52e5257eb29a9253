// Helpers of the codec tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace hfs::test {

// Bytes from a hex listing such as "0B 00 00000002": spaces only group the
// digits, every two digits make one byte.
inline std::vector<uint8_t> hexBytes(const std::string& listing) {
    std::vector<uint8_t> out;
    std::istringstream in(listing);
    std::string token;
    while (in >> token) {
        if (token.size() % 2 != 0) throw std::invalid_argument("odd hex digits: " + token);
        for (size_t i = 0; i + 1 < token.size(); i += 2) {
            out.push_back(static_cast<uint8_t>(std::stoul(token.substr(i, 2), nullptr, 16)));
        }
    }
    return out;
}

// n bytes whose value is their offset (mod 256): every field of a structure
// decoded from it shows which offset it came from.
inline std::vector<uint8_t> offsetPattern(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
}

// The big-endian value of `width` pattern bytes starting at `offset`.
inline uint64_t patternValue(size_t offset, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(offset + i);
    return v;
}

template <typename T>
bool sameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
T filledWith(uint8_t value) {
    T t;
    std::memset(&t, value, sizeof t);
    return t;
}

}  // namespace hfs::test
