// A rollback journal for changing an image in place.
//
// An edit of an image is one transaction: the editor gathers every byte range
// it changes (tree nodes, the MDB and its alternate, bitmap sectors, fork
// blocks, a DiskCopy header) and hands them over at once. Before any byte of
// the image is overwritten, the old bytes of every range go to a journal file
// beside the image, which is synced first; the image is then written and
// synced, and the journal removed last. A journal found at the next open
// ("hot") is played back, restoring the image byte for byte.
//
// The journal of "My Disk.img" is "My Disk.img.folder2hfs-journal" in the same
// folder (beside the file itself when the image's name is a symbolic link). It
// is not hidden: whoever moves or copies an image while an edit is unfinished
// sees that the journal belongs with it. Its layout is in HFSEditJournalFormat.h.
//
// commitChanges, and recoverImage when it finds a journal, take the open-file
// description lock of the image (HFSEditLock.h) exclusive, so that a recovery
// never plays back the journal of a commit that is still running. An editor
// that holds the lock itself holds it through the descriptor it gives
// commitChanges, and calls recoverImage before it opens the image.
//
// Tests stop or fail the journal's writes and syncs through HFSEditFaults.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/FileHandle.h"
#include "support/QWError.h"

namespace hfs {

// One range of the image file and the bytes it is to hold after the edit.
// Offsets count from the start of the image file, not of the volume.
struct HFSEditChange {
    uint64_t offset = 0;
    Bytes bytes;
};

class HFSEditJournal {
public:
    HFSEditJournal() = delete;

    static constexpr std::string_view kJournalSuffix = ".folder2hfs-journal";

    // The journal's place: beside the image, named after it.
    static std::filesystem::path journalPathForImage(const std::filesystem::path& image);

    // Plays back a hot journal of `image`, if there is one, and removes it.
    // True when the image is consistent afterwards; `*rolledBack` says whether
    // a journal was played. Without a journal nothing is opened or written.
    // A journal whose header proves that it was never complete (cut short
    // within its header, failing the header's checksum, or still marked
    // unfinished) was written before the image was touched: it is removed
    // without being played. A journal whose header says it is complete is
    // checked whole (every record's bounds and checksum, its length) before
    // one byte is played; when that fails, or the file is not a journal of
    // ours, nothing is played or removed and the error says what to do.
    [[nodiscard]] static bool recoverImage(const std::filesystem::path& image, bool* rolledBack,
                                           Error* error = nullptr);

    // Applies `changes` to the image open as `imageFd` (read and write) as one
    // transaction. The image is extended where a change ends beyond it (a gap
    // before a change reads as zeros) and cut back to its old length on
    // rollback. On failure the image is rolled back before this returns where
    // that is possible; where it is not, the journal stays and the next
    // recoverImage finishes the job. The error says which. The one failure
    // after which the change stands: the journal was removed but its folder
    // could not be synced (the change is made; a power cut could still bring
    // the journal back, and then it is rolled back at the next open).
    [[nodiscard]] static bool commitChanges(const std::filesystem::path& image, int imageFd,
                                            const std::vector<HFSEditChange>& changes, Error* error = nullptr);
};

}  // namespace hfs
