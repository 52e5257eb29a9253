// Reading a mounted volume, the `._NAME` files, and the buffered bytes of
// files being written.
#include "mount/HFSMountFileSystem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "codec/HFSSerialization.h"
#include "macfiles/AppleDouble.h"
#include "macfiles/MacItemInfo.h"

namespace hfs {
namespace {

// Answers a kernel's file requests on a mounted HFS volume by turning them into reads and edits of
// one volume editor. Handles opened on the same path share one in-memory record: load() fills it
// from the volume at need, write and truncate change it, and commitFile() puts it back on flush,
// release or truncate. Under the AppleDouble convention a `._NAME` path is no catalog entry: its
// bytes are built from NAME's Finder information and resource fork, and taken apart into them on
// commit. A failed edit or commit goes through failed(), which discards the pending edits.
constexpr const char* kSidecarPrefix = "._";
constexpr blksize_t kPreferredIOSize = 1 << 20;
// Sits just above the 32 bits of a CNID, so a `._NAME` never shares an inode number with an item:
// for CNID 18 it is 4294967296 + 18 = 4294967314.
constexpr uint64_t kSidecarInodeBit = uint64_t{1} << 32;
// Room a commit may need beyond a fork's blocks (the catalog and extents
// trees grow by their clumps): a failure with less free than this is ENOSPC.
constexpr uint64_t kTreeGrowthAllowance = 256 * 1024;

// Cuts at the last slash and drops it: "/a/b" gives "/a" and "b", "/b" gives "" and "b". Callers
// join the parts again with "/", which restores an absolute path, at the root too.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The cast drops the fraction of a second, and the nanoseconds stay 0.
timespec unixTime(HostDate date) {
    const double seconds = date + kHostDateUnixOffset;
    timespec time{};
    time.tv_sec = static_cast<time_t>(seconds);
    return time;
}

}  // namespace

// Whether the mount is read-only is settled before the editor opens the image, because the editor
// is opened in that mode. Null means the editor refused, with its reason in `error`. The later
// open of the image for direct reads may fail without failing the mount: readPieces() then answers
// nothing and reads go through the editor.
std::unique_ptr<HFSMountFileSystem> HFSMountFileSystem::fileSystemForImage(const HFSMountOptions& options,
                                                                          Error* error) {
    std::unique_ptr<HFSMountFileSystem> fileSystem(new HFSMountFileSystem(options));
    // A read-only image file mounts read-only.
    if (::access(options.image.c_str(), W_OK) != 0) fileSystem->options_.readOnly = true;
    HFSEditOpenOptions open;
    open.partition = options.partition;
    open.readOnly = fileSystem->options_.readOnly;
    fileSystem->editor_ = HFSVolumeEditor::editorForImage(options.image, open, error);
    if (!fileSystem->editor_) return nullptr;
    // A second description of the image for reads only: the editor's lock
    // stays on its own.
    fileSystem->imageFd_ = ::open(options.image.c_str(), O_RDONLY | O_CLOEXEC);
    return fileSystem;
}

// Closes the read descriptor but commits nothing: bytes still waiting in open files are lost
// unless finish() ran before.
HFSMountFileSystem::~HFSMountFileSystem() {
    if (imageFd_ >= 0) ::close(imageFd_);
}

// ---- The buffer of a file being written -------------------------------------------

// The memory file is made at the first write: most open files are only read.
void HFSMountFileSystem::Buffer::ensure() {
    if (fd_ >= 0) return;
    fd_ = ::memfd_create("folder2hfs-mount", MFD_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
}

HFSMountFileSystem::Buffer::~Buffer() {
    unmap();
    if (fd_ >= 0) ::close(fd_);
}

// Called before each change of the memory file, so a mapping is never older than the bytes it
// shows; a span handed out by bytes() dies here. Calling it with nothing mapped does nothing.
void HFSMountFileSystem::Buffer::unmap() {
    if (map_ != nullptr) ::munmap(map_, static_cast<size_t>(mapped_));
    map_ = nullptr;
    mapped_ = 0;
}

void HFSMountFileSystem::Buffer::resize(uint64_t size) {
    unmap();
    // Emptying a buffer that never had a memory file needs none: its size is 0 already.
    if (fd_ < 0 && size == 0) return;
    ensure();
    // Growing fills with zeros: a 40-byte buffer resized to 100 gains 60 zero bytes.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::system_error(errno, std::generic_category(), "ftruncate");
    size_ = size;
}

// Goes on after a short write and retries an interrupted one; a write that takes nothing counts as
// EIO, so the loop cannot spin. The size changes after the last byte is in, and never shrinks
// here: 5 bytes at offset 20 of a 10-byte buffer make it 25 long, with zeros from 10 to 19.
void HFSMountFileSystem::Buffer::write(uint64_t offset, std::span<const uint8_t> bytes) {
    unmap();
    ensure();
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "pwrite");
        done += static_cast<size_t>(n);
    }
    size_ = std::max<uint64_t>(size_, offset + bytes.size());
}

// Gives what lies before the end: of a 100-byte buffer, a read of 50 at offset 90 returns 10, and
// one at offset 100 returns 0. An empty buffer returns before pread, as it may have no descriptor
// yet. Since the memory file should hold `size_` bytes, an early end is an error.
size_t HFSMountFileSystem::Buffer::read(uint64_t offset, std::span<uint8_t> out) const {
    if (offset >= size_) return 0;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    size_t done = 0;
    while (done < wanted) {
        const ssize_t n = ::pread(fd_, out.data() + done, wanted - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "pread");
        done += static_cast<size_t>(n);
    }
    return done;
}

void HFSMountFileSystem::Buffer::assign(std::span<const uint8_t> bytes) {
    // Emptied first, or a shorter content would keep the tail of the longer one before it.
    resize(0);
    write(0, bytes);
}

std::span<const uint8_t> HFSMountFileSystem::Buffer::bytes() {
    // mmap refuses a length of 0, so an empty buffer gives an empty span without mapping.
    if (size_ == 0) return {};
    if (map_ == nullptr) {
        // The mapping is kept for later calls until a change unmaps it. MAP_POPULATE brings the
        // pages in at once rather than by a fault per page during the commit.
        void* map = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
        if (map == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
        map_ = map;
        mapped_ = size_;
    }
    return {static_cast<const uint8_t*>(map_), static_cast<size_t>(size_)};
}

// ---- Paths and sidecars ------------------------------------------------------------

std::optional<std::string> HFSMountFileSystem::sidecarBase(const std::string& path) const {
    if (options_.forks != HFSMountForks::AppleDouble) return std::nullopt;
    const auto [folder, name] = splitPath(path);
    if (!name.starts_with(kSidecarPrefix) || name.size() <= 2) return std::nullopt;
    return folder + "/" + name.substr(2);
}

std::string HFSMountFileSystem::sidecarPath(const std::string& path) {
    const auto [folder, name] = splitPath(path);
    return folder + "/" + kSidecarPrefix + name;
}

// The root folder gets none: its `._NAME` would have to lie outside the mount. Dates and the lock
// travel in the header but do not call for a `._NAME` by themselves.
bool HFSMountFileSystem::needsSidecar(const HFSEditItem& item) {
    if (item.parentID == kHFSRootParentID) return false;
    return item.resourceLength != 0 || std::any_of(item.finderInfo.begin(), item.finderInfo.end(), [](uint8_t b) { return b != 0; });
}

// Needs the resource fork's length but not its bytes, so attributes can be answered without
// reading the fork.
Bytes HFSMountFileSystem::sidecarHeader(const HFSEditItem& item) {
    MacItemInfo info;
    info.isFolder = item.isFolder;
    info.finderInfo = item.finderInfo;
    info.isLocked = item.locked;
    info.creationDate = item.created;
    info.modificationDate = item.modified;
    return AppleDouble::containerBytes(AppleDouble::entriesForItem(info, item.resourceLength)).value_or(Bytes());
}

std::optional<Bytes> HFSMountFileSystem::synthesizedSidecar(const std::string& base) {
    auto found = item(base);
    if (!found || !needsSidecar(*found)) return std::nullopt;
    Bytes bytes = sidecarHeader(*found);
    const size_t header = bytes.size();
    bytes.resize(header + static_cast<size_t>(found->resourceLength));
    Error error;
    // The fork is read straight into the tail behind the header. 0xFF selects the resource fork,
    // 0x00 elsewhere the data fork.
    auto got = editor_->readForkRange(base, 0xFF, 0, std::span<uint8_t>(bytes).subspan(header), &error);
    if (!got) {
        QWReportError(error);
        return std::nullopt;
    }
    return bytes;
}

// NAME takes the Finder information and resource fork of the `._NAME`
// bytes; what they lack becomes zero or empty.
int HFSMountFileSystem::applySidecar(const std::string& base, std::span<const uint8_t> bytes) {
    AppleDoubleProblem problem = AppleDoubleProblem::None;
    auto record = AppleDouble::parseBytes(bytes, base, &problem, nullptr);
    // Bytes that do not parse are refused before anything is edited, so NAME keeps what it had.
    if (!record) return -EINVAL;
    auto target = item(base);
    if (!target) return -ENOENT;
    Error error;
    const std::array<uint8_t, 32> finderInfo = record->finderInfo.value_or(std::array<uint8_t, 32>{});
    bool done = editor_->setFinderInfo(base, finderInfo, &error);
    const Bytes noFork;
    const Bytes& fork = record->resourceFork ? record->resourceFork->bytes : noFork;
    // A folder has no resource fork, so it takes the Finder information alone.
    if (done && !target->isFolder) done = editor_->writeFork(base, 0xFF, fork, &error);
    // Both edits make one transaction: if the second fails, commit() has the first discarded with
    // it.
    return commit(done, error, -ENOSPC);
}

// Gives the one record of a path, so that several handles see the same bytes. It does not count a
// user: the caller raises `users` when it hands out a handle. `sidecar` matters for a new record
// and is ignored for one already there.
std::shared_ptr<HFSMountFileSystem::OpenFile> HFSMountFileSystem::openFile(const std::string& path, bool sidecar) {
    auto& file = byPath_[path];
    if (!file) {
        file = std::make_shared<OpenFile>();
        file->path = path;
        file->sidecar = sidecar;
    }
    return file;
}

// Handles keep the record alive, but `removed` stops commitFile() from writing it to a path that
// may soon name another file. Taking it out of the map lets such a file have a record of its own.
void HFSMountFileSystem::forgetPath(const std::string& path) {
    auto found = byPath_.find(path);
    if (found == byPath_.end()) return;
    found->second->removed = true;
    byPath_.erase(found);
}

// Open files below `from` (or at it, or its `._NAME`) follow it to `to`.
void HFSMountFileSystem::movePaths(const std::string& from, const std::string& to) {
    // Moved records are put back after the walk, so the loop does not meet them again under their
    // new names.
    std::vector<std::shared_ptr<OpenFile>> moved;
    const std::string fromSidecar = sidecarPath(from);
    for (auto it = byPath_.begin(); it != byPath_.end();) {
        const std::string& key = it->first;
        // The slash in the prefix keeps a neighbour out: moving "/a" takes "/a/x" along but not
        // "/ab".
        if (key == from || key == fromSidecar || key.starts_with(from + "/")) {
            // Moving "/a" to "/b" turns "/a/x" into "/b" + "/x", and "/._a" into "/._b", where the
            // prefix must go before the new last name.
            std::string renamed = key == fromSidecar ? sidecarPath(to) : to + key.substr(from.size());
            it->second->path = renamed;
            moved.push_back(it->second);
            it = byPath_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& file : moved) byPath_[file->path] = file;
}

// ---- The editor's answers ------------------------------------------------------------

std::optional<HFSEditItem> HFSMountFileSystem::item(const std::string& path) {
    return editor_->itemAtPath(path, nullptr);
}

// `succeeded` tells whether the edits before it worked; if not, the editor's commit is not
// attempted. The error reported is that of the step that failed.
int HFSMountFileSystem::commit(bool succeeded, const Error& error, int failure) {
    Error commitError;
    if (succeeded && editor_->commit(&commitError)) return 0;
    return failed(succeeded ? commitError : error, failure);
}

// Marks the kernel's cache as no longer to be trusted, since it may hold bytes the volume never
// got, and drops the pending edits so that they cannot slip into the next commit. Free space is
// measured after the discard.
int HFSMountFileSystem::failed(const Error& error, int failure) {
    QWReportError(error);
    cacheTrusted_ = false;
    Error reopenError;
    if (!editor_->discardChanges(&reopenError)) QWReportError(reopenError);
    // A volume nearly full is full: the trees could not grow.
    const HFSEditSpace space = editor_->space();
    // With blocks of 4096 bytes, 64 free are exactly 262144 bytes and keep ENOSPC; 65 free are
    // more than the allowance, so the cause lies elsewhere and EIO is given.
    if (failure == -ENOSPC && space.freeBlocks * space.blockSize > kTreeGrowthAllowance) return -EIO;
    return failure;
}

int HFSMountFileSystem::checkNewName(const std::string& path) const {
    const std::string name = splitPath(path).second;
    if (name.empty() || name == "." || name == "..") return -EINVAL;
    // Under the AppleDouble convention such a name stands for a made file and must not enter the
    // catalog.
    if (sidecarBase(path)) return -EINVAL;
    const Bytes bytes = HFSSerialization::encodeHFSFilename(name);
    if (bytes.empty()) return -EILSEQ;
    // The length counts the bytes in the volume's encoding, not those of the name as the kernel
    // passes it.
    if (bytes.size() > kHFSMaxNameLength) return -ENAMETOOLONG;
    return 0;
}

// ---- Reading ----------------------------------------------------------------------------

int HFSMountFileSystem::getattr(const std::string& path, struct stat& status) {
    // Asked first, because the catalog knows nothing of a `._NAME` path.
    if (auto base = sidecarBase(path)) return sidecarStatus(path, item(*base), status);
    auto found = item(path);
    if (!found) return -ENOENT;
    itemStatus(path, *found, status);
    return 0;
}

// The attributes getattr gives, from an item already found (readdir's too).
void HFSMountFileSystem::itemStatus(const std::string& path, const HFSEditItem& found, struct stat& status) const {
    status = {};
    status.st_uid = ::getuid();
    status.st_gid = ::getgid();
    // The size programs like cp write and read in: one of the mount's largest requests.
    status.st_blksize = kPreferredIOSize;
    const mode_t writeBits = options_.readOnly ? 0 : S_IWUSR;
    status.st_ino = found.cnid;
    status.st_mtim = status.st_ctim = unixTime(found.modified);
    status.st_atim = status.st_mtim;
    if (found.isFolder) {
        status.st_mode = S_IFDIR | 0555 | writeBits;
        status.st_nlink = 2;
        return;
    }
    uint64_t size = found.dataLength;
    // Once loaded, the bytes in memory or in a stream may be newer than the volume, so their size
    // wins.
    if (auto open = byPath_.find(path); open != byPath_.end() && open->second->loaded) size = open->second->size();
    status.st_mode = S_IFREG | 0444 | (found.locked ? 0 : writeBits);
    status.st_nlink = 1;
    status.st_size = static_cast<off_t>(size);
    // st_blocks counts units of 512 bytes, rounded up: 513 bytes give 2.
    status.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

// A `._NAME` file's attributes: its bytes while they wait in memory, or
// those made from NAME (`base`, when it exists).
int HFSMountFileSystem::sidecarStatus(const std::string& path, const std::optional<HFSEditItem>& base,
                                      struct stat& status) const {
    status = {};
    status.st_uid = ::getuid();
    status.st_gid = ::getgid();
    status.st_blksize = kPreferredIOSize;
    const mode_t writeBits = options_.readOnly ? 0 : S_IWUSR;
    auto pending = byPath_.find(path);
    uint64_t size = 0;
    // Bytes in memory win over those NAME would give, even when empty, so that a `._NAME` just
    // created or emptied is found.
    if (pending != byPath_.end() && pending->second->loaded) {
        size = pending->second->size();
    } else if (base && needsSidecar(*base)) {
        size = sidecarHeader(*base).size() + base->resourceLength;
    } else {
        return -ENOENT;
    }
    status.st_mode = S_IFREG | 0444 | writeBits;
    status.st_nlink = 1;
    status.st_size = static_cast<off_t>(size);
    status.st_ino = (base ? base->cnid : 0) | kSidecarInodeBit;
    if (base) status.st_mtim = status.st_ctim = unixTime(base->modified);
    status.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    return 0;
}

int HFSMountFileSystem::readdir(const std::string& path, std::vector<HFSMountEntry>& entries) {
    Error error;
    auto items = editor_->folderItems(path, &error);
    // The editor refused to list: a path that exists is then a file, any other is missing.
    if (!items) return item(path) ? -ENOTDIR : -ENOENT;
    // For the root, "/" plus "/" would make "//name", which matches no key of the open files.
    const std::string folder = path == "/" ? std::string() : path;
    std::set<std::string> names;
    for (const HFSEditItem& child : *items) {
        // This reference is done with before the next emplace_back, which may move the vector's
        // entries and leave it dangling.
        HFSMountEntry& entry = entries.emplace_back();
        entry.name = child.name;
        itemStatus(folder + "/" + child.name, child, entry.status);
        names.insert(child.name);
        if (options_.forks != HFSMountForks::AppleDouble || !needsSidecar(child)) continue;
        HFSMountEntry& sidecar = entries.emplace_back();
        sidecar.name = kSidecarPrefix + child.name;
        (void)sidecarStatus(folder + "/" + sidecar.name, child, sidecar.status);
        names.insert(sidecar.name);
    }
    // `._NAME` files waiting for NAME.
    const std::string prefix = folder + "/" + kSidecarPrefix;
    for (const auto& [key, file] : byPath_) {
        // A further slash after the prefix means the key lies deeper than this folder.
        if (!file->sidecar || !key.starts_with(prefix) || key.find('/', prefix.size()) != std::string::npos) continue;
        // Steps back over the prefix to keep it in the name: for "/a/._b" the prefix "/a/._" has 5
        // characters, and substr(3) gives "._b".
        const std::string name = key.substr(prefix.size() - 2);
        // A `._NAME` already listed beside its NAME is not listed twice.
        if (!names.insert(name).second) continue;
        HFSMountEntry& entry = entries.emplace_back();
        entry.name = name;
        // Listed even when it has no attributes yet (st_mode 0): the kernel looks it up.
        if (getattr(key, entry.status) != 0) entry.status = {};
    }
    return 0;
}

// The listing starts empty and is filled by the caller through folderListing(). Folder and file
// handles draw on one counter that starts at 1, so their numbers never meet.
uint64_t HFSMountFileSystem::openFolder() {
    const uint64_t handle = nextHandle_++;
    folders_[handle];
    return handle;
}

// The pointer stays good while other folders are opened or released, as a map does not move its
// elements; it ends with this handle's release.
std::vector<HFSMountEntry>* HFSMountFileSystem::folderListing(uint64_t handle) {
    auto found = folders_.find(handle);
    return found != folders_.end() ? &found->second : nullptr;
}

void HFSMountFileSystem::releaseFolder(uint64_t handle) { folders_.erase(handle); }

// Sizes count in the volume's own blocks. No number of files is tracked: both fields give the
// largest 32-bit value, so that a program checking for free inodes finds some.
int HFSMountFileSystem::statfs(struct statvfs& status) {
    const HFSEditSpace space = editor_->space();
    status = {};
    status.f_bsize = status.f_frsize = space.blockSize;
    status.f_blocks = space.totalBlocks;
    status.f_bfree = status.f_bavail = space.freeBlocks;
    status.f_files = UINT32_MAX;
    status.f_ffree = UINT32_MAX;
    status.f_namemax = kHFSMaxNameLength;
    if (options_.readOnly) status.f_flag |= ST_RDONLY;
    return 0;
}

int HFSMountFileSystem::open(const std::string& path, int flags, uint64_t& handle) {
    // O_TRUNC changes the file even with O_RDONLY, so it needs the same rights as writing.
    const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
    if (writing && options_.readOnly) return -EROFS;
    auto base = sidecarBase(path);
    if (base) {
        // A `._NAME` can be opened when it has a record in memory or when NAME has something to
        // make it from.
        if (byPath_.find(path) == byPath_.end() && !synthesizedSidecar(*base)) return -ENOENT;
    } else {
        auto found = item(path);
        if (!found) return -ENOENT;
        if (found->isFolder) return -EISDIR;
        if (writing && found->locked) return -EACCES;
    }
    auto file = openFile(path, base.has_value());
    if ((flags & O_TRUNC) != 0) {
        // Loaded although its bytes are dropped at once: load() also records the length on the
        // volume, by which write() knows the blocks the fork already owns.
        if (int status = load(*file); status != 0) return status;
        dropStream(*file);
        file->bytes.resize(0);
        // Dirty without a write, so that closing the file at once still empties it on the volume.
        // Until that commit the old fork stays there.
        file->dirty = true;
    }
    ++file->users;
    handle = nextHandle_++;
    handles_[handle] = file;
    return 0;
}

int HFSMountFileSystem::create(const std::string& path, uint64_t& handle) {
    if (int status = writable(); status != 0) return status;
    if (auto base = sidecarBase(path)) {
        // Nothing goes to the volume yet. A new record is not dirty, so one closed without a write
        // disappears at its release; one written waits for NAME or is applied to it.
        auto file = openFile(path, true);
        file->loaded = true;
        file->bytes.resize(0);
        ++file->users;
        handle = nextHandle_++;
        handles_[handle] = file;
        return 0;
    }
    if (int status = checkNewName(path); status != 0) return status;
    if (item(path)) return -EEXIST;
    Error error;
    // The empty file is committed before a handle exists, so a full volume is reported here and no
    // record is left behind.
    if (int status = commit(editor_->createFile(path, &error), error, -ENOSPC); status != 0) return status;
    // A `._NAME` written before NAME.
    if (auto waiting = byPath_.find(sidecarPath(path)); waiting != byPath_.end() && waiting->second->dirty)
        commitFile(*waiting->second);
    auto file = openFile(path, false);
    // There is nothing to read from a file just made: it counts as loaded, with a committed length
    // of 0.
    file->loaded = true;
    ++file->users;
    handle = nextHandle_++;
    handles_[handle] = file;
    return 0;
}

// Must succeed before `bytes` is changed, or a partial write would lose the rest of the file.
// Repeated calls cost nothing until commitFile() clears `loaded` for a `._NAME`.
int HFSMountFileSystem::load(OpenFile& file) {
    if (file.loaded) return 0;
    if (file.sidecar) {
        file.bytes.assign(synthesizedSidecar(*sidecarBase(file.path)).value_or(Bytes()));
    } else {
        auto found = item(file.path);
        if (!found) return -ENOENT;
        file.bytes.resize(0);
        // The fork comes in pieces of at most 1 MiB, so a large one is not held twice in memory.
        Bytes piece(1 << 20);
        for (uint64_t done = 0; done < found->dataLength;) {
            Error error;
            auto got = editor_->readForkRange(file.path, 0x00, done, piece, &error);
            // A piece of 0 bytes before the fork's end would repeat forever, so it counts as a
            // failure.
            if (!got || *got == 0) {
                QWReportError(error);
                file.bytes.resize(0);
                return -EIO;
            }
            file.bytes.write(done, std::span<const uint8_t>(piece).first(*got));
            done += *got;
        }
    }
    file.committedLength = file.bytes.size();
    file.loaded = true;
    return 0;
}

int HFSMountFileSystem::read(const std::string& path, uint64_t handle, std::span<uint8_t> out, uint64_t offset) {
    auto open = handles_.find(handle);
    std::shared_ptr<OpenFile> file = open != handles_.end() ? open->second : nullptr;
    // A data fork that was not loaded is read from the volume below, without filling a buffer. A
    // `._NAME` is loaded instead, so that its bytes are not made anew for each read.
    if (file && (file->loaded || file->sidecar)) {
        if (int status = load(*file); status != 0) return status;
        // While a stream runs, `bytes` is empty: the stream's content must come into memory first.
        if (int status = settle(*file); status != 0) return status;
        return static_cast<int>(file->bytes.read(offset, out));
    }
    if (!file && sidecarBase(path)) {
        // Read without a handle (an openless mount): made anew, as an open would.
        auto bytes = synthesizedSidecar(*sidecarBase(path));
        if (!bytes) return -ENOENT;
        if (offset >= bytes->size()) return 0;
        const size_t length = std::min<size_t>(out.size(), bytes->size() - static_cast<size_t>(offset));
        std::copy_n(bytes->begin() + static_cast<ptrdiff_t>(offset), length, out.begin());
        return static_cast<int>(length);
    }
    Error error;
    // The record's path follows renames, so it is preferred to the one passed in.
    auto got = editor_->readForkRange(file ? file->path : path, 0x00, offset, out, &error);
    if (!got) {
        QWReportError(error);
        return -EIO;
    }
    return static_cast<int>(*got);
}

std::optional<std::vector<std::pair<uint64_t, uint64_t>>> HFSMountFileSystem::readPieces(const std::string& path,
                                                                                      uint64_t handle, uint64_t length,
                                                                                      uint64_t offset) {
    // Nothing here does not mean an error: the caller then uses read().
    if (imageFd_ < 0) return std::nullopt;
    auto open = handles_.find(handle);
    if (open == handles_.end() && openless_ && !sidecarBase(path))
        return editor_->forkRangeInImage(path, 0x00, offset, length);
    // Loaded bytes may differ from the image, and a `._NAME` has no place in it.
    if (open == handles_.end() || open->second->loaded || open->second->sidecar) return std::nullopt;
    return editor_->forkRangeInImage(open->second->path.empty() ? path : open->second->path, 0x00, offset, length);
}

int HFSMountFileSystem::write(uint64_t handle, std::span<const uint8_t> bytes, uint64_t offset) {
    auto open = handles_.find(handle);
    if (open == handles_.end()) return -EBADF;
    OpenFile& file = *open->second;
    if (int status = load(file); status != 0) return status;
    const uint64_t end = offset + bytes.size();
    // The last byte may end at 2147483647; a write that ends beyond is refused before it changes
    // anything.
    if (end > INT32_MAX) return -EFBIG;
    auto put = [&](const std::vector<HFSExtentDescriptor>& extents, Error& error) {
        return editor_->writeReserved(extents, offset, bytes, &error);
    };
    // Asked before settle(), which would end the stream. A value is the whole answer, a byte count
    // or an errno; no value means the write goes to the buffer.
    if (auto streamed = streamWrite(file, bytes.size(), offset, put)) return *streamed;
    if (int status = settle(file); status != 0) return status;
    if (end > file.bytes.size()) {
        // Refused now rather than at close: the fork's new blocks must fit,
        // in what the streams hold beyond their bytes too.
        auto fits = [&] {
            const HFSEditSpace space = editor_->space();
            // With 4096-byte blocks, a write ending at 10000 needs 3 blocks. A fork of 5000
            // committed bytes owns 2 of them, so one free block is enough.
            const uint64_t blocks = (end + space.blockSize - 1) / space.blockSize;
            const uint64_t owned = (file.committedLength + space.blockSize - 1) / space.blockSize;
            return file.sidecar || blocks <= space.freeBlocks + owned;
        };
        // Streams may hold spare blocks; these are given back and the space is asked for anew
        // before the write is refused.
        if (!fits()) trimStreams();
        if (!fits()) {
            // The kernel may already hold the refused bytes in its cache.
            cacheTrusted_ = false;
            return -ENOSPC;
        }
    }
    file.bytes.write(offset, bytes);
    file.dirty = true;
    return static_cast<int>(bytes.size());
}

int HFSMountFileSystem::truncate(const std::string& path, std::optional<uint64_t> handle, uint64_t length) {
    if (int status = writable(); status != 0) return status;
    std::shared_ptr<OpenFile> file;
    // An unknown handle is treated like none: the file is then found by its path, with the checks
    // open() makes.
    if (handle) {
        if (auto open = handles_.find(*handle); open != handles_.end()) file = open->second;
    }
    if (!file) {
        const bool sidecar = sidecarBase(path).has_value();
        if (!sidecar) {
            auto found = item(path);
            if (!found) return -ENOENT;
            if (found->isFolder) return -EISDIR;
            if (found->locked) return -EACCES;
        }
        file = openFile(path, sidecar);
    }
    if (int status = load(*file); status != 0) return status;
    if (length > INT32_MAX) return -EFBIG;
    // A stream answers size() in place of `bytes`, so it must end before the buffer is resized.
    if (int status = settle(*file); status != 0) return status;
    file->bytes.resize(length);
    file->dirty = true;
    // Committed at once, since a truncate by path has no handle whose close would do it later.
    const int status = commitFile(*file);
    // An emptied `._NAME` stays, empty, until it is removed: the kernel asks for it again.
    const bool emptiedSidecar = file->sidecar && file->bytes.size() == 0;
    // A record made just for this call goes away again. One still dirty stays, as its bytes are
    // not on the volume: the commit failed, or NAME does not exist yet.
    if (file->users == 0 && !file->dirty && !emptiedSidecar) byPath_.erase(file->path);
    return status;
}

// The file's bytes to the volume, as one transaction.
int HFSMountFileSystem::commitFile(OpenFile& file) {
    // A removed file has no path left to be written to.
    if (!file.dirty || file.removed) return 0;
    if (file.sidecar) {
        // A `._NAME` for a NAME still to come waits.
        const std::string base = *sidecarBase(file.path);
        if (!item(base)) return 0;
        if (file.bytes.size() == 0) {
            // Emptied (truncated to 0, or opened with O_TRUNC and closed
            // unwritten): NAME loses its Finder information and resource fork,
            // as when the `._NAME` is removed. While open it reads as empty.
            const int status = clearSidecar(base);
            file.dirty = false;
            return status;
        }
        const int status = applySidecar(base, file.bytes.bytes());
        file.dirty = false;
        // The next load makes the bytes anew from what NAME now holds.
        file.loaded = false;
        file.bytes.resize(0);
        return status;
    }
    if (file.stream) return commitStream(file);
    Error error;
    const int status = commit(editor_->writeFork(file.path, 0x00, file.bytes.bytes(), &error), error, -ENOSPC);
    // After a failure the file stays dirty, so a later flush or the release tries again.
    if (status == 0) {
        file.dirty = false;
        file.committedLength = file.bytes.size();
    }
    return status;
}

int HFSMountFileSystem::flush(uint64_t handle) {
    auto open = handles_.find(handle);
    if (open == handles_.end()) return -EBADF;
    // The handle stays open and the file may be written again; with nothing changed since the last
    // commit this does nothing.
    return commitFile(*open->second);
}

int HFSMountFileSystem::release(uint64_t handle) {
    auto open = handles_.find(handle);
    if (open == handles_.end()) return -EBADF;
    // This copy keeps the record alive once the handle is gone, and with it perhaps the last other
    // reference.
    std::shared_ptr<OpenFile> file = open->second;
    handles_.erase(open);
    const int status = commitFile(*file);
    if (--file->users > 0) return status;
    // Blocks still held here belong to a stream that was not committed, and go back to the volume.
    dropStream(*file);
    if (file->removed) return status;
    // The bytes go; a `._NAME` waiting for NAME stays.
    if (file->sidecar && file->dirty && status == 0) return 0;
    auto byPath = byPath_.find(file->path);
    // The path may name another record by now, which must stay.
    if (byPath != byPath_.end() && byPath->second == file) byPath_.erase(byPath);
    return status;
}

}  // namespace hfs
