/*
 * Finds an item in an HFS catalog by a slash-separated path, counts what lies under it, and copies
 * it, or a given list of records, into a host folder. Counting and extracting first settle the
 * name encoding, because paths are compared with names decoded in it, and then read each volume
 * through one HFSCatalogSalvage. The writing itself is left to a detail::Extraction. For a path,
 * the volumes that hold it are gathered before the destination is opened; each then gets an
 * Extraction of its own, and their summaries are added up. A refused write ends the run with no
 * summary, while items passed over only raise the skipped count.
 */
#include "extract/HFSExtractor.h"

#include "codec/HFSNameEncoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "btree/HFSCatalogNode.h"
#include "codec/HFSSerialization.h"
#include "extract/HFSExtractHost.h"
#include "extract/HFSExtractWalk.h"
#include "macfiles/MacItemInfo.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

using detail::ExtractFolder;

constexpr uint32_t kRootParentID = 1;
constexpr uint32_t kRootFolderID = 2;

// ---- The destination --------------------------------------------------------------------

std::optional<ExtractFolder> openDestination(const std::filesystem::path& destination, bool force, Error* error) {
    // stat follows links, so a link to a folder is accepted as the destination.
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) {
        // Only the last component is made: for /a/b/c with /a/b missing, mkdir fails with ENOENT.
        // When stat failed for another reason mkdir is not tried, so errno still tells what stat
        // met.
        if (errno != ENOENT || ::mkdir(destination.c_str(), 0777) != 0) {
            // Copied at once, because building the message may change errno.
            const int err = errno;
            QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", destination.string(), std::strerror(err));
            return std::nullopt;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EXTRACT_DESTINATION_NOT_FOLDER %@",
                        destination.string());
        return std::nullopt;
    } else if (!force) {
        std::error_code ec;
        // A folder that cannot be listed is refused like one that has entries, since nothing shows
        // that it is empty.
        if (!std::filesystem::is_empty(destination, ec) || ec) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EXTRACT_DESTINATION_NOT_EMPTY %@",
                            destination.string());
            return std::nullopt;
        }
    }
    // The path may have changed since stat; O_DIRECTORY makes the open fail if it no longer leads
    // to a folder.
    int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", destination.string(), std::strerror(err));
        return std::nullopt;
    }
    return ExtractFolder(fd);
}

// The encoding the options name, usable on this host; nothing (with the
// encoding's own error) otherwise.
std::optional<HFSNameEncoding> encodingOf(const HFSExtractOptions& options, Error* error) {
    return HFSNameEncoding::usableEncodingNamed(options.nameEncoding, error);
}

// Only A to Z are folded, so other bytes, accented letters included, must match exactly. Sizes are
// compared first, which keeps std::equal from reading past the end of b.
bool sameNameIgnoringASCIICase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Empty components are dropped: "/a//b/" gives "a" and "b", while "" and "/" give none, which
// recordAtPath takes as the root folder. Setting start to end + 1 after the last component passes
// path.size() and ends the loop.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

}  // namespace

// The match is exact, case included. These spellings must stay the same as those of
// HFSExtractConventionName, so that a name can be turned into a convention and back.
std::optional<HFSExtractConvention> HFSExtractConventionNamed(std::string_view name) {
    static const std::map<std::string_view, HFSExtractConvention> kNames = {
        {"appledouble", HFSExtractConvention::AppleDouble},
        {"macbinary", HFSExtractConvention::MacBinary},
        {"applesingle", HFSExtractConvention::AppleSingle},
        {"xattr", HFSExtractConvention::ExtendedAttributes},
        {"basilisk", HFSExtractConvention::Basilisk},
    };
    auto it = kNames.find(name);
    if (it == kNames.end()) return std::nullopt;
    return it->second;
}

std::string_view HFSExtractConventionName(HFSExtractConvention convention) {
    switch (convention) {
        case HFSExtractConvention::AppleDouble: return "appledouble";
        case HFSExtractConvention::MacBinary: return "macbinary";
        case HFSExtractConvention::AppleSingle: return "applesingle";
        case HFSExtractConvention::ExtendedAttributes: return "xattr";
        case HFSExtractConvention::Basilisk: return "basilisk";
    }
    // Reached only by a value that is none of the enumerators above.
    return "appledouble";
}

std::shared_ptr<HFSCatalogLeafRecord> HFSExtractor::recordAtPath(const std::shared_ptr<HFSPartition>& partition,
                                                                 const std::string& path, Error* error) {
    HFSCatalogSalvage catalog(partition);
    return recordAtPath(catalog, path, error);
}

// Goes down one component at a time, listing the children of the record reached so far. The first
// child that matches wins. A component that follows a file finds nothing, so "/file/x" is not
// found.
std::shared_ptr<HFSCatalogLeafRecord> HFSExtractor::recordAtPath(HFSCatalogSalvage& catalog, const std::string& path,
                                                                 Error* error) {
    std::shared_ptr<HFSCatalogLeafRecord> current;
    // The root folder has no name in the path, so it is picked by its number among the children of
    // ID 1.
    for (const auto& record : catalog.childrenOfDirectoryWithID(kRootParentID)) {
        if (record->isDirectory() && record->cnid() == kRootFolderID) current = record;
    }
    for (const auto& component : pathComponents(path)) {
        std::shared_ptr<HFSCatalogLeafRecord> next;
        if (current && current->isDirectory()) {
            for (const auto& child : catalog.childrenOfDirectoryWithID(current->cnid())) {
                if (sameNameIgnoringASCIICase(child->name(), component)) {
                    next = child;
                    break;
                }
            }
        }
        current = next;
        if (!current) break;
    }
    // Also reached when the root folder's own record could not be found, even for an empty path.
    if (!current) QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EXTRACT_PATH_NOT_FOUND %@", path);
    return current;
}

// Sums over every volume that holds the path. A folder named by the path is not counted itself,
// only what is below it; a file counts as one item. Without an image or a usable encoding the
// totals stay as constructed, with no error told.
HFSExtractTotals HFSExtractor::totalsOfPath(const std::shared_ptr<HFSDiskImage>& image, const std::string& path,
                                            const HFSExtractOptions& options) {
    HFSExtractTotals totals;
    if (!image) return totals;
    auto encoding = encodingOf(options, nullptr);
    if (!encoding) return totals;
    HFSNameEncodingScope names(*encoding);
    for (const auto& partition : image->partitions()) {
        HFSCatalogSalvage catalog(partition);
        auto record = recordAtPath(catalog, path);
        if (!record) continue;
        auto addFile = [&](const HFSCatalogLeafRecord& item) {
            if (const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(&item)) {
                // Sizes are signed, so a damaged record can hold a negative one. It is raised to 0
                // before the cast, as -1 would become 2^64 - 1: forks of 300 and -1 add 300.
                totals.bytes += uint64_t(std::max(file->dataLogicalSize(), 0)) +
                                uint64_t(std::max(file->rsrcLogicalSize(), 0));
            }
        };
        if (!record->isDirectory()) {
            ++totals.items;
            addFile(*record);
            continue;
        }
        // The starting folder counts as seen from the outset, so a damaged catalog that lists it
        // below itself cannot make the loop run forever.
        std::set<uint32_t> seen{record->cnid()};
        std::vector<uint32_t> pending{record->cnid()};
        while (!pending.empty()) {
            const uint32_t folder = pending.back();
            pending.pop_back();
            for (const auto& child : catalog.childrenOfDirectoryWithID(folder)) {
                // The insert comes last, so a record that is no file or folder does not use up the
                // ID of one that is.
                if (!child || !child->isFileSystemObject() || !seen.insert(child->cnid()).second) continue;
                ++totals.items;
                addFile(*child);
                if (child->isDirectory()) pending.push_back(child->cnid());
            }
        }
        (void)catalog.takeLostNodes();
    }
    return totals;
}

// The items land directly in the destination, with empty paths as their starting point. A null
// partition gives nothing and leaves the error untouched.
std::optional<HFSExtractSummary> HFSExtractor::extractItems(
    const std::shared_ptr<HFSPartition>& partition, const std::vector<std::shared_ptr<HFSCatalogLeafRecord>>& items,
    const std::filesystem::path& destination, const HFSExtractOptions& options, Error* error) {
    if (!partition) return std::nullopt;
    auto encoding = encodingOf(options, error);
    if (!encoding) return std::nullopt;
    HFSNameEncodingScope names(*encoding);  // the catalog's names are decoded in it
    std::optional<ExtractFolder> folder = openDestination(destination, options.force, error);
    if (!folder) return std::nullopt;
    HFSCatalogSalvage catalog(partition);
    detail::Extraction extraction(*partition, catalog, options, error);
    // The walk comes before the report of lost parts, and the summary is taken last, because that
    // report adds to the skipped count.
    if (!extraction.extractRecords(items, *folder, "", "", 0)) return std::nullopt;
    extraction.reportLostCatalogParts("/", "");
    return extraction.summary();
}

std::optional<HFSExtractSummary> HFSExtractor::extractPath(const std::shared_ptr<HFSDiskImage>& image,
                                                          const std::string& path,
                                                          const std::filesystem::path& destination,
                                                          const HFSExtractOptions& options, Error* error) {
    if (!image) return std::nullopt;
    auto encoding = encodingOf(options, error);
    if (!encoding) return std::nullopt;
    HFSNameEncodingScope names(*encoding);
    // Find the item on every volume first, so that nothing is written for a path no volume holds.
    struct Target {
        std::shared_ptr<HFSPartition> partition;
        std::shared_ptr<HFSCatalogLeafRecord> record;
        // The catalog that found the record is kept for the walk, which holds a reference to it;
        // behind a pointer it stays in place when the vector grows.
        std::unique_ptr<HFSCatalogSalvage> catalog;
    };
    std::vector<Target> targets;
    // The first volume's reason is kept, and told only if no volume holds the path.
    Error firstError;
    for (const auto& partition : image->partitions()) {
        Error lookupError;
        auto catalog = std::make_unique<HFSCatalogSalvage>(partition);
        if (auto record = recordAtPath(*catalog, path, &lookupError)) {
            targets.push_back(Target{partition, record, std::move(catalog)});
        } else if (firstError.description.empty()) {
            firstError = lookupError;
        }
    }
    if (targets.empty()) {
        // Still blank when the image has no volumes, as no lookup has run.
        if (firstError.description.empty()) {
            QWGenerateError(&firstError, QWErrorDomain, QWGenericErrorCode, "EXTRACT_PATH_NOT_FOUND %@", path);
        }
        if (error != nullptr) *error = firstError;
        return std::nullopt;
    }
    std::optional<ExtractFolder> top = openDestination(destination, options.force, error);
    if (!top) return std::nullopt;
    HFSExtractSummary total;
    detail::HostNames volumeNames;
    for (const auto& [partition, record, catalog] : targets) {
        // Declared outside the branch below, because folder may point to it until this volume is
        // done.
        ExtractFolder own;
        const ExtractFolder* folder = &*top;
        std::filesystem::path hostPath;
        // With one target the contents go straight into the destination; with more, each volume
        // gets a folder in it, so that equal names on two volumes do not meet.
        if (targets.size() > 1) {
            std::string why;
            // Two volumes both called Disk become "Disk" and "Disk 2".
            const std::string name =
                volumeNames.claim(detail::hostNameOf(HFSSerialization::encodeHFSFilename(partition->volumeName()), why), "", why);
            int err = 0;
            own = detail::makeExtractFolder(*top, name, options.force, &err);
            if (!own.isOpen() && options.force && (err == ENOTDIR || err == ELOOP)) {
                // A link or a file in place of the volume's folder: never written through.
                ++total.skipped;
                // The event is built by hand, since this volume has no Extraction yet to report
                // it.
                if (options.observer) {
                    HFSExtractEvent event;
                    event.kind = HFSExtractEvent::Kind::Skipped;
                    event.hfsPath = "/";
                    event.hostPath = name;
                    event.detail = QWLocalizedText("EXTRACT_SKIPPED_EXISTS");
                    options.observer(event);
                }
                continue;
            }
            // Any other failure ends the whole run, as do those two errors when force is off.
            if (!own.isOpen()) {
                QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", (destination / name).string(),
                                std::strerror(err));
                return std::nullopt;
            }
            folder = &own;
            hostPath = name;
        }
        // CNIDs and allocation blocks have meaning only within one volume, so the record of what
        // was already written must start afresh for each.
        detail::Extraction extraction(*partition, *catalog, options, error);
        bool ok = true;
        if (auto folderRecord = std::dynamic_pointer_cast<HFSCatalogFolderRecord>(record)) {
            // The folder's contents are written without going through its own record, so it is
            // marked here; otherwise a catalog that lists it below itself could have it written
            // again.
            extraction.markSeen(record->cnid());
            ok = extraction.extractFolderContents(record->cnid(), *folder, "", hostPath, 0) &&
                 extraction.writeOwnInfo(*folderRecord, *folder, hostPath);
            if (ok) {
                const MacItemInfo info = detail::macInfoOf(*record);
                // The date is set last, because creating entries in a folder changes its
                // modification time.
                if (!detail::setExtractFolderDate(*folder, info.modificationDate)) {
                    const int err = errno;
                    QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", destination.string(), std::strerror(err));
                    ok = false;
                }
            }
        } else {
            // A file goes through the same walk as a list of one record.
            ok = extraction.extractRecords({record}, *folder, "", hostPath, 0);
        }
        if (!ok) return std::nullopt;
        extraction.reportLostCatalogParts("/", hostPath);
        // Refers into extraction, so it is added up before this pass of the loop ends.
        const HFSExtractSummary& part = extraction.summary();
        total.folders += part.folders;
        total.files += part.files;
        total.bytes += part.bytes;
        total.renamed += part.renamed;
        total.skipped += part.skipped;
    }
    return total;
}

}  // namespace hfs
