// AppleDouble header files (versions 1 and 2), AppleSingle files (the same
// container holding the data fork too), and the records every sidecar
// convention is read into.
//
// Layout (all values big-endian):
//   offset  width  field
//        0      4  magic, 0x00051607 (AppleDouble) or 0x00051600 (AppleSingle)
//        4      4  version, 0x00010000 or 0x00020000 (0x00020002 in netatalk 3's attribute)
//        8     16  home file system name (version 1) or filler (version 2)
//       24      2  number of entries N
//       26  12 * N entries: entry ID (4), offset of its bytes (4), length (4)
// Entries read here: 1 data fork (AppleSingle only), 2 resource fork, 3 real
// name (the Mac name, up to 255 bytes kept), 8 file dates (four signed seconds from
// 2000-01-01 00:00:00 UTC: creation, modification, backup, access; 0x80000000
// unknown), 9 Finder information (the first 32 bytes: FInfo + FXInfo or
// DInfo + DXInfo; later tools append an attribute block), 10 Macintosh file
// info (32 bits, bit 0 locked). Any other entry is skipped, but every
// entry's range is checked against the file's length: a header that claims
// bytes the file does not hold is damaged, and the whole sidecar is refused.
//
// The writer makes version 2 files with the entries in this order: Finder
// information (9, 32 bytes), dates (8), Macintosh file info (10), the real
// name (3, AppleSingle only), then the resource fork (2) and, in AppleSingle,
// the data fork (1). The forks come last so that they can be streamed after
// the header without being held in memory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "host/HostItem.h"
#include "macfiles/MacItemInfo.h"

namespace hfs {

// What one sidecar says about its item. Every field is optional: absent
// fields are taken from the next source in precedence.
struct HostSidecarRecord {
    HostSidecarConvention convention = HostSidecarConvention::None;
    std::filesystem::path path;  // the sidecar (file, or the item for extended attributes)
    std::optional<std::array<uint8_t, 32>> finderInfo;
    std::optional<HostForkSource> resourceFork;
    std::optional<HostForkSource> dataFork;  // AppleSingle only
    std::optional<Bytes> realName;           // the name the file had on the Mac (entry 3)
    std::optional<HostDate> creationDate;
    std::optional<HostDate> modificationDate;
    std::optional<HostDate> backupDate;
    std::optional<bool> locked;
};

enum class AppleDoubleProblem {
    None,
    NotAppleDouble,     // wrong magic or version
    TruncatedHeader,    // the entry table runs past the end of the file
    EntryOutOfRange,    // an entry's bytes lie (partly) past the end of the file
    EntryTooShort,      // a dates or file-info entry shorter than its fixed layout
    Unreadable,         // the host could not read the file
};

inline constexpr uint32_t kAppleDoubleMagic = 0x00051607;
inline constexpr uint32_t kAppleSingleMagic = 0x00051600;
inline constexpr uint64_t kAppleDoubleHeaderLength = 26;
inline constexpr uint64_t kAppleDoubleEntryLength = 12;
// Seconds from 2000-01-01 to 2001-01-01, both UTC (2000 is a leap year).
inline constexpr double kAppleDoubleDateOffset = 366.0 * 86400.0;
inline constexpr uint32_t kAppleDoubleUnknownDate = 0x80000000;
inline constexpr uint32_t kAppleDoubleVersion2 = 0x00020000;
// netatalk 3 marks the AppleDouble blob it keeps in an extended attribute so.
inline constexpr uint32_t kAppleDoubleNetatalkAttributeVersion = 0x00020002;

inline constexpr uint32_t kAppleEntryDataFork = 1;
inline constexpr uint32_t kAppleEntryResourceFork = 2;
inline constexpr uint32_t kAppleEntryRealName = 3;
inline constexpr uint32_t kAppleEntryFileDates = 8;
inline constexpr uint32_t kAppleEntryFinderInfo = 9;
inline constexpr uint32_t kAppleEntryMacFileInfo = 10;

// One entry to write: its bytes, or (for a fork) only its length, the bytes
// being what the caller writes after the container's bytes.
struct AppleDoubleEntry {
    uint32_t id = 0;
    Bytes bytes;
    std::optional<uint64_t> appendedLength;
};

// Fills `out` with the bytes at `offset`; false when they cannot all be read.
using AppleDoubleRangeReader = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;

class AppleDouble {
public:
    AppleDouble() = delete;

    // True when the first bytes carry the magic (AppleDouble's unless told) and a known version.
    static bool hasSignature(std::span<const uint8_t> firstBytes, uint32_t magic = kAppleDoubleMagic);

    // Parses an AppleDouble file (or, with kAppleSingleMagic, an AppleSingle
    // file) of `length` bytes read through `read`. The forks come back as File
    // sources over `path` (or, with `inMemory`, as the bytes themselves, for
    // blobs held in memory).
    [[nodiscard]] static std::optional<HostSidecarRecord> parse(uint64_t length, const AppleDoubleRangeReader& read,
                                                                const std::filesystem::path& path, bool inMemory,
                                                                AppleDoubleProblem* problem, uint32_t* entryID,
                                                                uint32_t magic = kAppleDoubleMagic);

    // Parses an AppleDouble (or AppleSingle) file on disk (a regular file,
    // never followed through a link).
    [[nodiscard]] static std::optional<HostSidecarRecord> parseFile(const std::filesystem::path& path,
                                                                    AppleDoubleProblem* problem, uint32_t* entryID,
                                                                    uint32_t magic = kAppleDoubleMagic);

    // The same for a file already opened (a regular file of `length` bytes),
    // read with pread; `fd` stays open.
    [[nodiscard]] static std::optional<HostSidecarRecord> parseOpenFile(int fd, uint64_t length,
                                                                        const std::filesystem::path& path,
                                                                        AppleDoubleProblem* problem, uint32_t* entryID,
                                                                        uint32_t magic = kAppleDoubleMagic);

    // Parses an AppleDouble blob held in memory (an extended attribute).
    [[nodiscard]] static std::optional<HostSidecarRecord> parseBytes(std::span<const uint8_t> bytes,
                                                                     const std::filesystem::path& path,
                                                                     AppleDoubleProblem* problem, uint32_t* entryID);

    // ---- Writing ---------------------------------------------------------------
    // The entries that describe `item` (see above for their order). A folder
    // takes no fork and no real name; a zero `resourceForkLength` leaves the
    // resource fork entry out, as does a missing `dataForkLength` the data fork.
    static std::vector<AppleDoubleEntry> entriesForItem(const MacItemInfo& item, uint64_t resourceForkLength,
                                                        std::optional<uint64_t> dataForkLength = std::nullopt,
                                                        bool withRealName = false);

    // The container's bytes: header, entry table, then the bytes of each entry
    // in order. Entries with an appended length must come last: their offsets
    // assume that the caller writes their bytes, in order, right after the
    // returned bytes. Nothing when the entries do not fit 32-bit offsets.
    static std::optional<Bytes> containerBytes(const std::vector<AppleDoubleEntry>& entries,
                                               uint32_t magic = kAppleDoubleMagic,
                                               uint32_t version = kAppleDoubleVersion2);

    // The dates entry's form of a date: signed seconds from 2000-01-01 UTC,
    // kAppleDoubleUnknownDate for an absent date or one out of range.
    static uint32_t appleDoubleDateFromHostDate(std::optional<HostDate> date);
};

}  // namespace hfs
