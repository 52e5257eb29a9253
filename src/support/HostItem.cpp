/*
 * Turns files and folders of the host into HostItem values. An item is first read from the file
 * system alone, then its sidecars are applied, then the Mac file conventions, in the same order
 * for a single item and for a folder listing. The plain item of a regular file only points at its
 * path, while a symbolic link's text is held in memory as its data fork. Failures come back as
 * empty optionals.
 */
#include "support/HostItem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/HostSidecars.h"

namespace hfs {
namespace {

// Strips the trailing slash that lexically_normal keeps: "/a/b/" and "/a/b/c/.." both become
// "/a/b", so filename() gives "b" and not an empty name. The root stays "/". Symbolic links are
// not resolved.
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
        // readlink cuts a long text without saying so, so a full buffer may be incomplete. A
        // 300-byte text fills 256 bytes, then fits in 512.
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

}  // namespace

namespace detail {

// The item itself, as the file system shows it, without any sidecar.
std::optional<HostItem> plainHostItem(const std::filesystem::path& url, Error* error) {
    struct stat st {};
    // lstat describes a link itself and not its target, so links reach the S_ISLNK branch.
    if (::lstat(url.c_str(), &st) != 0) {
        posixError(error, errno, url);
        return std::nullopt;
    }
    HostItem item;
    item.url = url;
    item.name = url.filename().string();
    item.info = QWFileInfo::fileInfoWithURL(url, error);
    if (!item.info) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
        item.type = HostItem::Type::Folder;
    } else if (S_ISREG(st.st_mode)) {
        item.type = HostItem::Type::File;
        item.dataFork.kind = HostForkSource::Kind::File;
        item.dataFork.file = url;
        item.dataFork.length = static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        item.type = HostItem::Type::Symlink;
        std::optional<Bytes> text = readLinkText(url, error);
        if (!text) return std::nullopt;
        item.dataFork.kind = HostForkSource::Kind::Memory;
        // Taken before the move below, which gives the text away.
        item.dataFork.length = text->size();
        item.dataFork.bytes = std::move(*text);
    } else {
        item.type = HostItem::Type::Special;
    }
    item.info->setLogicalSizeOfDataFork(static_cast<int64_t>(item.dataFork.length));
    // The plain item counts no resource fork; the callers apply sidecars only afterwards.
    item.info->setLogicalSizeOfResourceFork(0);
    return item;
}

// The names in a folder, "." and ".." left out, in no particular order.
std::optional<std::vector<std::string>> folderEntryNames(const std::filesystem::path& folder, Error* error) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        posixError(error, errno, folder);
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure. Only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Saved before closedir, which may change it.
    int err = errno;
    ::closedir(dir);
    if (err != 0) {
        posixError(error, err, folder);
        return std::nullopt;
    }
    return names;
}

}  // namespace detail

std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder,
                                                       const HostItemOptions& options, Error* error) {
    std::filesystem::path base = standardizedPath(folder);
    std::optional<std::vector<std::string>> names = detail::folderEntryNames(base, error);
    if (!names) return std::nullopt;
    // Gets the whole listing, because the names it gives back decide which entries become items.
    HostFolderSidecars sidecars(base, *names);
    std::vector<HostItem> items;
    items.reserve(names->size());
    for (const std::string& name : sidecars.itemNames()) {
        // Kept apart so that a skipped entry leaves the caller's error untouched.
        Error itemError;
        std::optional<HostItem> item = detail::plainHostItem(base / name, &itemError);
        if (!item) {
            // An entry removed since the listing is simply no longer there.
            if (itemError.domain == NSPOSIXErrorDomain && itemError.code == ENOENT) continue;
            if (error != nullptr) *error = itemError;
            return std::nullopt;
        }
        sidecars.apply(*item);
        detail::applyMacFileConventions(*item, options);
        items.push_back(std::move(*item));
    }
    // The listing has no fixed order, so sorting makes the result repeatable. Names compare by
    // bytes, which puts "Zoo" before "apple".
    std::sort(items.begin(), items.end(), [](const HostItem& a, const HostItem& b) { return a.name < b.name; });
    return items;
}

std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder, Error* error) {
    return hostItemsInFolder(folder, HostItemOptions(), error);
}

// Unlike an entry that vanishes during a folder listing, an item that doesn't exist is an error
// here.
std::optional<HostItem> hostItemAtURL(const std::filesystem::path& url, const HostItemOptions& options,
                                      Error* error) {
    std::filesystem::path path = standardizedPath(url);
    std::optional<HostItem> item = detail::plainHostItem(path, error);
    if (!item) return std::nullopt;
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
