// MFSVolume: the flat file system of the first Macs (1984-1986), read-only.
//
// An MFS volume, in 512-byte sectors (offsets from the volume's start):
//   sectors 0-1    boot blocks
//   byte 1024      volume information, 64 bytes:
//                    0 u16 drSigWord 0xD2D7     2 u32 drCrDate     6 u32 drLsBkUp
//                   10 u16 drAtrb              12 u16 drNmFls     14 u16 drDirSt (sector)
//                   16 u16 drBlLen (sectors)   18 u16 drNmAlBlks  20 u32 drAlBlkSiz
//                   24 u32 drClpSiz            28 u16 drAlBlSt (sector of block 2)
//                   30 u32 drNxtFNum           34 u16 drFreeBks   36 str27 drVN
//   byte 1088      the allocation block map: 12 bits per block, blocks 2 to
//                  drNmAlBlks + 1 in order; 0 free, 1 the last block of a
//                  fork, otherwise the fork's next block
//   drDirSt ..     the file directory, drBlLen sectors; entries never cross a
//                  sector, a sector's entries end at one whose flFlags lacks
//                  bit 7. An entry (51 + name bytes, padded to even):
//                    0 u8 flFlags (0x80 in use, 0x01 locked)   1 u8 flTyp
//                    2 FInfo flUsrWds (type, creator, flags, location, folder)
//                   18 u32 flFlNum   22 u16 flStBlk   24 u32 flLgLen   28 u32 flPyLen
//                   32 u16 flRStBlk  34 u32 flRLgLen  38 u32 flRPyLen
//                   42 u32 flCrDat   46 u32 flMdDat   50 str flNam (up to 255 bytes)
//   drAlBlSt ..    allocation blocks 2 to drNmAlBlks + 1, drAlBlkSiz bytes each
// MFS has no folders on disk: the Finder keeps them in its own file, and
// fdFldr only says which of them a file shows in. Files are listed flat.
//
// What is validated: the signature; the directory, the map and the
// allocation blocks lie inside the volume and do not overlap the volume
// information; a block size that is a non-zero multiple of 512; each
// directory entry inside its sector (one that runs past is a problem, and the
// rest of that sector is skipped); each fork's chain stays among the
// volume's blocks, never meets a free block or a block twice (a loop) and
// covers the fork's logical length. A fork that fails is a damaged file, said
// by forkExtents; the other files read as they are. Not validated: that
// forks do not share blocks, drNmFls and drFreeBks against what is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/QWError.h"

namespace hfs {

inline constexpr uint16_t kMFSSigWord = 0xD2D7;

struct MFSVolumeInfo {
    uint32_t drCrDate = 0, drLsBkUp = 0;
    uint16_t drAtrb = 0, drNmFls = 0, drDirSt = 0, drBlLen = 0, drNmAlBlks = 0;
    uint32_t drAlBlkSiz = 0, drClpSiz = 0;
    uint16_t drAlBlSt = 0;
    uint32_t drNxtFNum = 0;
    uint16_t drFreeBks = 0;
    std::vector<uint8_t> name;  // drVN, at most 27 bytes
};

struct MFSFileEntry {
    uint8_t flags = 0;  // flFlags: 0x80 in use, 0x01 locked
    uint32_t type = 0, creator = 0;
    uint16_t finderFlags = 0;
    int16_t locationV = 0, locationH = 0;
    int16_t folder = 0;  // fdFldr: the Finder's folder number
    uint32_t fileNumber = 0;
    uint16_t dataStart = 0, rsrcStart = 0;
    uint32_t dataLength = 0, dataPhysical = 0, rsrcLength = 0, rsrcPhysical = 0;
    uint32_t created = 0, modified = 0;
    std::vector<uint8_t> name;  // flNam, Mac OS Roman, up to 255 bytes
    bool isLocked() const { return (flags & 0x01) != 0; }
};

// Bytes of a fork, `length` of them from `offset` (from the volume's start).
struct MFSExtent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

class MFSVolume {
public:
    // Where an MFS volume lies in `image`: a bare volume, or the disk of a
    // DiskCopy 4.2 image (from byte 84). Nothing when there is none.
    struct Location {
        uint64_t offset = 0, length = 0;
        bool isDiskCopy = false;
    };
    static std::optional<Location> locateInImage(const std::filesystem::path& image);

    // Reads the volume information, the map and the directory of the volume
    // at `location` of `image`. Null with "MFS_DAMAGED %@" when they cannot be.
    [[nodiscard]] static std::shared_ptr<MFSVolume> volumeWithImage(const std::filesystem::path& image,
                                                                    const Location& location,
                                                                    Error* error = nullptr);
    // The same from the volume's first bytes (through the end of its
    // directory, or more), `length` being the whole volume's.
    [[nodiscard]] static std::shared_ptr<MFSVolume> volumeWithBytes(std::span<const uint8_t> bytes, uint64_t length,
                                                                    Error* error = nullptr);

    const MFSVolumeInfo& info() const { return info_; }
    // The directory's entries in use, in directory order.
    const std::vector<MFSFileEntry>& files() const { return files_; }
    // What the directory read could not read (an entry past its sector), as sentences.
    const std::vector<std::string>& problems() const { return problems_; }
    uint64_t length() const { return length_; }

    // The fork's bytes in order, following its chain of blocks; nothing with
    // "MFS_FORK_DAMAGED %@ %@ %@" for a chain that loops, leaves the volume,
    // meets a free block or ends short of the fork's length.
    [[nodiscard]] std::optional<std::vector<MFSExtent>> forkExtents(const MFSFileEntry& file, bool resourceFork,
                                                                    Error* error = nullptr) const;

private:
    MFSVolume() = default;
    [[nodiscard]] bool readInfo(std::span<const uint8_t> bytes, Error* error);
    void readDirectory(std::span<const uint8_t> bytes);
    uint16_t mapEntry(uint32_t block) const;

    MFSVolumeInfo info_;
    std::vector<uint8_t> map_;
    std::vector<MFSFileEntry> files_;
    std::vector<std::string> problems_;
    uint64_t length_ = 0;
};

}  // namespace hfs
