// The forks of new files, written ahead of the edit's transaction.
//
// A new fork goes into allocation blocks that the volume bitmap on the disk
// (the one of the last commit) marks free. No extent of any file, tree or
// volume structure on the disk refers to them, and nothing reads them until
// the commit's MDB, bitmap and catalog say that a file holds them: writing
// them straight away, outside the rollback journal, can lose nothing. An edit
// that stops, fails or is cancelled before its commit leaves the bitmap as it
// was, so those blocks are still free and their new bytes are garbage no
// reader looks at (HFS keeps no promise about what free blocks hold). The
// commit syncs them before the journal is written, so that the metadata never
// points at blocks whose bytes are not on the disk yet.
//
// Blocks that the edit itself freed (a removed or replaced file's) are still
// the old file's on the disk until the commit: those go through the overlay
// and the journal like every other change (HFSVolumeEditor::placeFork).
//
// Writes that follow one another are gathered into one system call of up to
// kGatherLimit bytes; a read of the volume that meets a gathered range sends
// it first (HFSVolumeEditor::readVolume). The file layer is the journal's
// (HFSEditJournalFormat.h), so the fault hook of HFSEditFaults.h counts,
// fails and stops these writes and their sync too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "codec/BigEndian.h"

namespace hfs {

class HFSEditDataWriter {
public:
    HFSEditDataWriter(std::filesystem::path image, int fd) : image_(std::move(image)), fd_(fd) {}

    // Writes `bytes` at `offset` of the image file, gathered with the write
    // before when it follows it. Throws HFSEditFailure.
    void write(uint64_t offset, std::span<const uint8_t> bytes);
    // True when a gathered write not yet sent overlaps [offset, offset + length).
    bool holds(uint64_t offset, uint64_t length) const {
        return !pending_.empty() && offset < pendingOffset_ + pending_.size() && pendingOffset_ < offset + length;
    }
    // Sends what is gathered.
    void send();
    // Sends what is gathered and syncs the image when anything was written
    // since the last sync.
    void sync();
    // The bytes written since the editor opened the image.
    uint64_t writtenBytes() const { return written_; }

private:
    static constexpr size_t kGatherLimit = 1 << 20;

    std::filesystem::path image_;
    int fd_;
    uint64_t pendingOffset_ = 0;
    Bytes pending_;
    bool unsynced_ = false;
    uint64_t written_ = 0;
};

}  // namespace hfs
