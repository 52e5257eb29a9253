// What the Mac file formats carry of a file or folder besides its forks: the
// name, the 32 bytes of Finder information as HFS stores them, the lock and
// the dates. Every writer in this folder takes one.
//
// Finder information (big-endian), file / folder:
//   0  FInfo  fdType, fdCreator (4 + 4)   / DInfo  frRect (8)
//   8         fdFlags (2)                 /        frFlags (2)
//  10         fdLocation v, h (2 + 2)     /        frLocation v, h (2 + 2)
//  14         fdFldr (2)                  /        frView (2)
//  16  FXInfo fdIconID, reserved (8)      / DXInfo frScroll v, h (4), frOpenChain (4)
//  24         fdXFlags (2), fdComment (2) /        frXFlags (2), frComment (2)
//  28         fdPutAway (4)               /        frPutAway (4)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/QWFileInfo.h"

namespace hfs {

using Bytes = std::vector<uint8_t>;

struct MacItemInfo {
    Bytes macName;  // Mac OS Roman, as HFS stores it (a '/' is a '/')
    bool isFolder = false;
    std::array<uint8_t, 32> finderInfo{};
    bool isLocked = false;
    std::optional<HostDate> creationDate;
    std::optional<HostDate> modificationDate;
    std::optional<HostDate> backupDate;

    uint32_t typeCode() const { return isFolder ? 0 : be32(0); }
    uint32_t creatorCode() const { return isFolder ? 0 : be32(4); }
    uint16_t finderFlags() const { return be16(8); }
    QWFileInfoPoint location() const { return {be16(10), be16(12)}; }
    uint16_t extendedFinderFlags() const { return be16(24); }
    bool hasFinderInfo() const {
        for (uint8_t b : finderInfo) {
            if (b != 0) return true;
        }
        return false;
    }

private:
    uint16_t be16(size_t at) const { return static_cast<uint16_t>(finderInfo[at] << 8 | finderInfo[at + 1]); }
    uint32_t be32(size_t at) const { return uint32_t{be16(at)} << 16 | be16(at + 2); }
};

}  // namespace hfs
