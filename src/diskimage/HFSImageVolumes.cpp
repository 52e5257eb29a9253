// HFSFindImageVolumes: the containers an image file may be, and the HFS
// volumes in them (what is recognised: HFSImageVolumes.h).
#include "diskimage/HFSImageVolumes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

#include "codec/BigEndian.h"
#include "codec/HFSDiskStructures.h"
#include "codec/HFSSerialization.h"
#include "diskimage/BinHexImageSource.h"
#include "diskimage/NDIFImage.h"
#include "diskimage/UDIFImage.h"
#include "host/HostSidecars.h"
#include "macfiles/AppleDouble.h"
#include "macfiles/MacEncodedFile.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

constexpr uint64_t kMDBOffset = 1024;           // the MDB, from the volume's start
constexpr uint64_t kPartitionMapOffset = 512;   // the map's first entry (block 1)
constexpr uint16_t kHFSSignature = 0x4244;      // 'BD'
constexpr uint16_t kHFSPlusSignature = 0x482B;  // 'H+'
constexpr uint16_t kHFSXSignature = 0x4858;     // 'HX'
// The MDB fields read here: drVN at 36 (a length byte and 27 bytes),
// drEmbedSigWord at 124 and drEmbedExtent (start, count) at 126.
constexpr uint64_t kMDBPrefixLength = 130;
constexpr uint64_t kVolumeNameOffset = 36;
constexpr uint64_t kVolumeNameBuffer = 28;
constexpr uint64_t kEmbedSignatureOffset = 124;
constexpr uint64_t kEmbedExtentOffset = 126;
constexpr char kAppleHFSType[] = "Apple_HFS";  // with its terminating zero byte
constexpr std::string_view kBinHexBanner = "(This file must be converted with BinHex";

// The bytes searched: the whole file, or the data fork of a wrapper, whose
// offsets are counted from `base`.
struct Sectors {
    FileHandle& file;
    uint64_t size;
    uint64_t base = 0;
    // `length` bytes at `offset`, or fewer at the end of the window.
    Bytes read(uint64_t offset, size_t length) const {
        if (offset >= size) return {};
        file.seekToFileOffset(base + offset);
        return file.readDataOfLength(static_cast<size_t>(std::min<uint64_t>(length, size - offset)));
    }
    uint16_t signatureAt(uint64_t offset) const {
        const Bytes bytes = read(offset, 2);
        BigEndianReader reader(bytes);
        return reader.u16(0);
    }
};

// The name and the wrapper flag of the volume at `volume.offset`, from its MDB;
// "untitled" when it holds no HFS MDB or no name.
void describeVolume(const Sectors& sectors, HFSImageVolume& volume) {
    volume.name = "untitled";
    const Bytes mdb = sectors.read(volume.offset + kMDBOffset, kMDBPrefixLength);
    BigEndianReader reader(mdb);
    if (reader.u16(0) != kHFSSignature) return;
    const std::span<const uint8_t> nameBuffer = reader.slice(kVolumeNameOffset, kVolumeNameBuffer);
    if (!nameBuffer.empty()) {
        std::string name = HFSSerialization::decodeHFSFilenameFromBuffer(Bytes(nameBuffer.begin(), nameBuffer.end()))
                               .value_or(std::string());
        if (!name.empty()) volume.name = std::move(name);
    }
    const uint16_t embedSignature = reader.u16(kEmbedSignatureOffset);
    const uint16_t embedCount = reader.u16(kEmbedExtentOffset + 2);
    volume.wrapsHFSPlus = reader.ok() && embedSignature == kHFSPlusSignature && embedCount != 0;
}

Error notice(std::string_view key, auto&&... args) {
    Error error;
    QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, key, args...);
    return error;
}

// The skipped entries of a map, said one by one for the first few and then
// counted: a map of thousands of repeats gives a handful of lines.
class SkippedEntries {
public:
    explicit SkippedEntries(std::vector<Error>& notices) : notices_(notices) {}
    ~SkippedEntries() {
        if (unsaid_ != 0) notices_.push_back(notice("MAP_MORE_SKIPPED %@", unsaid_));
    }
    SkippedEntries(const SkippedEntries&) = delete;
    SkippedEntries& operator=(const SkippedEntries&) = delete;
    void skip(std::string_view key, auto&&... args) {
        if (said_ < kSaid) {
            ++said_;
            notices_.push_back(notice(key, args...));
        } else {
            ++unsaid_;
        }
    }

private:
    static constexpr uint64_t kSaid = 3;
    std::vector<Error>& notices_;
    uint64_t said_ = 0, unsaid_ = 0;
};

// A map's entries lie side by side from block 1. So many unreadable blocks in
// a row mean the map has ended, whatever its count says: a damaged count must
// not have the scan read every block of a large file.
constexpr uint64_t kMostDamagedInARow = 16;

// The Apple_HFS entries of the map, entries 1 to the map's count. Entry i
// lies at block i, and the entries count in blocks of `blockSize` bytes:
// 512 on hard disks, 2048 on CD-ROMs (the DDM's sbBlkSize says which).
void partitionsInMap(const Sectors& sectors, const dpme& first, uint64_t blockSize, HFSImageLayout& layout) {
    struct Taken {
        uint64_t start, end, entry;
    };
    std::vector<Taken> taken;
    const uint64_t count = first.mapBlockCount;
    SkippedEntries skipped(layout.notices);
    uint64_t damagedInARow = 0;
    for (uint64_t i = 1; i <= count; ++i) {
        const uint64_t entryOffset = blockSize * i;
        if (entryOffset >= sectors.size) {
            // A damaged count ends at the file's end instead of running 2^32 times.
            layout.notices.push_back(notice("MAP_ENDS_EARLY %@ %@", count, i - 1));
            break;
        }
        dpme entry{};
        if (!HFSSerialization::loadPartitionMap(entry, sectors.read(entryOffset, kHFSPartitionMapEntrySize))) {
            if (++damagedInARow == kMostDamagedInARow) {
                layout.notices.push_back(notice("MAP_ENDS_DAMAGED %@ %@", count, i - kMostDamagedInARow));
                break;
            }
            skipped.skip("MAP_ENTRY_DAMAGED %@", i);
            continue;
        }
        damagedInARow = 0;
        if (std::memcmp(entry.partitionType, kAppleHFSType, sizeof kAppleHFSType) != 0) continue;
        const uint64_t start = uint64_t{entry.physicalStartBlock} * blockSize;
        const uint64_t length = uint64_t{entry.partitionBlockCount} * blockSize;
        if (length == 0) {
            skipped.skip("MAP_ENTRY_EMPTY %@", i);
            continue;
        }
        if (start >= sectors.size) {
            skipped.skip("MAP_ENTRY_PAST_END %@ %@", i, start);
            continue;
        }
        const auto overlap = std::find_if(taken.begin(), taken.end(), [&](const Taken& range) {
            return start < range.end && range.start < start + length;
        });
        if (overlap != taken.end()) {
            skipped.skip("PARTITION_OVERLAPS %@ %@", i, overlap->entry);
            continue;
        }
        taken.push_back({start, start + length, i});
        HFSImageVolume volume;
        volume.offset = start;
        volume.declaredLength = length;
        // A partition cut short is a volume with problems, for the readers to tell.
        volume.length = std::min(length, sectors.size - start);
        volume.isPartition = true;
        volume.mapEntry = i;
        volume.mapEntryName.assign(entry.partitionName, strnlen(entry.partitionName, sizeof entry.partitionName));
        describeVolume(sectors, volume);
        layout.volumes.push_back(std::move(volume));
    }
    layout.container = HFSImageContainer::partitionMap;
    if (layout.volumes.empty()) layout.problem = HFSImageLayoutProblem::noHFSPartition;
}

// A DiskCopy 4.2 image, when the first 84 bytes are its header.
bool findDiskCopy(const Sectors& sectors, HFSImageLayout& layout) {
    DiskCopy42Header header{};
    if (!HFSSerialization::loadDiskCopyHeader(header, sectors.read(0, kDiskCopy42HeaderSize)) ||
        header.dataSize == 0 || header.dataSize % kHFSSectorSize != 0) {
        return false;
    }
    layout.container = HFSImageContainer::diskCopy42;
    if (!rangeFits(sectors.size, kDiskCopy42HeaderSize, header.dataSize)) {
        layout.problem = HFSImageLayoutProblem::damaged;
        layout.damage = notice("DISKCOPY_BAD_SIZE %@ %@", sectors.file.path().string(), uint32_t{header.dataSize});
        layout.problemText = layout.damage.description;
        return true;
    }
    HFSImageVolume volume;
    volume.offset = kDiskCopy42HeaderSize;
    volume.length = volume.declaredLength = header.dataSize;
    volume.isPartition = volume.isDiskCopy = true;
    describeVolume(sectors, volume);
    layout.volumes.push_back(std::move(volume));
    return true;
}

// Takes the HFS Plus wrappers out of the volumes found, unless they are asked for.
void setAsideWrappers(HFSImageLayout& layout, const HFSImageFindOptions& options) {
    if (options.includeHFSPlusWrappers || layout.volumes.empty()) return;
    std::vector<HFSImageVolume> kept;
    for (HFSImageVolume& volume : layout.volumes) {
        if (!volume.wrapsHFSPlus) {
            kept.push_back(std::move(volume));
            continue;
        }
        layout.notices.push_back(notice("VOLUME_WRAPS_HFS_PLUS %@", volume.name));
    }
    if (kept.empty()) {
        layout.problem = HFSImageLayoutProblem::hfsPlusWrapped;
        layout.notices.clear();
    }
    layout.volumes = std::move(kept);
}

// The block size of a partition map: 512, or the DDM's sbBlkSize (2048 on
// CD-ROMs, a power of two up to 4096) when a map entry starts at its block 1.
uint64_t mapBlockSize(const Sectors& sectors) {
    const Bytes ddm = sectors.read(0, 4);
    BigEndianReader reader(ddm);
    const uint64_t size = reader.u16(2);
    if (reader.u16(0) != kDriverDescriptorMapSignature || size <= kPartitionMapOffset || size > 4096 ||
        (size & (size - 1)) != 0)
        return kPartitionMapOffset;
    const Bytes entry = sectors.read(size, 2);
    return entry.size() == 2 && entry[0] == 'P' && entry[1] == 'M' ? size : kPartitionMapOffset;
}

HFSImageLayout findVolumes(const Sectors& sectors) {
    HFSImageLayout layout;
    layout.fileSize = sectors.size;
    if (findDiskCopy(sectors, layout)) return layout;
    const uint64_t blockSize = mapBlockSize(sectors);
    const Bytes firstEntry = sectors.read(blockSize, kHFSPartitionMapEntrySize);
    if (firstEntry.size() >= 2 && firstEntry[0] == 'P' && firstEntry[1] == 'M') {
        dpme first{};
        if (!HFSSerialization::loadPartitionMap(first, firstEntry, &layout.damage)) {
            // "PM" and less than an entry: the file ends inside the map's first entry.
            layout.container = HFSImageContainer::partitionMap;
            layout.problem = HFSImageLayoutProblem::damaged;
            layout.problemText = layout.damage.description;
            return layout;
        }
        partitionsInMap(sectors, first, blockSize, layout);
        layout.mapBlockSize = blockSize;
        return layout;
    }
    const uint16_t signature = sectors.signatureAt(kMDBOffset);
    if (signature == kHFSSignature) {
        HFSImageVolume volume;
        volume.length = volume.declaredLength = sectors.size;
        describeVolume(sectors, volume);
        layout.container = HFSImageContainer::bare;
        layout.volumes.push_back(std::move(volume));
    } else if (signature == kHFSPlusSignature || signature == kHFSXSignature) {
        layout.problem = HFSImageLayoutProblem::hfsPlus;
    } else {
        layout.problem = HFSImageLayoutProblem::notAnImage;
    }
    return layout;
}

constexpr uint32_t kStuffItSignature = 0x53495421;  // 'SIT!', the type and the first bytes of StuffIt 1.5 archives
constexpr std::string_view kStuffIt5Start = "StuffIt (c)1997-";
constexpr size_t kWrapperPrefix = 256;

bool startsWith(const Bytes& bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::equal(text.begin(), text.end(), bytes.begin());
}

// The data fork of a MacBinary or AppleSingle file, as a window of the file.
std::optional<Sectors> wrappedImage(const Sectors& whole, const Bytes& head, HFSImageLayout& layout) {
    if (auto macBinary = decodeMacBinaryHeader(head, whole.size)) {
        if (macBinary->typeCode == kStuffItSignature) {
            layout.problem = HFSImageLayoutProblem::stuffIt;
            return std::nullopt;
        }
        layout.wrapper = HFSImageWrapper::macBinary;
        return Sectors{whole.file, macBinary->dataForkLength, macBinary->dataForkOffset};
    }
    if (!AppleDouble::hasSignature(head, kAppleSingleMagic)) return std::nullopt;
    const AppleDoubleRangeReader reader = [&whole](uint64_t offset, std::span<uint8_t> out) {
        const Bytes bytes = whole.read(offset, out.size());
        if (bytes.size() != out.size()) return false;
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return true;
    };
    AppleDoubleProblem problem = AppleDoubleProblem::None;
    uint32_t entry = 0;
    const auto record =
        AppleDouble::parse(whole.size, reader, whole.file.path(), false, &problem, &entry, kAppleSingleMagic);
    if (!record || !record->dataFork || record->dataFork->kind != HostForkSource::Kind::File) return std::nullopt;
    layout.wrapper = HFSImageWrapper::appleSingle;
    return Sectors{whole.file, record->dataFork->length, record->dataFork->offset};
}

// A file that is no image of any kind: a wrapper around one, an archive or nothing.
HFSImageLayout lookInside(const Sectors& whole, HFSImageLayout notAnImage) {
    const Bytes head = whole.read(0, kWrapperPrefix);
    HFSImageLayout layout;
    if (const auto window = wrappedImage(whole, head, layout)) {
        HFSImageLayout inner = findVolumes(*window);
        inner.wrapper = layout.wrapper;
        inner.wrapperOffset = window->base;
        inner.fileSize = whole.size;
        for (HFSImageVolume& volume : inner.volumes) {
            volume.offset += window->base;
            volume.isPartition = true;  // a window of the file, whatever it is inside
        }
        return inner;
    }
    if (layout.problem) return layout;
    BigEndianReader reader(head);
    if (reader.u32(0) == kStuffItSignature || startsWith(head, kStuffIt5Start)) {
        layout.problem = HFSImageLayoutProblem::stuffIt;
        return layout;
    }
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    if (text.find(kBinHexBanner) != std::string_view::npos) {
        layout.problem = HFSImageLayoutProblem::binHex;
        return layout;
    }
    return notAnImage;
}

// The data fork of a MacBinary or AppleSingle file, when it lies inside the file.
std::optional<HFSWrappedDataFork> wrappedDataFork(FileHandle& file) {
    const Sectors whole{file, file.seekToEndOfFile()};
    HFSImageLayout layout;
    const auto window = wrappedImage(whole, whole.read(0, kWrapperPrefix), layout);
    if (!window || !rangeFits(whole.size, window->base, window->size)) return std::nullopt;
    return HFSWrappedDataFork{window->base, window->size, layout.wrapper};
}

HFSImageLayout layoutProblem(HFSImageLayoutProblem problem, std::string text = {}) {
    HFSImageLayout layout;
    layout.problem = problem;
    layout.problemText = std::move(text);
    return layout;
}

// ---- Compressed and forked images: UDIF and NDIF ---------------------------------

struct Decoded {
    std::shared_ptr<FileHandleSource> image;  // null when damaged
    HFSImageEncoding encoding = HFSImageEncoding::none;
    Error error;
};

Bytes readRange(FileHandle& file, uint64_t offset, uint64_t length) {
    file.seekToFileOffset(offset);
    return file.readDataOfLength(static_cast<size_t>(length));
}

// An NDIF image from its resource fork `fork`, when that holds a block map.
std::optional<Decoded> ndifWithFork(const std::shared_ptr<FileHandle>& own, uint64_t dataOffset, uint64_t dataLength,
                                    Bytes fork) {
    Decoded decoded;
    decoded.encoding = HFSImageEncoding::ndif;
    bool hasMap = false;
    decoded.image = NDIFImage::imageWithForks(own, dataOffset, dataLength, std::move(fork), &hasMap, &decoded.error);
    if (!hasMap) return std::nullopt;
    return decoded;
}

// The resource fork beside a plain file: its AppleDouble "._NAME" file, or
// the resource fork attribute; what the build reads a resource fork from.
std::optional<Bytes> forkBeside(const std::filesystem::path& path) {
    const std::filesystem::path sidecar = path.parent_path() / ("._" + path.filename().string());
    AppleDoubleProblem problem = AppleDoubleProblem::None;
    uint32_t entry = 0;
    std::error_code code;
    if (std::filesystem::is_regular_file(sidecar, code)) {
        const auto record = AppleDouble::parseFile(sidecar, &problem, &entry);
        if (record && record->resourceFork && record->resourceFork->kind == HostForkSource::Kind::File &&
            record->resourceFork->length <= kNDIFMostForkBytes) {
            auto handle = FileHandle::fileHandleForReading(record->resourceFork->file);
            if (handle) return readRange(*handle, record->resourceFork->offset, record->resourceFork->length);
        }
    }
    return detail::readExtendedAttribute(path, kResourceForkAttribute, kNDIFMostForkBytes);
}

// A UDIF image that is the `length` bytes at `offset` of `file` (a wrapper's
// data fork), when they end with its trailer: read in place, never copied.
std::optional<Decoded> udifInWindow(const std::shared_ptr<FileHandle>& file, uint64_t offset, uint64_t length) {
    if (!UDIFImage::hasTrailer(*file, offset, length)) return std::nullopt;
    Decoded decoded;
    decoded.encoding = HFSImageEncoding::udif;
    decoded.image = UDIFImage::imageWithDataFork(file, offset, length, &decoded.error);
    return decoded;
}

// A BinHex file that decodes (its three CRCs right): its data fork read as it
// decodes, an NDIF image when its resource fork holds a block map.
std::optional<Decoded> decodeBinHex(FileHandle& file, const std::filesystem::path& path) {
    const Bytes prefix = readRange(file, 0, detail::kRecognitionPrefixLength);
    const std::string_view text(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    if (text.find(kBinHexBanner) == std::string_view::npos) return std::nullopt;
    const std::optional<MacEncodedFile> encoded = decodeMacEncodedFile(path);
    if (!encoded || encoded->format != MacEncodedFile::Format::BinHex) return std::nullopt;
    auto data = std::make_shared<BinHexImageSource>(path, false, encoded->dataForkLength);
    if (encoded->resourceForkLength != 0 && encoded->resourceForkLength <= kNDIFMostForkBytes) {
        BinHexImageSource resources(path, true, encoded->resourceForkLength);
        Bytes fork(static_cast<size_t>(encoded->resourceForkLength));
        if (resources.readAt(0, fork) == fork.size()) {
            auto decodedData = FileHandle::fileHandleWithSource(data, path);
            if (auto ndif = ndifWithFork(decodedData, 0, encoded->dataForkLength, std::move(fork))) return ndif;
        }
    }
    auto decodedData = FileHandle::fileHandleWithSource(data, path);
    if (auto udif = udifInWindow(decodedData, 0, encoded->dataForkLength)) return udif;
    Decoded decoded;
    decoded.encoding = HFSImageEncoding::binHex;
    decoded.image = data;
    return decoded;
}

// The decoded disk of `file` when it is a UDIF image (or one in a MacBinary,
// AppleSingle or BinHex file), or an NDIF image with its block map in a
// MacBinary or BinHex resource fork or beside it; nothing otherwise.
std::optional<Decoded> decodeImage(FileHandle& file) {
    const std::filesystem::path& path = file.filePath();
    if (path.empty()) return std::nullopt;  // a decoded disk is not decoded again
    // A wrapper first: a .dmg that is an AppleSingle file's last entry (or a
    // MacBinary data fork of whole 128-byte blocks) ends the file with its
    // trailer too, but its offsets count from the fork.
    if (const auto fork = wrappedDataFork(file)) {
        auto own = FileHandle::fileHandleForReading(path);
        if (own) {
            if (auto udif = udifInWindow(own, fork->offset, fork->length)) return udif;
        }
    }
    if (UDIFImage::hasTrailer(file)) {
        Decoded decoded;
        decoded.encoding = HFSImageEncoding::udif;
        auto own = FileHandle::fileHandleForReading(path, &decoded.error);
        if (own) decoded.image = UDIFImage::imageWithFile(own, &decoded.error);
        return decoded;
    }
    const uint64_t size = file.seekToEndOfFile();
    const Bytes head = readRange(file, 0, 128);
    if (auto binHex = decodeBinHex(file, path)) return binHex;
    auto own = FileHandle::fileHandleForReading(path);
    if (!own) return std::nullopt;
    if (const auto macBinary = decodeMacBinaryHeader(head, size)) {
        if (macBinary->resourceForkLength == 0 || macBinary->resourceForkLength > kNDIFMostForkBytes)
            return std::nullopt;
        return ndifWithFork(own, macBinary->dataForkOffset, macBinary->dataForkLength,
                            readRange(file, macBinary->resourceForkOffset, macBinary->resourceForkLength));
    }
    if (auto fork = forkBeside(path)) return ndifWithFork(own, 0, size, std::move(*fork));
    return std::nullopt;
}

// A UDIF or NDIF image: its decoded disk searched as a file of its own.
std::optional<HFSImageLayout> findInDecoded(FileHandle& file) {
    std::optional<Decoded> decoded = decodeImage(file);
    if (!decoded) return std::nullopt;
    HFSImageLayout layout;
    layout.encoding = decoded->encoding;
    if (!decoded->image) {
        layout.problem = HFSImageLayoutProblem::damaged;
        layout.damage = decoded->error;
        layout.problemText = decoded->error.description;
        return layout;
    }
    auto contents = FileHandle::fileHandleWithSource(decoded->image, file.path());
    HFSImageLayout inner = findVolumes(Sectors{*contents, decoded->image->size()});
    // A BinHex file of anything but an image is only a BinHex file.
    if (decoded->encoding == HFSImageEncoding::binHex && inner.problem == HFSImageLayoutProblem::notAnImage)
        inner.problem = HFSImageLayoutProblem::binHex;
    inner.encoding = decoded->encoding;
    inner.contents = std::move(contents);
    inner.fileSize = decoded->image->size();
    for (HFSImageVolume& volume : inner.volumes) {
        volume.inDecodedDisk = true;
        volume.isPartition = true;  // never the file itself: a platform checker gets a copy
    }
    return inner;
}

// Names that DiskCopy 6 images go by: a file of one of them that is no image
// may be one whose resource fork was lost on the way.
bool hasDiskCopyName(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".img" || extension == ".image" || extension == ".smi" || extension == ".ndif" ||
           extension == ".dc6";
}

}  // namespace

HFSImageLayout HFSFindImageVolumes(FileHandle& file, const HFSImageFindOptions& options) {
    try {
        if (auto decoded = findInDecoded(file)) {
            setAsideWrappers(*decoded, options);
            return std::move(*decoded);
        }
        const Sectors whole{file, file.seekToEndOfFile()};
        HFSImageLayout layout = findVolumes(whole);
        if (layout.problem == HFSImageLayoutProblem::notAnImage) layout = lookInside(whole, std::move(layout));
        if (layout.problem == HFSImageLayoutProblem::notAnImage && hasDiskCopyName(file.filePath()))
            layout.problem = HFSImageLayoutProblem::ndifForkMissing;
        setAsideWrappers(layout, options);
        return layout;
    } catch (const FileHandleException& e) {
        return layoutProblem(HFSImageLayoutProblem::unreadable, e.reason());
    }
}

const HFSImageVolume* HFSImageVolumeNamed(const HFSImageLayout& layout, const std::string& partition) {
    if (partition.empty()) return nullptr;
    for (const HFSImageVolume& volume : layout.volumes) {
        if (volume.mapEntry == 0) continue;
        if (std::to_string(volume.mapEntry) == partition || volume.mapEntryName == partition) return &volume;
    }
    return nullptr;
}

std::optional<HFSWrappedDataFork> HFSWrappedDataForkOfFile(FileHandle& file) {
    try {
        return wrappedDataFork(file);
    } catch (const FileHandleException&) {
        return std::nullopt;
    }
}

std::shared_ptr<FileHandle> HFSOpenImageContents(const std::filesystem::path& image, Error* error) {
    auto file = FileHandle::fileHandleForReading(image, error);
    if (!file) return nullptr;
    try {
        std::optional<Decoded> decoded = decodeImage(*file);
        if (!decoded) return file;
        if (!decoded->image) {
            if (error) *error = decoded->error;
            return nullptr;
        }
        return FileHandle::fileHandleWithSource(decoded->image, image);
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return nullptr;
    }
}

HFSImageLayout HFSImageLayoutOfFile(const std::filesystem::path& image, const HFSImageFindOptions& options) {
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
    return HFSFindImageVolumes(*file, options);
}

}  // namespace hfs
