// The rounds of a volume's repair, and the mends of the MDB, the catalog
// records and the volume bitmap.
#include "repair/HFSVolumeMender.h"

#include <algorithm>

#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "edit/HFSEditFailure.h"
#include "support/QWTextTable.h"

namespace hfs::repair {
namespace {

// Each round mends what the one before could not see (a restored MDB lets the
// trees be walked, a thread added changes the tree's header counts): a volume
// that still fails after so many rounds is not one the repair understands.
constexpr int kMaxRounds = 8;
constexpr uint16_t kUnmountedAttribute = 0x0100;  // drAtrb bit 8: unmounted cleanly
// drAtrb bit 11: the Linux driver sets it while it has the volume mounted
// for writing and clears it at unmount, so a crash leaves it set.
constexpr uint16_t kInconsistentAttribute = 0x0800;
constexpr uint16_t kReservedAttributes = 0x007F;  // drAtrb bits 0-6: volume state the Mac never stores
constexpr uint32_t kNextCNIDSlack = 4096;         // as the checker allows (HFSCheckVolumeInfo.cpp)

// File record body: dataStartBlock at 24, rsrcStartBlock at 34, the reserved word at 98.
constexpr size_t kFileDataStartBlock = 24, kFileRsrcStartBlock = 34, kFileReserved = 98;
// Folder record body: flags at 2 (bits 0-1 reserved), valence at 4.
constexpr size_t kFolderFlags = 2, kFolderValence = 4;

}  // namespace

VolumeMender::VolumeMender(HFSEditOverlay& overlay, const HFSImageVolume& volume,
                           std::function<void(std::string_view)> transcript)
    : overlay_(overlay), volume_(volume), transcript_(std::move(transcript)) {}

Bytes VolumeMender::readVolume(uint64_t offset, size_t length) const {
    if (!rangeFits(volume_.length, offset, length)) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, length);
    return overlay_.read(volume_.offset + offset, length);
}

void VolumeMender::writeVolume(uint64_t offset, std::span<const uint8_t> bytes) {
    if (!rangeFits(volume_.length, offset, bytes.size())) HFSEditFail("EDIT_OUTSIDE_IMAGE %@ %@", offset, bytes.size());
    if (readVolume(offset, bytes.size()) == Bytes(bytes.begin(), bytes.end())) return;
    overlay_.write(volume_.offset + offset, bytes);
}

HFSMasterDirectoryBlock VolumeMender::primaryMDB() const {
    HFSMasterDirectoryBlock mdb{};
    (void)HFSSerialization::loadMDB(mdb, readVolume(kHFSMDBOffset, kHFSSectorSize));
    return mdb;
}

// Both copies, as the editor writes them: the primary's fields are the volume's.
void VolumeMender::writeMDB(const HFSMasterDirectoryBlock& mdb) {
    const Bytes bytes = HFSSerialization::dataFromMDB(mdb);
    const std::span<const uint8_t> fields(bytes.data(), kHFSMDBSize);
    writeVolume(kHFSMDBOffset, fields);
    writeVolume(alternateOffset(), fields);
}

void VolumeMender::noteField(const std::string& label, uint64_t from, uint64_t to) {
    for (FieldChange& field : fields_) {
        if (field.label != label) continue;
        field.to = to;  // the first value found, the last one written
        return;
    }
    fields_.push_back(FieldChange{label, from, to});
    order_.emplace_back(0, fields_.size() - 1);
}

void VolumeMender::note(std::string change) {
    if (std::find(changes_.begin(), changes_.end(), change) != changes_.end()) return;
    changes_.push_back(std::move(change));
    order_.emplace_back(1, changes_.size() - 1);
}

void VolumeMender::refuse(HFSCheckProblem problem, std::string where, std::string message) {
    refusals_.push_back(HFSCheckFinding{problem, false, std::move(where), std::move(message)});
}

void VolumeMender::check() {
    result_ = HFSCheckResult{};
    auto reader = [this](uint64_t offset, size_t length, Bytes& out) {
        if (!rangeFits(volume_.length, offset, length) || !rangeFits(overlay_.fileSize(), volume_.offset + offset, length))
            return false;
        out = overlay_.read(volume_.offset + offset, length);
        return true;
    };
    ctx_ = std::make_unique<check::CheckContext>(reader, volume_.length, transcript_, result_);
    check::runCheck(*ctx_, volume_.name);
}

bool VolumeMender::mendableProblem(HFSCheckProblem problem) const {
    switch (problem) {
        case HFSCheckProblem::reservedFieldsNotZero:
        case HFSCheckProblem::startBlockFieldsNotZero:
        case HFSCheckProblem::valenceWrong:
        case HFSCheckProblem::countMismatch:
        case HFSCheckProblem::threadMissing:
        case HFSCheckProblem::threadWithoutRecord:
        case HFSCheckProblem::mapBitsWrong:
        case HFSCheckProblem::mapTailNotZero:
        case HFSCheckProblem::unusedNodeNotZero:
        case HFSCheckProblem::headerFieldMismatch:
        case HFSCheckProblem::orphanedBlocks:
        case HFSCheckProblem::underAllocatedBlocks:
        case HFSCheckProblem::bitmapTailNotZero:
        case HFSCheckProblem::freeBlockCountWrong:
        case HFSCheckProblem::badNextCNID:
        case HFSCheckProblem::badAttributes:
            return true;
        default:
            return false;
    }
}

HFSVolumeRepair VolumeMender::run() {
    HFSVolumeRepair repair;
    repair.volume = volume_;
    for (int round = 0;; ++round) {
        check();
        if (round == 0) repair.before = result_;
        if (round == kMaxRounds) {
            for (const HFSCheckFinding& f : result_.findings) refuse(f.problem, f.where, f.message);
            break;
        }
        if (result_.verdict != HFSCheckVerdict::unreadable && mendMDBCopies()) continue;
        if (result_.verdict == HFSCheckVerdict::valid) {
            if (setCleanAttribute()) continue;
            break;
        }
        // A locked CD-ROM volume is never written: whatever it has is named, nothing mended.
        if (result_.hasNote(HFSCheckProblem::alternateMDBInLastBlock)) {
            refuse(HFSCheckProblem::alternateMDBInLastBlock, "volume", QWLocalizedText("REPAIR_LOCKED_CD"));
            for (const HFSCheckFinding& f : result_.findings) refuse(f.problem, f.where, f.message);
            break;
        }
        for (const HFSCheckFinding& f : result_.findings)
            if (result_.verdict == HFSCheckVerdict::unreadable || !mendableProblem(f.problem))
                refuse(f.problem, f.where, f.message);
        if (!refusals_.empty()) break;
        catalog_ = TreeCopy{&ctx_->catalogTree, ctx_->catalogTree.bytes, {}};
        extents_ = TreeCopy{&ctx_->extentsTree, ctx_->extentsTree.bytes, {}};
        bool changed = mendRecords();
        const bool threadsChanged = mendThreads();
        if (!refusals_.empty()) break;
        // A thread added or removed changes the catalog's header counts: the
        // next round's walk gives them.
        if (!threadsChanged) changed = mendTreeMaps(catalog_) || changed;
        changed = mendTreeMaps(extents_) || changed || threadsChanged;
        writeTree(catalog_);
        writeTree(extents_);
        uint32_t freeBlocks = 0;
        const bool bitmapKnown = ctx_->catalog.usable && ctx_->extentsTree.sound;
        if (bitmapKnown) changed = mendBitmap(freeBlocks) || changed;
        changed = mendMDBFields(bitmapKnown ? std::optional<uint32_t>(freeBlocks) : std::nullopt) || changed;
        if (!changed) {
            for (const HFSCheckFinding& f : result_.findings) refuse(f.problem, f.where, f.message);
            break;
        }
    }
    repair.refusals = refusals_;
    if (!refusals_.empty()) return repair;
    if (reservedFields_ != 0)
        repair.changes.push_back(reservedFields_ == 1 ? QWLocalizedText("REPAIR_RESERVED_FIELD")
                                                      : QWLocalizedText("REPAIR_RESERVED_FIELDS %@", reservedFields_));
    for (const auto& [kind, index] : order_) {
        if (kind == 1) {
            repair.changes.push_back(changes_[index]);
            continue;
        }
        const FieldChange& field = fields_[index];
        if (field.from != field.to)
            repair.changes.push_back(QWLocalizedText("REPAIR_FIELD_CHANGE %@ %@ %@", field.label, field.from, field.to));
    }
    return repair;
}

// ---- The MDB -----------------------------------------------------------------------

// The alternate is restored from the primary when it holds no signature or
// differs in the fields that place the volume (the primary is the copy every
// writer keeps up to date); the primary from the alternate only when the
// primary holds no signature, since the alternate is older by nature.
bool VolumeMender::mendMDBCopies() {
    // A locked volume's alternate in its last allocation block (a CD-ROM's)
    // is the one the checker took: a copy in the second-to-last sector would
    // land in the padding after the volume, or in its last block.
    if (result_.hasNote(HFSCheckProblem::alternateMDBInLastBlock)) return false;
    const Bytes primary = readVolume(kHFSMDBOffset, kHFSSectorSize);
    const Bytes alternate = readVolume(alternateOffset(), kHFSSectorSize);
    const bool primaryGood = BigEndianReader(primary).u16(0) == kHFSSigWord;
    const bool alternateGood = BigEndianReader(alternate).u16(0) == kHFSSigWord;
    if (primaryGood && (!alternateGood || result_.has(HFSCheckProblem::mdbMismatch)) && primary != alternate) {
        // The alternate's place must lie past the allocation blocks: in an
        // image cut short it would be a block of some file.
        HFSMasterDirectoryBlock mdb{};
        (void)HFSSerialization::loadMDB(mdb, primary);
        const uint64_t areaEnd = uint64_t{mdb.drAlBlSt} * kHFSSectorSize + uint64_t{mdb.drNmAlBlks} * mdb.drAlBlkSiz;
        if (areaEnd > alternateOffset()) return false;
        writeVolume(alternateOffset(), primary);
        note(QWLocalizedText("REPAIR_ALTERNATE_MDB"));
        return true;
    }
    if (!primaryGood && alternateGood) {
        writeVolume(kHFSMDBOffset, alternate);
        note(QWLocalizedText("REPAIR_PRIMARY_MDB"));
        return true;
    }
    return false;
}

bool VolumeMender::setCleanAttribute() {
    HFSMasterDirectoryBlock mdb = primaryMDB();
    if ((mdb.drAtrb & kUnmountedAttribute) != 0 && (mdb.drAtrb & kInconsistentAttribute) == 0) return false;
    mdb.drAtrb = static_cast<uint16_t>((mdb.drAtrb | kUnmountedAttribute) & ~kInconsistentAttribute);
    writeMDB(mdb);
    note(QWLocalizedText("REPAIR_CLEAN_ATTRIBUTE"));
    return true;
}

bool VolumeMender::mendMDBFields(std::optional<uint32_t> freeBlocks) {
    HFSMasterDirectoryBlock mdb = primaryMDB();
    const HFSMasterDirectoryBlock before = mdb;
    const check::CatalogSummary& c = ctx_->catalog;
    auto set32 = [&](const char* labelKey, uint32_t stored, uint64_t found, auto assign) {
        if (found > UINT32_MAX || stored == found) return;
        noteField(QWLocalizedText(labelKey), stored, found);
        assign(static_cast<uint32_t>(found));
    };
    if (c.usable) {
        uint32_t rootFiles = 0;
        for (const auto& [id, file] : c.files) rootFiles += file.parent == kHFSRootFolderID ? 1 : 0;
        set32("REPAIR_LABEL_FILE_COUNT", mdb.drFilCnt, c.files.size(), [&](uint32_t v) { mdb.drFilCnt = v; });
        set32("REPAIR_LABEL_FOLDER_COUNT", mdb.drDirCnt, c.folders.empty() ? 0 : c.folders.size() - 1,
              [&](uint32_t v) { mdb.drDirCnt = v; });
        if (c.rootFolders <= UINT16_MAX)
            set32("REPAIR_LABEL_ROOT_FOLDERS", mdb.drNmRtDirs, c.rootFolders,
                  [&](uint32_t v) { mdb.drNmRtDirs = static_cast<uint16_t>(v); });
        if (rootFiles <= UINT16_MAX)
            set32("REPAIR_LABEL_ROOT_FILES", mdb.drNmFls, rootFiles,
                  [&](uint32_t v) { mdb.drNmFls = static_cast<uint16_t>(v); });
        const uint64_t lowest = std::max<uint64_t>(uint64_t{c.highestID} + 1, check::kFirstUserID);
        const uint32_t next = mdb.drNxtCNID;
        if (next < lowest || next > lowest + kNextCNIDSlack)
            set32("REPAIR_LABEL_NEXT_CNID", next, lowest, [&](uint32_t v) { mdb.drNxtCNID = v; });
    }
    if (freeBlocks)
        set32("REPAIR_LABEL_FREE_BLOCKS", mdb.drFreeBks, *freeBlocks,
              [&](uint32_t v) { mdb.drFreeBks = static_cast<uint16_t>(v); });
    if ((mdb.drAtrb & kReservedAttributes) != 0) {
        const uint16_t attributes = static_cast<uint16_t>(mdb.drAtrb & ~kReservedAttributes);
        note(QWLocalizedText("REPAIR_ATTRIBUTES %@ %@", fmt::format("0x{:04X}", uint16_t{mdb.drAtrb}),
                             fmt::format("0x{:04X}", attributes)));
        mdb.drAtrb = attributes;
    }
    if (HFSSerialization::dataFromMDB(mdb) == HFSSerialization::dataFromMDB(before)) return false;
    writeMDB(mdb);
    return true;
}

// ---- Catalog records -------------------------------------------------------------------

// Reserved fields zeroed and valences recounted, record by record, in the
// catalog's copy; the nodes changed are written at the end of the round.
bool VolumeMender::mendRecords() {
    const check::CatalogSummary& c = ctx_->catalog;
    if (!ctx_->catalogTree.sound || !c.usable) return false;
    std::map<uint32_t, uint32_t> children;
    for (const auto& [id, folder] : c.folders) ++children[folder.parent];
    for (const auto& [id, file] : c.files) ++children[file.parent];
    bool changed = false;
    for (const check::LeafRecord& rec : ctx_->catalogTree.leafRecords) {
        const size_t at = static_cast<size_t>(rec.body.data() - ctx_->catalogTree.bytes.data());
        std::span<uint8_t> body(catalog_.bytes.data() + at, rec.body.size());
        BigEndianReader in(rec.body);
        BigEndianSpanWriter out(body);
        auto zero16 = [&](size_t field, uint16_t mask) {
            if (!rangeFits(rec.body.size(), field, 2) || (in.u16(field) & mask) == 0) return;
            out.u16(field, static_cast<uint16_t>(in.u16(field) & ~mask));
            ++reservedFields_;
            changed = true;
            catalog_.dirty.insert(rec.node);
        };
        const uint16_t type = in.u16(0);
        if (type == kHFSFileRecord && body.size() >= 102) {
            zero16(kFileDataStartBlock, 0xFFFF);
            zero16(kFileRsrcStartBlock, 0xFFFF);
            if (in.u32(kFileReserved) != 0) {  // one field of 32 bits
                out.u32(kFileReserved, 0);
                ++reservedFields_;
                changed = true;
                catalog_.dirty.insert(rec.node);
            }
        } else if (type == kHFSFolderRecord && body.size() >= 70) {
            zero16(kFolderFlags, 0x0003);
            const uint32_t id = in.u32(6);
            const uint32_t count = children[id];
            if (count != in.u16(kFolderValence) && count <= UINT16_MAX && c.folders.count(id) != 0) {
                noteField(QWLocalizedText("REPAIR_LABEL_VALENCE %@", id), in.u16(kFolderValence), count);
                out.u16(kFolderValence, static_cast<uint16_t>(count));
                changed = true;
                catalog_.dirty.insert(rec.node);
            }
        }
    }
    return changed;
}

// ---- The volume bitmap -----------------------------------------------------------------

// Every block some structure occupies is marked, no other: the bitmap's
// sectors are written whole, the bits past the volume's blocks clear.
bool VolumeMender::mendBitmap(uint32_t& freeBlocks) {
    const HFSMasterDirectoryBlock& mdb = ctx_->alternate;
    const uint32_t n = mdb.drNmAlBlks;
    const size_t length = static_cast<size_t>((uint64_t{n} + 4095) / 4096 * kHFSSectorSize);
    const uint64_t start = uint64_t{mdb.drVBMSt} * kHFSSectorSize;
    const Bytes old = readVolume(start, length);
    Bytes bitmap(length, 0);
    for (const check::UsedExtent& e : ctx_->usedExtents)
        for (uint32_t block = e.startBlock; block < uint32_t{e.startBlock} + e.blockCount && block < n; ++block)
            bitmap[block / 8] = static_cast<uint8_t>(bitmap[block / 8] | (0x80 >> (block % 8)));
    uint32_t set = 0, cleared = 0;
    freeBlocks = 0;
    for (uint64_t bit = 0; bit < uint64_t{length} * 8; ++bit) {
        const bool now = (bitmap[bit / 8] & (0x80 >> (bit % 8))) != 0;
        const bool was = (old[bit / 8] & (0x80 >> (bit % 8))) != 0;
        if (bit < n && !now) ++freeBlocks;
        if (now && !was) ++set;
        if (!now && was) ++cleared;
    }
    if (set == 0 && cleared == 0) return false;
    writeVolume(start, bitmap);
    note(QWLocalizedText("REPAIR_BITMAP %@ %@", set, cleared));
    return true;
}

}  // namespace hfs::repair
