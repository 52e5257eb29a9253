// Changing a mounted volume's catalog: removing, making folders, renaming,
// dates, the lock, and the Finder information and resource fork as
// attributes. Each request is one of the editor's transactions.
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/HostSidecars.h"
#include "mount/HFSMountFileSystem.h"

namespace hfs {
namespace {

// The largest attribute value the kernel passes (XATTR_SIZE_MAX).
constexpr size_t kLargestAttribute = 65536;

}  // namespace

int HFSMountFileSystem::unlink(const std::string& path) {
    if (int status = writable(); status != 0) return status;
    Error error;
    if (auto base = sidecarBase(path)) {
        // Noted before forgetPath(), so that it tells how things stood when the request came.
        const bool waiting = byPath_.count(path) != 0;
        forgetPath(path);
        auto found = item(*base);
        // With nothing in the catalog to clear, the removal still succeeds if a `._NAME` was held
        // in memory; otherwise there was no such file.
        if (!found || !needsSidecar(*found)) return waiting ? 0 : -ENOENT;
        return clearSidecar(*base);
    }
    auto found = item(path);
    if (!found) return -ENOENT;
    if (found->isFolder) return -EISDIR;
    if (int status = commit(editor_->removeItem(path, false, &error), error, -EIO); status != 0) return status;
    // Only after the commit has succeeded: a removal that fails leaves the in-memory state of the
    // file and its `._NAME` as it was.
    forgetPath(path);
    forgetPath(sidecarPath(path));
    return 0;
}

// A `._NAME` has no catalog item of its own, so removing it means emptying what it shows of its
// base: the Finder information and, for a file, the resource fork (0xFF). Both edits go into one
// commit, and the fork is not touched if the first edit fails. A base with nothing to show counts
// as done.
int HFSMountFileSystem::clearSidecar(const std::string& base) {
    auto found = item(base);
    if (!found || !needsSidecar(*found)) return 0;
    Error error;
    bool done = editor_->setFinderInfo(base, {}, &error);
    if (done && !found->isFolder) done = editor_->writeFork(base, 0xFF, {}, &error);
    return commit(done, error, -EIO);
}

int HFSMountFileSystem::mkdir(const std::string& path) {
    if (int status = writable(); status != 0) return status;
    if (int status = checkNewName(path); status != 0) return status;
    if (item(path)) return -EEXIST;
    Error error;
    if (int status = commit(editor_->makeFolder(path, false, &error), error, -ENOSPC); status != 0) return status;
    // A `._NAME` can arrive before its folder does and then waits in byPath_. Now that NAME
    // exists, its unsaved bytes can be applied, which is why this follows the commit.
    if (auto waiting = byPath_.find(sidecarPath(path)); waiting != byPath_.end() && waiting->second->dirty)
        commitFile(*waiting->second);
    return 0;
}

int HFSMountFileSystem::rmdir(const std::string& path) {
    if (int status = writable(); status != 0) return status;
    auto found = item(path);
    if (!found) return -ENOENT;
    if (!found->isFolder) return -ENOTDIR;
    // The root folder is the one whose parent is kHFSRootParentID; it cannot be removed while it
    // is the mount's top.
    if (found->parentID == kHFSRootParentID) return -EBUSY;
    // The valence is the number of items directly in the folder, so the catalog need not be
    // searched.
    if (found->valence != 0) return -ENOTEMPTY;
    Error error;
    return commit(editor_->removeItem(path, false, &error), error, -EIO);
}

// A new file renamed over an old one is how most programs save (GLib's and
// Qt's safe saves, rsync): the old file's Finder information, resource fork
// and creation date go to the new one, as a Mac's own safe save keeps them,
// unless the new file brought codes or a fork of its own. Nothing when it did.
std::optional<HFSMountFileSystem::KeptOnReplace> HFSMountFileSystem::keptOnReplace(const HFSEditItem& source,
                                                                                    const HFSEditItem& target,
                                                                                    const std::string& targetPath,
                                                                                    Error* error) {
    // The first 8 bytes of the Finder information are the type and creator codes, 4 bytes each. A
    // source with only a later byte set, such as a flag in byte 8, still takes over the old file's
    // information.
    const bool sourceHasCodes = std::any_of(source.finderInfo.begin(), source.finderInfo.begin() + 8,
                                            [](uint8_t byte) { return byte != 0; });
    if (source.isFolder || sourceHasCodes || source.resourceLength != 0) return std::nullopt;
    KeptOnReplace kept;
    kept.finderInfo = target.finderInfo;
    kept.created = target.created;
    kept.resourceFork.resize(static_cast<size_t>(target.resourceLength));
    // This gives the same empty result as "nothing to keep"; the caller tells them apart by the
    // error's code, so it must pass in an error that is not set yet.
    if (!kept.resourceFork.empty() && !editor_->readForkRange(targetPath, 0xFF, 0, kept.resourceFork, error))
        return std::nullopt;
    return kept;
}

// A file renamed to a `._NAME` name (rsync's temporary file, an editor's
// save) becomes NAME's Finder information and resource fork.
int HFSMountFileSystem::rename(const std::string& from, const std::string& to, bool noReplace) {
    if (int status = writable(); status != 0) return status;
    // Which of the names is a `._NAME` decides the way taken. A sidecar source moves in memory, an
    // ordinary file given a sidecar name is absorbed into that name's base, and two ordinary names
    // make a move in the catalog.
    const auto fromBase = sidecarBase(from), toBase = sidecarBase(to);
    if (fromBase) {
        // Only a `._NAME` still waiting for NAME can move: the others are NAME's.
        auto waiting = byPath_.find(from);
        if (!toBase || waiting == byPath_.end()) return -EPERM;
        // Copied out before the erase, which ends the iterator. The file also gets its new path
        // before commitFile() is called on it, and an entry already held under the new name is
        // replaced.
        auto file = waiting->second;
        byPath_.erase(waiting);
        file->path = to;
        byPath_[to] = file;
        return commitFile(*file);
    }
    auto source = item(from);
    if (!source) return -ENOENT;
    Error error;
    if (toBase) {
        if (source->isFolder) return -EPERM;
        if (auto open = byPath_.find(from); open != byPath_.end())
            if (int status = commitFile(*open->second); status != 0) return status;
        Bytes bytes(static_cast<size_t>(source->dataLength));
        if (!editor_->readForkRange(from, 0x00, 0, bytes, &error)) return failed(error, -EIO);
        // NAME does not exist yet, so the bytes wait in memory. They are marked dirty because that
        // is what mkdir() looks for once NAME is made.
        if (!item(*toBase)) {
            auto file = openFile(to, true);
            file->bytes.assign(bytes);
            file->loaded = file->dirty = true;
        } else if (int status = applySidecar(*toBase, bytes); status != 0) {
            return status;
        }
        // The source goes only after its contents have been taken over; if applySidecar() fails,
        // the file is still there under its old name.
        forgetPath(from);
        return commit(editor_->removeItem(from, false, &error), error, -EIO);
    }
    if (int status = checkNewName(to); status != 0) return status;
    auto target = item(to);
    bool done = true;
    std::optional<KeptOnReplace> kept;
    // The same cnid means both names find one item, as when only the case changes ("readme" to
    // "README"), since HFS names ignore case. Removing the target would then remove the source, so
    // all of this is skipped, noReplace included.
    if (target && target->cnid != source->cnid) {
        if (noReplace) return -EEXIST;
        // The usual rename rules: a file cannot replace a folder, nor a folder a file, and a
        // folder is replaced only when empty. All of these are settled before anything is edited.
        if (target->isFolder && !source->isFolder) return -EISDIR;
        if (!target->isFolder && source->isFolder) return -ENOTDIR;
        if (target->isFolder && target->valence != 0) return -ENOTEMPTY;
        if (!target->isFolder) {
            // Must come before removeItem(): the old file's resource fork can no longer be read by
            // path once the item is gone.
            kept = keptOnReplace(*source, *target, to, &error);
            // Without an error, an empty result only means that the new file keeps what it
            // brought, and the rename goes on.
            if (!kept && error.code != 0) return failed(error, -EIO);
        }
        done = editor_->removeItem(to, false, &error);
        forgetPath(to);
    }
    // Into the new name, never into a folder of that name: it is gone by now.
    done = done && editor_->moveItem(from, to, &error);
    // After the move, `to` names the new file, so these edits land on it. Only the creation date
    // is filled in, and the first failing step stops the rest.
    if (done && kept) {
        HFSEditInfo created;
        created.created = kept->created;
        done = editor_->setFinderInfo(to, kept->finderInfo, &error) &&
               editor_->writeFork(to, 0xFF, kept->resourceFork, &error) && editor_->setInfo(to, created, &error);
    }
    // Removal, move and kept information are judged together: a failure in any of them reaches
    // commit() as a false `done`.
    if (int status = commit(done, error, -ENOSPC); status != 0) return status;
    // Open files follow to the new name only once the catalog has it; after a failed commit they
    // stay under the old one.
    movePaths(from, to);
    return 0;
}

int HFSMountFileSystem::setModified(const std::string& path, std::optional<HostDate> modified) {
    if (int status = writable(); status != 0) return status;
    // A `._NAME` has no date of its own in the catalog; the request is accepted and changes
    // nothing, so that copying programs do not fail on it.
    if (sidecarBase(path)) return 0;
    if (!item(path)) return -ENOENT;
    if (!modified) return 0;
    // Bytes still in memory go first, so that their commit's date does not win.
    if (auto open = byPath_.find(path); open != byPath_.end())
        if (int status = commitFile(*open->second); status != 0) return status;
    HFSEditInfo info;
    info.modified = modified;
    Error error;
    return commit(editor_->setInfo(path, info, &error), error, -EIO);
}

int HFSMountFileSystem::chmod(const std::string& path, mode_t mode) {
    if (int status = writable(); status != 0) return status;
    if (sidecarBase(path)) return 0;
    auto found = item(path);
    if (!found) return -ENOENT;
    // The owner's write bit is the only part of the mode that is kept, as the file's lock: 0444
    // locks, 0644 and 0755 unlock.
    const bool locked = (mode & S_IWUSR) == 0;
    // Folders accept the request unchanged, and a file already in the wanted state costs no
    // transaction.
    if (found->isFolder || found->locked == locked) return 0;
    HFSEditInfo info;
    info.locked = locked;
    Error error;
    return commit(editor_->setInfo(path, info, &error), error, -EIO);
}

// ---- Attributes ----------------------------------------------------------------------

int HFSMountFileSystem::getxattr(const std::string& path, const std::string& name, std::span<uint8_t> out) {
    // Without attributes, the kernel is told so once: it then stops asking
    // (for security.capability before every write, a round trip each).
    if (options_.forks != HFSMountForks::ExtendedAttributes) return -ENOSYS;
    auto found = item(path);
    if (!found) return -ENOENT;
    if (name == kFinderInfoAttribute) {
        // All zeros counts as no attribute, in line with listxattr(), which leaves the name out in
        // that case.
        if (!needsSidecar(*found) || std::all_of(found->finderInfo.begin(), found->finderInfo.end(), [](uint8_t b) { return b == 0; }))
            return -ENODATA;
        // An empty buffer is a question for the size, answered without copying; a buffer that is
        // too small gets -ERANGE. The resource fork below follows the same convention.
        if (out.empty()) return static_cast<int>(found->finderInfo.size());
        if (out.size() < found->finderInfo.size()) return -ERANGE;
        std::copy(found->finderInfo.begin(), found->finderInfo.end(), out.begin());
        return static_cast<int>(found->finderInfo.size());
    }
    if (name != kResourceForkAttribute || found->resourceLength == 0) return -ENODATA;
    // Tested before the size question is answered, so a fork of 65536 bytes is offered and one of
    // 65537 is refused even when only its size is asked for.
    if (found->resourceLength > kLargestAttribute) return -E2BIG;
    const size_t length = static_cast<size_t>(found->resourceLength);
    if (out.empty()) return static_cast<int>(length);
    if (out.size() < length) return -ERANGE;
    Error error;
    if (!editor_->readForkRange(path, 0xFF, 0, out.first(length), &error)) {
        QWReportError(error);
        return -EIO;
    }
    return static_cast<int>(length);
}

int HFSMountFileSystem::listxattr(const std::string& path, std::span<char> out) {
    if (options_.forks != HFSMountForks::ExtendedAttributes) return 0;
    auto found = item(path);
    if (!found) return -ENOENT;
    std::string names;
    // Each name is followed by a zero byte, as the listxattr call expects, and the size returned
    // counts those bytes. An item with neither attribute gives 0, an empty list.
    if (std::any_of(found->finderInfo.begin(), found->finderInfo.end(), [](uint8_t b) { return b != 0; }))
        names += std::string(kFinderInfoAttribute) + '\0';
    if (found->resourceLength != 0) names += std::string(kResourceForkAttribute) + '\0';
    if (out.empty()) return static_cast<int>(names.size());
    if (out.size() < names.size()) return -ERANGE;
    std::copy(names.begin(), names.end(), out.begin());
    return static_cast<int>(names.size());
}

int HFSMountFileSystem::setxattr(const std::string& path, const std::string& name, std::span<const uint8_t> value,
                                 int flags) {
    if (int status = writable(); status != 0) return status;
    if (options_.forks != HFSMountForks::ExtendedAttributes) return -ENOTSUP;
    auto found = item(path);
    if (!found) return -ENOENT;
    Error error;
    if (name == kFinderInfoAttribute) {
        // Exactly the 32 bytes getxattr() gives out; a shorter value is refused rather than
        // padded.
        if (value.size() != 32) return -EINVAL;
        std::array<uint8_t, 32> finderInfo{};
        std::copy(value.begin(), value.end(), finderInfo.begin());
        return commit(editor_->setFinderInfo(path, finderInfo, &error), error, -EIO);
    }
    if (name != kResourceForkAttribute) return -ENOTSUP;
    if (found->isFolder) return -EISDIR;
    // A fork exists as an attribute only when it has bytes. XATTR_CREATE therefore succeeds on an
    // empty fork, and XATTR_REPLACE answers -ENODATA there.
    if ((flags & XATTR_CREATE) != 0 && found->resourceLength != 0) return -EEXIST;
    if ((flags & XATTR_REPLACE) != 0 && found->resourceLength == 0) return -ENODATA;
    return commit(editor_->writeFork(path, 0xFF, value, &error), error, -ENOSPC);
}

int HFSMountFileSystem::removexattr(const std::string& path, const std::string& name) {
    if (int status = writable(); status != 0) return status;
    if (options_.forks != HFSMountForks::ExtendedAttributes) return -ENODATA;
    auto found = item(path);
    if (!found) return -ENOENT;
    Error error;
    if (name == kFinderInfoAttribute) return commit(editor_->setFinderInfo(path, {}, &error), error, -EIO);
    // An unknown name, an empty fork and a folder all get the answer for an attribute that is not
    // there. Removing a fork that does exist means writing it empty.
    if (name != kResourceForkAttribute || found->resourceLength == 0 || found->isFolder) return -ENODATA;
    return commit(editor_->writeFork(path, 0xFF, {}, &error), error, -EIO);
}

void HFSMountFileSystem::finish() {
    // Every file in handles_ is committed before the first stream is dropped. The tables are
    // cleared last, because both loops run over handles_.
    for (auto& [handle, file] : handles_) commitFile(*file);
    for (auto& [handle, file] : handles_) dropStream(*file);
    handles_.clear();
    byPath_.clear();
}

}  // namespace hfs
