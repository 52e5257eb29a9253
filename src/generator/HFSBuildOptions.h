// What a caller may ask of a build beyond the source and the image: a
// progress observer, a rename observer and the host-side conversions.
// Every field has a default that needs no setting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <functional>
#include <string>
#include <vector>

#include "check/HFSImageChecking.h"
#include "host/HostItem.h"
#include "support/QWTextTable.h"

namespace hfs {

struct HFSBuildProgress {
    uint64_t itemsDone = 0;   // folders and files scanned or copied so far
    uint64_t itemsTotal = 0;  // 0 while the scan is still counting
    uint64_t bytesDone = 0;   // fork bytes copied into the image
    uint64_t bytesTotal = 0;  // fork bytes the size estimate found
    std::string currentItem;  // host path of the item being worked on
};

struct HFSBuildOptions {
    // Called on the building thread, at most a few times per item. Empty: no cost.
    std::function<void(const HFSBuildProgress&)> progress;
    // Called once for every entry whose HFS name differs from its host name.
    std::function<void(const std::filesystem::path& source, const std::string& hostName,
                       const std::string& hfsName)>
        renamed;
    // Called just before `renamed` for an entry renamed because another entry
    // of its folder holds its name (HFS names ignore case), with that entry's HFS name.
    std::function<void(const std::filesystem::path& source, const std::string& holderName)> nameHeldBy;
    // Decode MacBinary, BinHex and AppleSingle files into the Mac files they carry.
    bool decodeMacFiles = true;
    // Extra "extension TYPE CREATOR" lines that add to the built-in type table.
    std::filesystem::path typeMapFile;
    // Convert TEXT files from UTF-8 with LF or CR LF line ends to Mac OS Roman with CR.
    bool convertText = false;
    // Type a text file of no extension TEXT/ttxt (HostItemOptions::sniffText); the tool asks for it.
    bool sniffText = false;
    // Called once for every item the scan puts on the volume (the source's own
    // folder included), with what the host-item layer made of it: where its
    // Finder information and resource fork came from, whether it was decoded.
    std::function<void(const HostItem&)> itemImported;
    // Called once for every entry the scan leaves out (litter, an exclude pattern).
    std::function<void(const HostLeftOutItem&)> itemLeftOut;

    // Set from any thread (or a signal handler) to stop the build at the next
    // item or the next 32 MiB of a fork; the build then fails with "BUILD_CANCELLED".
    std::shared_ptr<const std::atomic<bool>> cancelFlag;

    // Sources beside the first one: each folder or file goes at the top of the
    // volume next to the first source (name clashes numbered as in any
    // folder), which then names the volume unless volumeName does.
    std::vector<std::filesystem::path> additionalSources;

    // A source that is a disk image holding HFS volumes is copied volume to
    // volume (HFSItemSource.h); with several, the one this names: the number
    // of its partition map entry or its name.
    std::string sourcePartition;
    // The volume's name; empty: the source's name. Mapped as every name is.
    std::string volumeName;
    // The image file's exact length in bytes; 0: fitted to the contents.
    uint64_t volumeSize = 0;
    // Free space the volume keeps after the contents, at least: a byte count,
    // and a percentage of the contents (the larger wins).
    uint64_t freeSpaceBytes = 0;
    uint32_t freeSpacePercent = 0;

    // What kind of image file holds the volume.
    // UDIF: a bare volume in a zlib-compressed .dmg (diskimage/UDIFWriter.h).
    enum class ImageKind { BareVolume, PartitionedDisk, DiskCopy, UDIF };
    ImageKind imageKind = ImageKind::BareVolume;
    // With PartitionedDisk: a hard-disk image whose driver partitions are copied.
    std::filesystem::path driverTemplate;
    // Bless the folder that holds a System and a Finder; `blessFolder` (relative
    // to the source) names another one; `bless` false leaves the volume unblessed.
    bool bless = true;
    std::filesystem::path blessFolder;

    // Glob patterns of items left out: on names, or on paths relative to the
    // source when the pattern holds a '/'.
    std::vector<std::string> excludePatterns;
    // Keep the litter other systems leave in folders (.DS_Store, .Trashes, ...).
    bool includeAll = false;
    // Copy what symbolic links point to instead of the link text.
    bool followLinks = false;
    // The Mac encoding of names (and of converted text): "Roman", "Japanese", ...
    std::string nameEncoding = "Roman";
    // Leave out the items the scan cannot read (each warned about) instead of failing.
    bool skipUnreadable = false;

    // Checks the finished image before it replaces anything: called with the
    // hidden temporary file beside the target, complete and closed to writes,
    // on the building thread. Passed or not checked: the image replaces the
    // target. Failed: the target stays as it was, the new image is kept beside
    // it as "NAME (failed check).EXT" and the build fails with a message naming
    // both. A cancel raised meanwhile still keeps the target. Empty: no check.
    std::function<HFSImageCheckOutcome(const std::filesystem::path& temporaryImage)> checkBeforeReplacing;
    // An image that replaces an existing file is synced to the disk before the
    // rename (while the check reads it), so that a crash leaves the old file or
    // the whole new one. A new file is synced only when this is set.
    bool synchronizeNewImage = false;
};

// What a build took from beside the files and from inside them: how many
// items got Finder information or a resource fork from which convention, and
// how many MacBinary, BinHex or AppleSingle files became the Mac files they
// carry. Fed through HFSBuildOptions::itemImported, read once the build is done.
class HFSImportReport {
public:
    void add(const HostItem& item) {
        sidecars_.add(item);
        if (isDecodedMacFile(item)) ++decoded_;
        if (item.isFollowedLink) ++followedLinks_;
        if (item.type == HostItem::Type::Symlink) ++linksAsText_;
        if (item.type == HostItem::Type::Special) ++special_[static_cast<size_t>(item.specialKind)];
    }
    void addLeftOut(const HostLeftOutItem& item) {
        switch (item.reason) {
            case HostLeftOutReason::Litter: ++litter_; break;
            case HostLeftOutReason::Excluded: ++excluded_; break;
            case HostLeftOutReason::LinkLoop: ++linkLoops_; break;
        }
    }
    int decodedCount() const { return decoded_; }
    const HostSidecarTally& sidecars() const { return sidecars_; }

    // The log lines of the report; none when nothing was imported.
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        if (!sidecars_.isEmpty()) lines.push_back(sidecars_.summary());
        if (decoded_ > 0) lines.push_back(QWLocalizedText("IMPORT_DECODED %@", decoded_));
        if (excluded_ + litter_ > 0) lines.push_back(QWLocalizedText("IMPORT_LEFT_OUT %@ %@", excluded_, litter_));
        if (followedLinks_ + linksAsText_ + linkLoops_ > 0)
            lines.push_back(QWLocalizedText("IMPORT_LINKS %@ %@ %@", linksAsText_, followedLinks_, linkLoops_));
        using Kind = HostItem::SpecialKind;
        auto special = [this](Kind kind) { return special_[static_cast<size_t>(kind)]; };
        if (special(Kind::FIFO) + special(Kind::Socket) + special(Kind::Device) + special(Kind::None) > 0)
            lines.push_back(QWLocalizedText("IMPORT_SPECIAL %@ %@ %@", special(Kind::FIFO), special(Kind::Socket),
                                            special(Kind::Device) + special(Kind::None)));
        return lines;
    }

    // The host-item layer takes a fork out of the item's own file at an offset
    // (MacBinary, AppleSingle), or decodes it on the way (BinHex), only when
    // the file is an encoding it decoded. An encoding of two empty forks
    // leaves no such trace and is not counted.
    static bool isDecodedMacFile(const HostItem& item) {
        if (item.type != HostItem::Type::File) return false;
        auto fromOwnFile = [&item](const HostForkSource& fork, bool atAnyOffset) {
            if (fork.kind == HostForkSource::Kind::BinHex) return true;
            return fork.kind == HostForkSource::Kind::File && fork.file == item.url &&
                   (atAnyOffset || fork.offset > 0);
        };
        return fromOwnFile(item.dataFork, false) || fromOwnFile(item.resourceFork, true);
    }

private:
    HostSidecarTally sidecars_;
    int decoded_ = 0;
    int excluded_ = 0, litter_ = 0;
    int followedLinks_ = 0, linksAsText_ = 0, linkLoops_ = 0;
    std::array<int, 4> special_{};  // by HostItem::SpecialKind
};

}  // namespace hfs

namespace hfs {

// A byte count as users write it: digits with an optional K, M or G (powers
// of 1024, either case), such as "800K", "1440K", "20M", "2G". Nothing for
// anything else, for 0 and for counts that overflow 64 bits.
[[nodiscard]] std::optional<uint64_t> HFSParseByteCount(std::string_view text);
// A free-space request: a byte count as above, or a percentage of the
// contents ("25%" or "25 %": 1 to 6 digits, not 0). Sets one of the two and clears the
// other; false for anything else.
[[nodiscard]] bool HFSParseFreeSpace(std::string_view text, uint64_t& bytes, uint32_t& percent);
// The size of a volume, an image or its free space for people, in the one
// style of every message: KiB, MiB or GiB with one decimal (QWByteCountText),
// a floppy's size with its name too ("1.4 MiB (1440K)", "800.0 KiB (800K)").
// Messages about an exact size say the bytes themselves.
std::string HFSFormatByteCount(uint64_t bytes);
// The same where the exact count matters (a limit, a size to give --size):
// the bytes first, then the size for people ("2199023255552 bytes (2.0 TiB)").
std::string HFSFormatExactByteCount(uint64_t bytes);
// Why no HFS volume can be `bytes` long (not whole sectors, beyond the
// largest volume), as a sentence; nothing when one can. Whether the contents
// fit is known only after the scan.
std::optional<std::string> HFSVolumeSizeProblem(uint64_t bytes);

}  // namespace hfs
