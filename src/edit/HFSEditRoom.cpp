#include "edit/HFSEditRoom.h"

#include <algorithm>

#include "edit/HFSEditFailure.h"
#include "generator/HFSBuildOptions.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The image as the resize command line takes it, quoted as messages quote paths.
std::string imageArgument(const std::filesystem::path& image) { return "'" + image.string() + "'"; }

}  // namespace

HFSEditRoomSizes HFSEditRoomSizesOf(uint64_t neededBytes, uint64_t freeBytes) {
    HFSEditRoomSizes sizes{QWByteCountText(neededBytes), QWByteCountText(freeBytes)};
    if (sizes.needed == sizes.free) sizes = {HFSFormatExactByteCount(neededBytes), HFSFormatExactByteCount(freeBytes)};
    return sizes;
}

std::string HFSEditResizeFreeArgument(uint64_t bytes) {
    // 2 TiB at most (the largest volume), so the eighth cannot overflow.
    const uint64_t generous = std::min<uint64_t>(bytes, uint64_t{1} << 50);
    const uint64_t withRoom = generous + generous / 8;
    return std::to_string((withRoom + kMiB - 1) / kMiB + 1) + "M";
}

namespace {

// Every refusal for want of room names what needs it, both sizes, the
// shortfall, and the resize that makes room.
[[noreturn]] void failForRoom(std::string_view key, const std::string& subject, uint64_t neededBytes,
                              uint64_t freeBytes, const std::filesystem::path& image) {
    const HFSEditRoomSizes sizes = HFSEditRoomSizesOf(neededBytes, freeBytes);
    HFSEditFail(key, subject, sizes.needed, sizes.free, QWByteCountText(neededBytes - std::min(neededBytes, freeBytes)),
                imageArgument(image), HFSEditResizeFreeArgument(neededBytes));
}

}  // namespace

void HFSEditFailVolumeFull(const std::string& item, uint64_t neededBytes, uint64_t freeBytes,
                           const std::filesystem::path& image) {
    failForRoom("EDIT_VOLUME_FULL %@ %@ %@ %@ %@ %@", item, neededBytes, freeBytes, image);
}

void HFSEditFailAddVolumeFull(const std::string& folder, uint64_t neededBytes, uint64_t freeBytes,
                              const std::filesystem::path& image) {
    failForRoom("EDIT_ADD_VOLUME_FULL %@ %@ %@ %@ %@ %@", folder, neededBytes, freeBytes, image);
}

void HFSEditFailTreeNoRoom(const std::string& tree, uint64_t growBytes, uint64_t freeBytes,
                           const std::filesystem::path& image) {
    failForRoom("EDIT_TREE_NO_ROOM %@ %@ %@ %@ %@ %@", tree, growBytes, freeBytes, image);
}

// A resize writes the volume anew: each tree file in one extent, the free
// space in one run after the files. Keeping the free space there is now
// (and at least the growth) is enough.
void HFSEditFailTreeFragmented(const std::string& tree, uint64_t growBytes, uint64_t freeBytes,
                               const std::filesystem::path& image) {
    HFSEditFail("EDIT_TREE_FRAGMENTED %@ %@ %@ %@", tree, QWByteCountText(growBytes), imageArgument(image),
                HFSEditResizeFreeArgument(std::max(growBytes, freeBytes)));
}

void HFSEditFailTreeNoRun(const std::string& tree, uint64_t growBytes, uint64_t longestRunBytes, uint64_t freeBytes,
                          const std::filesystem::path& image) {
    const HFSEditRoomSizes sizes = HFSEditRoomSizesOf(growBytes, longestRunBytes);
    HFSEditFail("EDIT_TREE_NO_RUN %@ %@ %@ %@ %@", tree, sizes.needed, sizes.free, imageArgument(image),
                HFSEditResizeFreeArgument(std::max(growBytes, freeBytes)));
}

}  // namespace hfs
