// Opening the volume of an edit, its MDB and bitmap, the tree files' growth,
// and the commit.
#include "edit/HFSVolumeEditor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "diskimage/HFSImageVolumes.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSEditRoom.h"
#include "edit/HFSEditLock.h"
#include "support/FileHandle.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

constexpr uint16_t kHFSUnmountedAttribute = 0x0100;    // drAtrb bit 8: unmounted cleanly
constexpr uint16_t kHFSLockedAttributes = 0x8080;      // drAtrb bits 15 and 7: software and hardware lock

}  // namespace

uint32_t HFSEditNow() {
    using namespace std::chrono;
    const auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
    return HFSSerialization::hfsDateFromCocoaDate(static_cast<double>(seconds) - kHostDateUnixOffset);
}

HFSVolumeEditor::~HFSVolumeEditor() {
    dataWriter_.reset();  // its thread writes through fd_
    catalog_.reset();
    extents_.reset();
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<HFSVolumeEditor> HFSVolumeEditor::editorForImage(const std::filesystem::path& image,
                                                                 const HFSEditOpenOptions& options, Error* error) {
    bool rolledBack = false;
    if (!HFSEditJournal::recoverImage(image, &rolledBack, error)) return nullptr;
    std::shared_ptr<HFSVolumeEditor> editor(new HFSVolumeEditor());
    editor->image_ = image;
    if (rolledBack) editor->notes_.push_back(QWLocalizedText("EDIT_ROLLED_BACK %@", image.string()));
    if (!editor->run([&] { editor->open(options); }, error)) return nullptr;
    return editor;
}

bool HFSVolumeEditor::run(const std::function<void()>& operation, Error* error) {
    if (failed_) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EDIT_ABANDONED");
        return false;
    }
    try {
        operation();
        return true;
    } catch (...) {
        HFSEditErrorOfCurrentException(error);
    }
    failed_ = true;
    // The forks still queued would only fill free blocks: they are dropped.
    dataWriter_.reset();
    return false;
}

void HFSVolumeEditor::checkCancelled() const {
    if (cancel_ != nullptr && cancel_->load()) HFSEditFail("EDIT_CANCELLED");
}

void HFSVolumeEditor::report(const std::function<std::string()>& item, uint64_t bytes) {
    checkCancelled();
    if (item) ++progressState_.itemsDone;
    progressState_.bytesDone += bytes;
    if (!progress_) return;
    // The item's name is made only for a handler that shows it.
    progressState_.currentItem = item ? item() : std::string();
    progress_(progressState_);
}

// ---- Opening ----------------------------------------------------------------------

// The volume among the image's: the only one, or the partition named by
// number (its map entry) or by name. The volumes, their numbers and their
// container are those of the one volume-finding routine (HFSImageVolumes.h),
// so that --partition N names the same volume here as in ls, check and extract.
void HFSVolumeEditor::locateVolume(const HFSEditOpenOptions& options) {
    const HFSImageLayout layout = HFSImageLayoutOfFile(image_);
    if (layout.problem || layout.volumes.empty()) {
        Error error;
        (void)HFSDiskImage::diskImageWithURL(image_, &error);
        HFSEditFail("EDIT_NO_VOLUME %@ %@", image_.string(), error.description);
    }
    // A compressed image's volumes are in its decoded disk, not at their offsets in the file.
    if (layout.encoding != HFSImageEncoding::none) HFSEditFail("EDIT_COMPRESSED_IMAGE %@", image_.string());
    const HFSImageVolume* chosen = nullptr;
    if (options.partition.empty()) {
        if (layout.volumes.size() > 1)
            HFSEditFail("EDIT_CHOOSE_PARTITION %@ %@", image_.string(), layout.volumes.size());
        chosen = &layout.volumes.front();
    }
    if (!chosen) chosen = HFSImageVolumeNamed(layout, options.partition);
    if (!chosen) HFSEditFail("EDIT_NO_SUCH_PARTITION %@ %@", image_.string(), options.partition);
    volumeOffset_ = chosen->offset;
    volumeLength_ = chosen->length;
    if (!chosen->isDiskCopy) return;
    // A DiskCopy 4.2 image keeps a checksum of its disk in its header, which
    // the commit brings up to date. In a MacBinary or AppleSingle file the
    // header starts where the data fork does; the wrapper's own header (and
    // MacBinary's CRC of it) covers no byte of the fork, so it stays as it is.
    DiskCopy42Header header{};
    if (chosen->offset != layout.wrapperOffset + kDiskCopy42HeaderSize ||
        !HFSSerialization::loadDiskCopyHeader(header, overlay_->read(layout.wrapperOffset, kDiskCopy42HeaderSize)))
        HFSEditFail("EDIT_NO_VOLUME %@ %@", image_.string(), "");
    diskCopy_ = header;
    diskCopyOffset_ = layout.wrapperOffset;
}

void HFSVolumeEditor::open(const HFSEditOpenOptions& options) {
    readOnly_ = options.readOnly;
    fd_ = ::open(image_.c_str(), (readOnly_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
        HFSEditFail("EDIT_OPEN_FAILED %@ %@", image_.string(), std::strerror(fd_ < 0 ? errno : EINVAL));
    // The lock is taken through the descriptor the commit writes through:
    // the journal locks that same open() again, which an OFD lock allows.
    Error refusal;
    if (!HFSEditLock::lockImage(fd_, image_, readOnly_ ? HFSEditLockKind::Shared : HFSEditLockKind::Exclusive, &refusal) ||
        !HFSEditLock::refuseAttachedImage(image_, &refusal))
        throw HFSEditFailure{refusal};
    overlay_ = std::make_unique<HFSEditOverlay>(image_, fd_, static_cast<uint64_t>(status.st_size));
    locateVolume(options);
    if (!diskCopy_) dataWriter_ = std::make_unique<HFSEditDataWriter>(image_, fd_, &streamBytesLost_);
    if (volumeLength_ < 3 * kHFSMDBOffset) HFSEditFail("EDIT_NO_VOLUME %@ %@", image_.string(), "");
    Bytes bytes(kHFSMDBSize);
    readVolume(kHFSMDBOffset, bytes);
    if (!HFSSerialization::loadMDB(mdb_, bytes) || mdb_.drSigWord != kHFSSigWord)
        HFSEditFail("EDIT_NO_VOLUME %@ %@", image_.string(), "");
    const uint64_t blocksEnd = uint64_t{mdb_.drAlBlSt} * kHFSSectorSize + uint64_t{mdb_.drNmAlBlks} * mdb_.drAlBlkSiz;
    const uint64_t bitmapBytes = (uint64_t{mdb_.drNmAlBlks} + 7) / 8;
    if (mdb_.drAlBlkSiz == 0 || mdb_.drAlBlkSiz % kHFSSectorSize != 0 || mdb_.drNmAlBlks < 2 ||
        blocksEnd > volumeLength_ || uint64_t{mdb_.drVBMSt} * kHFSSectorSize + bitmapBytes > volumeLength_)
        HFSEditFail("EDIT_BAD_MDB %@", image_.string());
    if ((mdb_.drAtrb & kHFSUnmountedAttribute) == 0 && !options.force)
        HFSEditFail("EDIT_NOT_UNMOUNTED %@", image_.string());
    if ((mdb_.drAtrb & kHFSLockedAttributes) != 0) HFSEditFail("EDIT_VOLUME_LOCKED %@", image_.string());
    originalBitmap_.resize(static_cast<size_t>(bitmapBytes));
    readVolume(uint64_t{mdb_.drVBMSt} * kHFSSectorSize, originalBitmap_);
    allocator_ = HFSEditAllocator(originalBitmap_, mdb_.drNmAlBlks, mdb_.drAllocPtr);
    loadTreeExtents();
}

// The extents file lies in the MDB's three extents; the catalog file in
// the MDB's three, then the extents tree's records of file 4.
void HFSVolumeEditor::loadTreeExtents() {
    auto& extentsFile = treeExtents(HFSEditBTree::Kind::Extents);
    extentsFile.clear();
    for (const HFSExtentDescriptor& extent : mdb_.drXTExtRec) {
        if (extent.blockCount == 0) break;
        if (uint64_t{extent.startBlock} + extent.blockCount > mdb_.drNmAlBlks) HFSEditFail("EDIT_BAD_MDB %@", image_.string());
        extentsFile.push_back(extent);
    }
    extents_ = std::make_unique<HFSEditBTree>(*this, HFSEditBTree::Kind::Extents);
    extents_->load();
    treeExtents(HFSEditBTree::Kind::Catalog) = forkExtents(kHFSCatalogFileID, 0x00, mdb_.drCTExtRec);
    catalog_ = std::make_unique<HFSEditBTree>(*this, HFSEditBTree::Kind::Catalog);
    catalog_->load();
}

std::string HFSVolumeEditor::volumeName() const {
    return HFSSerialization::decodeHFSFilenameFromBuffer(mdb_.drVN, sizeof mdb_.drVN).value_or(std::string());
}

// ---- Volume bytes --------------------------------------------------------------------

void HFSVolumeEditor::readVolume(uint64_t offset, std::span<uint8_t> out) const {
    if (!rangeFits(volumeLength_, offset, out.size())) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, out.size());
    sendWrittenAhead(volumeOffset_ + offset, out.size());
    overlay_->read(volumeOffset_ + offset, out);
}

void HFSVolumeEditor::writeVolume(uint64_t offset, std::span<const uint8_t> bytes) {
    if (!rangeFits(volumeLength_, offset, bytes.size())) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, bytes.size());
    sendWrittenAhead(volumeOffset_ + offset, bytes.size());
    overlay_->write(volumeOffset_ + offset, bytes);
    changed_ = true;
}

// The overlay reads whole pieces of the file around what it is asked for
// (to complete a piece): those must find the forks written ahead in the file.
void HFSVolumeEditor::sendWrittenAhead(uint64_t fileOffset, uint64_t length) const {
    if (!dataWriter_) return;
    const uint64_t piece = HFSEditOverlay::kPieceSize;
    const uint64_t from = fileOffset / piece * piece, to = (fileOffset + length + piece - 1) / piece * piece;
    if (dataWriter_->mayHold(from, to - from)) dataWriter_->send();
}

uint64_t HFSVolumeEditor::blockOffset(uint32_t block) const {
    return uint64_t{mdb_.drAlBlSt} * kHFSSectorSize + uint64_t{block} * mdb_.drAlBlkSiz;
}

uint32_t HFSVolumeEditor::blocksFor(uint64_t bytes) const {
    return static_cast<uint32_t>((bytes + blockSize() - 1) / blockSize());
}

// ---- Growing a tree file ---------------------------------------------------------------

// A tree file grows in place when the blocks after its last extent are free,
// else by a new extent of its clump or its own size, whichever is larger
// (fewer extents later). The extents file must stay in the MDB's three
// extents: nothing could describe more of it. The catalog file may go on in
// overflow records of the extents tree (file 4, data fork, keyed by the file
// block where each record starts), as the Linux driver writes them and
// checkers accept; in fragmented space it takes what free runs there are.
uint64_t HFSVolumeEditor::growTreeFile(HFSEditBTree::Kind kind, uint64_t minimumBytes) {
    const bool isCatalog = kind == HFSEditBTree::Kind::Catalog;
    const char* name = isCatalog ? "catalog" : "extents";
    const uint32_t least = blocksFor(minimumBytes);
    const uint32_t available = allocator_.usableFreeBlocks();
    if (available < least) {
        const uint64_t needed = uint64_t{least} * blockSize(), free = uint64_t{available} * blockSize();
        HFSEditFailTreeNoRoom(name, needed, free, image_);
    }
    const uint32_t want = std::min(std::max(least, blocksFor(isCatalog ? mdb_.drCTClpSiz : mdb_.drXTClpSiz)), available);
    auto& file = treeExtents(kind);
    uint64_t fileBlocks = 0;
    for (const HFSExtentDescriptor& extent : file) fileBlocks += extent.blockCount;
    std::vector<HFSExtentDescriptor> added;
    if (!file.empty()) {
        const uint32_t end = uint32_t{file.back().startBlock} + file.back().blockCount;
        const uint32_t room = std::min<uint32_t>(allocator_.freeRunAt(end, want), UINT16_MAX - file.back().blockCount);
        if (room >= least) added = {*allocator_.allocateRun(room, end)};
    }
    if (added.empty() && (isCatalog || file.size() < 3)) {
        const uint32_t generous = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(want, fileBlocks), available));
        for (uint32_t count : {generous, want, least})
            if (auto run = added.empty() && count >= least ? allocator_.allocateRun(count, allocator_.allocationPointer())
                                                           : std::nullopt)
                added = {*run};
    }
    if (added.empty() && isCatalog) added = allocator_.allocate(least).value_or(std::vector<HFSExtentDescriptor>{});
    if (added.empty()) {
        // The extents file lives in the MDB's three extents: with all three
        // taken it cannot grow but after its last one; with fewer it still
        // needs one free run long enough.
        const uint64_t freeBytes = uint64_t{available} * blockSize();
        if (file.size() >= 3) HFSEditFailTreeFragmented(name, uint64_t{least} * blockSize(), freeBytes, image_);
        HFSEditFailTreeNoRun(name, uint64_t{least} * blockSize(), uint64_t{allocator_.longestFreeRun()} * blockSize(),
                             freeBytes, image_);
    }
    uint64_t grownBytes = 0;
    // New nodes are zero, as an unused node must be.
    const Bytes zeros(blockSize(), 0);
    for (const HFSExtentDescriptor& extent : added) {
        for (uint32_t i = 0; i < extent.blockCount; ++i) writeVolume(blockOffset(extent.startBlock + i), zeros);
        if (!file.empty() && uint32_t{file.back().startBlock} + file.back().blockCount == extent.startBlock)
            file.back().blockCount = static_cast<uint16_t>(file.back().blockCount + extent.blockCount);
        else
            file.push_back(extent);
        grownBytes += uint64_t{extent.blockCount} * blockSize();
    }
    if (isCatalog) {
        setForkExtents(kHFSCatalogFileID, 0x00, file, mdb_.drCTExtRec);
        mdb_.drCTFlSize = static_cast<uint32_t>(mdb_.drCTFlSize + grownBytes);
    } else {
        for (size_t i = 0; i < 3; ++i) mdb_.drXTExtRec[i] = i < file.size() ? file[i] : HFSExtentDescriptor{0, 0};
        mdb_.drXTFlSize = static_cast<uint32_t>(mdb_.drXTFlSize + grownBytes);
    }
    return grownBytes;
}

// ---- Commit --------------------------------------------------------------------------

bool HFSVolumeEditor::commit(Error* error) {
    if (!failed_ && !changed_) return true;
    return run(
        [&] {
            if (readOnly_) HFSEditFail("EDIT_READ_ONLY %@", image_.string());
            keepNextCNIDInWindow();
            catalog_->flush();
            extents_->flush();
            // The bitmap: only the sectors that changed. Blocks a stream
            // holds are free in it (HFSEditMountStreams.cpp).
            const Bytes bitmap = diskBitmap();
            for (size_t at = 0; at < originalBitmap_.size(); at += kHFSSectorSize) {
                const size_t length = std::min<size_t>(kHFSSectorSize, originalBitmap_.size() - at);
                if (std::equal(bitmap.begin() + at, bitmap.begin() + at + length, originalBitmap_.begin() + at)) continue;
                writeVolume(uint64_t{mdb_.drVBMSt} * kHFSSectorSize + at, std::span(bitmap).subspan(at, length));
            }
            mdb_.drFreeBks = static_cast<uint16_t>(allocator_.freeBlocks() + reservedCount_);
            mdb_.drAllocPtr = static_cast<uint16_t>(allocator_.allocationPointer());
            mdb_.drLsMod = HFSEditNow();
            ++mdb_.drWrCnt;
            const Bytes mdb = HFSSerialization::dataFromMDB(mdb_);
            const std::span<const uint8_t> fields(mdb.data(), kHFSMDBSize);
            writeVolume(kHFSMDBOffset, fields);
            writeVolume((volumeLength_ / kHFSSectorSize - 2) * kHFSSectorSize, fields);
            if (diskCopy_) HFSEditRestampDiskCopy(*overlay_, diskCopyOffset_, *diskCopy_);
            // The forks written ahead are in the file before the journal reads
            // the old bytes around them; the journal's sync of the image, before
            // it goes, makes them durable with the rest (HFSEditDataWriter.h).
            checkCancelled();
            if (dataWriter_) dataWriter_->send();
            // A cancel during the wait for the forks still stops the edit: nothing is committed.
            checkCancelled();
            Error failure;
            if (!HFSEditJournal::commitChanges(image_, fd_, overlay_->takeChanges(), &failure)) throw HFSEditFailure{failure};
            overlay_ = std::make_unique<HFSEditOverlay>(image_, fd_, overlay_->fileSize());
            originalBitmap_ = bitmap;
            originalBitmap_.resize(static_cast<size_t>((uint64_t{mdb_.drNmAlBlks} + 7) / 8));
            taken_.clear();
            changed_ = false;
            windowHeldAtFirstRemoval_.reset();
        },
        error);
}

}  // namespace hfs
