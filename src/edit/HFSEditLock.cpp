/*
 * Guards an image file in two independent ways: a whole-file fcntl lock that sets apart those who
 * ask for it, and a check of what the kernel shows. The check takes the image's identity from
 * stat, collects the loop devices whose backing file has that identity, then walks the mount table
 * for a line that leads back to the image directly or through one of those devices. The helpers
 * keep no state between calls, so an answer holds for the moment it was made. Unreadable entries
 * and lines are passed over, while a failed stat of the image itself is an error.
 */
#include "edit/HFSEditLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace hfs {
namespace {

struct flock wholeFile(short type) {
    // The empty braces also zero l_pid, which the F_OFD_ commands require: with another value
    // there fcntl fails with EINVAL.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of the file, however long it grows
    return lock;
}

// The file's identity: what two paths to one file share.
struct FileIdentity {
    // An inode number is unique only within one filesystem, so it counts only together with the
    // device.
    dev_t device = 0;
    ino_t inode = 0;
    bool isBlockDevice = false;
    dev_t blockDevice = 0;  // the device a block special file stands for
};

// Follows symbolic links, as stat does. On nullopt errno still holds stat's reason, which
// refuseAttachedImage reads straight afterwards.
std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, S_ISBLK(st.st_mode), st.st_rdev};
}

// A path that cannot be examined counts as a different file. Device nodes never match here;
// findMount compares an image that is a block device by its device number instead.
bool sameFile(const std::filesystem::path& path, const FileIdentity& image) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_dev == image.device && st.st_ino == image.inode;
}

// The first line of a small system file, without its newline; empty when
// there is none (the file is missing, or the loop device is detached).
std::string firstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    return line;
}

// "major:minor", as sysfs and mountinfo write a device number.
std::optional<dev_t> parseDeviceNumber(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned major = 0, minor = 0;
    const auto [endMajor, errMajor] = std::from_chars(text.data(), text.data() + colon, major);
    const auto [endMinor, errMinor] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
    // Both numbers must use up their whole part: "7:3" passes, while "7:3x", "7:" and the empty
    // string from a missing file do not.
    if (errMajor != std::errc() || errMinor != std::errc() || endMajor != text.data() + colon ||
        endMinor != text.data() + text.size())
        return std::nullopt;
    return makedev(major, minor);
}

// A loop device backed by the image, with the device numbers of it and of
// its partitions (loop0p1, ...), which a mount of it would show.
struct LoopAttachment {
    std::string device;  // "/dev/loop3"
    std::vector<dev_t> numbers;
};

std::vector<LoopAttachment> loopDevicesBackedBy(const FileIdentity& image, const std::filesystem::path& blockDevices) {
    std::vector<LoopAttachment> found;
    std::error_code ec;
    // The error_code forms end the loop on a failure instead of throwing, so a missing folder
    // gives an empty list.
    for (std::filesystem::directory_iterator it(blockDevices, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("loop", 0) != 0) continue;
        const std::string backing = firstLine(it->path() / "loop" / "backing_file");
        if (backing.empty() || !sameFile(backing, image)) continue;
        LoopAttachment loop{"/dev/" + name, {}};
        // A device without a readable number stays in the list: no mount can be matched to it, but
        // refuseAttachedImage still refuses the image as attached.
        if (auto number = parseDeviceNumber(firstLine(it->path() / "dev"))) loop.numbers.push_back(*number);
        std::error_code partEc;
        for (std::filesystem::directory_iterator part(it->path(), partEc), partEnd; !partEc && part != partEnd;
             part.increment(partEc)) {
            // Partitions are subfolders named after the device: under loop0, "loop0p1" is taken
            // and "queue" is skipped.
            if (part->path().filename().string().rfind(name + "p", 0) != 0) continue;
            if (auto number = parseDeviceNumber(firstLine(part->path() / "dev"))) loop.numbers.push_back(*number);
        }
        found.push_back(std::move(loop));
    }
    return found;
}

// mountinfo writes space, tab, newline and backslash in paths as three octal
// digits after a backslash ("\040").
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A first digit of at most 3 keeps the value within a byte: "\377" is 255. A backslash
        // without three such digits after it is copied as it stands.
        const bool octal = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                           field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
        if (!octal) {
            out += field[i];
            continue;
        }
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 3;
    }
    return out;
}

// The fields are views into `line`, so they must not outlive it. Runs of spaces give no empty
// fields.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start < line.size()) {
        const size_t space = line.find(' ', start);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// One line of mountinfo: "36 35 98:0 /root /mnt/point options [optional...] - type source super-options".
struct MountEntry {
    dev_t device = 0;
    std::string mountPoint;
    std::string source;
};

std::optional<MountEntry> parseMountLine(std::string_view line) {
    const std::vector<std::string_view> fields = splitFields(line);
    // Six fields always come first and the number of optional ones varies, so the dash has to be
    // searched for. With one optional field it is at index 7 and the source at 9.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // Without a dash the search stops at the end or beyond it, and the line is refused here too.
    if (fields.size() < 6 || separator + 2 >= fields.size()) return std::nullopt;
    const auto device = parseDeviceNumber(fields[2]);
    if (!device) return std::nullopt;
    // Unescaped only after the split, or a space inside a path would have cut it into two fields.
    return MountEntry{*device, unescapeMountField(fields[4]), unescapeMountField(fields[separator + 2])};
}

// Where the image is mounted, and through which loop device ("" when the
// mount's source is the image itself).
struct MountFinding {
    std::string mountPoint;
    std::string loopDevice;
};

// The first matching line of the table wins; within a line, a direct match goes before one through
// a loop device.
std::optional<MountFinding> findMount(const FileIdentity& image, const std::vector<LoopAttachment>& loops,
                                      const std::filesystem::path& mountTable) {
    std::ifstream in(mountTable);
    std::string line;
    while (in && std::getline(in, line)) {
        const auto mount = parseMountLine(line);
        if (!mount) continue;
        if (image.isBlockDevice && mount->device == image.blockDevice) return MountFinding{mount->mountPoint, ""};
        // Sources such as "proc" or "tmpfs" are no paths, and stat would look them up in the
        // current folder.
        if (!mount->source.empty() && mount->source[0] == '/' && sameFile(mount->source, image))
            return MountFinding{mount->mountPoint, ""};
        for (const LoopAttachment& loop : loops) {
            for (dev_t number : loop.numbers) {
                // A mounted partition is reported under its whole loop device.
                if (number == mount->device) return MountFinding{mount->mountPoint, loop.device};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// The descriptor must be open for writing to take an exclusive lock and for reading to take a
// shared one; otherwise fcntl fails with EBADF, reported as IMAGE_LOCK_FAILED.
bool HFSEditLock::lockImage(int fd, const std::filesystem::path& image, HFSEditLockKind kind, Error* error) {
    struct flock lock = wholeFile(kind == HFSEditLockKind::Exclusive ? F_WRLCK : F_RDLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    // Saved at once, since the F_OFD_GETLK query below may overwrite errno.
    const int err = errno;
    if (err != EAGAIN && err != EACCES) {
        QWGenerateError(error, NSPOSIXErrorDomain, err, "IMAGE_LOCK_FAILED %@ %@", image.string(), std::strerror(err));
        return false;
    }
    // Whether the other command reads or edits decides what the person is told.
    struct flock holder = wholeFile(F_WRLCK);
    // A write lock conflicts with both kinds, so the query finds a reader as well as an editor. If
    // the holder has let go meanwhile, l_type comes back as F_UNLCK and the editor's message is
    // used.
    const bool otherReads = ::fcntl(fd, F_OFD_GETLK, &holder) == 0 && holder.l_type == F_RDLCK;
    if (otherReads) {
        QWGenerateError(error, NSPOSIXErrorDomain, err, "IMAGE_LOCKED_BY_READER %@", image.string());
    } else {
        QWGenerateError(error, NSPOSIXErrorDomain, err, "IMAGE_LOCKED_BY_EDITOR %@", image.string());
    }
    return false;
}

HFSSharedImageLock::~HFSSharedImageLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool HFSSharedImageLock::lock(const std::filesystem::path& image, Error* error) {
    fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open counts as success and leaves fd_ negative, so the destructor has nothing to
    // close.
    return fd_ < 0 || HFSEditLock::lockImage(fd_, image, HFSEditLockKind::Shared, error);
}

void HFSEditLock::unlockImage(int fd) {
    struct flock lock = wholeFile(F_UNLCK);
    (void)::fcntl(fd, F_OFD_SETLK, &lock);
}

bool HFSEditLock::refuseAttachedImage(const std::filesystem::path& image, Error* error) {
    return refuseAttachedImage(image, HFSEditSystemPaths{}, error);
}

bool HFSEditLock::refuseAttachedImage(const std::filesystem::path& image, const HFSEditSystemPaths& system,
                                      Error* error) {
    const auto identity = identityOf(image);
    if (!identity) {
        const int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "COULD_NOT_READ %@ %@", image.string(), std::strerror(err));
        return false;
    }
    // Collected before the mount table is read, because findMount needs their device numbers.
    const std::vector<LoopAttachment> loops = loopDevicesBackedBy(*identity, system.blockDevices);
    if (const auto mount = findMount(*identity, loops, system.mountTable)) {
        if (mount->loopDevice.empty()) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_MOUNTED %@ %@", image.string(),
                            mount->mountPoint);
        } else {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_MOUNTED_THROUGH_LOOP %@ %@ %@",
                            image.string(), mount->mountPoint, mount->loopDevice);
        }
        return false;
    }
    // Reached when no mount was found, so that a mounted image gets the message naming its mount
    // point.
    if (!loops.empty()) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "IMAGE_ON_LOOP_DEVICE %@ %@", image.string(),
                        loops.front().device);
        return false;
    }
    return true;
}

}  // namespace hfs
