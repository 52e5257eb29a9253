// The FUSE side of a mount: libfuse 3's high-level, path-based interface over
// an HFSMountFileSystem, served on one thread until the folder is unmounted
// (fusermount3 -u, `folder2hfs unmount`, or SIGINT / SIGTERM / SIGHUP to the
// mount process).
//
// The mount's source is the image's path (`fsname`), its type
// "fuse.folder2hfs": the editor's lock refuses an image mounted so
// (edit/HFSEditLock.h), and `unmount` finds the image by it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "mount/HFSMountFileSystem.h"
#include "support/QWError.h"

namespace hfs {

struct HFSMountSessionOptions {
    std::filesystem::path mountPoint;
    bool foreground = false;
    // libfuse's own trace of every request (-d).
    bool debug = false;
};

class HFSMountSession {
public:
    HFSMountSession() = delete;

    static constexpr const char* kSubtype = "folder2hfs";

    // Mounts `fileSystem` at the mount point; once mounted, `mounted` is told
    // (before the process goes to the background, unless foreground), then
    // requests are served until the unmount. False, with the error, when the
    // folder cannot be mounted.
    [[nodiscard]] static bool serve(HFSMountFileSystem& fileSystem, const std::filesystem::path& image,
                                    const HFSMountSessionOptions& options, const std::function<void()>& mounted,
                                    Error* error = nullptr);

    // The image mounted by folder2hfs at `mountPoint`, from the mount table;
    // nothing when no folder2hfs mount is there.
    static std::optional<std::filesystem::path> imageMountedAt(const std::filesystem::path& mountPoint,
                                                               const std::filesystem::path& mountTable = "/proc/self/mountinfo");
    // Unmounts with fusermount3 -u (umount(2) as root without it), then
    // waits until the mount process has let the image go (its lock), so that
    // the image is complete when this returns.
    [[nodiscard]] static bool unmount(const std::filesystem::path& mountPoint, Error* error = nullptr);
};

}  // namespace hfs
