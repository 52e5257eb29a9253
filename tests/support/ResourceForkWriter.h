// A resource fork writer for the tests, field by field and independent of the
// reader: the 16-byte header, the data from byte 256 (as the Resource Manager
// places it), then the map (header, type list, reference lists, names).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/BigEndian.h"

namespace hfs::test {

struct TestResource {
    uint32_t type;
    int16_t id;
    std::optional<std::string> name;
    Bytes data;
};

// Where the writer put the parts of the map, for patches.
struct ResourceForkLayout {
    uint64_t dataOffset = 256;
    uint64_t mapOffset = 0;
    uint64_t typeList = 28;  // from the map's start
    uint64_t nameList = 0;   // from the map's start
};

inline Bytes makeResourceFork(const std::vector<TestResource>& resources, ResourceForkLayout* layout = nullptr) {
    ResourceForkLayout l;
    Bytes fork(256, 0);
    BigEndianWriter out(fork);
    // Types in order of first appearance, each with its resources.
    std::vector<uint32_t> types;
    std::map<uint32_t, std::vector<const TestResource*>> byType;
    for (const auto& r : resources) {
        if (byType[r.type].empty()) types.push_back(r.type);
        byType[r.type].push_back(&r);
    }
    std::map<const TestResource*, uint64_t> dataOffsets;
    for (const auto& r : resources) {
        dataOffsets[&r] = fork.size() - l.dataOffset;
        const uint64_t at = fork.size();
        out.u32(at, static_cast<uint32_t>(r.data.size()));
        out.bytes(at + 4, r.data.data(), r.data.size());
    }
    const uint64_t dataLength = fork.size() - l.dataOffset;
    l.mapOffset = fork.size();
    Bytes map(28, 0);
    BigEndianWriter m(map);
    m.u16(28, static_cast<uint16_t>(types.size() - 1));
    uint64_t referenceList = 2 + 8 * types.size();  // from the type list
    Bytes names;
    std::vector<std::pair<uint64_t, const TestResource*>> references;
    for (size_t t = 0; t < types.size(); ++t) {
        m.u32(30 + 8 * t, types[t]);
        m.u16(30 + 8 * t + 4, static_cast<uint16_t>(byType[types[t]].size() - 1));
        m.u16(30 + 8 * t + 6, static_cast<uint16_t>(referenceList));
        for (const TestResource* r : byType[types[t]]) {
            references.push_back({28 + referenceList, r});
            referenceList += 12;
        }
    }
    for (const auto& [at, r] : references) {
        m.u16(at, static_cast<uint16_t>(r->id));
        if (r->name) {
            m.u16(at + 2, static_cast<uint16_t>(names.size()));
            names.push_back(static_cast<uint8_t>(r->name->size()));
            names.insert(names.end(), r->name->begin(), r->name->end());
        } else {
            m.u16(at + 2, 0xFFFF);
        }
        const uint64_t offset = dataOffsets[r];
        m.u8(at + 4, 0);
        m.u8(at + 5, static_cast<uint8_t>(offset >> 16));
        m.u16(at + 6, static_cast<uint16_t>(offset));
        m.u32(at + 8, 0);
    }
    l.nameList = 28 + referenceList;
    map.resize(l.nameList);
    map.insert(map.end(), names.begin(), names.end());
    m.u16(24, static_cast<uint16_t>(l.typeList));
    m.u16(26, static_cast<uint16_t>(l.nameList));
    // The map's copy of the header, then the header itself.
    for (Bytes* b : {&map, &fork}) {
        BigEndianWriter h(*b);
        h.u32(0, static_cast<uint32_t>(l.dataOffset));
        h.u32(4, static_cast<uint32_t>(l.mapOffset));
        h.u32(8, static_cast<uint32_t>(dataLength));
        h.u32(12, static_cast<uint32_t>(map.size()));
    }
    fork.insert(fork.end(), map.begin(), map.end());
    if (layout != nullptr) *layout = l;
    return fork;
}

}  // namespace hfs::test
