#include "edit/HFSEditDataWriter.h"

#include "edit/HFSEditFailure.h"
#include "edit/HFSEditJournalFormat.h"

namespace hfs {
namespace {

// The file layer's failures as the editor's: the edit ends, and the blocks
// written so far stay free on the disk.
template <typename Step>
void guarded(const std::filesystem::path& image, const Step& step) {
    try {
        step();
    } catch (const journal::IOFailure& failure) {
        HFSEditFailure editFailure;
        journal::generateIOError(&editFailure.error, failure);
        throw editFailure;
    } catch (const journal::Stopped&) {
        HFSEditFail("JOURNAL_STOPPED %@", image.string());
    }
}

}  // namespace

void HFSEditDataWriter::write(uint64_t offset, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (!pending_.empty() && (pendingOffset_ + pending_.size() != offset || pending_.size() + bytes.size() > kGatherLimit))
        send();
    if (pending_.empty()) pendingOffset_ = offset;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void HFSEditDataWriter::send() {
    if (pending_.empty()) return;
    guarded(image_, [&] { journal::writeAt(fd_, pending_, pendingOffset_, image_); });
    written_ += pending_.size();
    unsynced_ = true;
    pending_.clear();
}

void HFSEditDataWriter::sync() {
    send();
    if (!unsynced_) return;
    guarded(image_, [&] { journal::syncFile(fd_, image_); });
    unsynced_ = false;
}

}  // namespace hfs
