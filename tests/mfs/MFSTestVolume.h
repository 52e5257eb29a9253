// A 400K MFS volume made in code from the format's published layout
// (volume information at byte 1024, the 12-bit block map after it, the file
// directory at sector 4, allocation blocks of 1 KiB from sector 16): three
// files, both forks, a fork whose chain jumps back and forth across the
// volume, a name of 60 bytes.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "codec/BigEndian.h"
#include "support/TestSupport.h"
#include "volume/MFSVolume.h"

namespace hfs::test {

// Builds, in memory, a small big-endian MFS floppy whose contents the tests know byte for byte.
// testFiles lists the files with the blocks each fork occupies, and makeVolume turns that list
// into volume information, directory entries, block map links and fork data. It gives each fork to
// writeChain, which links the blocks through setMapEntry and copies the bytes into them. The tests
// compare the tool's output with the same testFiles list, so contents and block numbers change in
// one place. Block lists must stay disjoint, because nothing here checks for a block used twice.
constexpr uint64_t kSector = 512;
constexpr uint64_t kVolumeBytes = 400 * 1024;
constexpr uint16_t kDirectoryStart = 4, kDirectorySectors = 12, kBlocksStart = 16;
constexpr uint32_t kBlockSize = 1024;
// Numbering starts at 2, so valid blocks run from 2 to 393. The map takes 392 * 12 / 8 = 588 bytes
// from byte 1088 and ends before the directory at byte 2048.
constexpr uint16_t kBlocks = (kVolumeBytes - kBlocksStart * kSector) / kBlockSize;  // 392

inline void put16(Bytes& bytes, uint64_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}
inline void put32(Bytes& bytes, uint64_t at, uint32_t value) {
    put16(bytes, at, static_cast<uint16_t>(value >> 16));
    put16(bytes, at + 2, static_cast<uint16_t>(value));
}

// The array type admits only four-character literals. Each character goes through uint8_t so that
// one above 0x7F isn't sign-extended over its neighbours; "TEXT" gives 0x54455854.
constexpr uint32_t code(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
           uint32_t(uint8_t(text[3]));
}

struct TestFile {
    std::string name;
    uint32_t type, creator;
    Bytes data, rsrc;
    std::vector<uint16_t> dataBlocks, rsrcBlocks;  // the chains, in fork order
};

// The files of the test volume; "Scattered" has its data fork in blocks 40, 10, 300, 11.
inline std::vector<TestFile> testFiles() {
    // Tests index this list by position and expect ls to print it in this order. A fork needs
    // exactly as many blocks as its size rounded up to 1 KiB: 3500 bytes take four.
    return {
        {"Read Me", code("TEXT"), code("ttxt"), Bytes{'H', 'i', '\r'}, {}, {2}, {}},
        {std::string(60, 'N'), code("APPL"), code("GAME"), patterned(2000, 1), patterned(1500, 2), {3, 4}, {5, 6}},
        {"Scattered", code("BINA"), code("MPNT"), patterned(3500, 3), {}, {40, 10, 300, 11}, {}},
    };
}

inline void setMapEntry(Bytes& volume, uint32_t block, uint16_t value) {
    // Two entries share three bytes, so the neighbour's nibble is kept. Block 3 has index 1 and
    // starts in the low nibble of byte 1089. The value must fit in 12 bits, and block must be at
    // least 2.
    const uint64_t index = block - 2;
    const uint64_t at = 1088 + index * 12 / 8;
    if (index % 2 == 0) {
        volume[at] = static_cast<uint8_t>(value >> 4);
        volume[at + 1] = static_cast<uint8_t>((volume[at + 1] & 0x0F) | ((value & 0x0F) << 4));
    } else {
        volume[at] = static_cast<uint8_t>((volume[at] & 0xF0) | (value >> 8));
        volume[at + 1] = static_cast<uint8_t>(value);
    }
}

inline void writeChain(Bytes& volume, const std::vector<uint16_t>& blocks, const Bytes& bytes) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Each entry names the fork's next block, and 1 ends the chain: 40 holds 10, 10 holds 300,
        // 300 holds 11, 11 holds 1.
        setMapEntry(volume, blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : 1);
        const uint64_t at = kBlocksStart * kSector + uint64_t{blocks[i] - 2u} * kBlockSize;
        // The last block may be partly filled: Scattered's fourth gets bytes 3072 to 3499, and the
        // rest stays zero. A surplus block would put from past the end of bytes.
        const size_t from = i * kBlockSize, to = std::min(bytes.size(), from + kBlockSize);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
                  volume.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

inline Bytes makeVolume() {
    Bytes volume(kVolumeBytes, 0);
    const uint64_t info = 1024;
    put16(volume, info, kMFSSigWord);
    put32(volume, info + 2, 0x9A000000);  // drCrDate, 1985
    put16(volume, info + 12, 3);          // drNmFls
    put16(volume, info + 14, kDirectoryStart);
    put16(volume, info + 16, kDirectorySectors);
    put16(volume, info + 18, kBlocks);
    put32(volume, info + 20, kBlockSize);
    put32(volume, info + 24, 8192);
    put16(volume, info + 28, kBlocksStart);
    put32(volume, info + 30, 20);
    const std::string name = "Old Floppy";
    volume[info + 36] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), volume.begin() + info + 37);
    uint64_t at = kDirectoryStart * kSector;
    uint32_t number = 16;
    for (const TestFile& file : testFiles()) {
        // The fixed part is 51 bytes, and the total is rounded up to even: 58 for "Read Me", 112
        // for the 60-byte name.
        const uint64_t size = (51 + file.name.size() + 1) & ~uint64_t{1};
        if (at % kSector + size > kSector) at = (at / kSector + 1) * kSector;  // entries never cross a sector
        volume[at] = 0x80;
        put32(volume, at + 2, file.type);
        put32(volume, at + 6, file.creator);
        put16(volume, at + 10, 0x0100);
        put16(volume, at + 12, 40), put16(volume, at + 14, 60);  // fdLocation
        put32(volume, at + 18, number++);
        // An empty fork has start block 0, which no chain can use as blocks begin at 2.
        put16(volume, at + 22, file.dataBlocks.empty() ? 0 : file.dataBlocks.front());
        put32(volume, at + 24, static_cast<uint32_t>(file.data.size()));
        // The directory keeps both the true length and the space allocated: 3500 and 4096 for
        // Scattered.
        put32(volume, at + 28, static_cast<uint32_t>(file.dataBlocks.size() * kBlockSize));
        put16(volume, at + 32, file.rsrcBlocks.empty() ? 0 : file.rsrcBlocks.front());
        put32(volume, at + 34, static_cast<uint32_t>(file.rsrc.size()));
        put32(volume, at + 38, static_cast<uint32_t>(file.rsrcBlocks.size() * kBlockSize));
        put32(volume, at + 42, 0x9A000100);
        put32(volume, at + 46, 0x9A000200);
        volume[at + 50] = static_cast<uint8_t>(file.name.size());
        std::copy(file.name.begin(), file.name.end(), volume.begin() + static_cast<std::ptrdiff_t>(at + 51));
        writeChain(volume, file.dataBlocks, file.data);
        writeChain(volume, file.rsrcBlocks, file.rsrc);
        at += size;
    }
    return volume;
}

}  // namespace hfs::test
