// The catalog name ordering of HFS.
//
// Catalog keys sort by parent ID, then by name. Names (Mac OS Roman bytes,
// without length byte) compare weight by weight through a 256-entry table: the
// ASCII letters ignore case, an accented letter sorts just after its base
// letter, and a few punctuation marks sort with the space or the plain quotes.
// When every compared position weighs the same, the shorter name comes first;
// two names of the same length and the same weights are the same key.
// A thread record's key (the item's CNID, empty name) thus sorts before the
// keys of the item's children.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "codec/HFSStructures.h"

namespace hfs {

// The sort weight of each Mac OS Roman byte value.
const std::array<uint16_t, 256>& HFSCatalogNameWeights();

// <0 when a sorts before b, 0 when they are the same key, >0 when after.
int HFSCompareCatalogNames(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Parent IDs first (unsigned), then the names as above.
int HFSCompareCatalogKeys(uint32_t parentA, std::span<const uint8_t> nameA, uint32_t parentB,
                          std::span<const uint8_t> nameB);

// The same for two decoded keys; a name length byte above 31 counts as 31.
int HFSCompareCatalogKeys(const HFSCatalogKey& a, const HFSCatalogKey& b);

}  // namespace hfs
