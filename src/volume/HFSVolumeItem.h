// One folder or file of a volume as a listing shows it: what its catalog
// record says, copied out into plain values (the command line's `ls` and the
// app's contents view list these).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/QWFileInfo.h"

namespace hfs {

class HFSCatalogLeafRecord;

struct HFSVolumeItem {
    std::string name;  // host form: an HFS '/' reads as ':'
    bool isFolder = false;
    uint32_t cnid = 0;
    uint32_t typeCode = 0;     // files only
    uint32_t creatorCode = 0;  // files only
    uint64_t dataSize = 0;     // logical sizes, files only
    uint64_t rsrcSize = 0;
    uint64_t itemCount = 0;  // folders only: the folder record's valence
    uint16_t finderFlags = 0;
    bool isLocked = false;  // files only
    std::optional<HostDate> modificationDate;
    std::optional<HostDate> creationDate;
    std::optional<HostDate> backupDate;  // absent when never backed up (zero on disk)

    // The item of a folder or file record; a thread record gives an empty item.
    static HFSVolumeItem itemForRecord(const HFSCatalogLeafRecord& record);
};

}  // namespace hfs
