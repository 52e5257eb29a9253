#include "host/HostItem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "host/HostSidecars.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

std::filesystem::path standardizedPath(const std::filesystem::path& path) {
    std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

void posixError(Error* error, int err, const std::filesystem::path& path) {
    QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", path.string(), std::strerror(err));
}

// Reads a symbolic link's text without following it.
std::optional<Bytes> readLinkText(const std::filesystem::path& path, Error* error) {
    Bytes text(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), reinterpret_cast<char*>(text.data()), text.size());
        if (n < 0) {
            posixError(error, errno, path);
            return std::nullopt;
        }
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

}  // namespace

namespace detail {

// The item itself, as the file system shows it, without any sidecar. `listed`
// is what the folder listing said the entry is: when it says, the statx that
// reads the dates also gives the length, and no lstat is needed. An entry
// that has changed kind since it was listed is looked at again.
std::optional<HostItem> plainHostItem(const std::filesystem::path& url, Error* error,
                                      ListedKind listed = ListedKind::Unknown) {
    HostItem item;
    item.url = url;
    item.name = url.filename().string();
    struct stat st {};
    if (listed == ListedKind::Unknown) {
        if (::lstat(url.c_str(), &st) != 0) {
            posixError(error, errno, url);
            return std::nullopt;
        }
    }
    item.info = QWFileInfo::fileInfoWithURL(url, error);
    if (!item.info) return std::nullopt;
    if (listed != ListedKind::Unknown && item.info->isDirectory() != (listed == ListedKind::Folder)) {
        return plainHostItem(url, error);
    }
    bool isFolder = listed == ListedKind::Unknown ? S_ISDIR(st.st_mode) : listed == ListedKind::Folder;
    bool isFile = listed == ListedKind::Unknown ? S_ISREG(st.st_mode) : listed == ListedKind::RegularFile;
    bool isLink = listed == ListedKind::Unknown ? S_ISLNK(st.st_mode) : listed == ListedKind::Symlink;
    if (isFolder) {
        item.type = HostItem::Type::Folder;
    } else if (isFile) {
        item.type = HostItem::Type::File;
        item.dataFork.kind = HostForkSource::Kind::File;
        item.dataFork.file = url;
        int64_t size = listed == ListedKind::Unknown ? st.st_size : item.info->logicalSizeOfDataFork();
        item.dataFork.length = static_cast<uint64_t>(size);
    } else if (isLink) {
        item.type = HostItem::Type::Symlink;
        Error linkError;
        std::optional<Bytes> text = readLinkText(url, &linkError);
        // No longer a link (EINVAL) since the listing: look again.
        if (!text && listed != ListedKind::Unknown && linkError.code == EINVAL) return plainHostItem(url, error);
        if (!text) {
            if (error != nullptr) *error = linkError;
            return std::nullopt;
        }
        item.dataFork.kind = HostForkSource::Kind::Memory;
        item.dataFork.length = text->size();
        item.dataFork.bytes = std::move(*text);
    } else {
        item.type = HostItem::Type::Special;
        // Only the report tells these apart; the listing said "other", so look once.
        if (listed != ListedKind::Unknown && ::lstat(url.c_str(), &st) != 0) st.st_mode = 0;
        item.specialKind = S_ISFIFO(st.st_mode)                         ? HostItem::SpecialKind::FIFO
                           : S_ISSOCK(st.st_mode)                       ? HostItem::SpecialKind::Socket
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? HostItem::SpecialKind::Device
                                                                        : HostItem::SpecialKind::None;
    }
    item.info->setLogicalSizeOfDataFork(static_cast<int64_t>(item.dataFork.length));
    item.info->setLogicalSizeOfResourceFork(0);
    return item;
}

std::optional<std::vector<FolderEntry>> folderEntries(const std::filesystem::path& folder, Error* error) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        posixError(error, errno, folder);
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        ListedKind kind = ListedKind::Unknown;
        switch (entry->d_type) {
            case DT_REG: kind = ListedKind::RegularFile; break;
            case DT_DIR: kind = ListedKind::Folder; break;
            case DT_LNK: kind = ListedKind::Symlink; break;
            case DT_UNKNOWN: break;
            default: kind = ListedKind::Other; break;
        }
        entries.push_back(FolderEntry{std::move(name), kind});
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) {
        posixError(error, err, folder);
        return std::nullopt;
    }
    return entries;
}

}  // namespace detail

namespace {

// What the symbolic link `link` points to, as an item named like the link;
// nothing (with a warning) when the target cannot be read, and the link stays a link.
std::optional<HostItem> followedLink(const std::filesystem::path& link) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(link, ec);
    Error error;
    std::optional<HostItem> item;
    if (!ec) item = detail::plainHostItem(target, &error);
    if (!item) {
        detail::warnOnce(QWLocalizedText("LINK_NOT_FOLLOWED %@", link.string()));
        return std::nullopt;
    }
    // A folder is listed through the link, so that two links to one folder
    // stay two folders; a file is opened at its target (links are never opened).
    if (item->type == HostItem::Type::Folder) item->url = link;
    item->name = link.filename().string();
    item->isFollowedLink = true;
    return item;
}

// The path of a host entry in the volume: below the source that holds it,
// led by that source's name when there are several side by side.
std::string volumePath(const std::filesystem::path& entry, const std::vector<std::filesystem::path>& roots) {
    for (const std::filesystem::path& root : roots) {
        const std::filesystem::path base = standardizedPath(root);
        auto mismatch = std::mismatch(base.begin(), base.end(), entry.begin(), entry.end());
        if (mismatch.first != base.end()) continue;
        std::filesystem::path relative = entry.lexically_relative(base);
        return (roots.size() > 1 ? base.filename() / relative : relative).string();
    }
    return entry.filename().string();
}

}  // namespace

std::optional<HostLeftOutReason> hostLeftOutReason(const std::filesystem::path& folder, const std::string& name,
                                                   const HostItemOptions& options) {
    if (!options.includeAll &&
        std::any_of(std::begin(kHostLitterNames), std::end(kHostLitterNames),
                    [&](const char* litter) { return name == litter; }))
        return HostLeftOutReason::Litter;
    if (options.excludePatterns.empty()) return std::nullopt;
    std::string relative;
    for (const std::string& pattern : options.excludePatterns) {
        if (pattern.find('/') == std::string::npos) {
            if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return HostLeftOutReason::Excluded;
            continue;
        }
        std::string_view anchored = pattern;
        if (anchored.starts_with("./")) anchored.remove_prefix(2);
        while (anchored.starts_with('/')) anchored.remove_prefix(1);
        if (relative.empty()) relative = volumePath(standardizedPath(folder) / name, options.sourceRoots);
        if (::fnmatch(std::string(anchored).c_str(), relative.c_str(), FNM_PATHNAME) == 0)
            return HostLeftOutReason::Excluded;
    }
    return std::nullopt;
}

namespace {

// A regular file of a folder, opened first: the opening, what statx says of
// it and the list of its extended attributes. What cannot be opened so (gone,
// unreadable, no longer a file) is looked at by its path, as any entry.
// (Opening a folder's files on several threads was measured slower: the
// openings contend for the process's table of open files.)
struct ProbedFile {
    std::shared_ptr<HostOpenFile> file;
    std::shared_ptr<QWFileInfo> info;
    uint64_t length = 0;
};

// `name` is looked up in the open folder `folder` (AT_FDCWD: `name` is a path).
ProbedFile probeRegularFile(int folder, const char* name) {
    ProbedFile probed;
    struct statx status {};
    probed.file = HostOpenFile::open(folder, name, &status);
    if (!probed.file) return probed;
    probed.info = QWFileInfo::fileInfoWithStatx(status);
    probed.length = status.stx_size;
    probed.file->listAttributes();
    return probed;
}

// Makes `item` the item of a regular file opened first, named `name` in its
// folder (in place: a HostItem is costly to move, its paths most of all).
void makeItemOfProbedFile(HostItem& item, std::filesystem::path url, const std::string& name, ProbedFile&& probed) {
    item.name = name;
    item.info = std::move(probed.info);
    item.type = HostItem::Type::File;
    item.dataFork.kind = HostForkSource::Kind::File;
    item.dataFork.file = url;
    item.url = std::move(url);
    item.dataFork.length = probed.length;
    item.dataFork.openFile = std::move(probed.file);
    item.info->setLogicalSizeOfDataFork(static_cast<int64_t>(probed.length));
    item.info->setLogicalSizeOfResourceFork(0);
}

// Why the process cannot read `item`'s own bytes (a file) or list it (a folder);
// nothing when it can. Checked with the effective IDs, as open() will be.
std::optional<std::string> unreadableReason(const HostItem& item) {
    int mode = 0;
    if (item.type == HostItem::Type::Folder) {
        mode = R_OK | X_OK;
    } else if (item.type == HostItem::Type::File && item.dataFork.kind == HostForkSource::Kind::File) {
        if (item.dataFork.openFile) return std::nullopt;  // opened for reading already
        mode = R_OK;
    } else {
        return std::nullopt;
    }
    if (::faccessat(AT_FDCWD, item.url.c_str(), mode, AT_EACCESS) == 0) return std::nullopt;
    const int err = errno;
    // An entry removed since the listing is simply no longer there.
    if (err == ENOENT) return std::nullopt;
    return std::string(std::strerror(err));
}

// base / name for a name of a listing (never empty, never holding a '/'),
// made from one string: cheaper than appending a component to a copy of `base`.
std::filesystem::path entryPath(const std::filesystem::path& base, const std::string& name) {
    std::string path;
    path.reserve(base.native().size() + 1 + name.size());
    path += base.native();
    if (!path.ends_with('/')) path += '/';
    path += name;
    return std::filesystem::path(std::move(path));
}

// Makes the items of a folder one at a time, in the listing's order, and
// hands each to `visit` (false from it stops the listing).
bool visitItemsInFolder(const std::filesystem::path& folder, const HostItemOptions& options,
                        std::vector<HostUnreadableItem>* unreadable, std::vector<HostLeftOutItem>* leftOut,
                        const std::function<bool(HostItem&&)>& visit, Error* error) {
    std::filesystem::path base = standardizedPath(folder);
    std::optional<std::vector<detail::FolderEntry>> entries = detail::folderEntries(base, error);
    if (!entries) return false;
    const HostFolderSidecars sidecars(base, std::move(*entries));
    // Files are opened by name in the folder: one step of path lookup each, not the whole path.
    struct FolderHandle {
        int fd;
        ~FolderHandle() {
            if (fd >= 0) ::close(fd);
        }
    } folderHandle{::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    for (const detail::FolderEntry& entry : sidecars.items()) {
        const std::string& name = entry.name;
        if (std::optional<HostLeftOutReason> reason = hostLeftOutReason(base, name, options)) {
            if (leftOut != nullptr) leftOut->push_back(HostLeftOutItem{base / name, *reason});
            continue;
        }
        std::filesystem::path url = entryPath(base, name);
        const detail::ListedKind kind = entry.kind;
        Error itemError;
        std::optional<HostItem> item;
        if (kind == detail::ListedKind::RegularFile) {
            ProbedFile probed = folderHandle.fd >= 0 ? probeRegularFile(folderHandle.fd, name.c_str())
                                                     : probeRegularFile(AT_FDCWD, url.c_str());
            if (probed.file) makeItemOfProbedFile(item.emplace(), std::move(url), name, std::move(probed));  // url: the item's now
        }
        if (!item) item = detail::plainHostItem(url, &itemError, kind);
        if (!item) {
            // An entry removed since the listing is simply no longer there.
            if (itemError.domain == NSPOSIXErrorDomain && itemError.code == ENOENT) continue;
            if (unreadable != nullptr) {
                unreadable->push_back({url, itemError.domain == NSPOSIXErrorDomain
                                                ? std::string(std::strerror(static_cast<int>(itemError.code)))
                                                : QWErrorText(itemError)});
                continue;
            }
            if (error != nullptr) *error = itemError;
            return false;
        }
        if (item->type == HostItem::Type::Symlink && options.followLinks) {
            if (std::optional<HostItem> target = followedLink(url)) item = std::move(target);
        }
        if (unreadable != nullptr) {
            if (std::optional<std::string> reason = unreadableReason(*item)) {
                unreadable->push_back({item->url, std::move(*reason)});
                continue;
            }
        }
        sidecars.apply(*item);
        detail::applyMacFileConventions(*item, options);
        // A file opened past the budget of open files served the listing
        // only: it is closed now, and opened again by path when it is read.
        for (HostForkSource* fork : {&item->dataFork, &item->resourceFork})
            if (fork->openFile && !fork->openFile->kept()) fork->openFile.reset();
        if (!visit(std::move(*item))) return false;
    }
    return true;
}

std::optional<std::vector<HostItem>> itemsInFolder(const std::filesystem::path& folder,
                                                   const HostItemOptions& options,
                                                   std::vector<HostUnreadableItem>* unreadable,
                                                   std::vector<HostLeftOutItem>* leftOut, Error* error) {
    std::vector<HostItem> items;
    if (!visitItemsInFolder(folder, options, unreadable, leftOut,
                            [&](HostItem&& item) {
                                items.push_back(std::move(item));
                                return true;
                            },
                            error))
        return std::nullopt;
    std::sort(items.begin(), items.end(), [](const HostItem& a, const HostItem& b) { return a.name < b.name; });
    return items;
}

}  // namespace

std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder,
                                                       const HostItemOptions& options, Error* error) {
    return itemsInFolder(folder, options, nullptr, nullptr, error);
}

std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder,
                                                       const HostItemOptions& options,
                                                       std::vector<HostUnreadableItem>& unreadable, Error* error) {
    return itemsInFolder(folder, options, &unreadable, nullptr, error);
}

std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder,
                                                       const HostItemOptions& options,
                                                       std::vector<HostUnreadableItem>& unreadable,
                                                       std::vector<HostLeftOutItem>* leftOut, Error* error) {
    return itemsInFolder(folder, options, &unreadable, leftOut, error);
}

bool hostItemsInFolder(const std::filesystem::path& folder, const HostItemOptions& options,
                       std::vector<HostUnreadableItem>& unreadable, std::vector<HostLeftOutItem>* leftOut,
                       const std::function<bool(HostItem&&)>& visit, Error* error) {
    return visitItemsInFolder(folder, options, &unreadable, leftOut, visit, error);
}

std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder, Error* error) {
    return hostItemsInFolder(folder, HostItemOptions(), error);
}

std::optional<HostItem> hostItemAtURL(const std::filesystem::path& url, const HostItemOptions& options,
                                      Error* error) {
    std::filesystem::path path = standardizedPath(url);
    std::optional<HostItem> item = detail::plainHostItem(path, error);
    if (!item) return std::nullopt;
    if (item->type == HostItem::Type::Symlink && options.followLinks) {
        if (std::optional<HostItem> target = followedLink(path)) item = std::move(target);
    }
    // The file system root has no parent folder to keep sidecars in.
    std::filesystem::path parent = item->name.empty() ? path : path.parent_path();
    HostFolderSidecars::forItem(parent, item->name).apply(*item);
    detail::applyMacFileConventions(*item, options);
    return item;
}

std::optional<HostItem> hostItemAtURL(const std::filesystem::path& url, Error* error) {
    return hostItemAtURL(url, HostItemOptions(), error);
}

}  // namespace hfs
