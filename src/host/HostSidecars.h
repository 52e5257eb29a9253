// The sidecars of one host folder: which entries are items, and what each
// item's sidecars add to it (HostItem.h lists the conventions and their order).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macfiles/AppleDouble.h"
#include "host/HostItem.h"

namespace hfs {

// Linux keeps no extended attribute value longer than this.
inline constexpr uint64_t kMaxAttributeLength = 65536;

inline constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";
inline constexpr const char* kResourceForkAttribute = "user.com.apple.ResourceFork";
inline constexpr const char* kNetatalkMetadataAttribute = "user.org.netatalk.Metadata";

// Finder flags the Finder recomputes on the volume it mounts: on-desk and inited.
inline constexpr uint16_t kFinderFlagsRecomputed = 0x0001 | 0x0100;

namespace detail {
// a == b, told at once by the path's text when that is the same (a fork's
// file is most often a copy of its item's path): comparing paths component
// by component costs more than their bytes.
inline bool isSamePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() == b.native() || a == b;
}
// Opens a regular file for reading, links not followed, never blocking; -1 and
// errno otherwise. `status`, when given, receives what fstat says of it.
int openRegularFile(const std::filesystem::path& path, struct stat* status = nullptr);
// A whole extended attribute of a path, links not followed; null (and *errorNumber) when
// it is missing, unreadable or longer than maxLength.
std::optional<Bytes> readExtendedAttribute(const std::filesystem::path& path, const std::string& name,
                                           uint64_t maxLength, int* errorNumber = nullptr);
// What a folder listing says an entry is (Unknown where the file system does
// not say; then only an lstat tells). The entry may change before it is read.
enum class ListedKind : uint8_t { Unknown, RegularFile, Folder, Symlink, Other };
struct FolderEntry {
    std::string name;
    ListedKind kind = ListedKind::Unknown;
};
// The entries of a folder, "." and ".." left out, in no particular order: one
// pass over the folder, no entry stat'ed.
std::optional<std::vector<FolderEntry>> folderEntries(const std::filesystem::path& folder, Error* error);
// Copies 32 bytes of Finder information (FInfo + FXInfo, or DInfo + DXInfo
// for a folder) into `info`, clearing the flags the Finder recomputes.
void applyFinderInfo(QWFileInfo& info, bool isFolder, const std::array<uint8_t, 32>& bytes);
// Logs a warning once per HostSidecarWarningScope (every pass of a build enumerates the same folders).
void warnOnce(const std::string& line);
// Why an AppleDouble or AppleSingle file does not parse, for a warning.
std::string appleDoubleProblemText(AppleDoubleProblem problem, uint32_t entryID);
// After the sidecars (HostMacFiles.cpp): decodes a file that is a whole Mac
// file, gives types by extension and converts text, as `options` say.
void applyMacFileConventions(HostItem& item, const HostItemOptions& options);
// The Mac OS Roman bytes that measuring the converted text of `path` made,
// taken from where they were kept (HostMacFiles.cpp); nothing when they were
// not kept, or when `status` (the file's fstat now) says it has changed since.
std::optional<Bytes> takeConvertedText(const std::filesystem::path& path, const struct stat& status);
}  // namespace detail

class HostFolderSidecars {
public:
    // Reads the sidecars of every entry of `folder`, whose entries are `entries`
    // (as listed: sidecar names are looked up there, never probed one by one),
    // and logs a warning for each one that is damaged or has no item.
    HostFolderSidecars(std::filesystem::path folder, std::vector<detail::FolderEntry> entries);

    // The sidecars of one item only, nothing said about the folder's other entries.
    [[nodiscard]] static HostFolderSidecars forItem(std::filesystem::path folder, const std::string& name);

    // The entries that are items, sorted by name, each as the listing said it:
    // every entry except consumed sidecars and sidecar folders.
    const std::vector<detail::FolderEntry>& items() const { return items_; }

    // Merges into the item its sidecars in this folder, a folder's own
    // netatalk record and the item's extended attributes, in precedence order.
    void apply(HostItem& item) const;

private:
    explicit HostFolderSidecars(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Precedence among the sidecars found in the folder, lowest first.
    enum class Rank { DotUnderscore, DotRsrcSuffix, NetatalkFolder, NetatalkParent, EmulatorFolder };
    struct RankedRecord {
        Rank rank;
        HostSidecarRecord record;
    };

    // The entries that may be items, sorted by name (a binary search finds
    // one, with no node per entry), and whether each still is one: false
    // once it is consumed as a sidecar.
    struct Candidates {
        std::vector<detail::FolderEntry> entries;
        std::vector<bool> isItem;
        // Whether `name` is an entry that is still an item.
        bool holdsItem(std::string_view name) const;
        void consume(std::string_view name);
    };

    void readBesideSidecars(const std::vector<const detail::FolderEntry*>& entries, Candidates& present);
    void readNetatalkFolder(const std::vector<detail::FolderEntry>& entries, const Candidates& present);
    void readEmulatorFolder(const std::string& sidecarFolder, const std::vector<detail::FolderEntry>& entries,
                            const Candidates& present);
    void add(const std::string& item, Rank rank, HostSidecarRecord record);
    std::vector<HostSidecarRecord> recordsOf(const HostItem& item) const;

    std::filesystem::path folder_;
    std::vector<detail::FolderEntry> items_;
    std::map<std::string, std::vector<RankedRecord>> records_;
};

}  // namespace hfs
