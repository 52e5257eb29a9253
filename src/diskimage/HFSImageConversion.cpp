// HFSConvertImage: the volume chosen, the new container written around it in
// a temporary file, the check, the rename.
#include "diskimage/HFSImageConversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "check/HFSChecker.h"
#include "codec/HFSSerialization.h"
#include "diskimage/HFSDiskImageKinds.h"
#include "diskimage/HFSImageVolumes.h"
#include "diskimage/UDIFWriter.h"
#include "generator/HFSBuildOptions.h"  // HFSFormatByteCount
#include "support/FileHandle.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// Writes one volume, or a whole partitioned disk, into a new container and puts the result at the
// output path. HFSConvertImage finds the layout of the input, opens its contents and passes both
// to writeOutput, which picks the volume and the writer for the format. The layout's offsets count
// in the decoded contents, so layout and handle must come from the same input. The writers fill a
// temporary file, passesCheck reads that file again by its path, and only then is it renamed.
constexpr uint64_t kCopyChunk = 1 << 20;

bool failure(Error* error, std::string_view key, auto&&... args) {
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, key, args...);
    return false;
}

// The hidden temporary file beside the output, removed unless it took the output's place.
class TemporaryOutput {
public:
    explicit TemporaryOutput(const std::filesystem::path& output) {
        std::random_device seed;
        std::mt19937_64 random(seed());
        // A name already taken gives EEXIST and another number is tried, up to a hundred times.
        // Any other error, such as a folder that can't be written, would only repeat, so it ends
        // the loop.
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            // The file lies in the output's own folder because rename() can't move a file to
            // another file system.
            const std::filesystem::path path =
                output.parent_path() / ("." + output.filename().string() + "." + std::to_string(random() % 1000000000));
            // O_EXCL refuses a name that exists, so the file the destructor removes is one created
            // here. The umask narrows 0666, which gives the output the usual permissions of a new
            // file.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                path_ = path;
            } else if (errno != EEXIST) {
                error_ = errno;
                break;
            }
        }
    }
    ~TemporaryOutput() {
        // This covers each early return of HFSConvertImage; path_ is empty when no file was
        // created or after keep().
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    const std::filesystem::path& path() const { return path_; }
    int error() const { return error_; }
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
    // Starts as EEXIST for the case where all hundred names are taken, since the loop stores only
    // other errors.
    int error_ = EEXIST;
};

// Copies `length` bytes of `from` at `offset` to `to` at `at`; zeros past the source's end.
void copyBytes(FileHandle& from, uint64_t offset, uint64_t length, FileHandle& to, uint64_t at) {
    // A length of 2.5 MiB is copied as 1, 1 and 0.5 MiB; a length of 0 writes nothing.
    for (uint64_t done = 0; done < length; done += kCopyChunk) {
        const size_t n = static_cast<size_t>(std::min(kCopyChunk, length - done));
        from.seekToFileOffset(offset + done);
        Bytes bytes = from.readDataOfLength(n);
        // A short read is filled up with zeros, which also pads a volume that writePartitioned has
        // rounded up to whole blocks.
        bytes.resize(n, 0);
        to.seekToFileOffset(at + done);
        to.writeData(bytes);
    }
}

// The volume's name bytes (Mac OS Roman, no length byte), from its MDB's drVN.
Bytes volumeNameBytes(FileHandle& contents, uint64_t volumeOffset) {
    // The MDB starts 1024 bytes into the volume and its name field 36 bytes into that: a length
    // byte, then 27 bytes.
    contents.seekToFileOffset(volumeOffset + 1024 + 36);
    Bytes name = contents.readDataOfLength(28);
    if (name.empty()) return {};
    // The length byte is held to the field and to what was read: a byte of 200 gives 27, and with
    // only 10 bytes read at most 9.
    const size_t length = std::min<size_t>(name[0], std::min<size_t>(27, name.size() - 1));
    return Bytes(name.begin() + 1, name.begin() + 1 + static_cast<ptrdiff_t>(length));
}

bool writePartitioned(FileHandle& contents, const HFSImageVolume& volume, const HFSConvertOptions& options,
                      FileHandle& out, Error* error) {
    std::optional<HFSDriverTemplate> drivers;
    if (!options.driverTemplate.empty()) {
        drivers = HFSDriverTemplate::templateWithURL(options.driverTemplate, error);
        if (!drivers) return false;
    }
    // Points into `drivers`, which must stay in place until the map is written; null means no
    // template was given.
    const HFSDriverTemplate* driverTemplate = drivers ? &*drivers : nullptr;
    const HFSPartitionMapLayout layout = HFSPartitionMapLayout::layoutForTemplate(driverTemplate);
    // Rounded up so that no tail is lost: with 512-byte sectors, 819,201 bytes take 1,601 blocks.
    const uint64_t volumeBlocks = (volume.length + kHFSSectorSize - 1) / kHFSSectorSize;
    const uint64_t diskBlocks = layout.volumeFirstBlock + volumeBlocks;
    // Tested before anything is copied, so a disk that is too big fails at once.
    if (diskBlocks * kHFSSectorSize > kHFSLargestPartitionedDiskBytes) {
        return failure(error, "PARTITIONED_DISK_TOO_BIG %@ %@", HFSFormatByteCount(diskBlocks * kHFSSectorSize),
                       HFSFormatByteCount(kHFSLargestPartitionedDiskBytes));
    }
    // The volume first: the map's structures before it are written for its length.
    copyBytes(contents, volume.offset, volumeBlocks * kHFSSectorSize, out, layout.volumeFirstBlock * kHFSSectorSize);
    return HFSWritePartitionMap(out, layout, driverTemplate, volumeNameBytes(contents, volume.offset), diskBlocks,
                                error);
}

bool writeDiskCopy(FileHandle& contents, const HFSImageVolume& volume, FileHandle& out, Error* error) {
    const std::optional<HFSDiskCopyFloppy> floppy = HFSDiskCopyFloppyForSize(volume.length);
    if (!floppy) return failure(error, "CONVERT_NOT_A_FLOPPY %@", HFSFormatByteCount(volume.length));
    // The data follows the header directly; the bytes before it stay free for the header written
    // next.
    copyBytes(contents, volume.offset, volume.length, out, kDiskCopy42HeaderSize);
    return HFSWriteDiskCopyHeader(out, *floppy, volumeNameBytes(contents, volume.offset), error);
}

// The volume the options name among those found, by map entry number or name.
const HFSImageVolume* chosenVolume(const std::filesystem::path& input, const HFSImageLayout& layout,
                                   const HFSConvertOptions& options, Error* error) {
    if (options.partition.empty() && layout.volumes.size() == 1) return &layout.volumes.front();
    if (options.partition.empty()) {
        // A layout without volumes carries a problem and was refused earlier, so there are several
        // here and the user must choose.
        failure(error, "CONVERT_CHOOSE_PARTITION %@ %@", input.string(), layout.volumes.size());
        return nullptr;
    }
    // Only map entries can be named: a bare or DiskCopy volume has no entry number, so naming a
    // partition there fails.
    const HFSImageVolume* named = HFSImageVolumeNamed(layout, options.partition);
    if (named == nullptr) failure(error, "CONVERT_NO_SUCH_PARTITION %@ %@", input.string(), options.partition);
    return named;
}

bool writeOutput(const std::filesystem::path& input, FileHandle& contents, const HFSImageLayout& layout,
                 const HFSConvertOptions& options, FileHandle& out, Error* error) {
    // A .dmg of a partitioned disk keeps the disk; every other output holds one volume.
    if (options.format == HFSImageFormat::udif && options.partition.empty() &&
        layout.container == HFSImageContainer::partitionMap) {
        const uint64_t size = contents.seekToEndOfFile() - layout.wrapperOffset;
        return UDIFWriteImage(contents, layout.wrapperOffset, size / kHFSSectorSize * kHFSSectorSize, out,
                              kUDIFPartitionedDiskName, error);
    }
    const HFSImageVolume* volume = chosenVolume(input, layout, options, error);
    if (!volume) return false;
    switch (options.format) {
        case HFSImageFormat::bare: copyBytes(contents, volume->offset, volume->length, out, 0); return true;
        case HFSImageFormat::partitioned: return writePartitioned(contents, *volume, options, out, error);
        case HFSImageFormat::diskCopy: return writeDiskCopy(contents, *volume, out, error);
        case HFSImageFormat::udif:
            // Rounded down to whole sectors, unlike the partitioned output: with 512-byte sectors,
            // 819,300 bytes give 819,200.
            return UDIFWriteImage(contents, volume->offset, volume->length / kHFSSectorSize * kHFSSectorSize, out,
                                  kUDIFBareDiskName, error);
    }
    return false;
}

// Our checker on every volume of the new file.
bool passesCheck(const std::filesystem::path& file, const std::filesystem::path& shown, Error* error) {
    const HFSImageLayout layout = HFSImageLayoutOfFile(file);
    if (layout.problem) return failure(error, "CONVERT_CHECK_FAILED %@ %@", shown.string(), layout.problemText);
    for (const HFSImageVolume& volume : layout.volumes) {
        // isPartition is also set for DiskCopy volumes and those in a decoded .dmg, so only a bare
        // volume is checked as a whole file.
        const HFSCheckResult result =
            volume.isPartition ? HFSCheckVolume(file, volume.offset, volume.length) : HFSCheckImage(file);
        // The leftovers hfsutils writes are in the source volume too, and no Mac minds them.
        if (result.verdict == HFSCheckVerdict::valid || result.hasOnlyHFSUtilsLeftovers()) continue;
        const std::string first = result.findings.empty() ? std::string() : result.findings.front().message;
        return failure(error, "CONVERT_CHECK_FAILED %@ %@", shown.string(), first);
    }
    return true;
}

}  // namespace

bool HFSConvertImage(const std::filesystem::path& input, const std::filesystem::path& output,
                     const HFSConvertOptions& options, Error* error) {
    const HFSImageLayout layout = HFSImageLayoutOfFile(input);
    if (layout.problem) return failure(error, "CONVERT_NO_VOLUME %@", input.string());
    auto contents = HFSOpenImageContents(input, error);
    if (!contents) return false;
    std::error_code code;
    if (std::filesystem::is_directory(output, code)) return failure(error, "CANT_REPLACE_FOLDER");
    // A plain name such as "disk.dmg" has no parent path, so it is joined to the current folder
    // first.
    TemporaryOutput temporary(output.has_parent_path() ? output : std::filesystem::current_path() / output);
    if (temporary.path().empty()) {
        const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
        QWGenerateError(error, NSPOSIXErrorDomain, temporary.error(), "IMAGE_TEMPORARY_FAILED %@ %@", folder.string(),
                        std::strerror(temporary.error()));
        return false;
    }
    auto out = FileHandle::fileHandleForUpdating(temporary.path(), error);
    if (!out) return false;
    // Errors then name the output the user asked for, not the hidden file.
    out->setDisplayPath(output);
    try {
        if (!writeOutput(input, *contents, layout, options, *out, error)) return false;
        // The data must reach the disk before the rename gives it the target's name, and the
        // handle is closed before the check opens the file by path.
        out->synchronizeToDisk();
        out->closeFile();
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return false;
    }
    if (!passesCheck(temporary.path(), output, error)) return false;
    if (::rename(temporary.path().c_str(), output.c_str()) != 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "IMAGE_REPLACE_FAILED %@ %@", output.string(), std::strerror(err));
        return false;
    }
    temporary.keep();
    return true;
}

}  // namespace hfs
