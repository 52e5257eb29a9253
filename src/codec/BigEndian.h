// The one bounds-checked big-endian reader and writer of the code base.
//
// Every HFS structure is big-endian and every byte of an image is untrusted.
// BigEndianReader never reads outside the span it was given: a read that does
// not fit returns zero and marks the reader failed (sticky), so a decoder can
// fetch a whole structure field by field and test `ok()` once at the end.
// Offsets and lengths are checked in 64 bits, overflow-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

namespace hfs {

using Bytes = std::vector<uint8_t>;

// True when [offset, offset + length) lies inside a buffer of `size` bytes.
constexpr bool rangeFits(uint64_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

class BigEndianReader {
public:
    explicit BigEndianReader(std::span<const uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    size_t size() const { return data_.size(); }
    std::span<const uint8_t> data() const { return data_; }

    uint8_t u8(uint64_t offset) { return fits(offset, 1) ? data_[offset] : 0; }
    int8_t s8(uint64_t offset) { return static_cast<int8_t>(u8(offset)); }
    uint16_t u16(uint64_t offset) {
        if (!fits(offset, 2)) return 0;
        return static_cast<uint16_t>((data_[offset] << 8) | data_[offset + 1]);
    }
    int16_t s16(uint64_t offset) { return static_cast<int16_t>(u16(offset)); }
    uint32_t u32(uint64_t offset) {
        if (!fits(offset, 4)) return 0;
        return (uint32_t{data_[offset]} << 24) | (uint32_t{data_[offset + 1]} << 16) |
               (uint32_t{data_[offset + 2]} << 8) | uint32_t{data_[offset + 3]};
    }
    int32_t s32(uint64_t offset) { return static_cast<int32_t>(u32(offset)); }
    uint64_t u64(uint64_t offset) {
        if (!fits(offset, 8)) return 0;
        return (uint64_t{u32(offset)} << 32) | u32(offset + 4);
    }

    // Copies `length` bytes into `out`; zero-fills `out` when they do not fit.
    void bytes(uint64_t offset, void* out, size_t length) {
        if (!fits(offset, length)) {
            std::memset(out, 0, length);
            return;
        }
        if (length != 0) std::memcpy(out, data_.data() + offset, length);
    }
    // A checked sub-span; empty (and failed) when it does not fit.
    std::span<const uint8_t> slice(uint64_t offset, uint64_t length) {
        if (!fits(offset, length)) return {};
        return data_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
    }

private:
    bool fits(uint64_t offset, uint64_t length) {
        if (rangeFits(data_.size(), offset, length)) return true;
        ok_ = false;
        return false;
    }

    std::span<const uint8_t> data_;
    bool ok_ = true;
};

namespace detail {
inline void storeBigEndian16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void storeBigEndian32(uint8_t* p, uint32_t v) {
    storeBigEndian16(p, static_cast<uint16_t>(v >> 16));
    storeBigEndian16(p + 2, static_cast<uint16_t>(v));
}
}  // namespace detail

// Writes big-endian values into a byte vector, growing it as needed, so that
// an encoder stores a structure field by field at its published offsets.
class BigEndianWriter {
public:
    explicit BigEndianWriter(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint64_t offset, uint8_t v) { at(offset, 1)[0] = v; }
    void s8(uint64_t offset, int8_t v) { u8(offset, static_cast<uint8_t>(v)); }
    void u16(uint64_t offset, uint16_t v) { detail::storeBigEndian16(at(offset, 2), v); }
    void s16(uint64_t offset, int16_t v) { u16(offset, static_cast<uint16_t>(v)); }
    void u32(uint64_t offset, uint32_t v) { detail::storeBigEndian32(at(offset, 4), v); }
    void s32(uint64_t offset, int32_t v) { u32(offset, static_cast<uint32_t>(v)); }
    void u64(uint64_t offset, uint64_t v) {
        u32(offset, static_cast<uint32_t>(v >> 32));
        u32(offset + 4, static_cast<uint32_t>(v));
    }
    void bytes(uint64_t offset, const void* data, size_t length) {
        if (length != 0) std::memcpy(at(offset, length), data, length);
    }

private:
    // Inline for the usual field inside the bytes; growing them is the rare case.
    uint8_t* at(uint64_t offset, size_t length) {
        if (out_.size() < offset + length) [[unlikely]]
            grow(offset + length);
        return out_.data() + offset;
    }
    [[gnu::noinline]] void grow(uint64_t size) { out_.resize(size, 0); }

    std::vector<uint8_t>& out_;
};

// Writes big-endian fields into bytes of a fixed length (a node being packed,
// a record patched in place); a field that does not lie inside them is a
// programming error and throws std::out_of_range, writing nothing.
class BigEndianSpanWriter {
public:
    explicit BigEndianSpanWriter(std::span<uint8_t> out) : out_(out) {}
    void u8(uint64_t offset, uint8_t v) { at(offset, 1)[0] = v; }
    void s8(uint64_t offset, int8_t v) { u8(offset, static_cast<uint8_t>(v)); }
    void u16(uint64_t offset, uint16_t v) { detail::storeBigEndian16(at(offset, 2), v); }
    void s16(uint64_t offset, int16_t v) { u16(offset, static_cast<uint16_t>(v)); }
    void u32(uint64_t offset, uint32_t v) { detail::storeBigEndian32(at(offset, 4), v); }
    void s32(uint64_t offset, int32_t v) { u32(offset, static_cast<uint32_t>(v)); }
    void bytes(uint64_t offset, const void* data, size_t length) {
        if (length != 0) std::memcpy(at(offset, length), data, length);
    }

private:
    uint8_t* at(uint64_t offset, size_t length) {
        if (offset > out_.size() || length > out_.size() - offset) throw std::out_of_range("big-endian field");
        return out_.data() + offset;
    }

    std::span<uint8_t> out_;
};

}  // namespace hfs
