// The bytes of an image as one edit sees them: the file as it is, with every
// range the edit has written laid over it in memory.
//
// Nothing reaches the image file while an edit runs. Reads see the edit's own
// writes; at the end the changed pieces become the one list of changes the
// journal commits (HFSEditJournal.h), which takes those that touch as one
// range. The overlay
// keeps whole 4 KiB pieces of the file (by file offset, whatever the volume's
// alignment). A piece remembers which of its 512-byte sectors the edit wrote
// whole: the rest is read from the file once, and only when it is needed (a
// sector written in part, a read, the list of changes). So the forks of new
// files, which meet in pieces their blocks do not align with, are never read
// from the image at all.
// A write past the end of the file is a programming error of the caller: the
// volume lies inside the file, and so does everything an edit changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "codec/BigEndian.h"
#include "codec/HFSDiskStructures.h"
#include "edit/HFSEditJournal.h"
#include "edit/HFSEditFailure.h"

namespace hfs {

class HFSEditOverlay {
public:
    // The overlay reads and keeps the file in pieces of this size.
    static constexpr uint64_t kPieceSize = 4096;

    HFSEditOverlay(std::filesystem::path image, int fd, uint64_t fileSize)
        : image_(std::move(image)), fd_(fd), fileSize_(fileSize) {}

    uint64_t fileSize() const { return fileSize_; }
    // Fill `out` from `offset`; throws HFSEditFailure on a read error or a
    // range outside the file.
    void read(uint64_t offset, std::span<uint8_t> out) const;
    Bytes read(uint64_t offset, size_t length) const;
    void write(uint64_t offset, std::span<const uint8_t> bytes);
    // True when the edit wrote or read some of [offset, offset + length) into a piece.
    bool holds(uint64_t offset, uint64_t length) const;
    // The changed pieces in file order, one change each: their bytes move
    // into the changes, so that the edit is not held twice. The journal
    // writes adjacent changes in one go. The overlay is empty afterwards, and
    // reads see the file as it is.
    std::vector<HFSEditChange> takeChanges();
    // The bytes the changes hold.
    uint64_t changedBytes() const { return pieces_.size() * kPieceSize; }

private:
    static constexpr uint64_t kSectorSize = 512;
    struct Piece {
        Bytes bytes;  // kPieceSize bytes once the piece exists
        uint8_t known = 0;  // bit i: sector i holds what the edit sees (written, or read from the file)
    };
    void readFile(uint64_t offset, std::span<uint8_t> out) const;
    Piece& piece(uint64_t index);
    // The sectors of piece `index` that lie in the file, as a mask.
    uint8_t sectorsInFile(uint64_t index) const;
    // Reads the sectors of the piece that are not known yet.
    void complete(uint64_t index, Piece& piece) const;
    void checkRange(uint64_t offset, uint64_t length) const;

    std::filesystem::path image_;
    int fd_;
    uint64_t fileSize_;
    // Completing a piece on a read changes what is cached, not what the edit sees.
    mutable std::map<uint64_t, Piece> pieces_;
};

// Sets `header`'s data checksum from the disk as the overlay holds it now and
// writes the header at `headerOffset` (0, or where a MacBinary or AppleSingle
// data fork starts): a DiskCopy 4.2 checksum covers every byte of the disk,
// free blocks too.
void HFSEditRestampDiskCopy(HFSEditOverlay& overlay, uint64_t headerOffset, DiskCopy42Header& header);

}  // namespace hfs
