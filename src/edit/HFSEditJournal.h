// A rollback journal for changing an image in place.
//
// An edit of an image is one transaction: the editor gathers every byte range
// it changes (tree nodes, the MDB and its alternate, bitmap sectors, fork
// blocks, a DiskCopy header) and hands them over at once. Before any byte of
// the image is overwritten, the old bytes of every range go to a journal file
// beside the image, which is synced first; the image is then written and
// synced, and the journal removed last. A journal found at the next open
// ("hot") is played back, restoring the image byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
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

    // The journal's place: beside the image, named after it.
    static std::filesystem::path journalPathForImage(const std::filesystem::path& image);

    // Plays back a hot journal of `image`, if there is one, and removes it.
    // True when the image is consistent afterwards; `*rolledBack` says whether
    // a journal was played. A torn journal (its header or a record fails its
    // checksum) was never complete, so the image was never written: it is
    // removed without being played.
    [[nodiscard]] static bool recoverImage(const std::filesystem::path& image, bool* rolledBack,
                                           Error* error = nullptr);

    // Applies `changes` to the image open as `imageFd` as one transaction.
    // The image is extended where a change ends beyond it. On failure the
    // image is rolled back before this returns where that is possible; where it
    // is not, the journal stays and the next recoverImage finishes the job.
    [[nodiscard]] static bool commitChanges(const std::filesystem::path& image, int imageFd,
                                            const std::vector<HFSEditChange>& changes, Error* error = nullptr);
};

}  // namespace hfs
