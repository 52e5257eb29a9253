// Whole Mac files for the tests, made by the writers of src/macfiles/ (a
// MacBinary II file, an AppleSingle or AppleDouble file with any entries);
// and a fork reader.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "host/HostItem.h"
#include "macfiles/AppleDouble.h"
#include "macfiles/BinHex.h"
#include "macfiles/MacBinary.h"
#include "macfiles/MacEncodedFile.h"

namespace hfs::test {

// A MacBinary II file with both dates set (HFS dates), made by the real writer.
inline Bytes makeMacBinary(const std::string& name, uint32_t type, uint32_t creator, uint16_t flags,
                           const Bytes& data, const Bytes& rsrc, uint32_t created = 3000000000u,
                           uint32_t modified = 3100000000u) {
    MacItemInfo info;
    info.macName.assign(name.begin(), name.end());
    Bytes finderInfo;
    BigEndianWriter w(finderInfo);
    w.u32(0, type);
    w.u32(4, creator);
    w.u16(8, flags);
    std::copy(finderInfo.begin(), finderInfo.end(), info.finderInfo.begin());
    info.creationDate = HFSSerialization::cocoaDateFromHFSDate(created);
    info.modificationDate = HFSSerialization::cocoaDateFromHFSDate(modified);
    // No gtest assertions here: the app's tests (Qt Test) include this header too.
    Bytes out = MacBinary::headerForItem(info, data.size(), rsrc.size()).value_or(Bytes());
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + MacBinary::paddingAfter(data.size()), 0);
    out.insert(out.end(), rsrc.begin(), rsrc.end());
    out.resize(out.size() + MacBinary::paddingAfter(rsrc.size()), 0);
    return out;
}

struct AppleEntry {
    uint32_t id;
    Bytes bytes;
};

// An AppleSingle file (or, with magic 0x00051607, an AppleDouble one): the
// entries in the order given, their bytes packed after the entry table, as
// the real container writer lays them out. Version 1 files carry a home file
// system name.
inline Bytes makeAppleSingle(const std::vector<AppleEntry>& entries, uint32_t magic = 0x00051600,
                             uint32_t version = 0x00020000) {
    std::vector<AppleDoubleEntry> held;
    for (const AppleEntry& entry : entries) held.push_back({entry.id, entry.bytes, std::nullopt});
    return AppleDouble::containerBytes(held, magic, version).value_or(Bytes());
}

// A BinHex 4.0 file of one data fork named `macName`, through the project's
// writer; empty when the writer refuses.
inline Bytes makeBinHex(const std::vector<uint8_t>& macName, const Bytes& dataFork) {
    MacItemInfo item;
    item.macName = macName;
    Bytes text;
    BinHexWriter writer([&text](std::span<const uint8_t> bytes) { text.insert(text.end(), bytes.begin(), bytes.end()); });
    if (!writer.begin(item, dataFork.size(), 0)) return {};
    writer.add(dataFork);
    if (!writer.finish()) return {};
    return text;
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
