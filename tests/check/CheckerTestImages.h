// Images for the checker's tests: valid volumes made by hfsutils, and an editor
// that damages them in place, one named patch at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "check/HFSChecker.h"
#include "support/FileHandle.h"
#include "support/TestSupport.h"

namespace hfs::test {

inline constexpr uint64_t kSmallImageSectors = 1600;  // 800 KiB, 512-byte blocks

// The findings, one per line, for a failure message.
std::string describe(const HFSCheckResult& r);
// Every finding is of kind `problem`, and there is at least one.
void expectOnly(const HFSCheckResult& r, HFSCheckProblem problem);

struct HFSUtilsContent {
    std::vector<std::string> folders;                    // HFS paths such as ":Dir:Sub", parents first
    std::vector<std::pair<std::string, size_t>> files;   // HFS path and data fork length
    std::vector<std::string> removed;                    // HFS paths deleted (hdel) after the copies
};

// Makes an image of `sectors` 512-byte sectors with hformat and fills it with
// hmkdir, hcopy and hdel (HOME points into `dir`, so no state is left behind).
std::filesystem::path makeHFSUtilsImage(const TempDir& dir, const std::string& name, uint64_t sectors,
                                        const HFSUtilsContent& content);

// One of our images after the Linux 6.1 hfs driver made folder KA and 150
// files in it, its catalog continuing in overflow records (fixtures/README),
// decompressed into `folder`; empty when gzip could not unpack it.
std::filesystem::path unpackKernelGrownFixture(const std::filesystem::path& folder);

// A catalog leaf record as it lies in the image.
struct CatalogRecordRef {
    uint32_t node = 0;
    uint16_t index = 0;
    uint64_t offset = 0;  // of the record in the image
    uint64_t body = 0;    // of the record body in the image
    uint16_t size = 0;
    uint32_t parent = 0;
    std::string name;
    uint16_t type = 0;
};

// Reads and edits an image file in place (big-endian fields).
class ImageEditor {
public:
    explicit ImageEditor(const std::filesystem::path& path);

    uint8_t u8(uint64_t offset);
    uint16_t u16(uint64_t offset);
    uint32_t u32(uint64_t offset);
    void setU8(uint64_t offset, uint8_t value);
    void setU16(uint64_t offset, uint16_t value);
    void setU32(uint64_t offset, uint32_t value);
    Bytes read(uint64_t offset, size_t length);
    void write(uint64_t offset, const Bytes& bytes);

    static constexpr uint64_t kPrimaryMDB = 1024;
    uint64_t alternateMDB() const { return (size_ / 512 - 2) * 512; }
    // Sets a 16- or 32-bit MDB field in both copies.
    void setMDB16(uint64_t field, uint16_t value);
    void setMDB32(uint64_t field, uint32_t value);

    uint64_t blockOffset(uint32_t block);
    // The catalog file's extents: the MDB's three, then its overflow records'.
    std::vector<std::pair<uint16_t, uint16_t>> catalogExtents();
    uint64_t catalogNode(uint32_t node);
    uint64_t catalogHeader() { return catalogNode(0) + 14; }
    uint16_t blockCount() { return u16(kPrimaryMDB + 18); }
    bool bit(uint32_t block);
    void setBit(uint32_t block, bool value);
    // Sets the bit and counts the block into or out of drFreeBks (both MDB copies),
    // so that a damage to the bitmap stays a single fault.
    void setAllocated(uint32_t block, bool value);

    std::vector<CatalogRecordRef> catalogLeafRecords();
    std::optional<CatalogRecordRef> findRecord(uint32_t parent, const std::string& name, uint16_t type);
    // Removes a leaf record, keeping the node packed, and counts it out of the header.
    void removeRecord(const CatalogRecordRef& record);
    // Zeroes dataStartBlock and rsrcStartBlock of every file record (hfsutils
    // stores the fork's first block there).
    void zeroFileStartBlocks();

private:
    std::filesystem::path path_;
    uint64_t size_ = 0;
};

}  // namespace hfs::test
