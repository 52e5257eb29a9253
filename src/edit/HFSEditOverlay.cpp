/*
 * Splits reads and writes of an image at 4 KiB boundaries and keeps the written pieces in a map
 * keyed by piece number. A write fetches its piece, completes it from the file if it covers an
 * unknown sector in part, and then copies its bytes in; a read takes held pieces from the map and
 * the rest from the file. Taking the changes completes the pieces, hands them over and empties the
 * map. A DiskCopy header must therefore be restamped after the last write to the disk and before
 * the changes are taken.
 */
#include "edit/HFSEditOverlay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include "codec/HFSSerialization.h"

namespace hfs {

// Runs before any piece is looked up. The code below subtracts a piece's start from fileSize_,
// which would wrap around for a piece past the end of the file.
void HFSEditOverlay::checkRange(uint64_t offset, uint64_t length) const {
    if (!rangeFits(fileSize_, offset, length)) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, length);
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped, and a call
// broken off by a signal is repeated. Zero bytes mean the file ended early; that fails, since
// retrying would loop forever.
void HFSEditOverlay::readFile(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) HFSEditFail("EDIT_READ_FAILED %@ %@", image_.string(), std::strerror(errno));
        if (n == 0) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, out.size());
        done += static_cast<size_t>(n);
    }
}

void HFSEditOverlay::read(uint64_t offset, std::span<uint8_t> out) const {
    checkRange(offset, out.size());
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        // Offset 5000 is piece 1, byte 904, so at most 3192 bytes come from this piece.
        const uint64_t index = at / kPieceSize, within = at % kPieceSize;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kPieceSize - within, out.size() - done));
        const auto found = pieces_.find(index);
        if (found != pieces_.end()) {
            complete(index, found->second);
            std::memcpy(out.data() + done, found->second.bytes.data() + within, length);
        } else {
            // Unchanged pieces in a row are read from the file in one go.
            size_t run = length;
            // After the first step `at + run` lies on a piece boundary, so each further step tests
            // one piece. With no pieces held, 10000 bytes from offset 5000 grow as 3192, 7288,
            // 10000 and take one readFile call.
            while (done + run < out.size() && pieces_.count((at + run) / kPieceSize) == 0)
                run += static_cast<size_t>(std::min<uint64_t>(kPieceSize, out.size() - done - run));
            readFile(at, out.subspan(done, run));
            done += run;
            continue;
        }
        done += length;
    }
}

Bytes HFSEditOverlay::read(uint64_t offset, size_t length) const {
    Bytes bytes(length);
    read(offset, bytes);
    return bytes;
}

// A last piece with 1000 bytes in the file has two sectors, the second one short, and gives 0x03;
// a full piece gives 0xFF.
uint8_t HFSEditOverlay::sectorsInFile(uint64_t index) const {
    const uint64_t inFile = std::min<uint64_t>(kPieceSize, fileSize_ - index * kPieceSize);
    const uint64_t sectors = (inFile + kSectorSize - 1) / kSectorSize;
    return static_cast<uint8_t>((1u << sectors) - 1);
}

HFSEditOverlay::Piece& HFSEditOverlay::piece(uint64_t index) {
    Piece& slot = pieces_[index];
    if (slot.bytes.empty()) {
        slot.bytes.assign(kPieceSize, 0);
        // Sectors past the end of the file start as known, so complete does not try to read them.
        // With two sectors in the file, known starts as 0xFC.
        slot.known = static_cast<uint8_t>(~sectorsInFile(index));
    }
    return slot;
}

void HFSEditOverlay::complete(uint64_t index, Piece& piece) const {
    if (piece.known == 0xFF) return;
    const uint64_t start = index * kPieceSize;
    const size_t inFile = static_cast<size_t>(std::min<uint64_t>(kPieceSize, fileSize_ - start));
    // One read from the first unknown sector to the last; known ones keep their bytes.
    size_t first = 0, last = 0;
    // `last` is one past the last unknown sector, so 0 means none was found yet. With known 0xEB,
    // sectors 2 and 4 are missing: first is 2, last is 5, and bytes 1024 to 2560 are read.
    for (size_t i = 0; i < 8; ++i) {
        if (piece.known & (1u << i)) continue;
        if (last == 0) first = i;
        last = i + 1;
    }
    const size_t from = first * kSectorSize, to = std::min(inFile, last * kSectorSize);
    uint8_t buffer[kPieceSize];
    readFile(start + from, std::span<uint8_t>(buffer, to - from));
    for (size_t i = first; i < last; ++i) {
        // Sector 3 in that example was read along with the others, but copying it would undo what
        // the edit wrote there.
        if (piece.known & (1u << i)) continue;
        const size_t at = i * kSectorSize, length = std::min(inFile, at + kSectorSize) - at;
        std::memcpy(piece.bytes.data() + at, buffer + (at - from), length);
    }
    piece.known = 0xFF;
}

void HFSEditOverlay::write(uint64_t offset, std::span<const uint8_t> bytes) {
    checkRange(offset, bytes.size());
    size_t done = 0;
    while (done < bytes.size()) {
        const uint64_t at = offset + done;
        const uint64_t index = at / kPieceSize, within = at % kPieceSize;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kPieceSize - within, bytes.size() - done));
        Piece& slot = piece(index);
        // Sectors written whole become known; one written in part needs the file's bytes around it.
        const uint64_t inFile = std::min<uint64_t>(kPieceSize, fileSize_ - index * kPieceSize);
        uint8_t whole = 0;
        bool partial = false;
        for (uint64_t sector = within / kSectorSize; sector * kSectorSize < within + length; ++sector) {
            const uint64_t begin = sector * kSectorSize, end = std::min(inFile, begin + kSectorSize);
            // `end` stops at the end of the file, so a short last sector written up to there
            // counts as whole. Writing 600 bytes at the start of a piece makes sector 0 whole and
            // sector 1 partial.
            if (within <= begin && within + length >= end) whole = static_cast<uint8_t>(whole | (1u << sector));
            else if ((slot.known & (1u << sector)) == 0) partial = true;
        }
        // This must come before the copy, or the file's old bytes would land on top of the new
        // ones.
        if (partial) complete(index, slot);
        std::memcpy(slot.bytes.data() + within, bytes.data() + done, length);
        slot.known = static_cast<uint8_t>(slot.known | whole);
        done += length;
    }
}

bool HFSEditOverlay::holds(uint64_t offset, uint64_t length) const {
    if (length == 0) return false;
    // The first piece at or after the start of the range decides: if it lies beyond the last
    // byte's piece, none is inside.
    const auto found = pieces_.lower_bound(offset / kPieceSize);
    return found != pieces_.end() && found->first <= (offset + length - 1) / kPieceSize;
}

std::vector<HFSEditChange> HFSEditOverlay::takeChanges() {
    std::vector<HFSEditChange> changes;
    changes.reserve(pieces_.size());
    for (auto& [index, slot] : pieces_) {
        complete(index, slot);
        // The last piece is cut to the file's end, so that no change reaches past it.
        slot.bytes.resize(static_cast<size_t>(std::min<uint64_t>(kPieceSize, fileSize_ - index * kPieceSize)));
        changes.push_back(HFSEditChange{index * kPieceSize, std::move(slot.bytes)});
    }
    // The pieces have lost their bytes but are still marked known; a read that found one would
    // copy from an empty buffer.
    pieces_.clear();
    return changes;
}

void HFSEditRestampDiskCopy(HFSEditOverlay& overlay, uint64_t headerOffset, DiskCopy42Header& header) {
    constexpr uint64_t kChecksumPiece = 1 << 20;
    uint32_t checksum = 0;
    // Each round passes the checksum so far into the next. The checksum runs over 16-bit words, so
    // the piece size must stay even or a word would be split between two rounds.
    for (uint64_t done = 0; done < header.dataSize; done += kChecksumPiece)
        checksum = HFSSerialization::diskCopyChecksum(
            overlay.read(headerOffset + kDiskCopy42HeaderSize + done,
                         static_cast<size_t>(std::min<uint64_t>(kChecksumPiece, header.dataSize - done))),
            checksum);
    header.dataChecksum = checksum;
    overlay.write(headerOffset, HFSSerialization::dataFromDiskCopyHeader(header));
}

}  // namespace hfs
