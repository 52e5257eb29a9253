// The resource map reader: a fork of two types with names, and damaged forks
// (one field broken per case) that must be refused cleanly.
#include <gtest/gtest.h>

#include <string>

#include "macfiles/ResourceMap.h"
#include "support/QWTextTable.h"
#include "support/ResourceForkWriter.h"

namespace hfs {
namespace {

using test::ResourceForkLayout;
using test::TestResource;

// Resource forks are built in memory from a list of resources, read through ResourceMap and
// compared with what went in. The damage tests also take the layout that the fork writer reports,
// overwrite single fields at offsets computed from it, and expect a null map and an error text for
// the matching fault. The offsets patched by hand depend on the order and number of the resources
// in this list, so changing it means recomputing them.
const std::vector<TestResource>& twoTypes() {
    // The two types alternate on purpose: the map groups references by type, so the reader returns
    // both boot resources before the STR ones. The list also covers a negative id, missing names
    // and empty data.
    static const std::vector<TestResource> resources{
        {ResourceType("boot"), 1, std::nullopt, Bytes(1024, 0x4C)},
        {ResourceType("STR "), 128, "Greeting", {'H', 'i'}},
        {ResourceType("boot"), 2, "second", {1, 2, 3}},
        {ResourceType("STR "), -16396, std::nullopt, {}},
    };
    return resources;
}

// A missing name shows as "-", which keeps it distinct from an empty one.
std::string nameOf(const ResourceReference& r) { return r.name ? std::string(r.name->begin(), r.name->end()) : "-"; }

TEST(ResourceMap, ReadsTypesReferencesNamesAndData) {
    auto map = ResourceMap::resourceMapWithFork(test::makeResourceFork(twoTypes()));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->types(), (std::vector<uint32_t>{ResourceType("boot"), ResourceType("STR ")}));
    ASSERT_EQ(map->resources().size(), 4u);
    struct Expected {
        uint32_t type;
        int16_t id;
        std::string name;
        Bytes data;
    };
    // Listed in the order of the map, grouped by type, and not in the order given to the writer.
    const Expected expected[] = {
        {ResourceType("boot"), 1, "-", Bytes(1024, 0x4C)},
        {ResourceType("boot"), 2, "second", {1, 2, 3}},
        {ResourceType("STR "), 128, "Greeting", {'H', 'i'}},
        {ResourceType("STR "), -16396, "-", {}},
    };
    for (size_t i = 0; i < 4; ++i) {
        const ResourceReference& r = map->resources()[i];
        EXPECT_EQ(r.type, expected[i].type) << i;
        EXPECT_EQ(r.id, expected[i].id) << i;
        EXPECT_EQ(nameOf(r), expected[i].name) << i;
        const auto data = map->dataOfResource(r);
        EXPECT_EQ(Bytes(data.begin(), data.end()), expected[i].data) << i;
    }
    ASSERT_NE(map->resource(ResourceType("STR "), 128), nullptr);
    EXPECT_EQ(nameOf(*map->resource(ResourceType("STR "), 128)), "Greeting");
    // An id that does not exist under a known type gives a null pointer.
    EXPECT_EQ(map->resource(ResourceType("boot"), 3), nullptr);
}

TEST(ResourceMap, AnEmptyForkAndAMapWithoutTypesHoldNothing) {
    // A fork of zero bytes is valid and gives a map without resources, unlike one cut inside its
    // header, which is refused.
    auto empty = ResourceMap::resourceMapWithFork({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->resources().empty());
    // A type count of 0xFFFF is stored for no type at all.
    ResourceForkLayout layout;
    Bytes fork = test::makeResourceFork({{ResourceType("boot"), 1, std::nullopt, {9}}}, &layout);
    // The count is stored less one, so 0xFFFF plus one wraps to zero in 16 bits, and the reference
    // still present in the fork must not be listed.
    BigEndianWriter(fork).u16(layout.mapOffset + layout.typeList, 0xFFFF);
    auto none = ResourceMap::resourceMapWithFork(fork);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->types().empty());
}

struct Damage {
    const char* what;
    // Patches the fork; gets the layout of the undamaged one.
    void (*patch)(Bytes& fork, const ResourceForkLayout& l);
    // Used to look up the message; where the message has placeholders, only the part before the
    // first one is compared.
    const char* key;  // the text the refusal starts with
};

// The fork header holds the map offset at 4, the data length at 8 and the map length at 12. In the
// map, the offsets of the type list and the name list are at 24 and 26. The type list is a 2-byte
// count followed by 8-byte entries, with the resource count at 4 and the reference list offset at
// 6. References take 12 bytes, with the name offset at 2 and a 3-byte data offset at 5.
const Damage kDamages[] = {
    {"map offset past the end", [](Bytes& f, const ResourceForkLayout&) { BigEndianWriter(f).u32(4, 0x00FFFFFF); },
     "RESOURCE_HEADER_DAMAGED"},
    {"data length past the end", [](Bytes& f, const ResourceForkLayout&) { BigEndianWriter(f).u32(8, 0xFFFFFFF0); },
     "RESOURCE_HEADER_DAMAGED"},
    {"map length 0xFFFFFFFF", [](Bytes& f, const ResourceForkLayout&) { BigEndianWriter(f).u32(12, 0xFFFFFFFF); },
     "RESOURCE_HEADER_DAMAGED"},
    {"fork cut inside its header", [](Bytes& f, const ResourceForkLayout&) { f.resize(10); },
     "RESOURCE_HEADER_DAMAGED"},
    {"type list offset past the map",
     [](Bytes& f, const ResourceForkLayout& l) { BigEndianWriter(f).u16(l.mapOffset + 24, 0xFFF0); },
     "RESOURCE_TYPE_LIST_DAMAGED"},
    {"name list outside the map",
     [](Bytes& f, const ResourceForkLayout& l) { BigEndianWriter(f).u16(l.mapOffset + 26, 0xFFF0); },
     "RESOURCE_NAME_LIST_DAMAGED"},
    {"type count that runs past the map",
     [](Bytes& f, const ResourceForkLayout& l) { BigEndianWriter(f).u16(l.mapOffset + l.typeList, 0x7FFE); },
     "RESOURCE_TYPE_LIST_DAMAGED"},
    {"resource count that overflows the reference list",
     [](Bytes& f, const ResourceForkLayout& l) { BigEndianWriter(f).u16(l.mapOffset + l.typeList + 2 + 4, 0xFFFF); },
     "RESOURCE_REFERENCE_LIST_DAMAGED %@"},
    {"reference list offset past the map",
     [](Bytes& f, const ResourceForkLayout& l) { BigEndianWriter(f).u16(l.mapOffset + l.typeList + 2 + 6, 0xFF00); },
     "RESOURCE_REFERENCE_LIST_DAMAGED %@"},
    {"name offset past the map",
     // The first reference of 'STR ' (id 128) has a name: move it far away.
     [](Bytes& f, const ResourceForkLayout& l) {
         // Skips the type count (2), two type entries (16) and the two boot references (24), then
         // 2 more for the id, which makes 44 bytes from the start of the type list.
         BigEndianWriter(f).u16(l.mapOffset + l.typeList + 2 + 16 + 2 * 12 + 2, 0x7000);
     },
     "RESOURCE_NAME_DAMAGED %@ %@"},
    {"name length past the map",
     [](Bytes& f, const ResourceForkLayout& l) { f[l.mapOffset + l.nameList] = 0xFF; },
     "RESOURCE_NAME_DAMAGED %@ %@"},
    {"data offset past the data",
     [](Bytes& f, const ResourceForkLayout& l) { f[l.mapOffset + l.typeList + 2 + 16 + 5] = 0x7F; },
     "RESOURCE_DATA_DAMAGED %@ %@"},
    {"data length past the data", [](Bytes& f, const ResourceForkLayout& l) { BigEndianWriter(f).u32(l.dataOffset, 5000); },
     "RESOURCE_DATA_DAMAGED %@ %@"},
};

TEST(ResourceMap, DamagedForksAreRefusedWithTheirFault) {
    ResourceForkLayout layout;
    const Bytes good = test::makeResourceFork(twoTypes(), &layout);
    // The undamaged fork must be accepted first; otherwise the refusals below would prove nothing
    // about the patches.
    ASSERT_TRUE(ResourceMap::resourceMapWithFork(good));
    for (const Damage& damage : kDamages) {
        // Each case patches a fresh copy, so one damage does not carry over into the next.
        Bytes fork = good;
        damage.patch(fork, layout);
        Error error;
        EXPECT_EQ(ResourceMap::resourceMapWithFork(fork, &error), nullptr) << damage.what;
        const std::string_view text = QWTextForKey(damage.key);
        // If the message has no brace, find returns npos and substr keeps the whole text, so the
        // full message is compared.
        EXPECT_EQ(error.description.substr(0, text.find('{')), text.substr(0, text.find('{'))) << damage.what;
    }
}

// Reference lists may share entries: many types over one long list cannot
// make the reader list more references than the map has room for.
TEST(ResourceMap, OverlappingReferenceListsCannotMultiplyTheReferences) {
    std::vector<TestResource> many;
    for (int16_t i = 0; i < 200; ++i) many.push_back({ResourceType("DATA"), i, std::nullopt, {}});
    // Adding t to the code gives 200 distinct types with one resource each, so with DATA the fork
    // has 201 types and 400 references.
    for (uint32_t t = 0; t < 200; ++t) many.push_back({ResourceType("AAAA") + t, 0, std::nullopt, {}});
    ResourceForkLayout layout;
    Bytes fork = test::makeResourceFork(many, &layout);
    // Every type points at the 200 references of the first.
    const uint16_t firstList = static_cast<uint16_t>((fork[layout.mapOffset + layout.typeList + 8] << 8) |
                                                     fork[layout.mapOffset + layout.typeList + 9]);
    // Type 0 is DATA and already has the long list, so the patching starts at 1.
    for (uint64_t t = 1; t < 201; ++t) {
        BigEndianWriter w(fork);
        // The stored count of 199 means 200 references. All 201 types together would then claim
        // 40200 references, though the map has space for 400, and the reader must refuse instead
        // of listing them.
        w.u16(layout.mapOffset + layout.typeList + 2 + 8 * t + 4, 199);
        w.u16(layout.mapOffset + layout.typeList + 2 + 8 * t + 6, firstList);
    }
    Error error;
    EXPECT_EQ(ResourceMap::resourceMapWithFork(fork, &error), nullptr);
    EXPECT_EQ(error.description.substr(0, 20), QWTextForKey("RESOURCE_REFERENCE_LIST_DAMAGED %@").substr(0, 20));
}

}  // namespace
}  // namespace hfs
