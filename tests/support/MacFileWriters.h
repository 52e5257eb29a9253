// Small writers of Mac file encodings for the tests (a MacBinary II file, an
// AppleSingle or AppleDouble file), each written field by field, independent
// of the readers; and a fork reader.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "codec/BigEndian.h"
#include "host/HostItem.h"
#include "macfiles/MacEncodedFile.h"

namespace hfs::test {

// A MacBinary II file with both dates set.
inline Bytes makeMacBinary(const std::string& name, uint32_t type, uint32_t creator, uint16_t flags,
                           const Bytes& data, const Bytes& rsrc, uint32_t created = 3000000000u,
                           uint32_t modified = 3100000000u) {
    Bytes out(128, 0);
    BigEndianWriter w(out);
    w.u8(1, static_cast<uint8_t>(name.size()));
    w.bytes(2, name.data(), name.size());
    w.u32(65, type);
    w.u32(69, creator);
    w.u8(73, static_cast<uint8_t>(flags >> 8));
    w.u32(83, static_cast<uint32_t>(data.size()));
    w.u32(87, static_cast<uint32_t>(rsrc.size()));
    w.u32(91, created);
    w.u32(95, modified);
    w.u8(101, static_cast<uint8_t>(flags));
    w.u8(122, 129);
    w.u8(123, 129);
    w.u16(124, crc16XMODEM(std::span<const uint8_t>(out.data(), 124)));
    auto append = [&](const Bytes& fork) {
        out.insert(out.end(), fork.begin(), fork.end());
        out.resize((out.size() + 127) / 128 * 128, 0);
    };
    append(data);
    append(rsrc);
    return out;
}

struct AppleEntry {
    uint32_t id;
    Bytes bytes;
};

// An AppleSingle file (or, with magic 0x00051607, an AppleDouble one): the
// entries in the order given, their bytes packed after the entry table.
// Version 1 files carry a home file system name.
inline Bytes makeAppleSingle(const std::vector<AppleEntry>& entries, uint32_t magic = 0x00051600,
                             uint32_t version = 0x00020000) {
    Bytes out;
    BigEndianWriter w(out);
    w.u32(0, magic);
    w.u32(4, version);
    if (version == 0x00010000) w.bytes(8, "Unix            ", 16);
    w.u16(24, static_cast<uint16_t>(entries.size()));
    uint64_t offset = 26 + 12 * entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        w.u32(26 + 12 * i, entries[i].id);
        w.u32(26 + 12 * i + 4, static_cast<uint32_t>(offset));
        w.u32(26 + 12 * i + 8, static_cast<uint32_t>(entries[i].bytes.size()));
        w.bytes(offset, entries[i].bytes.data(), entries[i].bytes.size());
        offset += entries[i].bytes.size();
    }
    out.resize(offset);
    return out;
}

// Every byte of a fork, read through the host-item layer's reader.
inline Bytes readFork(const HostForkSource& fork) {
    Error error;
    std::unique_ptr<HostForkReader> reader = HostForkReader::open(fork, &error);
    EXPECT_TRUE(reader) << error.description;
    Bytes out;
    if (!reader) return out;
    uint8_t buffer[700];
    for (size_t n; (n = reader->read(buffer)) != 0;) out.insert(out.end(), buffer, buffer + n);
    return out;
}

}  // namespace hfs::test
