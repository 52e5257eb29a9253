// The walk of an extraction (HFSExtractor.h says what lands where): one
// Extraction per volume writes catalog records into an open destination
// folder, each CNID once, and tells the observer what it did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "btree/HFSCatalogSalvage.h"
#include "extract/HFSExtractClaims.h"
#include "extract/HFSExtractHost.h"
#include "extract/HFSExtractor.h"
#include "macfiles/MacItemInfo.h"
#include "volume/HFSPartition.h"

namespace hfs {
class HFSCatalogFileRecord;
class HFSCatalogFolderRecord;
}  // namespace hfs

namespace hfs::detail {

// The Mac OS Roman bytes of a record's name (at most 31, whatever its length byte says).
Bytes macNameOf(const HFSCatalogLeafRecord& record);
// The name, Finder information (as HFS stores it), lock and dates of a record.
MacItemInfo macInfoOf(const HFSCatalogLeafRecord& record);

// The host form of an HFS name; `why` is set when it differs from the plain
// decoding (a name the host cannot hold, or one the build would read as a sidecar).
std::string hostNameOf(const Bytes& macName, std::string& why);

// The names given out in one host folder: a wanted name already given gets a number.
class HostNames {
public:
    std::string claim(const std::string& base, const std::string& suffix, std::string& why) {
        std::string name = base + suffix;
        for (int n = 2; used_.count(name) != 0; ++n) {
            name = base + " " + std::to_string(n) + suffix;
            why = QWLocalizedText("EXTRACT_RENAMED_TAKEN");
        }
        used_.insert(name);
        return name;
    }

private:
    std::set<std::string> used_;
};

class Extraction {
public:
    // `catalog` lists the folders of `partition`, as far as its catalog reads.
    Extraction(const HFSPartition& partition, HFSCatalogSalvage& catalog, const HFSExtractOptions& options,
               Error* error)
        : partition_(partition), catalog_(catalog), options_(options), error_(error) {
        seen_.insert(1);  // the root folder's parent
    }

    const HFSExtractSummary& summary() const { return summary_; }

    // Writes `records` into `folder`; false once the host refused a write (the error is set).
    bool extractRecords(const std::vector<std::shared_ptr<HFSCatalogLeafRecord>>& records, const ExtractFolder& folder,
                        const std::string& hfsPath, const std::filesystem::path& hostPath, int depth);

    bool extractFolderContents(uint32_t folderID, const ExtractFolder& folder, const std::string& hfsPath,
                               const std::filesystem::path& hostPath, int depth) {
        return extractRecords(childrenOf(folderID, hfsPath, hostPath), folder, hfsPath, hostPath, depth);
    }

    // Tells what of the catalog could not be read that belongs to no folder
    // (whole nodes), as skips of `hfsPath`; each part once.
    void reportLostCatalogParts(const std::string& hfsPath, const std::filesystem::path& hostPath);

    void markSeen(uint32_t cnid) { seen_.insert(cnid); }

    // The Finder information and dates of the folder whose contents `folder`
    // received (the volume's root: its window, for one), kept inside it where
    // the convention has a place: netatalk's .AppleDouble/.Parent, or the
    // folder's own extended attributes. The emulator's layout has none.
    bool writeOwnInfo(const HFSCatalogFolderRecord& record, const ExtractFolder& folder,
                      const std::filesystem::path& hostPath);

private:
    struct Place {  // one item's place in the walk
        const ExtractFolder& folder;
        std::string hfsPath;
        std::filesystem::path hostPath;
        std::string hostName;
        bool renamed = false;
    };
    // The emulator's sidecar folders of the folder being written, made when first needed.
    struct EmulatorFolders {
        ExtractFolder finderInfo, resourceFork;
    };

    // The folder's items that could be read; those that could not are skipped (reported).
    HFSCatalogLeafRecordList childrenOf(uint32_t folderID, const std::string& hfsPath,
                                        const std::filesystem::path& hostPath);
    bool cancelled() const { return options_.cancelFlag != nullptr && options_.cancelFlag->load(); }
    bool failCancelled();
    bool extractFolder(const HFSCatalogFolderRecord& record, const Place& place, int depth, EmulatorFolders& emulator);
    bool extractFile(const HFSCatalogFileRecord& record, const Place& place, EmulatorFolders& emulator);
    bool writeAppleDoubleSidecar(const HFSCatalogFileRecord* file, const MacItemInfo& info, const Place& place);
    bool writeEmulatorSidecars(const HFSCatalogFileRecord* file, const MacItemInfo& info, const Place& place,
                               EmulatorFolders& emulator);
    // Streams one fork into `out`; false when the image could not give it (reported as a skip).
    bool copyFork(const HFSCatalogFileRecord& file, HFSForkType fork, ExtractFileOutput& out);
    // Writes one host file; false only when the host refused (the error is set).
    bool writeFile(const Place& place, const std::string& name, const std::function<bool(ExtractFileOutput&)>& fill,
                   std::optional<HostDate> date, bool readOnly, bool* written = nullptr);
    bool hostFailure(const std::filesystem::path& hostPath, int errorNumber);
    // True (reported as a skip) when a merge finds a link or a file in place of the sidecar folder `folderName`.
    bool refusedSidecarFolder(const Place& place, const char* folderName, int errorNumber);
    void emit(HFSExtractEvent::Kind kind, const std::string& hfsPath, const std::filesystem::path& hostPath,
              std::string detail = {}, uint64_t bytes = 0);
    void skip(const std::string& hfsPath, const std::filesystem::path& hostPath, std::string detail) {
        ++summary_.skipped;
        emit(HFSExtractEvent::Kind::Skipped, hfsPath, hostPath, std::move(detail));
    }

    const HFSPartition& partition_;
    HFSCatalogSalvage& catalog_;
    const HFSExtractOptions& options_;
    Error* error_;
    std::set<uint32_t> seen_;  // CNIDs reached: each is written once
    ExtractBlockClaims claims_;  // allocation blocks copied out: each is written once
    HFSExtractSummary summary_;
    std::string readFailure_;  // why the last fork could not be read
};

}  // namespace hfs::detail
