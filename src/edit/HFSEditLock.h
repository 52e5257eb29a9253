// Keeping an image to one editor, and away from the kernel.
//
// Two guards stand before an image is changed in place:
//
// - An open-file description lock (fcntl F_OFD_SETLK) on the whole image. It
//   belongs to the open() that took it, not to the process, so two editors in
//   one process conflict as two processes do, and it goes away with the last
//   descriptor of that open(), also when the process is killed. An editor
//   takes it exclusive; a reader may take it shared, which waits for no
//   one and keeps an editor out while it reads. The lock is advisory: it keeps
//   our own commands apart, not other programs.
// - A refusal of an image the kernel holds: attached to a loop device (the
//   driver caches its blocks and writes them back whenever it likes), or
//   mounted, by a loop device or by a program that names the image file as
//   the mount's source (a FUSE driver). Files are compared by device and
//   inode, never by name, so another path to the same file (a symbolic or
//   hard link, a bind mount) is found too. Where the loop devices or the
//   mount table cannot be read (no /sys or /proc in a container), nothing is
//   refused: the check can only find what the system shows.
#pragma once

#include <filesystem>

#include "support/QWError.h"

namespace hfs {

enum class HFSEditLockKind { Shared, Exclusive };

// Where the system shows its loop devices and mounts; a test points them at
// a folder of its own.
struct HFSEditSystemPaths {
    // One folder per block device; a loop device's "loop/backing_file" names
    // the file behind it, and its "dev" (and its partitions' "dev") hold
    // "major:minor".
    std::filesystem::path blockDevices = "/sys/block";
    // The mount table of this process's mount namespace (proc(5), mountinfo).
    std::filesystem::path mountTable = "/proc/self/mountinfo";
};

class HFSEditLock {
public:
    HFSEditLock() = delete;

    // Locks the whole image open as `fd` without waiting. When another
    // folder2hfs command holds a conflicting lock, fails with a sentence naming
    // `image` and what the other command is doing. Locking again through the
    // same open() changes the lock's kind.
    [[nodiscard]] static bool lockImage(int fd, const std::filesystem::path& image, HFSEditLockKind kind,
                                        Error* error = nullptr);
    // Gives up the lock taken through `fd`; closing it does so too.
    static void unlockImage(int fd);

    // Fails with a sentence naming the image and what holds it when `image` is
    // attached to a loop device or mounted.
    [[nodiscard]] static bool refuseAttachedImage(const std::filesystem::path& image, Error* error = nullptr);
    [[nodiscard]] static bool refuseAttachedImage(const std::filesystem::path& image, const HFSEditSystemPaths& system,
                                                  Error* error = nullptr);
};

// A shared lock on an image that is read as a whole (a build's source), so
// that no edit changes it meanwhile; given up when this goes.
class HFSSharedImageLock {
public:
    HFSSharedImageLock() = default;
    ~HFSSharedImageLock();
    HFSSharedImageLock(const HFSSharedImageLock&) = delete;
    HFSSharedImageLock& operator=(const HFSSharedImageLock&) = delete;

    // Fails only when an edit holds the image; an image that cannot be opened
    // is left for its reader to report.
    [[nodiscard]] bool lock(const std::filesystem::path& image, Error* error = nullptr);

private:
    int fd_ = -1;
};

}  // namespace hfs
