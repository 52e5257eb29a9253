// The data fork of a BinHex file read at any offset, as a disk image's bytes:
// decoded front to back by BinHexForkReader, the last pieces kept (at most
// kBinHexCachedPieces of kBinHexPieceBytes), a read before the decoder's place
// that misses them decoding again from the start. Memory stays within the
// pieces kept; nothing is written anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>

#include "macfiles/MacEncodedFile.h"
#include "support/FileHandle.h"

namespace hfs {

inline constexpr uint64_t kBinHexPieceBytes = 64 * 1024;
inline constexpr size_t kBinHexCachedPieces = 64;

class BinHexImageSource : public FileHandleSource {
public:
    // The fork (data or resource) of the BinHex file at `path`, of `length` bytes.
    BinHexImageSource(std::filesystem::path path, bool resourceFork, uint64_t length)
        : path_(std::move(path)), resourceFork_(resourceFork), length_(length) {}
    uint64_t size() const override { return length_; }
    size_t readAt(uint64_t offset, std::span<uint8_t> buffer) override;

private:
    const Bytes& piece(uint64_t index);
    void keep(uint64_t index, Bytes bytes);

    std::filesystem::path path_;
    bool resourceFork_;
    uint64_t length_;
    std::unique_ptr<BinHexForkReader> reader_;
    uint64_t nextPiece_ = 0;  // the piece the reader hands out next
    std::map<uint64_t, Bytes> pieces_;
    std::list<uint64_t> recent_;  // most recent first
};

}  // namespace hfs
