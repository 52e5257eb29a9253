/*
 * Writes the files and folders of an HFS catalog to the host, keeping Finder information and
 * resource forks in the form the options ask for. extractRecords gives each item a host name and a
 * Place, then hands it to extractFolder or extractFile, which add sidecars or attributes as
 * needed. A true result also covers an item that was skipped and reported, while false ends the
 * extraction. seen_ and claims_ last across folders, so they catch repeated IDs and shared blocks
 * wherever they turn up, and readFailure_ carries the reason of a failed read from the fill
 * functions to writeFile.
 */
#include "extract/HFSExtractWalk.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "btree/HFSCatalogNode.h"
#include "codec/HFSSerialization.h"
#include "macfiles/AppleDouble.h"
#include "macfiles/MacBinary.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"

namespace hfs::detail {
namespace {

constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";
constexpr const char* kResourceForkAttribute = "user.com.apple.ResourceFork";
constexpr const char* kNetatalkMetadataAttribute = "user.org.netatalk.Metadata";
// Linux keeps no extended attribute value longer than this (most file systems far less).
constexpr uint64_t kLongestAttribute = 65536;

// The names the build takes for sidecars or sidecar folders, never for items.
bool isReservedHostName(const std::string& name) {
    return name.starts_with("._") || name == ".AppleDouble" || name == ".finf" || name == ".rsrc";
}

// ---- What a record says ---------------------------------------------------------

uint64_t forkLength(int32_t logical) { return logical < 0 ? 0 : static_cast<uint64_t>(logical); }

// True when the item has something that the host file alone does not keep.
bool needsExtras(const MacItemInfo& info, uint64_t resourceForkLength) {
    // The host file itself is given a modification time and loses its write permissions when
    // locked. A creation date therefore needs an extra only when it differs from the modification
    // date.
    return info.hasFinderInfo() || resourceForkLength != 0 || info.isLocked || info.backupDate ||
           info.creationDate != info.modificationDate;
}

// MacBinary and AppleSingle replace the host file: only a file that is more
// than its data fork becomes one (a plain file keeps its own name and contents).
bool needsContainer(const MacItemInfo& info, uint64_t resourceForkLength) {
    // Dates do not count here: a file whose only extra is a backup date or a differing creation
    // date stays plain, and extractFile still gives it a sidecar.
    return info.hasFinderInfo() || resourceForkLength != 0 || info.isLocked;
}

// What a file is written as: its convention, or a plain file when it has nothing to keep there.
HFSExtractConvention conventionForFile(HFSExtractConvention convention, const MacItemInfo& info,
                                       uint64_t resourceForkLength) {
    const bool container = convention == HFSExtractConvention::MacBinary ||
                           convention == HFSExtractConvention::AppleSingle;
    const bool kept = container ? needsContainer(info, resourceForkLength) : needsExtras(info, resourceForkLength);
    // AppleDouble doubles as the answer for a plain file, because its branch in extractFile writes
    // the data fork under the item's own name and adds a sidecar only when needsExtras holds. So
    // under MacBinary, an unlocked file with no Finder information and no resource fork gets no
    // .bin suffix.
    return kept ? convention : HFSExtractConvention::AppleDouble;
}

}  // namespace

Bytes macNameOf(const HFSCatalogLeafRecord& record) {
    const uint8_t* name = record.key().nodeName;
    // The name is a Pascal string, with its length in the first byte. The length is clamped to the
    // array, so a damaged value such as 255 cannot make the copy run past the key.
    const size_t length = std::min<size_t>(name[0], sizeof(record.key().nodeName) - 1);
    return Bytes(name + 1, name + 1 + length);
}

// The Finder information as HFS stores it, taken from the record's encoded
// body: FInfo and FXInfo of a file, DInfo and DXInfo of a folder.
MacItemInfo macInfoOf(const HFSCatalogLeafRecord& record) {
    MacItemInfo info;
    info.macName = macNameOf(record);
    if (const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(&record)) {
        Bytes body = HFSSerialization::dataFromFileRecord(file->fileDescriptor());
        // finderInfo is the later of the two fields, so this one test covers both copies. A
        // shorter body leaves info.finderInfo at its initial value. Otherwise userInfo fills bytes
        // 0 to 15 and finderInfo bytes 16 to 31.
        if (body.size() >= offsetof(HFSCatalogFile, finderInfo) + 16) {
            std::copy_n(body.begin() + offsetof(HFSCatalogFile, userInfo), 16, info.finderInfo.begin());
            std::copy_n(body.begin() + offsetof(HFSCatalogFile, finderInfo), 16, info.finderInfo.begin() + 16);
        }
        info.isLocked = file->isLocked();
        info.creationDate = file->creationDate();
        info.modificationDate = file->modificationDate();
        info.backupDate = file->backupDate();
    } else if (const auto* folder = dynamic_cast<const HFSCatalogFolderRecord*>(&record)) {
        info.isFolder = true;
        Bytes body = HFSSerialization::dataFromFolderRecord(folder->folderDescriptor());
        if (body.size() >= offsetof(HFSCatalogFolder, finderInfo) + 16) {
            std::copy_n(body.begin() + offsetof(HFSCatalogFolder, userInfo), 16, info.finderInfo.begin());
            std::copy_n(body.begin() + offsetof(HFSCatalogFolder, finderInfo), 16, info.finderInfo.begin() + 16);
        }
        info.creationDate = folder->creationDate();
        info.modificationDate = folder->modificationDate();
        info.backupDate = folder->backupDate();
    }
    return info;
}

// The host form of an HFS name, and why it differs from the plain decoding.
std::string hostNameOf(const Bytes& macName, std::string& why) {
    std::string name = HFSSerialization::decodeHFSFilename(macName);  // '/' already ':'
    if (HFSSerialization::isHFSFilenameEscaped(macName)) why = QWLocalizedText("EXTRACT_RENAMED_ESCAPED");
    // The order of these steps matters. Replacing NUL bytes can itself form a reserved name: a
    // dot, a NUL and x become ._x, which the last test turns into _._x. A later reason overwrites
    // an earlier one, so why tells the last change made.
    if (name.find('\0') != std::string::npos) {
        std::replace(name.begin(), name.end(), '\0', '_');
        why = QWLocalizedText("EXTRACT_RENAMED_UNSAFE");
    }
    // These would name no entry, the folder itself or its parent. The prefix makes them _, _. and
    // _.. instead.
    if (name.empty() || name == "." || name == "..") {
        name = "_" + name;
        why = QWLocalizedText("EXTRACT_RENAMED_UNSAFE");
    }
    if (isReservedHostName(name)) {
        name = "_" + name;
        why = QWLocalizedText("EXTRACT_RENAMED_RESERVED");
    }
    return name;
}

void Extraction::emit(HFSExtractEvent::Kind kind, const std::string& hfsPath, const std::filesystem::path& hostPath,
                      std::string detail, uint64_t bytes) {
    if (!options_.observer) return;
    HFSExtractEvent event;
    event.kind = kind;
    event.hfsPath = hfsPath;
    event.hostPath = hostPath;
    event.detail = std::move(detail);
    event.bytes = bytes;
    options_.observer(event);
}

bool Extraction::hostFailure(const std::filesystem::path& hostPath, int errorNumber) {
    QWGenerateError(error_, NSPOSIXErrorDomain, errorNumber, "%@: %@", hostPath.string(), std::strerror(errorNumber));
    return false;
}

HFSCatalogLeafRecordList Extraction::childrenOf(uint32_t folderID, const std::string& hfsPath,
                                                const std::filesystem::path& hostPath) {
    std::vector<HFSCatalogMiss> misses;
    HFSCatalogLeafRecordList children = catalog_.childrenOfDirectoryWithID(folderID, &misses);
    reportLostCatalogParts(hfsPath, hostPath);
    for (const HFSCatalogMiss& miss : misses) {
        std::string why;
        // The name is encoded back to HFS bytes so that it passes through the same rules as a
        // readable item's name. The reason for any change is dropped, as the event already says
        // why the item is missing.
        const std::string name = hostNameOf(HFSSerialization::encodeHFSFilename(miss.name), why);
        skip(hfsPath + "/" + miss.name, hostPath / name, QWLocalizedText("EXTRACT_SKIPPED_UNREADABLE %@", miss.why));
    }
    return children;
}

void Extraction::reportLostCatalogParts(const std::string& hfsPath, const std::filesystem::path& hostPath) {
    for (const Error& lost : catalog_.takeLostNodes()) {
        skip(hfsPath.empty() ? "/" : hfsPath, hostPath, QWLocalizedText("CATALOG_PART_LOST %@", QWErrorText(lost)));
    }
}

bool Extraction::failCancelled() {
    QWGenerateError(error_, QWErrorDomain, QWGenericErrorCode, "EXTRACT_CANCELLED");
    return false;
}

bool Extraction::extractRecords(const std::vector<std::shared_ptr<HFSCatalogLeafRecord>>& records,
                                const ExtractFolder& folder, const std::string& hfsPath,
                                const std::filesystem::path& hostPath, int depth) {
    // Both live for one call, that is for one host folder: names are claimed per folder, and
    // emulator holds its .finf and .rsrc open for later items. extractFolder receives this same
    // emulator, since a folder's own Finder information goes beside it, not inside it.
    HostNames names;
    EmulatorFolders emulator;
    for (const auto& record : records) {
        if (!record || !record->isFileSystemObject()) continue;
        if (cancelled()) return failCancelled();
        const Bytes macName = macNameOf(*record);
        const std::string shownName = HFSSerialization::decodeHFSFilename(macName);
        const std::string itemHFSPath = hfsPath + "/" + shownName;
        std::string why;
        std::string base = hostNameOf(macName, why);
        // The ID is recorded before anything is written. Should a damaged catalog list a folder
        // again beneath itself, the second meeting ends here instead of recursing until the depth
        // limit.
        if (!seen_.insert(record->cnid()).second) {
            skip(itemHFSPath, hostPath / base, QWLocalizedText("EXTRACT_SKIPPED_REPEATED %@", record->cnid()));
            continue;
        }
        const auto* file = dynamic_cast<const HFSCatalogFileRecord*>(record.get());
        const auto* subfolder = dynamic_cast<const HFSCatalogFolderRecord*>(record.get());
        std::string suffix;
        if (file != nullptr) {
            // The suffix is needed before the name is claimed, so the convention is worked out
            // here and again in extractFile. Both calls must get the same inputs, or a container
            // would be written without its suffix.
            switch (conventionForFile(options_.convention, macInfoOf(*file), forkLength(file->rsrcLogicalSize()))) {
                case HFSExtractConvention::MacBinary: suffix = ".bin"; break;
                case HFSExtractConvention::AppleSingle: suffix = ".as"; break;
                default: break;
            }
        }
        const std::string name = names.claim(base, suffix, why);
        // Place refers to folder rather than owning it, as ExtractFolder cannot be copied, so the
        // folder has to stay open while the item is written. A non-empty why is what marks the
        // item as renamed.
        Place place{folder, itemHFSPath, hostPath / name, name, !why.empty()};
        if (!why.empty()) {
            ++summary_.renamed;
            emit(HFSExtractEvent::Kind::Renamed, itemHFSPath, place.hostPath, why);
        }
        bool ok = true;
        if (subfolder != nullptr) {
            if (depth >= kHFSExtractMaxDepth) {
                skip(itemHFSPath, place.hostPath, QWLocalizedText("EXTRACT_SKIPPED_TOO_DEEP %@", kHFSExtractMaxDepth));
                continue;
            }
            ok = extractFolder(*subfolder, place, depth + 1, emulator);
        } else if (file != nullptr) {
            ok = extractFile(*file, place, emulator);
        }
        if (!ok) return false;
    }
    return true;
}

bool Extraction::extractFolder(const HFSCatalogFolderRecord& record, const Place& place, int depth,
                               EmulatorFolders& emulator) {
    int err = 0;
    ExtractFolder folder = detail::makeExtractFolder(place.folder, place.hostName, options_.force, &err);
    if (!folder.isOpen()) {
        // With force, a file or link already under the folder's name costs only this folder and
        // its contents. Other errors, such as a full disk, end the extraction.
        if (options_.force && (err == ENOTDIR || err == ELOOP)) {
            skip(place.hfsPath, place.hostPath, QWLocalizedText("EXTRACT_SKIPPED_EXISTS"));
            return true;
        }
        return hostFailure(place.hostPath, err);
    }
    ++summary_.folders;
    emit(HFSExtractEvent::Kind::Item, place.hfsPath, place.hostPath);
    if (!extractFolderContents(record.cnid(), folder, place.hfsPath, place.hostPath, depth)) return false;

    const MacItemInfo info = macInfoOf(record);
    if (needsExtras(info, 0)) {
        switch (options_.convention) {
            case HFSExtractConvention::ExtendedAttributes: {
                bool kept = true;
                if (info.hasFinderInfo()) {
                    kept = detail::setExtractFolderAttribute(folder, kFinderInfoAttribute, info.finderInfo, &err);
                }
                auto metadata = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, 0), kAppleDoubleMagic,
                                                            kAppleDoubleNetatalkAttributeVersion);
                // The metadata is tried only while the Finder information was kept, so err holds
                // the first refusal. After a refusal the whole information goes to the sidecar,
                // even if the first attribute was already set.
                if (kept && metadata) {
                    kept = detail::setExtractFolderAttribute(folder, kNetatalkMetadataAttribute, *metadata, &err);
                }
                if (!kept) {
                    emit(HFSExtractEvent::Kind::Sidecar, place.hfsPath, place.hostPath,
                         QWLocalizedText("EXTRACT_ATTRIBUTES_REFUSED %@", std::strerror(err)));
                    if (!writeAppleDoubleSidecar(nullptr, info, place)) return false;
                }
                break;
            }
            case HFSExtractConvention::Basilisk:
                // place.folder is the parent, and emulator belongs to it, so the folder's Finder
                // information lands in the parent's .finf. With a null file no resource fork is
                // written.
                if (!writeEmulatorSidecars(nullptr, info, place, emulator)) return false;
                break;
            default:
                // MacBinary and AppleSingle have no form for a folder: its Finder
                // information (window, flags, icon position) goes beside it.
                if (!writeAppleDoubleSidecar(nullptr, info, place)) return false;
                break;
        }
    }
    // The date comes last: creating entries in a folder updates its modification time, so a date
    // set before extractFolderContents would be lost.
    if (!detail::setExtractFolderDate(folder, info.modificationDate)) return hostFailure(place.hostPath, errno);
    return true;
}

// Returns true when the refusal was reported and the caller may go on, false when the caller must
// treat errorNumber as a host failure.
bool Extraction::refusedSidecarFolder(const Place& place, const char* folderName, int errorNumber) {
    // Merging (--force) into a folder where a link or a file stands in for a
    // sidecar folder: nothing is written through it, the item's extras are
    // left out and said, and the extraction goes on.
    if (!options_.force || (errorNumber != ENOTDIR && errorNumber != ELOOP && errorNumber != EEXIST)) return false;
    skip(place.hfsPath, place.hostPath.parent_path() / folderName,
         QWLocalizedText("EXTRACT_SKIPPED_SIDECAR_FOLDER %@", folderName));
    return true;
}

// Keeps the information of the folder shown as /. Its AppleDouble form goes inside the folder, as
// .AppleDouble/.Parent, where extractFolder would put a sidecar beside the folder in its parent.
bool Extraction::writeOwnInfo(const HFSCatalogFolderRecord& record, const ExtractFolder& folder,
                              const std::filesystem::path& hostPath) {
    const MacItemInfo info = macInfoOf(record);
    if (!needsExtras(info, 0) || options_.convention == HFSExtractConvention::Basilisk) return true;
    int err = 0;
    if (options_.convention == HFSExtractConvention::ExtendedAttributes) {
        auto metadata = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, 0), kAppleDoubleMagic,
                                                    kAppleDoubleNetatalkAttributeVersion);
        // Finder information and metadata are each optional, and an absent one counts as kept. The
        // first refusal stops the chain with its errno in err, and control falls through to the
        // .AppleDouble file.
        if ((!info.hasFinderInfo() ||
             detail::setExtractFolderAttribute(folder, kFinderInfoAttribute, info.finderInfo, &err)) &&
            (!metadata || detail::setExtractFolderAttribute(folder, kNetatalkMetadataAttribute, *metadata, &err))) {
            return true;
        }
        emit(HFSExtractEvent::Kind::Sidecar, "/", hostPath,
             QWLocalizedText("EXTRACT_ATTRIBUTES_REFUSED %@", std::strerror(err)));
    }
    ExtractFolder netatalk = detail::makeExtractFolder(folder, ".AppleDouble", true, &err);
    if (!netatalk.isOpen()) {
        if (refusedSidecarFolder(Place{folder, "/", hostPath / ".Parent", ".Parent", false}, ".AppleDouble", err))
            return true;
        return hostFailure(hostPath / ".AppleDouble", err);
    }
    auto bytes = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, 0));
    if (!bytes) return true;
    Place place{netatalk, "/", hostPath / ".AppleDouble" / ".Parent", ".Parent", false};
    return writeFile(
        place, ".Parent",
        [&](ExtractFileOutput& out) {
            out.write(*bytes);
            return true;
        },
        std::nullopt, false);
}

bool Extraction::copyFork(const HFSCatalogFileRecord& file, HFSForkType fork, ExtractFileOutput& out) {
    Error readError;
    const uint64_t expected = forkLength(fork == HFSForkType::Data ? file.dataLogicalSize() : file.rsrcLogicalSize());
    // The output may already hold a header or the other fork, so the fork is measured as a
    // difference. After a 128-byte MacBinary header, a 1000-byte fork must move written() from 128
    // to 1128.
    const uint64_t before = out.written();
    // A signal stops the copy at its next piece: the file being written is
    // then dropped (writeFile) rather than left half written.
    bool ok = partition_.readFork(
        file, fork,
        [&](std::span<const uint8_t> piece) {
            if (cancelled()) return false;
            out.write(piece);  // throws when the host refuses
            return true;
        },
        &readError);
    // A read that reports success is still checked for length. In a container, whose header has
    // already stated the lengths, a short fork would shift what follows, so the file is refused.
    if (ok && out.written() - before != expected) {
        ok = false;
        readError.description = QWLocalizedText("FORK_EXTENTS_DAMAGED", file.cnid());
    }
    if (!ok) readFailure_ = QWErrorText(readError);
    return ok;
}

bool Extraction::writeFile(const Place& place, const std::string& name,
                           const std::function<bool(ExtractFileOutput&)>& fill, std::optional<HostDate> date,
                           bool readOnly, bool* written) {
    int err = 0;
    readFailure_.clear();
    // name may be a sidecar's, so the path is rebuilt from the item's folder instead of taking
    // place.hostPath.
    const std::filesystem::path hostPath = place.hostPath.parent_path() / name;
    switch (detail::writeExtractFile(place.folder, name, fill, date, readOnly, &err)) {
        case ExtractFileResult::Written:
            if (written != nullptr) *written = true;
            return true;
        case ExtractFileResult::SourceFailed:
            // A cancelled copy also reaches this case, because the fill function returns false. It
            // is sorted out first, or the file would be reported as unreadable and the extraction
            // would carry on.
            if (cancelled()) return failCancelled();
            skip(place.hfsPath, hostPath, QWLocalizedText("EXTRACT_SKIPPED_UNREADABLE %@", readFailure_));
            if (written != nullptr) *written = false;
            return true;
        case ExtractFileResult::HostFailed:
            // With force, something already standing at this name costs only this item, and
            // written tells the caller not to add sidecars or count it.
            if (options_.force && (err == EISDIR || err == ENOTEMPTY || err == EEXIST)) {
                skip(place.hfsPath, hostPath, QWLocalizedText("EXTRACT_SKIPPED_EXISTS"));
                if (written != nullptr) *written = false;
                return true;
            }
            return hostFailure(hostPath, err);
    }
    return true;
}

bool Extraction::writeAppleDoubleSidecar(const HFSCatalogFileRecord* file, const MacItemInfo& info,
                                         const Place& place) {
    const uint64_t rsrcLength = file != nullptr ? forkLength(file->rsrcLogicalSize()) : 0;
    auto header = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, rsrcLength));
    if (!header) return true;  // cannot happen for HFS fork lengths
    return writeFile(
        place, "._" + place.hostName,
        [&](ExtractFileOutput& out) {
            out.write(*header);
            // A folder passes a null file, and its zero length keeps copyFork from being reached.
            // For a file, the fork's bytes follow the header directly, with the length given to
            // entriesForItem above.
            return rsrcLength == 0 || copyFork(*file, HFSForkType::Resource, out);
        },
        std::nullopt, false);
}

bool Extraction::writeEmulatorSidecars(const HFSCatalogFileRecord* file, const MacItemInfo& info,
                                       const Place& place, EmulatorFolders& emulator) {
    // 1: the sidecar folder is open; 0: a link or a file holds its name (the item's extras are
    // skipped, reported); -1: the host refused (the error is set).
    auto folderFor = [&](ExtractFolder& sidecarFolder, const char* name) {
        int err = 0;
        // The sidecar folder is made when the first item needs it and then stays open in emulator
        // for the rest. If it could not be opened it stays closed, so each later item tries again
        // and reports its own loss.
        if (!sidecarFolder.isOpen()) sidecarFolder = detail::makeExtractFolder(place.folder, name, true, &err);
        if (sidecarFolder.isOpen()) return 1;
        if (refusedSidecarFolder(place, name, err)) return 0;
        hostFailure(place.hostPath.parent_path() / name, err);
        return -1;
    };
    auto inFolder = [&](const ExtractFolder& sidecarFolder, const char* folderName) {
        return Place{sidecarFolder, place.hfsPath, place.hostPath.parent_path() / folderName / place.hostName,
                     place.hostName, place.renamed};
    };
    if (info.hasFinderInfo()) {
        const int open = folderFor(emulator.finderInfo, ".finf");
        if (open < 0) return false;
    }
    // A blocked .finf leaves the folder closed, and only this part is passed over: the resource
    // fork below is still written.
    if (info.hasFinderInfo() && emulator.finderInfo.isOpen()) {
        Place finf = inFolder(emulator.finderInfo, ".finf");
        if (!writeFile(
                finf, place.hostName,
                [&](ExtractFileOutput& out) {
                    out.write(info.finderInfo);
                    return true;
                },
                std::nullopt, false)) {
            return false;
        }
    }
    const uint64_t rsrcLength = file != nullptr ? forkLength(file->rsrcLogicalSize()) : 0;
    if (rsrcLength != 0) {
        const int open = folderFor(emulator.resourceFork, ".rsrc");
        if (open < 0) return false;
        if (open == 0) return true;
        Place rsrc = inFolder(emulator.resourceFork, ".rsrc");
        return writeFile(
            rsrc, place.hostName,
            [&](ExtractFileOutput& out) { return copyFork(*file, HFSForkType::Resource, out); }, std::nullopt,
            false);
    }
    return true;
}

bool Extraction::extractFile(const HFSCatalogFileRecord& record, const Place& place, EmulatorFolders& emulator) {
    // Cross-linked files: the blocks they share are copied with the first one only.
    if (auto crossLinked = claims_.claim(partition_, record, place.hfsPath)) {
        skip(place.hfsPath, place.hostPath, *crossLinked);
        return true;
    }
    MacItemInfo info = macInfoOf(record);
    if (place.renamed) {
        // A file that carries its name (MacBinary, AppleSingle) carries the
        // name it was given here, so that building the folder gives that name.
        std::string shown = place.hostName;
        for (const char* suffix : {".bin", ".as"}) {
            if (options_.convention != HFSExtractConvention::AppleDouble && shown.ends_with(suffix)) {
                // Only one suffix is removed: with MacBinary, _.rsrc.bin gives _.rsrc, the name
                // the container then carries.
                shown.resize(shown.size() - std::strlen(suffix));
                break;
            }
        }
        info.macName = HFSSerialization::encodeHFSFilename(shown);
    }
    const uint64_t dataLength = forkLength(record.dataLogicalSize());
    const uint64_t rsrcLength = forkLength(record.rsrcLogicalSize());
    const bool extras = needsExtras(info, rsrcLength);
    const bool readOnly = info.isLocked;
    bool written = false;
    auto dataOnly = [&](ExtractFileOutput& out) { return copyFork(record, HFSForkType::Data, out); };

    switch (conventionForFile(options_.convention, info, rsrcLength)) {
        case HFSExtractConvention::AppleDouble:
            if (!writeFile(place, place.hostName, dataOnly, info.modificationDate, readOnly, &written)) return false;
            // Reached when AppleDouble was chosen, and also for plain files of the other
            // conventions, where extras can still be true because of dates alone. If the data file
            // was skipped, a sidecar would belong to nothing.
            if (written && extras && !writeAppleDoubleSidecar(&record, info, place)) return false;
            break;
        case HFSExtractConvention::MacBinary: {
            auto header = MacBinary::headerForItem(info, dataLength, rsrcLength);
            if (!header) {
                skip(place.hfsPath, place.hostPath, QWLocalizedText("EXTRACT_SKIPPED_NO_FORM"));
                return true;
            }
            auto fill = [&](ExtractFileOutput& out) {
                out.write(*header);
                if (!copyFork(record, HFSForkType::Data, out)) return false;
                // MacBinary starts each fork on a 128-byte boundary. A data fork of 300 bytes is
                // followed by 84 zeros, so the resource fork begins at 128 + 384 = 512.
                out.writeZeros(MacBinary::paddingAfter(dataLength));
                if (!copyFork(record, HFSForkType::Resource, out)) return false;
                out.writeZeros(rsrcLength == 0 ? 0 : MacBinary::paddingAfter(rsrcLength));
                return true;
            };
            if (!writeFile(place, place.hostName, fill, info.modificationDate, readOnly, &written)) return false;
            break;
        }
        case HFSExtractConvention::AppleSingle: {
            auto header = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, rsrcLength, dataLength, true),
                                                      kAppleSingleMagic);
            if (!header) return true;
            auto fill = [&](ExtractFileOutput& out) {
                out.write(*header);
                // The header was built from the declared lengths before either fork was read, so
                // it holds true only if both copies deliver exactly those lengths, which copyFork
                // checks. The order, resource fork then data fork, must also match the layout the
                // header gives.
                return copyFork(record, HFSForkType::Resource, out) &&
                       copyFork(record, HFSForkType::Data, out);
            };
            if (!writeFile(place, place.hostName, fill, info.modificationDate, readOnly, &written)) return false;
            break;
        }
        case HFSExtractConvention::ExtendedAttributes: {
            // The resource fork is read before the file is made, so that one too
            // long for an attribute can go to an AppleDouble file instead.
            bool attributesKept = rsrcLength <= kLongestAttribute;
            // A fork of 65536 bytes is still tried as an attribute; one of 65537 starts out
            // refused, with E2BIG as the reason to report.
            int attributeError = attributesKept ? 0 : E2BIG;
            auto fill = [&](ExtractFileOutput& out) {
                if (!copyFork(record, HFSForkType::Data, out)) return false;
                if (!attributesKept) return true;
                // A refused attribute must return true: false would mean an unreadable source and
                // drop the file, though its data fork is complete. The cleared flag makes the
                // sidecar follow once the file is in place.
                if (info.hasFinderInfo() && !out.setAttribute(kFinderInfoAttribute, info.finderInfo, &attributeError)) {
                    attributesKept = false;
                    return true;
                }
                if (rsrcLength != 0) {
                    Bytes rsrc;
                    Error readError;
                    // copyFork would append the fork to the file's data, so the pieces are
                    // collected in memory instead, and setAttribute takes the whole value at once.
                    // This point is reached only for a declared length of 65536 bytes or less.
                    if (!partition_.readFork(
                            record, HFSForkType::Resource,
                            [&](std::span<const uint8_t> piece) {
                                if (cancelled()) return false;
                                rsrc.insert(rsrc.end(), piece.begin(), piece.end());
                                return true;
                            },
                            &readError)) {
                        readFailure_ = QWErrorText(readError);
                        return false;
                    }
                    if (!out.setAttribute(kResourceForkAttribute, rsrc, &attributeError)) {
                        attributesKept = false;
                        return true;
                    }
                }
                auto metadata = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, 0), kAppleDoubleMagic,
                                                            kAppleDoubleNetatalkAttributeVersion);
                if (metadata && !out.setAttribute(kNetatalkMetadataAttribute, *metadata, &attributeError)) {
                    attributesKept = false;
                }
                return true;
            };
            if (!writeFile(place, place.hostName, fill, info.modificationDate, readOnly, &written)) return false;
            // The sidecar repeats everything, including the resource fork and any attribute
            // already set, so it is complete by itself.
            if (written && !attributesKept) {
                emit(HFSExtractEvent::Kind::Sidecar, place.hfsPath, place.hostPath,
                     QWLocalizedText("EXTRACT_ATTRIBUTES_REFUSED %@", std::strerror(attributeError)));
                if (!writeAppleDoubleSidecar(&record, info, place)) return false;
            }
            break;
        }
        case HFSExtractConvention::Basilisk:
            if (!writeFile(place, place.hostName, dataOnly, info.modificationDate, readOnly, &written)) return false;
            if (written && !writeEmulatorSidecars(&record, info, place, emulator)) return false;
            break;
    }
    if (written) {
        ++summary_.files;
        // The count covers the lengths of the two forks, without headers or padding, and a skipped
        // file adds nothing. Unlike a folder, whose event comes before its contents, a file is
        // announced once it has been written.
        summary_.bytes += dataLength + rsrcLength;
        emit(HFSExtractEvent::Kind::Item, place.hfsPath, place.hostPath, {}, dataLength + rsrcLength);
    }
    return true;
}

}  // namespace hfs::detail
