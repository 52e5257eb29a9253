// How the editor refuses an edit that the volume has no room for: the free
// blocks (drFreeBks) fall short of a fork's or a tree file's need, or the
// catalog or extents file cannot grow in the runs the volume bitmap has.
// Sizes are in the units of every other message of the tool (QWByteCountText:
// "20.0 MiB"), with the exact bytes only where the rounded figures would read
// the same; each message ends with the next step, a resize of the image that
// gives the volume the room (`folder2hfs resize IMAGE --free N`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace hfs {

// Sizes for "it needs X, Y are free": both rounded, or both exact when the
// rounded ones would be equal ("20.0 MiB" and "20.0 MiB" say nothing).
struct HFSEditRoomSizes {
    std::string needed, free;
};
HFSEditRoomSizes HFSEditRoomSizesOf(uint64_t neededBytes, uint64_t freeBytes);

// The value to give `resize --free` so that the volume keeps at least
// `bytes` free after it: whole MiB, with an eighth and one MiB more for what
// the edit adds to the catalog and for the larger allocation blocks of a
// larger volume ("10M").
std::string HFSEditResizeFreeArgument(uint64_t bytes);

// Throws the failure (HFSEditFailure.h) of an edit that needs `neededBytes`
// of the volume's `freeBytes`: "EDIT_VOLUME_FULL" for one item (its path),
// "EDIT_ADD_VOLUME_FULL" for all that an add brings to a folder.
[[noreturn]] void HFSEditFailVolumeFull(const std::string& item, uint64_t neededBytes, uint64_t freeBytes,
                                        const std::filesystem::path& image);
[[noreturn]] void HFSEditFailAddVolumeFull(const std::string& folder, uint64_t neededBytes, uint64_t freeBytes,
                                           const std::filesystem::path& image);
// The catalog or extents file (`tree`) must grow by `growBytes`: more than
// the volume has free ("EDIT_TREE_NO_ROOM"); free, but only past a third
// extent of the extents file ("EDIT_TREE_FRAGMENTED") or in no run long
// enough, the longest holding `longestRunBytes` ("EDIT_TREE_NO_RUN").
[[noreturn]] void HFSEditFailTreeNoRoom(const std::string& tree, uint64_t growBytes, uint64_t freeBytes,
                                        const std::filesystem::path& image);
[[noreturn]] void HFSEditFailTreeFragmented(const std::string& tree, uint64_t growBytes, uint64_t freeBytes,
                                            const std::filesystem::path& image);
[[noreturn]] void HFSEditFailTreeNoRun(const std::string& tree, uint64_t growBytes, uint64_t longestRunBytes,
                                       uint64_t freeBytes, const std::filesystem::path& image);

}  // namespace hfs
