// Removals and the window below drNxtCNID.
//
// An edit never lowers drNxtCNID and never gives an ID out again: an alias
// (and the Finder's desktop database) names an item by its CNID, and a
// removed item's ID given to a new one would let the alias find the wrong
// item. Checkers, the platform's among them, report a volume whose drNxtCNID
// lies more than 4096 above the highest CNID in use (check/HFSCheckVolumeInfo.cpp
// mirrors them). Removing the last items whose IDs lie in that window would
// leave such a volume, so the commit refuses that edit, with nothing changed,
// and names the item to keep. A volume that was outside the window before the
// edit's first removal (written elsewhere) is not held to it.
#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSVolumeEditor.h"

namespace hfs {
namespace {

// How far drNxtCNID may lie above the highest CNID in use + 1.
constexpr uint32_t kNextCNIDWindow = 4096;

// The CNID of a catalog record: the folder's or file's own, or, for a
// thread, its key's parent ID (a thread is keyed by the CNID it describes).
uint32_t recordCNID(std::span<const uint8_t> record) {
    BigEndianReader key(record);
    BigEndianReader body(record.subspan(std::min(record.size(), HFSEditBTree::keySize(record))));
    const int16_t type = body.s16(0);
    if (type == kHFSFolderRecord) return body.u32(6);
    if (type == kHFSFileRecord) return body.u32(20);
    return key.u32(2);
}

}  // namespace

// The lowest CNID that keeps drNxtCNID in the window; 0 when any would.
uint32_t HFSVolumeEditor::lowestCNIDInWindow() const {
    const uint32_t next = mdb_.drNxtCNID;
    return next > kHFSFirstGeneratedCNID + kNextCNIDWindow ? next - kNextCNIDWindow - 1 : 0;
}

bool HFSVolumeEditor::hasCNIDFrom(uint32_t lowest) {
    if (lowest == 0) return true;
    // Every folder and every thread has a key of its own CNID or of its
    // parent's: the last key tells at once when one is high enough. Files
    // without a thread (hfsutils writes none) are found only by a walk.
    if (auto last = catalog_->lastRecord(); last && BigEndianReader(*last).u32(2) >= lowest) return true;
    bool found = false;
    catalog_->visitFrom(catalogKey(0, {}), [&](std::span<const uint8_t> record) {
        found = recordCNID(record) >= lowest;
        return !found;
    });
    return found;
}

uint32_t HFSVolumeEditor::highestCNIDInUse() {
    uint32_t highest = kHFSRootFolderID;
    catalog_->visitFrom(catalogKey(0, {}), [&](std::span<const uint8_t> record) {
        highest = std::max(highest, recordCNID(record));
        return true;
    });
    return highest;
}

void HFSVolumeEditor::noteRemoval(const Entry& entry) {
    if (!removedIDs_) removedIDs_ = RemovedIDs{hasCNIDFrom(lowestCNIDInWindow()), 0, {}};
    if (entry.cnid() <= removedIDs_->highest) return;
    removedIDs_->highest = entry.cnid();
    removedIDs_->highestPath = pathOf(entry);
}

void HFSVolumeEditor::checkRemovalsKeepTheWindow() {
    if (!removedIDs_ || !removedIDs_->windowHeldBefore || hasCNIDFrom(lowestCNIDInWindow())) return;
    HFSEditFail("EDIT_REMOVAL_LEAVES_ID_GAP %@ %@ %@ %@", uint32_t{mdb_.drNxtCNID}, highestCNIDInUse(),
                removedIDs_->highestPath, removedIDs_->highest);
}

}  // namespace hfs
