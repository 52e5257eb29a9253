// HFSImageChecking: finding the volumes of an image file, our own checker in
// process, the outcome and its finding lines. The platform checker's run and
// its copy of a volume are in HFSImageCheckProgram.cpp.
#include "check/HFSImageChecking.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "check/HFSChecker.h"
#include "check/HFSImageCheckProgram.h"
#include "codec/BigEndian.h"
#include "codec/HFSDiskStructures.h"
#include "codec/HFSSerialization.h"
#include "support/FileHandle.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

constexpr uint64_t kMDBOffset = 1024;                 // the MDB, from the volume's start
constexpr uint64_t kPartitionMapOffset = 512;         // the map's first entry
constexpr uint16_t kHFSSignature = 0x4244;            // 'BD'
constexpr uint16_t kHFSPlusSignature = 0x482B;        // 'H+'
constexpr uint16_t kHFSXSignature = 0x4858;           // 'HX'
constexpr uint64_t kVolumeNameOffset = 36;            // drVN in the MDB
constexpr uint64_t kVolumeNameBuffer = 28;            // its length byte and 27 bytes
constexpr char kAppleHFSType[] = "Apple_HFS";         // with its terminating zero byte
// An Apple partition map has one entry per sector from sector 1; real maps hold
// a handful, and a count beyond this is damage, not a disk: it must not make
// the scan read the whole of a large file.
constexpr uint64_t kMostMapEntries = 256;

struct Sectors {
    FileHandle& file;
    uint64_t size;
    // `length` bytes at `offset`, or fewer at the end of the file.
    Bytes read(uint64_t offset, size_t length) const {
        if (offset >= size) return {};
        file.seekToFileOffset(offset);
        return file.readDataOfLength(length);
    }
    uint16_t signatureAt(uint64_t offset) const {
        Bytes bytes = read(offset, 2);
        return bytes.size() == 2 ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : 0;
    }
    // The volume's name; "untitled" when its MDB holds none.
    std::string volumeNameAt(uint64_t volumeOffset) const {
        if (signatureAt(volumeOffset + kMDBOffset) != kHFSSignature) return "untitled";
        Bytes buffer = read(volumeOffset + kMDBOffset + kVolumeNameOffset, kVolumeNameBuffer);
        std::string name = HFSSerialization::decodeHFSFilenameFromBuffer(buffer).value_or(std::string());
        return name.empty() ? "untitled" : name;
    }
};

// The Apple_HFS entries of the map, as HFSDiskImage::scanPartitionMap takes
// them: entries 2 to the map's count (entry 1 describes the map), each in the
// file and overlapping none taken before it.
std::vector<HFSImageVolume> partitionsInMap(const Sectors& sectors, const dpme& first) {
    std::vector<HFSImageVolume> volumes;
    const uint64_t count = std::min<uint64_t>(first.mapBlockCount, kMostMapEntries);
    for (uint64_t i = 1; i < count; ++i) {
        const uint64_t entryOffset = kPartitionMapOffset * (i + 1);
        if (entryOffset >= sectors.size) break;
        dpme entry{};
        if (!HFSSerialization::loadPartitionMap(entry, sectors.read(entryOffset, kHFSPartitionMapEntrySize))) continue;
        if (std::memcmp(entry.partitionType, kAppleHFSType, sizeof kAppleHFSType) != 0) continue;
        HFSImageVolume volume;
        volume.offset = uint64_t{entry.physicalStartBlock} * kHFSSectorSize;
        volume.length = uint64_t{entry.partitionBlockCount} * kHFSSectorSize;
        volume.isPartition = true;
        const bool overlaps = std::any_of(volumes.begin(), volumes.end(), [&](const HFSImageVolume& taken) {
            return volume.offset < taken.offset + taken.length && taken.offset < volume.offset + volume.length;
        });
        // A partition past the end of the file is not there; one cut short is
        // a volume with problems, for the checker to tell.
        if (overlaps || volume.offset >= sectors.size) continue;
        volume.length = std::min(volume.length, sectors.size - volume.offset);
        volume.name = sectors.volumeNameAt(volume.offset);
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

HFSImageLayout layoutOfSectors(const Sectors& sectors) {
    HFSImageLayout layout;
    // A DiskCopy 4.2 image, as HFSDiskImage::openExisting knows it: the disk's
    // sectors follow the 84-byte header.
    DiskCopy42Header header{};
    if (HFSSerialization::loadDiskCopyHeader(header, sectors.read(0, kDiskCopy42HeaderSize)) &&
        header.dataSize != 0 && header.dataSize % kHFSSectorSize == 0 &&
        rangeFits(sectors.size, kDiskCopy42HeaderSize, header.dataSize)) {
        layout.volumes.push_back(HFSImageVolume{kDiskCopy42HeaderSize, header.dataSize,
                                                sectors.volumeNameAt(kDiskCopy42HeaderSize), true, true});
        return layout;
    }
    dpme first{};
    if (HFSSerialization::loadPartitionMap(first, sectors.read(kPartitionMapOffset, kHFSPartitionMapEntrySize))) {
        layout.volumes = partitionsInMap(sectors, first);
        if (layout.volumes.empty()) layout.problem = HFSImageLayoutProblem::noHFSPartition;
        return layout;
    }
    const uint16_t signature = sectors.signatureAt(kMDBOffset);
    if (signature == kHFSSignature) {
        layout.volumes.push_back(HFSImageVolume{0, sectors.size, sectors.volumeNameAt(0), false, false});
    } else if (signature == kHFSPlusSignature || signature == kHFSXSignature) {
        layout.problem = HFSImageLayoutProblem::hfsPlus;
    } else {
        layout.problem = HFSImageLayoutProblem::notAnImage;
    }
    return layout;
}

HFSImageLayout layoutProblem(HFSImageLayoutProblem problem, std::string text = {}) {
    HFSImageLayout layout;
    layout.problem = problem;
    layout.problemText = std::move(text);
    return layout;
}

// Our checker, in place: a bare volume is the whole file, any other a window of it.
HFSVolumeCheck checkInProcess(const std::filesystem::path& image, const HFSImageVolume& volume,
                              const HFSImageCheckOptions& options) {
    HFSVolumeCheck check;
    check.volume = volume;
    auto line = [&options](std::string_view text) {
        if (!options.transcript) return;
        std::string withEnd(text);
        withEnd += '\n';
        options.transcript(withEnd);
    };
    const HFSCheckResult result = volume.isPartition ? HFSCheckVolume(image, volume.offset, volume.length, line)
                                                     : HFSCheckImage(image, line);
    check.exitStatus = HFSCheckExitStatus(result.verdict);
    if (result.verdict == HFSCheckVerdict::valid) {
        check.outcome = HFSImageCheckOutcome::passed;
        return check;
    }
    check.outcome = HFSImageCheckOutcome::failed;
    check.onlyHFSUtilsLeftovers = result.hasOnlyHFSUtilsLeftovers();
    for (const HFSCheckFinding& finding : result.findings) {
        check.findings.push_back(finding.where.empty() ? finding.message : finding.where + ": " + finding.message);
    }
    return check;
}

bool isCancelled(const HFSImageCheckOptions& options) {
    return options.cancelFlag && options.cancelFlag->load(std::memory_order_relaxed);
}

std::string_view trimmed(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

HFSImageLayout HFSImageLayoutOfFile(const std::filesystem::path& image) {
    std::error_code ec;
    const auto status = std::filesystem::status(image, ec);
    // A folder on the way that may not be searched hides the image: that is no "not found".
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return layoutProblem(HFSImageLayoutProblem::unreadable, ec.message());
    if (!std::filesystem::exists(status)) return layoutProblem(HFSImageLayoutProblem::notFound);
    if (std::filesystem::is_directory(status)) return layoutProblem(HFSImageLayoutProblem::isFolder);
    // A FIFO or a character device would block or never end.
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_block_file(status)) {
        return layoutProblem(HFSImageLayoutProblem::notAFile);
    }
    Error error;
    auto file = FileHandle::fileHandleForReading(image, &error);
    if (!file) {
        return layoutProblem(HFSImageLayoutProblem::unreadable, std::strerror(static_cast<int>(error.code)));
    }
    try {
        return layoutOfSectors(Sectors{*file, file->seekToEndOfFile()});
    } catch (const FileHandleException& e) {
        return layoutProblem(HFSImageLayoutProblem::unreadable, e.reason());
    }
}

HFSCheckerChoice HFSDefaultImageChecker() {
    if (auto host = findHostHFSChecker()) return HFSCheckerChoice{*host, false};
    return HFSCheckerChoice{findBundledHFSChecker().value_or(std::filesystem::path()), true};
}

HFSVolumeCheck HFSCheckImageVolume(const std::filesystem::path& image, const HFSImageVolume& volume,
                                   const HFSImageCheckOptions& options) {
    HFSVolumeCheck check;
    check.volume = volume;
    if (!options.checker) {
        check.reason = HFSNotCheckedReason::noChecker;
    } else if (isCancelled(options)) {
        check.reason = HFSNotCheckedReason::cancelled;
    } else if (options.checker->isBundled) {
        check = checkInProcess(image, volume, options);
    } else {
        check = HFSCheckVolumeWithProgram(image, volume, options);
    }
    // A check that ran to its end while the cancel came claims no verdict.
    if (isCancelled(options)) {
        check.outcome = HFSImageCheckOutcome::notChecked;
        check.reason = HFSNotCheckedReason::cancelled;
    }
    if (check.outcome != HFSImageCheckOutcome::failed) check.findings.clear();
    return check;
}

HFSImageCheckReport HFSCheckImageFile(const std::filesystem::path& image, const HFSImageCheckOptions& options) {
    HFSImageCheckReport report;
    report.layout = HFSImageLayoutOfFile(image);
    if (report.layout.problem) {
        report.outcome = HFSImageCheckOutcome::failed;
        return report;
    }
    const size_t count = report.layout.volumes.size();
    bool anyFailed = false, anyUnchecked = false;
    for (size_t i = 0; i < count; ++i) {
        const HFSImageVolume& volume = report.layout.volumes[i];
        if (options.volumeStarted) options.volumeStarted(volume, i, count);
        HFSVolumeCheck check = HFSCheckImageVolume(image, volume, options);
        anyFailed = anyFailed || check.outcome == HFSImageCheckOutcome::failed;
        anyUnchecked = anyUnchecked || check.outcome == HFSImageCheckOutcome::notChecked;
        report.cancelled = report.cancelled || check.reason == HFSNotCheckedReason::cancelled;
        if (options.volumeChecked) options.volumeChecked(check, i, count);
        report.volumes.push_back(std::move(check));
        if (report.cancelled) break;
    }
    report.outcome = anyFailed      ? HFSImageCheckOutcome::failed
                     : anyUnchecked ? HFSImageCheckOutcome::notChecked
                                    : HFSImageCheckOutcome::passed;
    if (report.cancelled) report.outcome = HFSImageCheckOutcome::notChecked;
    return report;
}

std::vector<std::string> HFSCheckerFindingLines(std::string_view transcript) {
    std::vector<std::string> indented, unstarred;
    while (!transcript.empty()) {
        const size_t end = transcript.find('\n');
        const std::string_view line = transcript.substr(0, end);
        transcript.remove_prefix(end == std::string_view::npos ? transcript.size() : end + 1);
        const std::string_view text = trimmed(line);
        if (text.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            indented.emplace_back(text);
        } else if (text.front() != '*') {
            unstarred.emplace_back(text);
        }
    }
    return indented.empty() ? unstarred : indented;
}

std::string HFSNotCheckedText(const HFSVolumeCheck& check) {
    std::string why;
    switch (check.reason) {
        case HFSNotCheckedReason::none:
        case HFSNotCheckedReason::noChecker: why = QWLocalizedText("CHECK_WHY_NO_CHECKER"); break;
        case HFSNotCheckedReason::couldNotStart: why = QWLocalizedText("CHECK_WHY_NOT_STARTED %@", check.problemText); break;
        case HFSNotCheckedReason::endedBySignal: why = QWLocalizedText("CHECK_WHY_SIGNAL %@", check.problemText); break;
        case HFSNotCheckedReason::noRoomForCopy: why = QWLocalizedText("CHECK_WHY_NO_ROOM %@", check.problemText); break;
        case HFSNotCheckedReason::copyFailed: why = QWLocalizedText("CHECK_WHY_COPY_FAILED %@", check.problemText); break;
        case HFSNotCheckedReason::cancelled: why = QWLocalizedText("CHECK_WHY_CANCELLED"); break;
    }
    return QWLocalizedText("CHECK_NOT_CHECKED %@ %@", check.volume.name, why);
}

std::string HFSCheckerDescription(const HFSCheckerChoice& checker) {
    return checker.isBundled ? QWLocalizedText("CHECK_OWN_CHECKER") : checker.path.string();
}

}  // namespace hfs
