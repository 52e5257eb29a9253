// Resource forks through their resource map: every resource it lists found
// again by type and ID, its name and its bytes read to the end, as the
// blessing reads a System file's boot blocks.
#include "FuzzSupport.h"
#include "macfiles/ResourceMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    auto map = ResourceMap::resourceMapWithFork(Bytes(data, data + size));
    if (!map) return 0;
    uint64_t sum = 0;
    size_t lookups = 0;
    for (const ResourceReference& resource : map->resources()) {
        // The reader promised every resource's bytes lie in the fork.
        if (!rangeFits(size, resource.dataOffset, resource.dataLength)) __builtin_trap();
        const std::span<const uint8_t> bytes = map->dataOfResource(resource);
        if (bytes.size() != resource.dataLength) __builtin_trap();
        for (uint8_t b : bytes) sum += b;
        if (resource.name) {
            if (resource.name->size() > 255) __builtin_trap();
            for (uint8_t b : *resource.name) sum += b;
        }
        // A lookup walks the list: a few suffice, the rest would make a large map quadratic.
        if (lookups++ < 64) {
            const ResourceReference* again = map->resource(resource.type, resource.id);
            if (again == nullptr || again->type != resource.type || again->id != resource.id) __builtin_trap();
        }
    }
    if (const ResourceReference* boot = map->resource(ResourceType("boot"), 1))
        sum += map->dataOfResource(*boot).size();
    fuzz::keep(sum);
    return 0;
}
