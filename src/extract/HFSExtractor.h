// Getting files back out of an HFS volume: catalog records written as host
// files and folders, with what Linux does not keep (resource forks, Finder
// information, creation dates, the lock) stored in one of the conventions the
// build reads (host/HostItem.h), so that building the folder makes the same
// volume again.
//
// What lands where, for an item X of a folder D (D is the destination for
// the items extracted):
//   - a folder becomes the folder D/X, a file the file D/X holding its data
//     fork; the modification date becomes the host's modification time, and a
//     locked file loses its write permissions;
//   - the rest goes, by convention:
//       AppleDouble        D/._X: Finder information, dates, lock, resource fork
//       MacBinary          D/X.bin instead of D/X: a MacBinary II file of both forks
//       AppleSingle        D/X.as instead of D/X: an AppleSingle file of everything
//       ExtendedAttributes user.com.apple.FinderInfo, user.com.apple.ResourceFork
//                          and user.org.netatalk.Metadata (dates, lock) on D/X
//       Basilisk           D/.finf/X (Finder information), D/.rsrc/X (resource fork)
//     An item that has nothing to keep there (no Finder information, no
//     resource fork, not locked, its creation date its modification date)
//     gets nothing. MacBinary and AppleSingle take only files with Finder
//     information, a resource fork or the lock (the others stay plain files,
//     their creation dates not kept); a folder has no form in either and takes
//     an AppleDouble D/._X. The emulator's layout keeps no dates and no lock.
//     A resource fork that an extended attribute cannot hold goes to D/._X.
//   - the folder whose contents fill the destination (the root folder, for
//     one, whose window is the volume's) keeps its own Finder information and
//     dates inside it: netatalk's DEST/.AppleDouble/.Parent, or the folder's
//     own extended attributes; the emulator's layout has no place for them.
//
// Names: Mac OS Roman (or the encoding the options name) decoded to UTF-8, an HFS '/' written as ':' (the build
// turns it back). A name the host cannot hold or that would read back as
// something else (empty, ".", "..", a NUL byte, a name starting "._", the
// sidecar folders .AppleDouble, .finf, .rsrc) is changed, as is a name taken
// already in its folder; each change is reported through the observer.
//
// Safety: nothing is written outside the destination, whatever the catalog
// holds. Every file and folder is made through a descriptor of its parent
// folder (openat, mkdirat, renameat), never through a path, links are never
// followed, and a folder reached twice (a loop, a repeated CNID) or nested
// deeper than kHFSExtractMaxDepth is skipped and reported. Each file is
// written under a temporary name and renamed into place once complete. The
// destination must not exist or be an empty folder unless `force` is set.
// Salvage: an item that cannot be read from the image (a damaged catalog
// record or node, damaged extents, bytes past the end of a cut image) is
// skipped and reported through the observer with its HFS path and why, and
// every item whose records and forks read cleanly is written
// (HFSCatalogSalvage reads a damaged catalog). A failure to write on the
// host ends the extraction, and so does the cancel flag: the file being
// written is then removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/QWError.h"

namespace hfs {

class HFSDiskImage;
class HFSPartition;
class HFSCatalogLeafRecord;
class HFSCatalogSalvage;

enum class HFSExtractConvention { AppleDouble, MacBinary, AppleSingle, ExtendedAttributes, Basilisk };

// "appledouble", "macbinary", "applesingle", "xattr", "basilisk".
std::optional<HFSExtractConvention> HFSExtractConventionNamed(std::string_view name);
std::string_view HFSExtractConventionName(HFSExtractConvention convention);

// Folders nested deeper than this below the destination are not extracted.
inline constexpr int kHFSExtractMaxDepth = 256;

// One thing the extraction tells its observer.
struct HFSExtractEvent {
    enum class Kind {
        Item,       // an item was written (files once complete)
        Renamed,    // an item's host name differs from its HFS name (`detail` says why)
        Skipped,    // an item was not extracted (`detail` says why)
        Sidecar,    // an item's extras went elsewhere than its convention says (`detail`)
    };
    Kind kind = Kind::Item;
    std::string hfsPath;              // '/' between names, an HFS '/' shown as ':'
    std::filesystem::path hostPath;   // relative to the destination
    std::string detail;               // a sentence from the text table, for Renamed and Skipped
    uint64_t bytes = 0;               // Item: the bytes of both forks of a file
};

struct HFSExtractOptions {
    HFSExtractConvention convention = HFSExtractConvention::AppleDouble;
    // Write into a destination that exists already and is not empty; files
    // of the same names are replaced, folders merged.
    bool force = false;
    // The Mac encoding of the HFS names (HFSNameEncoding's names: "Roman",
    // "Japanese", "Cyrillic", ...).
    std::string nameEncoding = "Roman";
    // Called on the extracting thread for every event, in order.
    std::function<void(const HFSExtractEvent&)> observer;
    // When set and true, the extraction stops with "EXTRACT_CANCELLED".
    const std::atomic<bool>* cancelFlag = nullptr;
};

struct HFSExtractSummary {
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;     // both forks of every file written
    uint64_t renamed = 0;
    uint64_t skipped = 0;   // items not extracted; the extraction itself succeeded
};

// What an extraction of a path is to write, as the catalog tells it: for a
// progress bar's totals. Cross-linked or unreadable forks still count here.
struct HFSExtractTotals {
    uint64_t items = 0;  // folders and files below the path (the path's own file included)
    uint64_t bytes = 0;  // both forks of every file
};

class HFSExtractor {
public:
    HFSExtractor() = delete;

    // The totals of what extractPath(image, path, ...) writes, summed over
    // every volume that holds `path` (names in options.nameEncoding); each
    // folder counted once, however often a damaged catalog names it.
    static HFSExtractTotals totalsOfPath(const std::shared_ptr<HFSDiskImage>& image, const std::string& path,
                                         const HFSExtractOptions& options);

    // Writes `items` (folder and file records of `partition`, for example the
    // selection of a contents view) into the folder `destination`, each
    // folder with everything below it. Nothing with an error when the
    // destination is not usable ("EXTRACT_DESTINATION_NOT_EMPTY",
    // "EXTRACT_DESTINATION_NOT_FOLDER") or a host write fails.
    [[nodiscard]] static std::optional<HFSExtractSummary> extractItems(
        const std::shared_ptr<HFSPartition>& partition, const std::vector<std::shared_ptr<HFSCatalogLeafRecord>>& items,
        const std::filesystem::path& destination, const HFSExtractOptions& options, Error* error = nullptr);

    // Writes what `path` names on every HFS volume of the image: a folder's
    // contents (the root folder's for an empty path) go into `destination`
    // itself, a file into `destination`. `path` is in the listing's form ('/'
    // between names, an HFS '/' as ':', names compared without regard to
    // ASCII case). With several volumes, each goes into a folder of its own
    // named after the volume. Fails with "EXTRACT_PATH_NOT_FOUND" when no
    // volume holds the path.
    [[nodiscard]] static std::optional<HFSExtractSummary> extractPath(const std::shared_ptr<HFSDiskImage>& image,
                                                                     const std::string& path,
                                                                     const std::filesystem::path& destination,
                                                                     const HFSExtractOptions& options,
                                                                     Error* error = nullptr);

    // The record `path` names on one volume (the root folder for an empty
    // path); null with "EXTRACT_PATH_NOT_FOUND" or the catalog's error.
    [[nodiscard]] static std::shared_ptr<HFSCatalogLeafRecord> recordAtPath(
        const std::shared_ptr<HFSPartition>& partition, const std::string& path, Error* error = nullptr);
    // The same through a catalog being salvaged: a damaged catalog still
    // gives the items it could read.
    [[nodiscard]] static std::shared_ptr<HFSCatalogLeafRecord> recordAtPath(HFSCatalogSalvage& catalog,
                                                                           const std::string& path,
                                                                           Error* error = nullptr);
};

}  // namespace hfs
