// An HFS volume as a POSIX file system, for the FUSE session of
// HFSMountSession.h: the adapter between a kernel's requests (paths, handles,
// byte ranges, errno) and the volume editor (edit/HFSVolumeEditor.h), which
// does every HFS thing.
//
// What the folder shows:
// - Names as `ls` shows them: the volume's encoding (the thread's
//   HFSNameEncodingScope), an HFS '/' as ':'.
// - Files 0644, a locked file 0444 (chmod without the owner's write bit
//   locks it); folders 0755; everything the mounting user's.
// - Forks and Finder information, as a build reads them back: beside each
//   item with Finder information or a resource fork, an AppleDouble `._NAME`
//   file made on the fly (the Finder information, dates and lock, then the
//   resource fork), or, with the xattr convention, the attributes
//   user.com.apple.FinderInfo (32 bytes) and user.com.apple.ResourceFork.
//
// Writing: the bytes of a file written to stay in memory until the file is
// flushed (close), synced or released; then the whole fork is replaced and
// committed as one of the editor's transactions. A file written from its
// start on, each write where the last ended, after it was made or emptied
// (cp, a save), is a stream instead (HFSMountStreams.cpp): its bytes go
// straight into free blocks of the image that the editor holds back for it,
// and the commit writes only its extents and catalog record. Any other
// write, a read or a truncate of it first brings its bytes into memory. Every change to the catalog
// (create, unlink, mkdir, rmdir, rename, utimens, chmod) is one transaction
// too. A `._NAME` written sets the Finder information and the resource fork
// of NAME when it is flushed, one emptied (truncated to 0) clears them; one
// written before NAME exists waits in memory until NAME is made. An operation the editor refuses is forgotten whole
// (HFSVolumeEditor::discardChanges): nothing is half-written.
//
// Every operation returns 0 or a negative errno. One thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "edit/HFSVolumeEditor.h"
#include "support/QWError.h"

namespace hfs {

enum class HFSMountForks { AppleDouble, ExtendedAttributes };

// A folder's entry as readdir lists it: its name and the attributes getattr
// gives for it, so that the kernel needs no lookup of its own per name.
struct HFSMountEntry {
    std::string name;
    struct stat status {};
};

struct HFSMountOptions {
    std::filesystem::path image;
    std::string partition;
    bool readOnly = false;
    HFSMountForks forks = HFSMountForks::AppleDouble;
};

class HFSMountFileSystem {
public:
    // Opens the image through the editor, which takes its lock (exclusive,
    // or shared when read-only) and refuses an image attached elsewhere.
    [[nodiscard]] static std::unique_ptr<HFSMountFileSystem> fileSystemForImage(const HFSMountOptions& options,
                                                                              Error* error = nullptr);
    bool isReadOnly() const { return options_.readOnly; }
    // A read-only mount whose kernel sends no open and no release: every
    // read names its file by path alone, without a handle.
    void setOpenless() { openless_ = options_.readOnly; }
    bool isOpenless() const { return openless_; }
    std::string volumeName() const { return editor_->volumeName(); }

    int getattr(const std::string& path, struct stat& status);
    // The entries of a folder, "." and ".." left to the caller.
    int readdir(const std::string& path, std::vector<HFSMountEntry>& entries);
    // An open folder's handle, and the entries it lists (nothing for an unknown handle).
    uint64_t openFolder();
    std::vector<HFSMountEntry>* folderListing(uint64_t handle);
    void releaseFolder(uint64_t handle);
    int statfs(struct statvfs& status);
    int open(const std::string& path, int flags, uint64_t& handle);
    // The kernel's cache of a data fork may serve the next open: every change
    // to a fork comes through the kernel, which keeps its cache as it writes,
    // until a change fails (its bytes are in the cache, not on the volume).
    // A `._NAME` file is made from NAME's Finder information and resource
    // fork, which the attributes change too: never kept.
    // A file written by a handle that bypasses the cache (writesPastCache)
    // may be cached stale by another: never kept either.
    bool mayKeepCache(const std::string& path);
    // True for a handle that writes a data fork begun anew (made, or opened
    // with O_TRUNC): the stream's case. The kernel then passes its writes
    // without copying them into its cache first (direct I/O), and keeps no
    // cache of them to drop later; a later open reads through the mount.
    // A shared mapping of such a handle is refused (mmap gives ENODEV).
    bool writesPastCache(uint64_t handle, int flags);
    // A file so written is read past the cache too, until the mount ends:
    // the kernel holds none of it, and one it filled from a read would only
    // be copied once more and dropped at the unmount. The same refusal of
    // shared mappings holds for it.
    bool readsPastCache(const std::string& path);
    int create(const std::string& path, uint64_t& handle);
    int read(const std::string& path, uint64_t handle, std::span<uint8_t> out, uint64_t offset);
    int write(uint64_t handle, std::span<const uint8_t> bytes, uint64_t offset);
    // The pieces of the image file that hold a read of a data fork nobody
    // is writing (the kernel then moves them without a copy through us);
    // nothing when the bytes must come through read().
    std::optional<std::vector<std::pair<uint64_t, uint64_t>>> readPieces(const std::string& path, uint64_t handle,
                                                                        uint64_t length, uint64_t offset);
    // The image, open for reading the pieces.
    int imageDescriptor() const { return imageFd_; }
    int truncate(const std::string& path, std::optional<uint64_t> handle, uint64_t length);
    int flush(uint64_t handle);
    int release(uint64_t handle);
    int unlink(const std::string& path);
    int mkdir(const std::string& path);
    int rmdir(const std::string& path);
    int rename(const std::string& from, const std::string& to, bool noReplace);
    int setModified(const std::string& path, std::optional<HostDate> modified);
    int chmod(const std::string& path, mode_t mode);
    // Attributes (the xattr convention only); sizes as getxattr(2) gives them.
    int getxattr(const std::string& path, const std::string& name, std::span<uint8_t> out);
    int listxattr(const std::string& path, std::span<char> out);
    int setxattr(const std::string& path, const std::string& name, std::span<const uint8_t> value, int flags);
    int removexattr(const std::string& path, const std::string& name);
    // Commits what open files hold; at unmount.
    void finish();

private:
    // The bytes of a file being written, in an anonymous memory file
    // (memfd): it grows without being copied, and is mapped whole for the
    // commit. Throws std::system_error when the host refuses.
    class Buffer {
    public:
        Buffer() = default;
        ~Buffer();
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        uint64_t size() const { return size_; }
        void resize(uint64_t size);
        void write(uint64_t offset, std::span<const uint8_t> bytes);
        size_t read(uint64_t offset, std::span<uint8_t> out) const;
        void assign(std::span<const uint8_t> bytes);
        // Every byte, valid until the next change.
        std::span<const uint8_t> bytes();

    private:
        void ensure();
        void unmap();
        int fd_ = -1;
        uint64_t size_ = 0;
        void* map_ = nullptr;
        uint64_t mapped_ = 0;
    };
    // The blocks and length of a data fork written as a stream.
    struct Stream {
        std::vector<HFSExtentDescriptor> extents;  // reserved, in fork order
        uint64_t length = 0;
        uint64_t reservedBlocks = 0;
    };
    // One open file: a data fork, or a `._NAME` file.
    struct OpenFile {
        std::string path;  // as the kernel names it now (renames follow)
        bool sidecar = false;
        bool loaded = false, dirty = false, removed = false;
        int users = 0;
        uint64_t committedLength = 0;  // the fork's length on the volume when loaded
        Buffer bytes;
        std::optional<Stream> stream;  // while loaded, in place of `bytes`
        uint64_t size() const { return stream ? stream->length : bytes.size(); }
    };
    explicit HFSMountFileSystem(HFSMountOptions options) : options_(std::move(options)) {}

public:
    ~HFSMountFileSystem();
    HFSMountFileSystem(const HFSMountFileSystem&) = delete;
    HFSMountFileSystem& operator=(const HFSMountFileSystem&) = delete;

private:

    // ---- Paths and sidecars (HFSMountFileSystem.cpp) ---------------------------
    // NAME's path for a `._NAME` path (AppleDouble convention); nothing otherwise.
    std::optional<std::string> sidecarBase(const std::string& path) const;
    static std::string sidecarPath(const std::string& path);
    static bool needsSidecar(const HFSEditItem& item);
    void itemStatus(const std::string& path, const HFSEditItem& found, struct stat& status) const;
    int sidecarStatus(const std::string& path, const std::optional<HFSEditItem>& base, struct stat& status) const;
    // The `._NAME` bytes before the resource fork.
    static Bytes sidecarHeader(const HFSEditItem& item);
    std::optional<Bytes> synthesizedSidecar(const std::string& base);
    int applySidecar(const std::string& base, std::span<const uint8_t> bytes);
    // NAME without Finder information and resource fork (its `._NAME` removed or emptied).
    int clearSidecar(const std::string& base);
    int load(OpenFile& file);
    int commitFile(OpenFile& file);
    std::shared_ptr<OpenFile> openFile(const std::string& path, bool sidecar);

    // ---- Changes (HFSMountChanges.cpp) --------------------------------------------
    // What an old file hands to the new one renamed over it.
    struct KeptOnReplace {
        std::array<uint8_t, 32> finderInfo{};
        Bytes resourceFork;
        HostDate created = 0;
    };
    std::optional<KeptOnReplace> keptOnReplace(const HFSEditItem& source, const HFSEditItem& target,
                                               const std::string& targetPath, Error* error);

    // ---- Streams (HFSMountStreams.cpp) --------------------------------------------
    // The write taken by the file's stream (begun here when it may be), as
    // write() answers it; nothing when the write is not a stream's.
    // `put` writes the bytes at `offset` into the stream's blocks.
    using StreamPut = std::function<bool(const std::vector<HFSExtentDescriptor>& extents, Error& error)>;
    std::optional<int> streamWrite(OpenFile& file, uint64_t length, uint64_t offset, const StreamPut& put);
    // Blocks for the stream to hold `length` bytes; false when the volume has none to spare.
    bool reserveFor(Stream& stream, uint64_t length);
    // Brings a stream's bytes into memory and gives its blocks back: the file
    // is then written as any other.
    int settle(OpenFile& file);
    // The stream's fork committed as one transaction; the stream ends.
    int commitStream(OpenFile& file);
    // Gives back the blocks a stream holds beyond its bytes; of every stream.
    void trimStream(Stream& stream);
    void trimStreams();
    // A stream nobody will commit (its file removed, the mount ending): its blocks go back.
    void dropStream(OpenFile& file);
    void forgetPath(const std::string& path);
    void movePaths(const std::string& from, const std::string& to);

    // ---- The editor's answers (HFSMountFileSystem.cpp) ------------------------
    std::optional<HFSEditItem> item(const std::string& path);
    // Commits the operations just made; 0 or, after forgetting them, `failure`.
    int commit(bool succeeded, const Error& error, int failure);
    int failed(const Error& error, int failure);
    // 0, or ENAMETOOLONG / EILSEQ / EINVAL for a name HFS cannot hold.
    int checkNewName(const std::string& path) const;
    int writable() const { return options_.readOnly ? -EROFS : 0; }

    HFSMountOptions options_;
    std::shared_ptr<HFSVolumeEditor> editor_;
    int imageFd_ = -1;
    uint64_t nextHandle_ = 1;
    bool cacheTrusted_ = true;
    bool openless_ = false;
    // The files (CNIDs) a handle of writesPastCache wrote.
    std::set<uint32_t> writtenPastCache_;
    std::map<uint64_t, std::shared_ptr<OpenFile>> handles_;
    std::map<uint64_t, std::vector<HFSMountEntry>> folders_;
    // Open files by path, and `._NAME` files written before NAME exists.
    std::map<std::string, std::shared_ptr<OpenFile>> byPath_;
};

}  // namespace hfs
