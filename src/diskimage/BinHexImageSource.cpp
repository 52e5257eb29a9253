// BinHexImageSource: pieces of a BinHex fork, decoded in order and kept a while.
#include "diskimage/BinHexImageSource.h"

#include <algorithm>

namespace hfs {

// Serves reads at any offset from a decoder that only runs forward. readAt splits a request by
// piece and asks piece for each one; piece answers from the cache or decodes on, handing each
// decoded piece to keep. pieces_ and recent_ hold the same indexes, so the least recently used
// piece leaves both together.
void BinHexImageSource::keep(uint64_t index, Bytes bytes) {
    pieces_[index] = std::move(bytes);
    recent_.remove(index);
    recent_.push_front(index);
    while (recent_.size() > kBinHexCachedPieces) {
        pieces_.erase(recent_.back());
        recent_.pop_back();
    }
}

// The reference stays good only until a later call evicts that piece, so readAt copies from it
// before asking for the next.
const Bytes& BinHexImageSource::piece(uint64_t index) {
    if (const auto found = pieces_.find(index); found != pieces_.end()) {
        recent_.remove(index);
        recent_.push_front(index);
        return found->second;
    }
    // The reader cannot step back: with nextPiece_ at 5, a missing piece 3 means reopening and
    // decoding from piece 0.
    if (!reader_ || nextPiece_ > index) {
        Error error;
        reader_ = BinHexForkReader::open(path_, resourceFork_, &error);
        if (!reader_) throw FileHandleException(path_.string(), error.description);
        nextPiece_ = 0;
    }
    // Decoding on to the piece asked for; the ones on the way are kept too.
    while (nextPiece_ <= index) {
        const uint64_t start = nextPiece_ * kBinHexPieceBytes;
        // The last piece is short: a fork of 100000 bytes has pieces of 65536 and 34464.
        Bytes bytes(static_cast<size_t>(std::min(kBinHexPieceBytes, length_ - std::min(start, length_))));
        size_t done = 0;
        while (done < bytes.size()) {
            const size_t n = reader_->read(std::span<uint8_t>(bytes).subspan(done));
            if (n == 0) throw FileHandleException(path_.string(), "the BinHex file ends before its fork");
            done += n;
        }
        keep(nextPiece_++, std::move(bytes));
    }
    return pieces_.at(index);
}

size_t BinHexImageSource::readAt(uint64_t offset, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size() && offset + done < length_) {
        const uint64_t at = offset + done;
        const Bytes& bytes = piece(at / kBinHexPieceBytes);
        const size_t inPiece = static_cast<size_t>(at % kBinHexPieceBytes);
        // Ten bytes at offset 65530 take 6 from piece 0 and 4 from piece 1.
        const size_t n = std::min(buffer.size() - done, bytes.size() - inPiece);
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(inPiece), n, buffer.begin() + static_cast<ptrdiff_t>(done));
        done += n;
    }
    return done;
}

}  // namespace hfs
