// Blessing a system folder, so that a Mac can start up from the volume.
//
// A Mac looks for its System file in the folder whose CNID is drFndrInfo[0]
// of the MDB (the "blessed" folder), and the boot code that loads it lies in
// the volume's boot blocks (sectors 0 and 1). The System file carries those
// 1024 bytes as its 'boot' resource 1; copying them is what an installer does.
//
// Chosen by default: the first folder (in catalog order) directly in the
// volume's root that holds a System file (type 'zsys', creator 'MACS') and a
// Finder (type 'FNDR'). HFSBuildOptions::blessFolder names another folder,
// HFSBuildOptions::bless false turns blessing off. A volume that is not
// blessed keeps drFndrInfo[0] = 0 and zero boot blocks; so does, for its boot
// blocks, a blessed folder without a usable System file (warned about: the
// disk is not startable). A top-level folder holding files named System and
// Finder of other types is not blessed, and a warning says why: such files
// are often a system folder copied through a file system that lost their types.
//
// What was done ("Blessed ...", where the boot blocks came from) goes to the
// diagnostic log as notices; what was not done, as warnings.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "generator/HFSBuildState.h"
#include "macfiles/ResourceMap.h"
#include "codec/HFSSerialization.h"
#include "records/HFSCatalogRecord.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// Resource data offsets are 24 bits wide: no sound resource fork needs more
// than its 16 MiB of data, a 16 MiB map and the header.
constexpr uint64_t kLargestResourceFork = (uint64_t{1} << 25) + 256;

std::filesystem::path standardizedPath(const std::filesystem::path& url) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(url, ec);
    return (ec ? url : absolute).lexically_normal();
}

// Every byte of a host fork, or nothing with an error.
std::optional<Bytes> readHostFork(const HostForkSource& fork, Error* error) {
    if (fork.length > kLargestResourceFork) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "RESOURCE_FORK_TOO_BIG %@", fork.length);
        return std::nullopt;
    }
    auto reader = HostForkReader::open(fork, error);
    if (!reader) return std::nullopt;
    Bytes bytes(static_cast<size_t>(fork.length));
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t n = reader->read(std::span<uint8_t>(bytes).subspan(done));
        if (n == 0) break;
        done += n;
    }
    bytes.resize(done);
    return bytes;
}

// The HFS name of a folder of the build, from its record's key.
std::string folderName(const HFSPartition::BuildState& state, uint32_t cnid) {
    const size_t index = state.folderIndex(cnid);
    if (index >= state.folders.size()) return std::string();
    HFSCatalogKey key{};
    if (!HFSSerialization::loadCatalogKey(key, state.leaves.record(state.folders[index].record))) return std::string();
    return HFSNameFromBuffer(key.nodeName);
}

// A type or creator code as messages quote it; "none" for zero, a file without one.
std::string typeText(uint32_t code) {
    if (code == 0) return QWLocalizedText("BLESS_NO_TYPE");
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text + "'";
}

bool isNamed(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The files named System and Finder (case aside) of one top-level folder.
struct NamedSystemFiles {
    std::optional<FInfo> system, finder;
};

// Says why no top-level folder was blessed when one holds files named System
// and Finder whose types do not make them a system (only a warning: nothing
// is wrong with the volume).
void warnAboutUnblessedSystemFolders(const HFSPartition::BuildState& state) {
    std::map<uint32_t, NamedSystemFiles> candidates;  // by folder index, in catalog order
    for (const HFSPartition::BuildState::File& file : state.files) {
        if (file.folder >= state.folders.size() || state.folders[file.folder].parentID != kHFSRootFolderID) continue;
        const std::span<const uint8_t> record = state.leaves.record(file.record);
        HFSCatalogKey key{};
        HFSCatalogFile body{};
        if (!HFSSerialization::loadCatalogKey(key, record) ||
            !HFSSerialization::loadFileRecord(body, record.subspan(HFSLeafNodeBuffer::bodyOffset(record))))
            continue;
        const std::string name = HFSNameFromBuffer(key.nodeName);
        NamedSystemFiles& named = candidates[file.folder];
        if (isNamed(name, "system") && !named.system) named.system = body.userInfo;
        if (isNamed(name, "finder") && !named.finder) named.finder = body.userInfo;
    }
    for (const auto& [index, named] : candidates) {
        if (!named.system || !named.finder) continue;
        QWLogWarning(QWLocalizedText("BLESS_NOT_SYSTEM_TYPES %@ %@ %@ %@",
                                     folderName(state, state.folders[index].cnid),
                                     typeText(named.system->fdType), typeText(named.system->fdCreator),
                                     typeText(named.finder->fdType)));
    }
}

}  // namespace

bool HFSPartition::blessSystemFolder(const std::filesystem::path& url, Error* error) {
    if (!buildOptions_.bless || !buildState_) return true;
    BuildState& state = *buildState_;

    // The System file (the one of lowest CNID) and whether a Finder is
    // beside it, per folder, were noted by the scan.
    uint32_t blessed = 0;
    if (!buildOptions_.blessFolder.empty()) {
        const std::filesystem::path wanted = buildOptions_.blessFolder.is_absolute()
                                                 ? buildOptions_.blessFolder
                                                 : url / buildOptions_.blessFolder;
        const std::string path = standardizedPath(wanted).string();
        auto folder = std::find_if(state.folders.begin(), state.folders.end(),
                                   [&](const BuildState::Folder& f) { return f.path == path; });
        if (folder == state.folders.end()) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "BLESS_FOLDER_NOT_FOUND %@",
                            buildOptions_.blessFolder.string());
            return false;
        }
        blessed = folder->cnid;
    } else {
        // Folder CNIDs follow catalog order within a folder, so the lowest one wins.
        for (const BuildState::Folder& folder : state.folders) {
            if (folder.parentID == kHFSRootFolderID && state.systemFiles.count(folder.cnid) != 0 &&
                state.foldersWithFinder.count(folder.cnid) != 0) {
                blessed = folder.cnid;
                break;
            }
        }
        if (blessed == 0) {
            warnAboutUnblessedSystemFolders(state);
            return true;
        }
    }
    masterDirectoryBlock_.drFndrInfo[0] = blessed;
    QWLogNotice(QWLocalizedText("BLESSED_FOLDER %@", folderName(state, blessed)));

    const auto system = state.systemFiles.find(blessed);
    if (system == state.systemFiles.end()) {
        QWLogWarning(QWLocalizedText("BOOT_BLOCKS_NO_SYSTEM %@", folderName(state, blessed)));
        return true;
    }
    const std::string& systemName = system->second.name;
    Error problem;
    auto fork = readHostFork(system->second.resourceFork, &problem);
    auto resources = fork ? ResourceMap::resourceMapWithFork(std::move(*fork), &problem) : nullptr;
    if (!resources) {
        QWLogWarning(QWLocalizedText("BOOT_BLOCKS_UNREADABLE %@ %@", systemName, problem.description));
        return true;
    }
    const std::optional<Bytes> bootBlocks = bootBlocksOfSystemFile(*resources);
    if (!bootBlocks) {
        QWLogWarning(QWLocalizedText("BOOT_BLOCKS_NONE %@", systemName));
        return true;
    }
    auto image = diskImage();
    if (!image || !image->fileHandle()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
        return false;
    }
    image->fileHandle()->seekToFileOffset(offset());
    image->fileHandle()->writeData(*bootBlocks);
    QWLogNotice(QWLocalizedText("BOOT_BLOCKS_FROM %@", systemName));
    return true;
}

}  // namespace hfs
