// HFSPartition: factories, the volume properties over the master directory
// block, and the attribute flags.
#include "volume/HFSPartition.h"

#include "volume/HFSDiskImage.h"

namespace hfs {
namespace {

// Bits of drAtrb.
constexpr uint16_t kHardwareLockedMask = 0x0080;
// Bit 8 is set by a clean unmount, so a clear bit marks a volume that is in use or was not closed
// properly.
constexpr uint16_t kUnmountedMask = 0x0100;
constexpr uint16_t kBadBlocksSparedMask = 0x0200;
constexpr uint16_t kNoCacheRequiredMask = 0x0400;
// The masks skip bit 11 and bit 13. Those bits have no accessor here, and setting or clearing a
// named flag leaves them as they were read.
constexpr uint16_t kReusedIDsMask = 0x1000;
constexpr uint16_t kInconsistentMask = 0x4000;
constexpr uint16_t kSoftwareLockedMask = 0x8000;

}  // namespace

HFSPartition::~HFSPartition() = default;

// Makes a partition for a volume that already exists. HFSDiskImage adds the result to its list
// only after this returns, so a volume that cannot be read never shows up in partitions().
std::shared_ptr<HFSPartition> HFSPartition::partitionWithDiskImage(const std::shared_ptr<HFSDiskImage>& image,
                                                                   uint64_t offset, uint64_t length,
                                                                   Error* error) {
    std::shared_ptr<HFSPartition> partition(new HFSPartition());
    // The read below is passed nothing but the error, so the image, offset and length must be in
    // place before it runs.
    partition->diskImage_ = image;
    partition->offset_ = offset;
    partition->length_ = length;
    if (!partition->readHFSVolumeWithError(error)) {
        return nullptr;
    }
    return partition;
}

// ---- Master directory block properties --------------------------------------

uint16_t HFSPartition::mdbSig() const { return masterDirectoryBlock_.drSigWord; }
// Like the other setters here, this changes only the master directory block held in memory;
// nothing reaches the disk by this call.
void HFSPartition::setMdbSig(uint16_t value) { masterDirectoryBlock_.drSigWord = value; }

// The result may hold no date, so a caller has to test it before use.
std::optional<HostDate> HFSPartition::creationDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(masterDirectoryBlock_.drCrDate);
}
void HFSPartition::setCreationDate(std::optional<HostDate> value) {
    masterDirectoryBlock_.drCrDate = HFSSerialization::hfsDateFromCocoaDate(value);
}

std::optional<HostDate> HFSPartition::modificationDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(masterDirectoryBlock_.drLsMod);
}
void HFSPartition::setModificationDate(std::optional<HostDate> value) {
    masterDirectoryBlock_.drLsMod = HFSSerialization::hfsDateFromCocoaDate(value);
}

uint16_t HFSPartition::mdbAttributes() const { return masterDirectoryBlock_.drAtrb; }
void HFSPartition::setMdbAttributes(uint16_t value) { masterDirectoryBlock_.drAtrb = value; }

// Counts the root folder only and is 16 bits wide; numberOfFilesInVolume has the 32-bit count for
// the whole volume.
uint16_t HFSPartition::numberOfFilesInRootFolder() const { return masterDirectoryBlock_.drNmFls; }
void HFSPartition::setNumberOfFilesInRootFolder(uint16_t value) { masterDirectoryBlock_.drNmFls = value; }

// A 512-byte sector number counted from the start of the volume, not from the start of the image.
uint16_t HFSPartition::firstVBMBlock() const { return masterDirectoryBlock_.drVBMSt; }
void HFSPartition::setFirstVBMBlock(uint16_t value) { masterDirectoryBlock_.drVBMSt = value; }

// At 16 bits, a volume has at most 65,535 blocks. With 512-byte blocks that is 33,553,920 bytes,
// just under 32 MiB, so a larger volume needs larger allocation blocks. Widen to 64 bits before
// multiplying by the block size, as shortVolumeNotices does.
uint16_t HFSPartition::numberOfAllocationBlocks() const { return masterDirectoryBlock_.drNmAlBlks; }
void HFSPartition::setNumberOfAllocationBlocks(uint16_t value) { masterDirectoryBlock_.drNmAlBlks = value; }

uint32_t HFSPartition::allocationBlockSize() const { return masterDirectoryBlock_.drAlBlkSiz; }
void HFSPartition::setAllocationBlockSize(uint32_t value) { masterDirectoryBlock_.drAlBlkSiz = value; }

uint32_t HFSPartition::clumpSize() const { return masterDirectoryBlock_.drClpSiz; }
void HFSPartition::setClumpSize(uint32_t value) { masterDirectoryBlock_.drClpSiz = value; }

// Counted in 512-byte sectors, not in allocation blocks. With a start of 16 and 1,582 blocks of
// 512 bytes, shortVolumeNotices adds 8,192, 809,984 and 1,024 bytes for the two closing sectors,
// which makes 819,200, an 800 KiB floppy.
uint16_t HFSPartition::firstAllocationBlock() const { return masterDirectoryBlock_.drAlBlSt; }
void HFSPartition::setFirstAllocationBlock(uint16_t value) { masterDirectoryBlock_.drAlBlSt = value; }

// Reading the ID does not reserve it: code that takes one must store the next value itself, or two
// catalog items would get the same ID.
uint32_t HFSPartition::nextUnusedCNID() const { return masterDirectoryBlock_.drNxtCNID; }
void HFSPartition::setNextUnusedCNID(uint32_t value) { masterDirectoryBlock_.drNxtCNID = value; }

// A stored count, not one worked out from the volume bitmap, so whoever allocates or frees blocks
// has to change both.
uint16_t HFSPartition::numberOfUnusedAllocationBlocks() const { return masterDirectoryBlock_.drFreeBks; }
void HFSPartition::setNumberOfUnusedAllocationBlocks(uint16_t value) { masterDirectoryBlock_.drFreeBks = value; }

// A name that cannot be decoded comes back as an empty string, which a caller cannot tell from a
// volume with no name.
std::string HFSPartition::volumeName() const {
    return HFSSerialization::decodeHFSFilenameFromBuffer(masterDirectoryBlock_.drVN, kHFSVolumeNameBufferSize)
        .value_or(std::string());
}
void HFSPartition::setVolumeName(const std::string& value) {
    HFSSerialization::encodeHFSFilename(value, masterDirectoryBlock_.drVN, kHFSVolumeNameBufferSize);
}

std::optional<HostDate> HFSPartition::backupDate() const {
    return HFSSerialization::cocoaDateFromHFSDate(masterDirectoryBlock_.drVolBkUp);
}
void HFSPartition::setBackupDate(std::optional<HostDate> value) {
    masterDirectoryBlock_.drVolBkUp = HFSSerialization::hfsDateFromCocoaDate(value);
}

uint32_t HFSPartition::writeCount() const { return masterDirectoryBlock_.drWrCnt; }
void HFSPartition::setWriteCount(uint32_t value) { masterDirectoryBlock_.drWrCnt = value; }

// Separate from clumpSize: the extents and catalog files each have their own clump size, and
// setting one leaves the others alone.
uint32_t HFSPartition::clumpSizeForExtentsFile() const { return masterDirectoryBlock_.drXTClpSiz; }
void HFSPartition::setClumpSizeForExtentsFile(uint32_t value) { masterDirectoryBlock_.drXTClpSiz = value; }

uint32_t HFSPartition::clumpSizeForCatalogFile() const { return masterDirectoryBlock_.drCTClpSiz; }
void HFSPartition::setClumpSizeForCatalogFile(uint32_t value) { masterDirectoryBlock_.drCTClpSiz = value; }

uint16_t HFSPartition::numberOfFoldersInRootFolder() const { return masterDirectoryBlock_.drNmRtDirs; }
void HFSPartition::setNumberOfFoldersInRootFolder(uint16_t value) { masterDirectoryBlock_.drNmRtDirs = value; }

uint32_t HFSPartition::numberOfFilesInVolume() const { return masterDirectoryBlock_.drFilCnt; }
void HFSPartition::setNumberOfFilesInVolume(uint32_t value) { masterDirectoryBlock_.drFilCnt = value; }

uint32_t HFSPartition::numberOfFoldersInVolume() const { return masterDirectoryBlock_.drDirCnt; }
void HFSPartition::setNumberOfFoldersInVolume(uint32_t value) { masterDirectoryBlock_.drDirCnt = value; }

uint32_t HFSPartition::sizeOfExtentsFile() const { return masterDirectoryBlock_.drXTFlSize; }
void HFSPartition::setSizeOfExtentsFile(uint32_t value) { masterDirectoryBlock_.drXTFlSize = value; }

// Returns a copy, so a changed record must be handed to the setter. The extents file cannot list
// its own overflow, so these extents have to cover all of it.
HFSExtentRecord HFSPartition::extentsRecordForExtentsFile() const { return masterDirectoryBlock_.drXTExtRec; }
void HFSPartition::setExtentsRecordForExtentsFile(const HFSExtentRecord& value) {
    masterDirectoryBlock_.drXTExtRec = value;
}

uint32_t HFSPartition::sizeOfCatalogFile() const { return masterDirectoryBlock_.drCTFlSize; }
void HFSPartition::setSizeOfCatalogFile(uint32_t value) { masterDirectoryBlock_.drCTFlSize = value; }

// Holds only the first extents of the catalog. A more fragmented catalog continues in the extents
// file, which therefore has to be readable first.
HFSExtentRecord HFSPartition::extentsRecordForCatalogFile() const { return masterDirectoryBlock_.drCTExtRec; }
void HFSPartition::setExtentsRecordForCatalogFile(const HFSExtentRecord& value) {
    masterDirectoryBlock_.drCTExtRec = value;
}

// ---- Volume attribute flags ----------------------------------------------------

void HFSPartition::setAttributeBit(uint16_t mask, bool value) {
    const uint16_t attributes = masterDirectoryBlock_.drAtrb;
    // Other bits keep their values: 0x0100 with mask 0x8000 set gives 0x8100, and clearing 0x0100
    // from that leaves 0x8000. The inner cast is needed because ~ widens the mask to int; it cuts
    // the result back to 16 bits, 0xFEFF for 0x0100.
    masterDirectoryBlock_.drAtrb =
        static_cast<uint16_t>(value ? (attributes | mask) : (attributes & static_cast<uint16_t>(~mask)));
}

bool HFSPartition::isHardwareLocked() const { return (mdbAttributes() & kHardwareLockedMask) != 0; }
void HFSPartition::setHardwareLocked(bool value) { setAttributeBit(kHardwareLockedMask, value); }
bool HFSPartition::isUnmounted() const { return (mdbAttributes() & kUnmountedMask) != 0; }
void HFSPartition::setUnmounted(bool value) { setAttributeBit(kUnmountedMask, value); }
bool HFSPartition::badBlocksAreSpared() const { return (mdbAttributes() & kBadBlocksSparedMask) != 0; }
void HFSPartition::setBadBlocksAreSpared(bool value) { setAttributeBit(kBadBlocksSparedMask, value); }
bool HFSPartition::noCacheRequired() const { return (mdbAttributes() & kNoCacheRequiredMask) != 0; }
void HFSPartition::setNoCacheRequired(bool value) { setAttributeBit(kNoCacheRequiredMask, value); }
bool HFSPartition::hasReusedIDs() const { return (mdbAttributes() & kReusedIDsMask) != 0; }
void HFSPartition::setHasReusedIDs(bool value) { setAttributeBit(kReusedIDsMask, value); }
bool HFSPartition::isInconsistent() const { return (mdbAttributes() & kInconsistentMask) != 0; }
void HFSPartition::setInconsistent(bool value) { setAttributeBit(kInconsistentMask, value); }
// Independent of the hardware lock, so a test for a write-protected volume has to look at both.
// Neither flag stops the setters of this class.
bool HFSPartition::isSoftwareLocked() const { return (mdbAttributes() & kSoftwareLockedMask) != 0; }
void HFSPartition::setSoftwareLocked(bool value) { setAttributeBit(kSoftwareLockedMask, value); }

}  // namespace hfs
