// libfuse 3's callbacks over an HFSMountFileSystem, the session's life, and
// the unmount.
#define FUSE_USE_VERSION 31
#include "mount/HFSMountSession.h"

#include <fcntl.h>
#include <fuse.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "edit/HFSEditLock.h"

namespace hfs {
namespace {

constexpr unsigned kLargestRequest = 1 << 20;
// Reads stay below what an ordinary user's pipe may hold (fs.pipe-max-size,
// 1 MiB by default) with FUSE's header: libfuse splices a read from the image
// file through a pipe only when the whole reply fits in it, and otherwise
// copies it through memory for the rest of the mount.
constexpr unsigned kLargestRead = 1 << 19;

HFSMountFileSystem& fileSystem() { return *static_cast<HFSMountFileSystem*>(fuse_get_context()->private_data); }

// A hard-removed file's requests come without a path.
std::string pathOf(const char* path) { return path != nullptr ? path : ""; }

// No exception crosses into libfuse's C: a request that throws fails with EIO.
template <typename Request>
int guarded(const Request& request) {
    try {
        return request();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

std::optional<HostDate> hostDateOf(const timespec& time) {
    if (time.tv_nsec == UTIME_OMIT) return std::nullopt;
    timespec when = time;
    if (time.tv_nsec == UTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &when);
    return static_cast<double>(when.tv_sec) - kHostDateUnixOffset;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = [](fuse_conn_info* connection, fuse_config* config) -> void* {
        // Fewer, larger requests: the kernel's round trips, not our work, bound a large copy.
        connection->max_write = kLargestRequest;
        connection->max_read = kLargestRead;
        connection->max_readahead = kLargestRead;
        connection->want |= connection->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
        // The kernel's cache of a fork is dropped at an open that does not
        // keep it (HFSMountFileSystem::mayKeepCache), not whenever a date
        // changes: every change comes through the kernel's own cache.
        connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
        // A read-only mount needs no handle per open file: its open answers
        // ENOSYS, and the kernel then sends no open and no release at all
        // (reads come by path), and keeps its cache of every file.
        HFSMountFileSystem& fs = *static_cast<HFSMountFileSystem*>(fuse_get_context()->private_data);
        if (fs.isReadOnly() && (connection->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0) {
            connection->want |= FUSE_CAP_NO_OPEN_SUPPORT;
            fs.setOpenless();
        }
        config->use_ino = 1;
        config->hard_remove = 1;
        return fuse_get_context()->private_data;
    };
    ops.destroy = [](void* data) { static_cast<HFSMountFileSystem*>(data)->finish(); };
    ops.getattr = [](const char* path, struct stat* status, fuse_file_info*) {
        return guarded([&] { return fileSystem().getattr(pathOf(path), *status); });
    };
    // A folder's entries are listed once, at the first request of an open
    // folder, and handed out from that list: a program that removes what it
    // reads misses nothing. Each carries the attributes getattr gives when
    // the kernel asks for them (readdirplus), so that it needs no lookup per
    // name; an entry handed out after the first reply is asked about anew.
    // Every entry has its place as its offset: libfuse 3.14 makes the
    // kernel's entry (and so spares its lookup) only for a filler given one.
    ops.opendir = [](const char*, fuse_file_info* info) {
        return guarded([&] {
            info->fh = fileSystem().openFolder();
            return 0;
        });
    };
    ops.releasedir = [](const char*, fuse_file_info* info) {
        fileSystem().releaseFolder(info->fh);
        return 0;
    };
    ops.readdir = [](const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* info,
                     fuse_readdir_flags flags) {
        return guarded([&] {
            HFSMountFileSystem& fs = fileSystem();
            std::vector<HFSMountEntry>* entries = fs.folderListing(info->fh);
            if (entries == nullptr) return -EBADF;
            // Listed again from the start, or first at an offset (a seekdir in a new stream).
            if (offset == 0 || entries->empty()) {
                entries->clear();
                if (int status = fs.readdir(pathOf(path), *entries); status != 0) return status;
            }
            const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
            const std::string folder = pathOf(path) == "/" ? std::string() : pathOf(path);
            if (offset < 1 && fill(buffer, ".", nullptr, 1, fuse_fill_dir_flags{}) != 0) return 0;
            if (offset < 2 && fill(buffer, "..", nullptr, 2, fuse_fill_dir_flags{}) != 0) return 0;
            for (size_t i = offset > 2 ? static_cast<size_t>(offset - 2) : 0; i < entries->size(); ++i) {
                HFSMountEntry& entry = (*entries)[i];
                if (offset > 0 && fs.getattr(folder + "/" + entry.name, entry.status) != 0) entry.status = {};
                const bool known = entry.status.st_mode != 0;
                const auto how = plus && known ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{};
                const off_t place = static_cast<off_t>(i + 3);
                if (fill(buffer, entry.name.c_str(), known ? &entry.status : nullptr, place, how) != 0) break;
            }
            return 0;
        });
    };
    ops.statfs = [](const char*, struct statvfs* status) { return guarded([&] { return fileSystem().statfs(*status); }); };
    ops.open = [](const char* path, fuse_file_info* info) {
        return guarded([&] {
            HFSMountFileSystem& fs = fileSystem();
            if (fs.isOpenless()) return -ENOSYS;
            const int status = fs.open(pathOf(path), info->flags, info->fh);
            if (status != 0) return status;
            const bool past = fs.writesPastCache(info->fh, info->flags) || fs.readsPastCache(pathOf(path));
            info->direct_io = past ? 1 : 0;
            info->keep_cache = fs.mayKeepCache(pathOf(path)) ? 1 : 0;
            return status;
        });
    };
    ops.create = [](const char* path, mode_t, fuse_file_info* info) {
        return guarded([&] {
            HFSMountFileSystem& fs = fileSystem();
            const int status = fs.create(pathOf(path), info->fh);
            if (status == 0) info->direct_io = fs.writesPastCache(info->fh, info->flags) ? 1 : 0;
            return status;
        });
    };
    ops.read = [](const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
        return guarded([&] {
            return fileSystem().read(pathOf(path), info->fh, std::span(reinterpret_cast<uint8_t*>(buffer), size),
                                     static_cast<uint64_t>(offset));
        });
    };
    // Reads of a fork nobody writes go from the image file to the kernel by
    // splice, as pieces of the file; the rest through read() into memory.
    ops.read_buf = [](const char* path, fuse_bufvec** result, size_t size, off_t offset, fuse_file_info* info) {
        return guarded([&] {
            HFSMountFileSystem& fs = fileSystem();
            if (auto pieces = fs.readPieces(pathOf(path), info->fh, size, static_cast<uint64_t>(offset))) {
                const size_t count = std::max<size_t>(pieces->size(), 1);
                auto* vector = static_cast<fuse_bufvec*>(std::calloc(1, sizeof(fuse_bufvec) + count * sizeof(fuse_buf)));
                if (vector == nullptr) return -ENOMEM;
                vector->count = pieces->size();
                for (size_t i = 0; i < pieces->size(); ++i) {
                    fuse_buf& buffer = vector->buf[i];
                    buffer.size = static_cast<size_t>((*pieces)[i].second);
                    buffer.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
                    buffer.fd = fs.imageDescriptor();
                    buffer.pos = static_cast<off_t>((*pieces)[i].first);
                }
                *result = vector;
                return 0;
            }
            auto* vector = static_cast<fuse_bufvec*>(std::calloc(1, sizeof(fuse_bufvec)));
            void* memory = std::malloc(std::max<size_t>(size, 1));
            if (vector == nullptr || memory == nullptr) {
                std::free(vector);
                std::free(memory);
                return -ENOMEM;
            }
            *vector = FUSE_BUFVEC_INIT(size);
            vector->buf[0].mem = memory;
            const int got = fs.read(pathOf(path), info->fh, std::span(static_cast<uint8_t*>(memory), size),
                                    static_cast<uint64_t>(offset));
            if (got < 0) {
                std::free(memory);
                std::free(vector);
                return got;
            }
            vector->buf[0].size = static_cast<size_t>(got);
            *result = vector;
            return 0;
        });
    };
    ops.write = [](const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
        return guarded([&] {
            return fileSystem().write(info->fh, std::span(reinterpret_cast<const uint8_t*>(buffer), size),
                                      static_cast<uint64_t>(offset));
        });
    };
    ops.truncate = [](const char* path, off_t length, fuse_file_info* info) {
        return guarded([&] {
            return fileSystem().truncate(pathOf(path), info ? std::optional<uint64_t>(info->fh) : std::nullopt,
                                         static_cast<uint64_t>(length));
        });
    };
    // Nothing of a read-only mount is ever flushed: told so once, the kernel
    // sends no flush at a close again.
    ops.flush = [](const char*, fuse_file_info* info) {
        return guarded([&] { return fileSystem().isReadOnly() ? -ENOSYS : fileSystem().flush(info->fh); });
    };
    // A read-only mount's files have no handles and nothing to make durable.
    ops.fsync = [](const char*, int, fuse_file_info* info) {
        return guarded([&] { return fileSystem().isReadOnly() ? 0 : fileSystem().flush(info->fh); });
    };
    ops.release = [](const char*, fuse_file_info* info) { return guarded([&] { return fileSystem().release(info->fh); }); };
    ops.unlink = [](const char* path) { return guarded([&] { return fileSystem().unlink(pathOf(path)); }); };
    ops.mkdir = [](const char* path, mode_t) { return guarded([&] { return fileSystem().mkdir(pathOf(path)); }); };
    ops.rmdir = [](const char* path) { return guarded([&] { return fileSystem().rmdir(pathOf(path)); }); };
    ops.rename = [](const char* from, const char* to, unsigned int flags) {
        return guarded([&] {
            if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
            return fileSystem().rename(pathOf(from), pathOf(to), (flags & RENAME_NOREPLACE) != 0);
        });
    };
    ops.utimens = [](const char* path, const timespec times[2], fuse_file_info*) {
        return guarded([&] { return fileSystem().setModified(pathOf(path), hostDateOf(times[1])); });
    };
    ops.chmod = [](const char* path, mode_t mode, fuse_file_info*) {
        return guarded([&] { return fileSystem().chmod(pathOf(path), mode); });
    };
    // Every item is the mounting user's; a change of owner to anyone else is refused.
    ops.chown = [](const char*, uid_t uid, gid_t gid, fuse_file_info*) {
        const bool same = (uid == static_cast<uid_t>(-1) || uid == ::getuid()) &&
                          (gid == static_cast<gid_t>(-1) || gid == ::getgid());
        return same ? 0 : -EPERM;
    };
    ops.getxattr = [](const char* path, const char* name, char* value, size_t size) {
        return guarded([&] {
            return fileSystem().getxattr(pathOf(path), name, std::span(reinterpret_cast<uint8_t*>(value), size));
        });
    };
    ops.listxattr = [](const char* path, char* list, size_t size) {
        return guarded([&] { return fileSystem().listxattr(pathOf(path), std::span(list, size)); });
    };
    ops.setxattr = [](const char* path, const char* name, const char* value, size_t size, int flags) {
        return guarded([&] {
            return fileSystem().setxattr(pathOf(path), name, std::span(reinterpret_cast<const uint8_t*>(value), size),
                                         flags);
        });
    };
    ops.removexattr = [](const char* path, const char* name) {
        return guarded([&] { return fileSystem().removexattr(pathOf(path), name); });
    };
    return ops;
}

// A value of a -o option: commas and backslashes escaped for libfuse's parser.
std::string optionValue(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == ',' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() + 0 && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

bool HFSMountSession::serve(HFSMountFileSystem& fileSystem, const std::filesystem::path& image,
                            const HFSMountSessionOptions& options, const std::function<void()>& mounted, Error* error) {
    std::vector<std::string> words = {"folder2hfs", "-o", "fsname=" + optionValue(image.string()),
                                      "-o", std::string("subtype=") + kSubtype, "-o", "default_permissions",
                                      "-o", "max_read=" + std::to_string(kLargestRead)};
    if (fileSystem.isReadOnly()) words.insert(words.end(), {"-o", "ro"});
    if (options.debug) words.push_back("-d");
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    for (const std::string& word : words) fuse_opt_add_arg(&args, word.c_str());
    // Requests of up to 1 MiB come and go through buffers of that size: from
    // the heap they are used again, where mmap would hand out (and the kernel
    // zero) fresh pages for every one.
    ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
    const fuse_operations ops = operations();
    fuse* session = fuse_new(&args, &ops, sizeof ops, &fileSystem);
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MOUNT_FAILED %@ %@", options.mountPoint.string(), "");
        return false;
    }
    if (fuse_mount(session, options.mountPoint.c_str()) != 0) {
        fuse_destroy(session);
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MOUNT_FAILED %@ %@", options.mountPoint.string(),
                        QWLocalizedText("MOUNT_FAILED_HINT"));
        return false;
    }
    fuse_session* inner = fuse_get_session(session);
    fuse_set_signal_handlers(inner);
    if (mounted) mounted();
    fuse_daemonize(options.foreground ? 1 : 0);
    const int status = fuse_loop(session);
    fuse_remove_signal_handlers(inner);
    fuse_unmount(session);
    fuse_destroy(session);
    if (status < 0) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MOUNT_SERVE_FAILED %@ %@",
                        options.mountPoint.string(), std::strerror(-status));
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> HFSMountSession::imageMountedAt(const std::filesystem::path& mountPoint,
                                                                     const std::filesystem::path& mountTable) {
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(std::filesystem::absolute(mountPoint, ec), ec);
    std::ifstream table(mountTable);
    std::string line;
    const std::string type = std::string("fuse.") + kSubtype;
    while (std::getline(table, line)) {
        // "36 35 0:52 / /mount/point options [optional...] - type source super-options"
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (fields.size() < 5 || separator + 2 >= fields.size()) continue;
        if (fields[separator + 1] != type || unescapeMountField(fields[4]) != wanted.string()) continue;
        return std::filesystem::path(unescapeMountField(fields[separator + 2]));
    }
    return std::nullopt;
}

namespace {

// fusermount3 -u; umount(2) where there is none (root in a container).
bool detach(const std::filesystem::path& mountPoint, Error* error) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-q", mountPoint.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (::umount2(mountPoint.c_str(), 0) == 0) return true;
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNMOUNT_FAILED %@ %@", mountPoint.string(),
                    std::strerror(errno));
    return false;
}

}  // namespace

bool HFSMountSession::unmount(const std::filesystem::path& mountPoint, Error* error) {
    const auto image = imageMountedAt(mountPoint);
    if (!image) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "UNMOUNT_NOT_MOUNTED %@", mountPoint.string());
        return false;
    }
    if (!detach(mountPoint, error)) return false;
    // The mount process commits and closes the image after the kernel lets
    // the folder go: its lock tells when it is done.
    const int fd = ::open(image->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!HFSEditLock::lockImage(fd, *image, HFSEditLockKind::Shared, nullptr)) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    return true;
}

}  // namespace hfs
