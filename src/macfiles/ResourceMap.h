// The resources of a classic Mac resource fork, found through its resource map.
//
// Layout (all offsets in bytes, big-endian):
//   fork header, 16 bytes at 0:  u32 dataOffset, u32 mapOffset, u32 dataLength, u32 mapLength
//   resource data, at dataOffset: per resource a u32 length, then its bytes
//   resource map, at mapOffset:
//     0  16 bytes  copy of the fork header (not read)
//    16  u32       handle to the next map (not read)
//    20  u16       file reference number (not read)
//    22  u16       map attributes
//    24  u16       type list offset, from the map's start
//    26  u16       name list offset, from the map's start
//   type list: u16 number of types - 1 (0xFFFF: none), then per type 8 bytes:
//     u32 type, u16 number of resources - 1, u16 reference list offset from the type list
//   reference list entry, 12 bytes:
//     s16 id, u16 name offset from the name list (0xFFFF: no name),
//     u8 attributes, u24 data offset from the resource data, u32 handle (not read)
//   name list: Pascal strings (length byte, Mac OS Roman bytes)
//
// What the reader validates, every value before it is used, in 64-bit
// arithmetic: the data and the map lie inside the fork; the type list and
// every reference list lie inside the map (counts cannot run past it, however
// large); every name lies inside the map after the name list's start; every
// resource's length word and bytes lie inside the resource data. It does not
// check that reference lists are disjoint, that IDs are unique within a type,
// nor the map's copy of the header. A damaged fork is refused as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/BigEndian.h"
#include "support/QWError.h"

namespace hfs {

// A four-character code from its text, "boot" -> 0x626F6F74.
constexpr uint32_t ResourceType(const char (&code)[5]) {
    return (uint32_t{static_cast<uint8_t>(code[0])} << 24) | (uint32_t{static_cast<uint8_t>(code[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(code[2])} << 8) | uint32_t{static_cast<uint8_t>(code[3])};
}

struct ResourceReference {
    uint32_t type = 0;
    int16_t id = 0;
    std::optional<Bytes> name;  // Mac OS Roman bytes; absent when the resource has none
    uint8_t attributes = 0;
    uint64_t dataOffset = 0;    // of the resource's bytes in the fork (after the length word)
    uint64_t dataLength = 0;
};

class ResourceMap {
public:
    // Reads the map of a whole resource fork; null with a "RESOURCE_..." error
    // when any part of it is damaged. An empty fork has no resources.
    [[nodiscard]] static std::shared_ptr<ResourceMap> resourceMapWithFork(Bytes fork, Error* error = nullptr);

    // Every resource, type by type in map order, each type's in reference order.
    const std::vector<ResourceReference>& resources() const { return resources_; }
    // The types in map order.
    const std::vector<uint32_t>& types() const { return types_; }
    uint16_t mapAttributes() const { return mapAttributes_; }
    // The first resource of that type and ID; null when there is none.
    const ResourceReference* resource(uint32_t type, int16_t id) const;
    // The bytes of a resource of this map.
    std::span<const uint8_t> dataOfResource(const ResourceReference& resource) const;

private:
    ResourceMap() = default;
    [[nodiscard]] bool read(Error* error);

    Bytes fork_;
    std::vector<uint32_t> types_;
    std::vector<ResourceReference> resources_;
    uint16_t mapAttributes_ = 0;
};

// A System file (type 'zsys', creator 'MACS') carries a volume's boot blocks:
// the first 1024 bytes of its 'boot' resource 1, zero-filled when shorter.
// Nothing when it has no such resource. Blessing a folder, in a build and in
// an edit, writes them to the volume's first two sectors.
inline constexpr uint32_t kSystemFileType = ResourceType("zsys");
inline constexpr uint32_t kSystemFileCreator = ResourceType("MACS");
inline constexpr uint32_t kFinderFileType = ResourceType("FNDR");
inline constexpr uint64_t kBootBlocksSize = 1024;
std::optional<Bytes> bootBlocksOfSystemFile(const ResourceMap& resources);

}  // namespace hfs
