// Finding the HFS volumes of an image file: the one routine that the library
// (HFSDiskImage), the checker (HFSImageChecking), the command line and the app
// all take, so that every command sees the same volumes.
//
// What is recognised, in this order:
//   DiskCopy 4.2     an 84-byte header at byte 0 (private word 0x0100 at byte
//                    82, a name of at most 63 bytes, a nonzero whole number of
//                    sectors of disk data): one volume at byte 84. A header
//                    whose data runs past the file's end is a damaged image.
//   partition map    "PM" at byte 512: an Apple partition map, one 512-byte
//                    entry per block from block 1, entry 1's pmMapBlkCnt
//                    giving the number of entries. On CD-ROMs the DDM at
//                    byte 0 ("ER") gives blocks of 2048 bytes: the entries
//                    then lie at 2048, 4096, ... and count in such blocks. Every entry typed exactly
//                    "Apple_HFS" is a volume, entry 1 included (it usually
//                    describes the map itself, but nothing makes it). The
//                    scan has no cap below the map's own count; it ends at the
//                    file's end. An entry that cannot be read, that is empty,
//                    that starts past the file's end, or that overlaps or
//                    repeats a volume taken before it is skipped with a
//                    notice: a map cannot make more volumes than fit side by
//                    side in the file.
//   bare             the MDB signature 'BD' at byte 1024: one volume over the
//                    whole file; 'H+' or 'HX' there is an HFS Plus volume.
// Only the first sectors of each volume are read (the MDB's signature, name
// and embedded-volume fields), so that a damaged volume still reaches the
// checker and the readers, which say what is wrong with it.
//
// A UDIF image (".dmg", a 'koly' trailer at the file's end) is decoded as it
// is read (diskimage/UDIFImage.h) and its disk searched as above; so is an
// NDIF image (DiskCopy 6, NDIFImage.h), whose block map is the 'bcem'
// resource of its resource fork: the fork of a MacBinary file, or beside a
// plain file its AppleDouble "._NAME" file or the resource fork attribute.
//
// A MacBinary or AppleSingle file is looked into when the file is none of
// these: its data fork, a byte range of the file, is searched as an image of
// its own, and the volumes found are windows of the file (nothing is copied).
// A BinHex file's data fork is decoded as it is read (BinHexImageSource.h)
// and searched the same way; with a block map in its resource fork it is an
// NDIF image. A StuffIt archive is named, to be expanded first.
// A data fork of any of the three that ends with a UDIF trailer is a .dmg
// (".dmg.bin", ".dmg.hqx"): the UDIF reader reads it as a window of the file
// or of the BinHex decoder's stream, its offsets counted from the fork's
// start and its ranges held inside the fork. This is looked for before the
// file's own last bytes, which a .dmg that is a MacBinary file's last fork
// also ends with.
//
// An HFS volume that wraps an HFS Plus one (drEmbedSigWord 'H+' and a nonzero
// drEmbedExtent, as Mac OS 8.1 to 9 format "Mac OS Extended" disks) holds
// nothing but the wrapper's one file: it is no volume to show, and is left out
// (with a notice when other volumes remain) unless the options ask for the
// wrappers themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/FileHandle.h"
#include "support/QWError.h"

namespace hfs {

// Why an image file holds no volume.
enum class HFSImageLayoutProblem {
    notFound,        // nothing at the path
    isFolder,
    notAFile,        // a FIFO, socket or character device
    unreadable,      // `problemText` says why
    hfsPlus,         // an HFS Plus or HFSX volume
    hfsPlusWrapped,  // an HFS Plus volume inside an HFS wrapper
    noHFSPartition,  // a partition map without a usable Apple_HFS entry
    damaged,         // the container's own structures are damaged; `problemText` says how
    stuffIt,         // a StuffIt archive, to be expanded first
    binHex,          // a BinHex file holding no image (or not decoding)
    ndifForkMissing, // no image, under a name DiskCopy 6 images have: its resource fork may be lost
    notAnImage,      // no HFS volume, no partition map, no DiskCopy header
};

// The container an image's volumes are in.
enum class HFSImageContainer { none, bare, partitionMap, diskCopy42 };
// How the disk's bytes are stored: as they are, or in a compressed image
// whose decoded disk the volumes' offsets count in.
enum class HFSImageEncoding { none, udif, ndif, binHex };
// The Mac file encoding the container itself is in: its data fork is the image.
enum class HFSImageWrapper { none, macBinary, appleSingle };

// One HFS volume of an image file.
struct HFSImageVolume {
    uint64_t offset = 0;  // bytes from the start of the file
    uint64_t length = 0;  // as far as the file holds it
    std::string name;           // the MDB's volume name in the thread's name encoding
    bool isPartition = false;   // a part of the file: behind a partition map or a DiskCopy header
    bool isDiskCopy = false;    // the disk of a DiskCopy 4.2 image (no partition of a map)
    uint64_t declaredLength = 0;  // the length its container gives, which may pass the file's end
    uint64_t mapEntry = 0;        // its partition map entry, from 1; 0 outside a map
    std::string mapEntryName;     // that entry's pmPartName; empty outside a map
    bool wrapsHFSPlus = false;    // an HFS wrapper around an HFS Plus volume
    bool inDecodedDisk = false;   // its offset is in a compressed image's disk (HFSOpenImageContents)
};

struct HFSImageLayout {
    std::vector<HFSImageVolume> volumes;  // in map order; empty with a problem
    std::optional<HFSImageLayoutProblem> problem;
    std::string problemText;      // the system's reason for `unreadable`, the damage for `damaged`
    Error damage;                 // for `damaged`: the error a reader fails with
    HFSImageContainer container = HFSImageContainer::none;
    HFSImageWrapper wrapper = HFSImageWrapper::none;
    HFSImageEncoding encoding = HFSImageEncoding::none;
    // With an encoding: the decoded disk, read as a file (the volumes' offsets
    // are in it). Null otherwise: the offsets are in the file itself.
    std::shared_ptr<FileHandle> contents;
    uint64_t wrapperOffset = 0;  // where the wrapped image starts in the file
    uint64_t mapBlockSize = 0;   // a partition map's block size: 512, or 2048 on CD-ROMs
    uint64_t fileSize = 0;
    std::vector<Error> notices;   // what was skipped and why, for the reader to report
};

struct HFSImageFindOptions {
    // Keep HFS wrappers of HFS Plus volumes as volumes (their one file shown).
    bool includeHFSPlusWrappers = false;
};

// The volumes of the open `file`, or why it holds none. Reads only; never throws
// (a failed read is the problem `unreadable`).
HFSImageLayout HFSFindImageVolumes(FileHandle& file, const HFSImageFindOptions& options = {});

// The volume of `layout` that `partition` names: its map entry's number (as
// `mapEntry`) or that entry's name; null when none has it. Every command that
// takes --partition chooses through this, so that N is one volume everywhere.
const HFSImageVolume* HFSImageVolumeNamed(const HFSImageLayout& layout, const std::string& partition);

// The data fork of a MacBinary or AppleSingle `file`, a window of the file
// (as the volume search reads it); nothing for any other file. For readers of
// what the search does not find itself (an MFS floppy in such a wrapper).
struct HFSWrappedDataFork {
    uint64_t offset = 0, length = 0;
    HFSImageWrapper wrapper = HFSImageWrapper::none;
};
std::optional<HFSWrappedDataFork> HFSWrappedDataForkOfFile(FileHandle& file);

// The bytes the volumes' offsets of `image` count in, open for reading: the
// file itself, or the disk a UDIF image decodes to. Null with the error.
[[nodiscard]] std::shared_ptr<FileHandle> HFSOpenImageContents(const std::filesystem::path& image,
                                                               Error* error = nullptr);

// The volumes of `image`, or why it holds none: a missing file, a folder or a
// device gets a problem of its own before anything is read.
HFSImageLayout HFSImageLayoutOfFile(const std::filesystem::path& image, const HFSImageFindOptions& options = {});

}  // namespace hfs
