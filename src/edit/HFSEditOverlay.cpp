#include "edit/HFSEditOverlay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hfs {

void HFSEditOverlay::checkRange(uint64_t offset, uint64_t length) const {
    if (!rangeFits(fileSize_, offset, length)) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, length);
}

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
        const uint64_t index = at / kPieceSize, within = at % kPieceSize;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kPieceSize - within, out.size() - done));
        const auto found = pieces_.find(index);
        if (found != pieces_.end()) {
            std::memcpy(out.data() + done, found->second.get() + within, length);
        } else {
            // Unchanged pieces in a row are read from the file in one go.
            size_t run = length;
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

uint8_t* HFSEditOverlay::piece(uint64_t index, bool wholePieceWritten) {
    auto& slot = pieces_[index];
    if (!slot) {
        slot = std::make_unique<uint8_t[]>(kPieceSize);
        std::memset(slot.get(), 0, kPieceSize);
        const uint64_t start = index * kPieceSize;
        const uint64_t inFile = std::min<uint64_t>(kPieceSize, fileSize_ - start);
        if (!wholePieceWritten) readFile(start, std::span<uint8_t>(slot.get(), static_cast<size_t>(inFile)));
    }
    return slot.get();
}

void HFSEditOverlay::write(uint64_t offset, std::span<const uint8_t> bytes) {
    checkRange(offset, bytes.size());
    size_t done = 0;
    while (done < bytes.size()) {
        const uint64_t at = offset + done;
        const uint64_t index = at / kPieceSize, within = at % kPieceSize;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kPieceSize - within, bytes.size() - done));
        const uint64_t pieceEnd = std::min<uint64_t>(fileSize_, (index + 1) * kPieceSize);
        const bool whole = within == 0 && at + length >= pieceEnd;
        std::memcpy(piece(index, whole) + within, bytes.data() + done, length);
        done += length;
    }
}

std::vector<HFSEditChange> HFSEditOverlay::changes() const {
    std::vector<HFSEditChange> changes;
    uint64_t nextIndex = UINT64_MAX;
    for (const auto& [index, bytes] : pieces_) {
        const uint64_t start = index * kPieceSize;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kPieceSize, fileSize_ - start));
        if (changes.empty() || index != nextIndex) changes.push_back(HFSEditChange{start, {}});
        changes.back().bytes.insert(changes.back().bytes.end(), bytes.get(), bytes.get() + length);
        nextIndex = index + 1;
    }
    return changes;
}

}  // namespace hfs
