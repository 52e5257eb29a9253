/*
 * Gathers what an image file tells about its container, partition map and HFS volumes into one
 * CLIImageInfo, then writes that as text or JSON. The command first offers the image to the MFS
 * code, then rolls back an interrupted edit, and only then reads, so the report describes a
 * settled image. Reading goes through one file handle whose position is shared, so each helper
 * that uses it seeks first. The writers only format the collected values, and the summary line of
 * a build draws on the same structure.
 */
#include "cli/CLIInfoCommand.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "btree/HFSCatalogSalvage.h"
#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLIMFSCommands.h"
#include "cli/CLIText.h"
#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "support/FileHandle.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/HFSVolumeItem.h"

namespace hfs::cli {
namespace {

constexpr uint16_t kBootBlocksSignature = 0x4C4B;  // bbID "LK": boot code a Mac runs
constexpr uint64_t kBootBlocksBytes = 1024;
// Folders the search for the blessed folder reads at most: a damaged catalog
// may loop, and a blessed folder is near the root on every real volume.
constexpr size_t kMostFoldersSearched = 100000;
// Entries of a partition map listed at most (the map's own count is read from disk).
constexpr uint32_t kMostMapEntries = 256;

// A fixed-width field of a partition map entry: ASCII up to its first zero,
// other bytes shown as '?' (the map's names are Mac OS Roman at best).
std::string fieldText(const char* field, size_t width) {
    std::string text;
    // The width is tested before the byte is read, since a name that fills its field has no
    // closing zero.
    for (size_t i = 0; i < width && field[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(field[i]);
        text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    return text;
}

// The map's entries, each at the start of its own block (512 bytes, or 2048
// on CD-ROMs, as the DDM says), as far as the first says and the file holds;
// the map starts at `base` (a wrapper's data fork).
std::vector<CLIMapEntry> partitionMapEntries(FileHandle& file, uint64_t fileSize, uint64_t base, uint64_t blockSize) {
    std::vector<CLIMapEntry> entries;
    // One is enough to get the first entry read; its own count then takes over. A first entry that
    // says 3 gives entries 1 to 3, and one that says 0 is still listed itself, after which the
    // loop ends.
    uint32_t count = 1;
    for (uint32_t index = 1; index <= count && index <= kMostMapEntries; ++index) {
        // Entry 1 is one block past the base, because block 0 holds the driver descriptor. With
        // 2048-byte blocks entry 2 is at base + 4096.
        const uint64_t at = base + uint64_t{index} * blockSize;
        // Only one sector is read of each entry, even where the map's blocks are larger, so that
        // is all the file has to hold. A cut-off file ends the list and keeps the entries already
        // found.
        if (at + kHFSSectorSize > fileSize) break;
        file.seekToFileOffset(at);
        dpme entry{};
        // A block that does not load as an entry ends the list too, whatever count the first entry
        // gave.
        if (!HFSSerialization::loadPartitionMap(entry, file.readDataOfLength(kHFSSectorSize))) break;
        if (index == 1) count = entry.mapBlockCount;
        entries.push_back({index, fieldText(entry.partitionName, sizeof entry.partitionName),
                           fieldText(entry.partitionType, sizeof entry.partitionType), entry.physicalStartBlock,
                           entry.partitionBlockCount});
    }
    return entries;
}

CLIBootBlocks bootBlocksOf(FileHandle& file, uint64_t offset) {
    file.seekToFileOffset(offset);
    const Bytes bytes = file.readDataOfLength(kBootBlocksBytes);
    BigEndianReader reader(bytes);
    // The signature is asked for first, so boot blocks that carry it are Startable whatever
    // follows. Without it, a single nonzero byte is enough for Other.
    if (reader.u16(0) == kBootBlocksSignature && reader.ok()) return CLIBootBlocks::Startable;
    for (uint8_t byte : bytes) {
        if (byte != 0) return CLIBootBlocks::Other;
    }
    return CLIBootBlocks::Zero;
}

// The path of folder `cnid` below the root, ':' between names, found by a
// breadth-first walk of the catalog; nothing when it is not found.
std::optional<std::string> folderPath(const std::shared_ptr<HFSPartition>& partition, uint32_t cnid) {
    // The root's path is empty but found, which callers must tell from nothing, the answer for a
    // folder that was not found.
    if (cnid == kHFSRootFolderID) return std::string();
    HFSCatalogSalvage catalog(partition);
    // The path of each folder is stored when the folder is queued, so every folder taken from the
    // queue has one to build its children's paths on.
    std::map<uint32_t, std::string> paths{{kHFSRootFolderID, std::string()}};
    std::deque<uint32_t> pending{kHFSRootFolderID};
    std::set<uint32_t> visited;
    while (!pending.empty() && visited.size() < kMostFoldersSearched) {
        const uint32_t folder = pending.front();
        pending.pop_front();
        // A damaged catalog may list one folder in several places or inside itself. Reading each
        // ID once ends such loops, and repeats do not count towards the limit.
        if (!visited.insert(folder).second) continue;
        for (const auto& child : catalog.childrenOfDirectoryWithID(folder)) {
            if (!child->isDirectory()) continue;
            const std::string& parent = paths[folder];
            // No colon goes before a name directly in the root: "Apps" there, then "Apps:Tools"
            // below it.
            std::string path = (parent.empty() ? "" : parent + ":") + HFSVolumeItem::itemForRecord(*child).name;
            if (child->cnid() == cnid) return path;
            // emplace keeps the first path when an ID turns up again, and adding to a std::map
            // leaves the `parent` reference valid for the next child.
            paths.emplace(child->cnid(), std::move(path));
            pending.push_back(child->cnid());
        }
    }
    return std::nullopt;
}

CLIVolumeInfo volumeInfo(const std::shared_ptr<HFSPartition>& partition, FileHandle& file) {
    CLIVolumeInfo volume;
    const HFSMasterDirectoryBlock mdb = partition->masterDirectoryBlock();
    volume.name = partition->volumeName();
    volume.offset = partition->offset();
    volume.size = partition->length();
    volume.blockSize = partition->allocationBlockSize();
    volume.blocks = partition->numberOfAllocationBlocks();
    volume.freeBlocks = partition->numberOfUnusedAllocationBlocks();
    volume.files = partition->numberOfFilesInVolume();
    volume.folders = partition->numberOfFoldersInVolume();
    // A date of zero is one never set ("never backed up"), not 1904-01-01.
    if (mdb.drCrDate != 0) volume.created = partition->creationDate();
    if (mdb.drLsMod != 0) volume.modified = partition->modificationDate();
    if (mdb.drVolBkUp != 0) volume.backedUp = partition->backupDate();
    volume.blessedFolderID = mdb.drFndrInfo[0];
    // A nonzero ID whose folder is not found leaves blessedFolder empty. The ID stays, so the
    // report can still name the folder by number.
    if (volume.blessedFolderID != 0) volume.blessedFolder = folderPath(partition, volume.blessedFolderID);
    // This moves the position of the shared handle, so code that reads from it later has to seek
    // again.
    volume.bootBlocks = bootBlocksOf(file, partition->offset());
    volume.unmountedCleanly = partition->isUnmounted();
    volume.softwareLocked = partition->isSoftwareLocked();
    volume.needs = HFSMacOSNeededForVolume(volume.size);
    return volume;
}

// "1 file", "2 files": the key for one, and the key for any other count.
std::string countText(uint64_t count, const char* oneKey, const char* manyKey) {
    return count == 1 ? QWLocalizedText(oneKey) : QWLocalizedText(manyKey, count);
}

// Gives an empty text both for no date and for one that cannot be converted. The callers test for
// no date first, so that "never" and null stand for an unset date alone.
std::string dateText(const std::optional<HostDate>& date, const char* format, bool utc) {
    if (!date) return std::string();
    // The offset turns the host date into Unix seconds, the reverse of what parseDate does, and
    // the cast drops any fraction of a second.
    const auto seconds = static_cast<std::time_t>(*date + kHostDateUnixOffset);
    std::tm parts{};
    // The formats used here make at most 20 characters. strftime returns 0 for a result that does
    // not fit, and that is treated as a failed conversion.
    char text[40];
    const bool converted = utc ? ::gmtime_r(&seconds, &parts) != nullptr : ::localtime_r(&seconds, &parts) != nullptr;
    if (!converted || std::strftime(text, sizeof text, format, &parts) == 0) return std::string();
    return text;
}

std::string shownDate(const std::optional<HostDate>& date) {
    return date ? dateText(date, "%Y-%m-%d %H:%M:%S", false) : QWLocalizedText("INFO_NEVER");
}

std::string needsText(HFSMacOSNeeded needs) {
    switch (needs) {
        case HFSMacOSNeeded::System75: return QWLocalizedText("INFO_NEEDS_SYSTEM_7_5");
        case HFSMacOSNeeded::System752: return QWLocalizedText("INFO_NEEDS_SYSTEM_7_5_2");
        case HFSMacOSNeeded::AnyVersion: break;
    }
    return QWLocalizedText("INFO_NEEDS_ANY");
}

// These words go into the JSON and are not looked up as localized text, so a script can compare
// them. Changing one changes the output format; the same holds for kindKey.
const char* needsKey(HFSMacOSNeeded needs) {
    switch (needs) {
        case HFSMacOSNeeded::System75: return "System 7.5";
        case HFSMacOSNeeded::System752: return "System 7.5.2";
        case HFSMacOSNeeded::AnyVersion: break;
    }
    return "any";
}

std::string blessingText(const CLIVolumeInfo& volume) {
    // Without a blessed folder the boot blocks are not mentioned at all. With one, they choose
    // among three sentences, and all-zero boot blocks fall through to the last.
    if (volume.blessedFolderID == 0) return QWLocalizedText("INFO_NOT_BLESSED");
    const std::string folder = volume.blessedFolder ? "'" + printableText(*volume.blessedFolder) + "'"
                                                    : QWLocalizedText("INFO_FOLDER_ID %@", volume.blessedFolderID);
    switch (volume.bootBlocks) {
        case CLIBootBlocks::Startable: return QWLocalizedText("INFO_BLESSED_STARTABLE %@", folder);
        case CLIBootBlocks::Other: return QWLocalizedText("INFO_BLESSED_UNKNOWN_BOOT %@", folder);
        case CLIBootBlocks::Zero: break;
    }
    return QWLocalizedText("INFO_BLESSED_NOT_STARTABLE %@", folder);
}

std::string kindText(const CLIImageInfo& info) {
    switch (info.kind) {
        case CLIImageInfo::Kind::Partitioned:
            // Counts the entries that could be listed, at most 256, which may be fewer than the
            // map claims.
            return QWLocalizedText("INFO_KIND_PARTITIONED %@ %@", HFSFormatByteCount(info.size),
                                   countText(info.map.size(), "INFO_ONE_ENTRY", "INFO_ENTRIES %@"));
        case CLIImageInfo::Kind::DiskCopy:
            return QWLocalizedText("INFO_KIND_DISKCOPY %@ %@", HFSFormatByteCount(info.size),
                                   printableText(info.diskCopyName));
        case CLIImageInfo::Kind::Bare: break;
    }
    return QWLocalizedText("INFO_KIND_BARE %@", HFSFormatByteCount(info.size));
}

const char* kindKey(CLIImageInfo::Kind kind) {
    switch (kind) {
        case CLIImageInfo::Kind::Partitioned: return "partitioned";
        case CLIImageInfo::Kind::DiskCopy: return "diskcopy";
        case CLIImageInfo::Kind::Bare: break;
    }
    return "bare";
}

void appendVolumeText(std::string& out, const CLIVolumeInfo& volume, size_t index, size_t count) {
    auto line = [&out](const std::string& text) { out += "  " + text + "\n"; };
    // The index counts from zero and is shown from one: index 0 of 2 volumes reads as volume 1 of
    // 2.
    out += QWLocalizedText("INFO_VOLUME %@ %@ %@ %@", index + 1, count, printableText(volume.name), volume.offset) +
           "\n";
    line(QWLocalizedText("INFO_SIZE %@ %@ %@", HFSFormatByteCount(volume.size), volume.blocks, volume.blockSize));
    line(QWLocalizedText("INFO_FREE %@ %@", QWByteCountText(volume.freeBytes()), volume.freeBlocks));
    line(QWLocalizedText("INFO_COUNTS %@ %@", countText(volume.files, "INFO_ONE_FILE", "INFO_FILES %@"),
                         countText(volume.folders, "INFO_ONE_FOLDER", "INFO_FOLDERS %@")));
    line(QWLocalizedText("INFO_CREATED %@", shownDate(volume.created)));
    line(QWLocalizedText("INFO_MODIFIED %@", shownDate(volume.modified)));
    line(QWLocalizedText("INFO_BACKED_UP %@", shownDate(volume.backedUp)));
    line(blessingText(volume));
    line(QWLocalizedText(volume.unmountedCleanly ? "INFO_CLEAN" : "INFO_NOT_CLEAN"));
    if (volume.softwareLocked) line(QWLocalizedText("INFO_LOCKED"));
    line(needsText(volume.needs));
}

// The Z in the format means UTC, so the conversion must be UTC as well, while the text report
// shows local time. In a zone two hours ahead, 14:00:00 in the text is 12:00:00Z here.
std::string jsonDate(const std::optional<HostDate>& date) {
    return date ? CLIJSONString(dateText(date, "%Y-%m-%dT%H:%M:%SZ", true)) : "null";
}

// Doubled braces are how fmt writes a single one. The object ends without a comma or newline,
// because only the caller knows whether another volume follows. A null blessedFolder means either
// none blessed or one not found; blessedFolderID is 0 only in the first case.
void appendVolumeJSON(std::string& out, const CLIVolumeInfo& volume) {
    out += fmt::format(
        "    {{\"name\": {}, \"offset\": {}, \"size\": {}, \"blockSize\": {}, \"blocks\": {}, \"freeBlocks\": {}, "
        "\"freeBytes\": {}, \"files\": {}, \"folders\": {}, \"created\": {}, \"modified\": {}, \"backedUp\": {}, "
        "\"blessedFolderID\": {}, \"blessedFolder\": {}, \"startable\": {}, \"unmountedCleanly\": {}, "
        "\"locked\": {}, \"needs\": {}}}",
        CLIJSONString(volume.name), volume.offset, volume.size, volume.blockSize, volume.blocks, volume.freeBlocks,
        volume.freeBytes(), volume.files, volume.folders, jsonDate(volume.created), jsonDate(volume.modified),
        jsonDate(volume.backedUp), volume.blessedFolderID,
        volume.blessedFolder ? CLIJSONString(*volume.blessedFolder) : "null", volume.isStartable(),
        volume.unmountedCleanly, volume.softwareLocked, CLIJSONString(needsKey(volume.needs)));
}

}  // namespace

std::optional<CLIImageInfo> CLIImageInfoOfFile(const std::filesystem::path& image, std::string* problem) {
    // The layout and the disk image below are found with the same options, so the container
    // described and the volumes listed come from the same reading of the file.
    const HFSImageLayout layout = HFSImageLayoutOfFile(image, imageFindOptions());
    if (layout.problem) {
        *problem = layoutProblemText(image, layout);
        return std::nullopt;
    }
    Error error;
    auto diskImage = HFSDiskImage::diskImageWithURL(image, imageFindOptions(), &error);
    if (!diskImage) {
        *problem = QWLocalizedText("CLI_IMAGE_DAMAGED %@ %@", quotedPath(image), QWErrorText(error));
        return std::nullopt;
    }
    CLIImageInfo info;
    // Borrowed from diskImage, which has to stay alive as long as this reference is used.
    FileHandle& file = *diskImage->fileHandle();
    // A failed read arrives as an exception from any depth of the helpers. What was collected so
    // far is then dropped, and the caller gets the reason instead of half a report.
    try {
        info.size = file.seekToEndOfFile();
        // The container as the one search found it (a wrapper's image starts at its data fork).
        file.seekToFileOffset(layout.wrapperOffset);
        DiskCopy42Header header{};
        if (layout.container == HFSImageContainer::diskCopy42 &&
            HFSSerialization::loadDiskCopyHeader(header, file.readDataOfLength(kDiskCopy42HeaderSize))) {
            info.kind = CLIImageInfo::Kind::DiskCopy;
            // The first byte is the name's length and can say up to 255, so it is held to the
            // bytes that follow it in the field. A damaged length then cannot lead the reading
            // past the header.
            const size_t length = std::min<size_t>(header.diskName[0], sizeof header.diskName - 1);
            info.diskCopyName = fieldText(reinterpret_cast<const char*>(header.diskName + 1), length);
        } else if (layout.container == HFSImageContainer::partitionMap) {
            // The entries are listed from the map's own blocks (of the decoded disk, for a .dmg).
            info.kind = CLIImageInfo::Kind::Partitioned;
            // A layout that gives no block size gets the sector size. With zero, every entry would
            // be looked for at the base itself.
            info.mapBlockSize = layout.mapBlockSize ? layout.mapBlockSize : kHFSSectorSize;
            // In a decoded disk the map counts from the disk's own start. The wrapper's offset
            // matters only where the handle shows the file as stored.
            const uint64_t base = layout.encoding == HFSImageEncoding::none ? layout.wrapperOffset : 0;
            info.map = partitionMapEntries(file, info.size, base, info.mapBlockSize);
        }
        for (const auto& partition : diskImage->partitions()) info.volumes.push_back(volumeInfo(partition, file));
    } catch (const FileHandleException& exception) {
        *problem = QWLocalizedText("CLI_IMAGE_UNREADABLE %@ %@", quotedPath(image), exception.reason());
        return std::nullopt;
    }
    info.notices = diskImage->shortVolumeNotices();
    // The encoding decides first, and the wrapper is named only when there is none. For a plain
    // file the word stays empty, and both writers then leave the storage out.
    switch (layout.encoding) {
        case HFSImageEncoding::udif: info.storage = "udif"; break;
        case HFSImageEncoding::ndif: info.storage = "ndif"; break;
        case HFSImageEncoding::binHex: info.storage = "binhex"; break;
        case HFSImageEncoding::none:
            if (layout.wrapper == HFSImageWrapper::macBinary) info.storage = "macbinary";
            if (layout.wrapper == HFSImageWrapper::appleSingle) info.storage = "applesingle";
            break;
    }
    return info;
}

namespace {
// Called only with a word that is not empty, so the last return stands for "applesingle". A new
// storage word needs its own line here, or it would be shown as AppleSingle.
std::string storageText(const std::string& storage) {
    if (storage == "udif") return QWLocalizedText("INFO_STORED_UDIF");
    if (storage == "ndif") return QWLocalizedText("INFO_STORED_NDIF");
    if (storage == "binhex") return QWLocalizedText("INFO_STORED_BINHEX");
    if (storage == "macbinary") return QWLocalizedText("INFO_STORED_MACBINARY");
    return QWLocalizedText("INFO_STORED_APPLESINGLE");
}
}  // namespace

std::string CLIImageInfoText(const std::filesystem::path& image, const CLIImageInfo& info) {
    std::string out = QWLocalizedText("INFO_IMAGE %@ %@", quotedPath(image), kindText(info)) + "\n";
    if (!info.storage.empty()) out += "  " + storageText(info.storage) + "\n";
    if (!info.map.empty() && info.mapBlockSize != kHFSSectorSize)
        out += "  " + QWLocalizedText("INFO_MAP_BLOCK_SIZE %@", info.mapBlockSize) + "\n";
    for (const CLIMapEntry& entry : info.map) {
        // Entry sizes count in the map's blocks, not in sectors. The count is widened before the
        // multiplication: 2097152 blocks of 2048 bytes make 4294967296, one more than 32 bits
        // hold.
        out += "  " +
               QWLocalizedText("INFO_MAP_ENTRY %@ %@ %@ %@ %@ %@", entry.index, entry.type, entry.name,
                               entry.firstBlock, entry.blocks,
                               HFSFormatByteCount(uint64_t{entry.blocks} * info.mapBlockSize)) +
               "\n";
    }
    for (size_t i = 0; i < info.volumes.size(); ++i) appendVolumeText(out, info.volumes[i], i, info.volumes.size());
    for (const std::string& notice : info.notices) out += notice + "\n";
    return out;
}

std::string CLIImageInfoJSON(const std::filesystem::path& image, const CLIImageInfo& info) {
    // Each member before "volumes" brings its own trailing comma. That works because "volumes" and
    // "notices" are always written, so an optional member is never the last.
    std::string out = fmt::format("{{\n  \"image\": {},\n  \"kind\": {},\n  \"size\": {},\n",
                                  CLIJSONString(image.string()), CLIJSONString(kindKey(info.kind)), info.size);
    if (!info.storage.empty()) out += fmt::format("  \"storage\": {},\n", CLIJSONString(info.storage));
    if (info.kind == CLIImageInfo::Kind::DiskCopy) {
        out += fmt::format("  \"diskCopyName\": {},\n", CLIJSONString(info.diskCopyName));
    }
    // Decided by the kind and not by the entries, so a partitioned image whose map could not be
    // listed still has the key, with an empty array.
    if (info.kind == CLIImageInfo::Kind::Partitioned) {
        out += fmt::format("  \"mapBlockSize\": {},\n", info.mapBlockSize);
        out += "  \"partitionMap\": [\n";
        for (size_t i = 0; i < info.map.size(); ++i) {
            const CLIMapEntry& entry = info.map[i];
            out += fmt::format("    {{\"index\": {}, \"name\": {}, \"type\": {}, \"firstBlock\": {}, \"blocks\": {}}}{}\n",
                               entry.index, CLIJSONString(entry.name), CLIJSONString(entry.type), entry.firstBlock,
                               entry.blocks, i + 1 < info.map.size() ? "," : "");
        }
        out += "  ],\n";
    }
    out += "  \"volumes\": [\n";
    for (size_t i = 0; i < info.volumes.size(); ++i) {
        appendVolumeJSON(out, info.volumes[i]);
        // Closes the line appendVolumeJSON left open; JSON allows no comma after the last volume.
        out += i + 1 < info.volumes.size() ? ",\n" : "\n";
    }
    out += "  ],\n  \"notices\": [";
    for (size_t i = 0; i < info.notices.size(); ++i) {
        out += (i == 0 ? "" : ", ") + CLIJSONString(info.notices[i]);
    }
    out += "]\n}\n";
    return out;
}

std::string CLIBuildSummaryLine(const std::filesystem::path& shownImage, const CLIImageInfo& info) {
    // The size shown is the whole image's, while these are sums over its volumes: two volumes with
    // 3 and 4 files are reported as 7 files.
    uint64_t freeBytes = 0, files = 0, folders = 0;
    for (const CLIVolumeInfo& volume : info.volumes) {
        freeBytes += volume.freeBytes();
        files += volume.files;
        folders += volume.folders;
    }
    return QWLocalizedText("CLI_BUILD_SUMMARY %@ %@ %@ %@ %@", quotedPath(shownImage), HFSFormatByteCount(info.size),
                           QWByteCountText(freeBytes), countText(files, "INFO_ONE_FILE", "INFO_FILES %@"),
                           countText(folders, "INFO_ONE_FOLDER", "INFO_FOLDERS %@"));
}

int runInfoCommand(const CLIInfoRequest& request) {
    if (auto status = runMFSInfoCommand(request)) return *status;  // an MFS floppy (CLIMFSCommands.h)
    if (!recoverInterruptedEdit(request.image)) return kExitFailure;
    std::string problem;
    auto info = CLIImageInfoOfFile(request.image, &problem);
    if (!info) {
        printError(problem);
        return kExitFailure;
    }
    // The whole report is built before any of it is written, so an image that fails puts its
    // reason on standard error and no partial JSON on standard output.
    const std::string text =
        request.json ? CLIImageInfoJSON(request.image, *info) : CLIImageInfoText(request.image, *info);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return kExitSuccess;
}

}  // namespace hfs::cli
