// Removals and the window below drNxtCNID.
//
// Checkers, the platform's among them, report a volume whose drNxtCNID lies
// more than 4096 above the highest CNID in use (check/HFSCheckVolumeInfo.cpp
// mirrors them). Removing the last items whose IDs lie in that window (the
// newest thousands at once, such as a folder just added by mistake) would leave
// such a volume. The commit then lowers drNxtCNID as little as the checkers
// need, to 4096 above the highest CNID left, and says so: only IDs of removed
// items above that can be given out again (an alias that names a removed item
// by its ID might then find a new one), never an ID in use. A volume that was
// outside the window before the edit's first removal (written elsewhere) is
// left as it is.
#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "edit/HFSVolumeEditor.h"
#include "support/QWTextTable.h"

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

void HFSVolumeEditor::noteRemoval() {
    if (!windowHeldAtFirstRemoval_) windowHeldAtFirstRemoval_ = hasCNIDFrom(lowestCNIDInWindow());
}

void HFSVolumeEditor::keepNextCNIDInWindow() {
    if (!windowHeldAtFirstRemoval_.value_or(false) || hasCNIDFrom(lowestCNIDInWindow())) return;
    const uint32_t before = mdb_.drNxtCNID;
    mdb_.drNxtCNID = highestCNIDInUse() + 1 + kNextCNIDWindow;
    notes_.push_back(QWLocalizedText("EDIT_NEXT_CNID_LOWERED %@ %@", before, uint32_t{mdb_.drNxtCNID}));
}

}  // namespace hfs
