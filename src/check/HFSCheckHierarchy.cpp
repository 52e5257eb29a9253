// The folder hierarchy that the catalog records describe.
//
// Every folder and every file that says it has one must have a thread record
// naming its key (parent and name) exactly, and every thread must describe an
// existing record of its kind. Every record's parent must be a folder (only the
// root folder, ID 2, sits under parent 1), following parents upwards from any
// folder must reach the root without a loop, and each folder's 16-bit valence
// must count its folder and file records.
#include <algorithm>
#include <set>

#include "check/HFSCheckContext.h"

namespace hfs::check {
namespace {


// Builds the place text that the reports on catalog items share: kind "file", ID 20 and node 5
// give "catalog node 5 (file 20)".
std::string itemWhere(const char* kind, uint32_t id, uint32_t node) {
    return fmt::format("catalog node {} ({} {})", node, kind, id);
}

// Compares raw bytes, so names that differ only in letter case count as different. The size test
// comes first because std::equal takes the length from a alone and would read past the end of a
// shorter b.
bool sameName(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Looks the thread up by the item's own ID and reports at most one problem. A thread of the wrong
// kind is reported as such and its key is not compared. The node in the report is that of the
// item's record, not of the thread.
void checkThreadOf(CheckContext& ctx, const char* kind, uint32_t id, uint32_t node, uint32_t parent,
                   std::span<const uint8_t> name, bool wantFolderThread) {
    const auto found = ctx.catalog.threads.find(id);
    if (found == ctx.catalog.threads.end()) {
        ctx.report(HFSCheckProblem::threadMissing, false, itemWhere(kind, id, node), "has no thread record");
        return;
    }
    const ThreadInfo& thread = found->second;
    if (thread.isFolder != wantFolderThread) {
        ctx.report(HFSCheckProblem::threadMismatch, false, itemWhere(kind, id, node), "its thread is a {} thread",
                   thread.isFolder ? "folder" : "file");
    } else if (thread.parent != parent || !sameName(thread.name, name)) {
        ctx.report(HFSCheckProblem::threadMismatch, false, itemWhere(kind, id, node),
                   "its thread names ({}, \"{}\") instead of ({}, \"{}\")", thread.parent,
                   macRomanToDisplay(thread.name), parent, macRomanToDisplay(name));
    }
}

void checkParent(CheckContext& ctx, const char* kind, uint32_t id, uint32_t node, uint32_t parent) {
    const CatalogSummary& c = ctx.catalog;
    // The root returns early whatever its parent is; otherwise its correct parent 1 would fall
    // into the test below that forbids parent 1 to everything else.
    if (id == kHFSRootFolderID) {
        if (parent != kHFSRootParentID) {
            ctx.report(HFSCheckProblem::parentMissing, false, itemWhere(kind, id, node),
                       "the root folder is keyed to parent {} instead of 1", parent);
        }
        return;
    }
    if (parent == kHFSRootParentID) {
        // Only folders are searched, so a parent ID that belongs to a file is reported as a
        // missing folder too.
        ctx.report(HFSCheckProblem::parentMissing, false, itemWhere(kind, id, node),
                   "only the root folder may be keyed to parent 1");
    } else if (c.folders.count(parent) == 0) {
        ctx.report(HFSCheckProblem::parentMissing, false, itemWhere(kind, id, node), "its parent folder {} does not exist",
                   parent);
    }
}

void checkThreads(CheckContext& ctx) {
    const CatalogSummary& c = ctx.catalog;
    for (const auto& [id, folder] : c.folders) {
        checkThreadOf(ctx, "folder", id, folder.node, folder.parent, folder.name, true);
    }
    for (const auto& [id, file] : c.files) {
        const auto thread = c.threads.find(id);
        // A file may go without a thread, so its flag decides: set, the thread must exist and
        // match; clear, a file thread under its ID is an error. A folder thread under that ID is
        // left to the last loop, which looks for a folder with the ID.
        if ((file.flags & kHFSThreadExistsMask) != 0) {
            checkThreadOf(ctx, "file", id, file.node, file.parent, file.name, false);
        } else if (thread != c.threads.end() && !thread->second.isFolder) {
            ctx.report(HFSCheckProblem::threadMismatch, false, itemWhere("file", id, file.node),
                       "has a thread record but its flags do not say so");
        }
    }
    // The opposite direction: starting from the threads finds those whose record is gone, which
    // the loops over records cannot see.
    for (const auto& [id, thread] : c.threads) {
        const bool exists = thread.isFolder ? c.folders.count(id) != 0 : c.files.count(id) != 0;
        if (!exists) {
            ctx.report(HFSCheckProblem::threadWithoutRecord, false,
                       itemWhere(thread.isFolder ? "folder thread" : "file thread", id, thread.node),
                       "describes CNID {}, which has no {} record", id, thread.isFolder ? "folder" : "file");
        }
    }
}

// Follows parents from every folder; a chain that comes back to a folder it
// has already passed is a loop. Each folder is resolved once.
void checkLoops(CheckContext& ctx) {
    const CatalogSummary& c = ctx.catalog;
    enum State : uint8_t { unknown, onPath, done };
    // Looking up a folder not yet visited inserts a zero value, which is unknown; that enumerator
    // must stay first.
    std::map<uint32_t, State> state;
    for (const auto& [start, ignored] : c.folders) {
        std::vector<uint32_t> path;
        uint32_t current = start;
        while (true) {
            const auto folder = c.folders.find(current);
            // A parent with no folder record ends the walk without a report, since checkParent
            // covers it; a sound root ends it this way through parent 1.
            if (folder == c.folders.end() || state[current] == done) break;
            // If 20 and 21 are each other's parent, a walk from 20 passes 20 and 21, returns to 20
            // and reports it. A later walk from 21 finds it done, so the loop is reported once.
            if (state[current] == onPath) {
                ctx.report(HFSCheckProblem::hierarchyLoop, false, itemWhere("folder", current, folder->second.node),
                           "following its parents leads back to it");
                break;
            }
            state[current] = onPath;
            path.push_back(current);
            current = folder->second.parent;
        }
        // Without this step, a later walk joining this path would meet onPath and report a loop
        // that is not there.
        for (uint32_t id : path) state[id] = done;
    }
}

// Also fills rootFolders, which checkVolumeInformation compares with drNmRtDirs, so this must run
// before it.
void checkValences(CheckContext& ctx) {
    CatalogSummary& c = ctx.catalog;
    std::map<uint32_t, uint32_t> children;
    for (const auto& [id, folder] : c.folders) ++children[folder.parent];
    for (const auto& [id, file] : c.files) ++children[file.parent];
    c.rootFolders = 0;
    for (const auto& [id, folder] : c.folders) c.rootFolders += folder.parent == kHFSRootFolderID ? 1 : 0;
    for (const auto& [id, folder] : c.folders) {
        // An empty folder gets 0 here. The count stays 32 bits wide, so 65537 items cannot pass
        // for a valence of 1.
        const uint32_t count = children[id];
        if (count != folder.valence) {
            ctx.report(HFSCheckProblem::valenceWrong, false, itemWhere("folder", id, folder.node),
                       "valence {} but it holds {} items", folder.valence, count);
        }
    }
}

void checkOverflowOwners(CheckContext& ctx) {
    for (const auto& [key, records] : ctx.overflow) {
        const uint32_t fileID = key.first;
        // The extents and catalog files are described by the MDB, not by catalog records, so their
        // IDs are exempt.
        if (fileID == kHFSExtentsFileID || fileID == kHFSCatalogFileID || ctx.catalog.files.count(fileID) != 0) continue;
        ctx.report(HFSCheckProblem::badOverflowRecord, false,
                   fmt::format("extents node {} record {}", records.front()->node, records.front()->index),
                   "overflow extents belong to file {}, which does not exist", fileID);
    }
}

}  // namespace

void checkHierarchy(CheckContext& ctx) {
    const CatalogSummary& c = ctx.catalog;
    // A missing root does not end the checks; each item keyed to parent 2 is then reported by
    // checkParent as well.
    if (c.folders.count(kHFSRootFolderID) == 0) {
        ctx.report(HFSCheckProblem::rootFolderMissing, false, "catalog", "there is no root folder record (folder 2)");
    }
    for (const auto& [id, folder] : c.folders) checkParent(ctx, "folder", id, folder.node, folder.parent);
    for (const auto& [id, file] : c.files) checkParent(ctx, "file", id, file.node, file.parent);
    checkThreads(ctx);
    checkLoops(ctx);
    checkValences(ctx);
    checkOverflowOwners(ctx);
}

}  // namespace hfs::check
