/*
 * Turns a whole resource fork into a list of references and hands out the bytes of each from the
 * fork it keeps. The factory moves the fork in, then read() walks the header, the type list, the
 * reference lists and the names, and gives up at the first range that does not fit. Stored
 * positions count from the start of the fork, so dataOfResource() needs neither the header nor the
 * map again. Spans and pointers handed out point into the ResourceMap and last no longer than it
 * does. The boot block function is built on the two lookups.
 */
#include "macfiles/ResourceMap.h"

#include <algorithm>
#include <string>

namespace hfs {
namespace {

constexpr uint64_t kForkHeaderSize = 16;
constexpr uint64_t kMapHeaderSize = 28;
constexpr uint64_t kTypeEntrySize = 8;
constexpr uint64_t kReferenceEntrySize = 12;
constexpr uint16_t kNoName = 0xFFFF;

// A type code for a message: its four characters, '?' for any that does not print.
std::string typeText(uint32_t type) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((type >> shift) & 0xFF);
        // 0x626F6F74 gives "boot". Bytes from 0x80 up become '?' whether char is signed (negative,
        // below 0x20) or unsigned (above 0x7F).
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

}  // namespace

std::shared_ptr<ResourceMap> ResourceMap::resourceMapWithFork(Bytes fork, Error* error) {
    std::shared_ptr<ResourceMap> map(new ResourceMap());
    map->fork_ = std::move(fork);
    // A failed read drops the half-filled map here, so no caller ever sees part of a fork.
    if (!map->read(error)) return nullptr;
    return map;
}

bool ResourceMap::read(Error* error) {
    if (fork_.empty()) return true;
    BigEndianReader in(fork_);
    const uint64_t dataOffset = in.u32(0);
    const uint64_t mapOffset = in.u32(4);
    const uint64_t dataLength = in.u32(8);
    const uint64_t mapLength = in.u32(12);
    // The map needs its 28-byte header and the 2-byte type count, 30 bytes at least, which also
    // covers the fixed reads at 22, 24 and 26 below.
    if (!in.ok() || !rangeFits(fork_.size(), dataOffset, dataLength) || !rangeFits(fork_.size(), mapOffset, mapLength) ||
        mapLength < kMapHeaderSize + 2 || mapOffset < kForkHeaderSize) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESOURCE_HEADER_DAMAGED");
        return false;
    }
    // From here every read goes through views of exactly the map and the data.
    BigEndianReader map(in.slice(mapOffset, mapLength));
    BigEndianReader data(in.slice(dataOffset, dataLength));
    mapAttributes_ = map.u16(22);
    const uint64_t typeListOffset = map.u16(24);
    const uint64_t nameListOffset = map.u16(26);
    if (!rangeFits(mapLength, typeListOffset, 2)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESOURCE_TYPE_LIST_DAMAGED");
        return false;
    }
    // Equality is allowed: a map without names may have its name list start right at its end. Each
    // name is checked on its own further down.
    if (nameListOffset > mapLength) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESOURCE_NAME_LIST_DAMAGED");
        return false;
    }
    // Counts are stored minus one: 0xFFFF types is none, 0xFFFF resources is 65536.
    const uint64_t typeCount = (uint64_t{map.u16(typeListOffset)} + 1) & 0xFFFF;
    // With a 100-byte map and the type list at 28, entries start at 30 and 70 bytes are left: 8
    // types (64 bytes) fit, 9 (72 bytes) do not.
    if (!rangeFits(mapLength, typeListOffset + 2, typeCount * kTypeEntrySize)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESOURCE_TYPE_LIST_DAMAGED");
        return false;
    }
    // Reference lists may overlap, so their lengths alone do not bound the
    // total: no map holds more references than it has room for.
    const uint64_t mostReferences = mapLength / kReferenceEntrySize;
    uint64_t references = 0;
    for (uint64_t t = 0; t < typeCount; ++t) {
        const uint64_t entry = typeListOffset + 2 + t * kTypeEntrySize;
        const uint32_t type = map.u32(entry);
        const uint64_t count = uint64_t{map.u16(entry + 4)} + 1;
        const uint64_t referenceList = typeListOffset + map.u16(entry + 6);
        // The sum is tested before this type's entries are stored. A 100-byte map allows 8
        // references, so two types sharing one list of 5 are refused at the second, when the sum
        // reaches 10.
        references += count;
        if (!rangeFits(mapLength, referenceList, count * kReferenceEntrySize) || references > mostReferences) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESOURCE_REFERENCE_LIST_DAMAGED %@",
                            typeText(type));
            return false;
        }
        types_.push_back(type);
        for (uint64_t r = 0; r < count; ++r) {
            const uint64_t at = referenceList + r * kReferenceEntrySize;
            ResourceReference resource;
            resource.type = type;
            resource.id = map.s16(at);
            const uint16_t nameOffset = map.u16(at + 2);
            resource.attributes = map.u8(at + 4);
            // A 24-bit offset read as one byte and one word: 01 02 03 gives 0x010203.
            const uint64_t offset = (uint64_t{map.u8(at + 5)} << 16) | map.u16(at + 6);
            if (nameOffset != kNoName) {
                const uint64_t name = nameListOffset + nameOffset;
                // The length byte must itself be inside the map before it is read to check the
                // text after it. A length of 0 gives a name that is present but empty, unlike
                // kNoName.
                if (!rangeFits(mapLength, name, 1) || !rangeFits(mapLength, name + 1, map.u8(name))) {
                    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESOURCE_NAME_DAMAGED %@ %@",
                                    typeText(type), resource.id);
                    return false;
                }
                const auto bytes = map.slice(name + 1, map.u8(name));
                resource.name = Bytes(bytes.begin(), bytes.end());
            }
            // The left test must come first, as the right one reads the length word. In a data
            // area of 10 bytes, a resource at 0 can have 6 bytes, not 7.
            if (!rangeFits(dataLength, offset, 4) || !rangeFits(dataLength, offset + 4, data.u32(offset))) {
                QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESOURCE_DATA_DAMAGED %@ %@",
                                typeText(type), resource.id);
                return false;
            }
            // Rebased from the data area to the fork, past the length word: data at 256 and offset
            // 20 give 280.
            resource.dataOffset = dataOffset + offset + 4;
            resource.dataLength = data.u32(offset);
            resources_.push_back(std::move(resource));
        }
    }
    return true;
}

const ResourceReference* ResourceMap::resource(uint32_t type, int16_t id) const {
    for (const ResourceReference& resource : resources_)
        if (resource.type == type && resource.id == id) return &resource;
    return nullptr;
}

std::span<const uint8_t> ResourceMap::dataOfResource(const ResourceReference& resource) const {
    // References made by read() pass this; it catches one that does not fit this fork, such as one
    // from another map. An empty span is also the answer for a resource of length 0.
    if (!rangeFits(fork_.size(), resource.dataOffset, resource.dataLength)) return {};
    return std::span<const uint8_t>(fork_).subspan(static_cast<size_t>(resource.dataOffset),
                                                   static_cast<size_t>(resource.dataLength));
}

std::optional<Bytes> bootBlocksOfSystemFile(const ResourceMap& resources) {
    const ResourceReference* boot = resources.resource(ResourceType("boot"), 1);
    if (boot == nullptr) return std::nullopt;
    const auto data = resources.dataOfResource(*boot);
    Bytes bootBlocks(kBootBlocksSize, 0);
    // A resource of 600 bytes is followed by 424 zeros; one of 1500 is cut at 1024.
    std::copy_n(data.begin(), std::min<size_t>(data.size(), kBootBlocksSize), bootBlocks.begin());
    return bootBlocks;
}

}  // namespace hfs
