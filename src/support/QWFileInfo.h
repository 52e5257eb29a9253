// Finder information of a host item, as the volume generator consumes it.
//
// On Linux, dates come from statx (birth time where the file system keeps
// one), isImmutable from the immutable inode attribute, and the data fork's
// length from the item's size (a symbolic link's is its target text, which is
// what the generator stores for it). Finder flags, codes and positions are
// neutral (zero) and the resource fork is empty until a source for them is
// attached through the setters: the host-item layer (HostItem.h) fills them
// from the sidecars other tools keep beside the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/QWError.h"

namespace hfs {

// Seconds since 2001-01-01 00:00:00 UTC.
using HostDate = double;

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
inline constexpr double kHostDateUnixOffset = 978307200.0;

struct QWFileInfoRect {
    int16_t top = 0;
    int16_t left = 0;
    int16_t bottom = 0;
    int16_t right = 0;
    bool operator==(const QWFileInfoRect&) const = default;
};

struct QWFileInfoPoint {
    uint16_t v = 0;
    uint16_t h = 0;
    bool operator==(const QWFileInfoPoint&) const = default;
};

class QWFileInfo {
public:
    // Null with an error when the item cannot be read.
    [[nodiscard]] static std::shared_ptr<QWFileInfo> fileInfoWithURL(const std::filesystem::path& url,
                                                                     Error* error = nullptr);
    // What statx said of an item (asked for kStatxMask).
    [[nodiscard]] static std::shared_ptr<QWFileInfo> fileInfoWithStatx(const struct statx& status);
    static constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

    std::optional<HostDate> creationDate() const { return creationDate_; }
    std::optional<HostDate> modificationDate() const { return modificationDate_; }
    std::optional<HostDate> backupDate() const { return backupDate_; }
    QWFileInfoRect windowBounds() const { return windowBounds_; }
    uint16_t finderFlags() const { return finderFlags_; }
    uint16_t extendedFinderFlags() const { return extendedFinderFlags_; }
    QWFileInfoPoint location() const { return location_; }
    QWFileInfoPoint scrollPosition() const { return scrollPosition_; }
    uint32_t putAwayFolderID() const { return putAwayFolderID_; }
    uint32_t typeCode() const { return typeCode_; }
    uint32_t creatorCode() const { return creatorCode_; }
    // fdFldr of a file's FInfo (the window the file sits in) and frView of a
    // folder's DInfo; kept for completeness, the catalog records do not read them.
    int16_t finderFolder() const { return finderFolder_; }
    uint16_t folderView() const { return folderView_; }
    bool isImmutable() const { return isImmutable_; }
    bool isDirectory() const { return isDirectory_; }
    int64_t logicalSizeOfDataFork() const { return logicalSizeOfDataFork_; }
    int64_t logicalSizeOfResourceFork() const { return logicalSizeOfResourceFork_; }

    void setCreationDate(std::optional<HostDate> d) { creationDate_ = d; }
    void setModificationDate(std::optional<HostDate> d) { modificationDate_ = d; }
    void setBackupDate(std::optional<HostDate> d) { backupDate_ = d; }
    void setWindowBounds(QWFileInfoRect r) { windowBounds_ = r; }
    void setFinderFlags(uint16_t f) { finderFlags_ = f; }
    void setExtendedFinderFlags(uint16_t f) { extendedFinderFlags_ = f; }
    void setLocation(QWFileInfoPoint p) { location_ = p; }
    void setScrollPosition(QWFileInfoPoint p) { scrollPosition_ = p; }
    void setPutAwayFolderID(uint32_t id) { putAwayFolderID_ = id; }
    void setTypeCode(uint32_t c) { typeCode_ = c; }
    void setCreatorCode(uint32_t c) { creatorCode_ = c; }
    void setFinderFolder(int16_t f) { finderFolder_ = f; }
    void setFolderView(uint16_t v) { folderView_ = v; }
    void setImmutable(bool b) { isImmutable_ = b; }
    void setLogicalSizeOfDataFork(int64_t n) { logicalSizeOfDataFork_ = n; }
    void setLogicalSizeOfResourceFork(int64_t n) { logicalSizeOfResourceFork_ = n; }

protected:
    QWFileInfo() = default;

private:
    std::optional<HostDate> creationDate_;
    std::optional<HostDate> modificationDate_;
    std::optional<HostDate> backupDate_;
    QWFileInfoRect windowBounds_;
    uint16_t finderFlags_ = 0;
    uint16_t extendedFinderFlags_ = 0;
    QWFileInfoPoint location_;
    QWFileInfoPoint scrollPosition_;
    uint32_t putAwayFolderID_ = 0;
    uint32_t typeCode_ = 0;
    uint32_t creatorCode_ = 0;
    int16_t finderFolder_ = 0;
    uint16_t folderView_ = 0;
    bool isImmutable_ = false;
    bool isDirectory_ = false;
    int64_t logicalSizeOfDataFork_ = 0;
    int64_t logicalSizeOfResourceFork_ = 0;
};

}  // namespace hfs
