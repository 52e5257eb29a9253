/*
 * Reads files off an MFS floppy by building a temporary HFS copy of it and handing the copy's
 * records to the HFS extractor. An extraction opens the volume, picks the wanted files, makes the
 * copy, looks each file up there, writes them, and last gives long names back on the host. The
 * list of name pairs filled while the copy is built ties these steps together: it turns floppy
 * names into copy names for lookups, and copy names into floppy names for events and final
 * renames. The copy object owns the temporary folder, so it has to live until the extraction
 * returns.
 */
#include "extract/MFSExtractor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "generator/HFSBuildOptions.h"
#include "generator/HFSNameMapping.h"
#include "records/HFSCatalogLeafRecord.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/MFSVolume.h"

namespace hfs {
namespace {

// A null flag means the caller offers no way to cancel, so it counts as never raised.
bool raised(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// Besides answering, this fills `error`, so a caller that gets true can return its empty result at
// once.
bool cancelled(const std::atomic<bool>* flag, Error* error) {
    if (!raised(flag)) return false;
    QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EXTRACT_CANCELLED");
    return true;
}

std::shared_ptr<MFSVolume> openVolume(const std::filesystem::path& image, Error* error) {
    const std::optional<MFSVolume::Location> location = MFSVolume::locateInImage(image);
    if (!location) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MFS_DAMAGED %@", QWLocalizedText("MFS_NO_SIGNATURE"));
        return nullptr;
    }
    return MFSVolume::volumeWithImage(image, *location, error);
}

// The files `names` asks for, in the directory's order (every file for no names).
std::optional<std::vector<const MFSFileEntry*>> chosenFiles(const MFSVolume& volume, const std::vector<std::string>& names,
                                                            Error* error) {
    // The pointers lead into the volume's own file list, so the volume must outlive the result.
    std::vector<const MFSFileEntry*> chosen;
    for (const MFSFileEntry& file : volume.files())
        if (names.empty()) chosen.push_back(&file);
    // Named files come out in the order of `names`, and a name given twice is chosen twice. One
    // unknown name fails the whole request, before anything is written.
    for (const std::string& name : names) {
        const MFSFileEntry* found = nullptr;
        for (const MFSFileEntry& file : volume.files())
            if (found == nullptr && HFSHostNameForMacRoman(file.name) == name) found = &file;
        if (found == nullptr) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "EXTRACT_PATH_NOT_FOUND %@", name);
            return std::nullopt;
        }
        chosen.push_back(found);
    }
    return chosen;
}

// Why a file's forks cannot be read; nothing for a file the copy holds.
std::optional<std::string> damageOf(const MFSVolume& volume, const MFSFileEntry& file) {
    // The data fork is tried first, and the first fork that fails gives the reason; the extents
    // themselves are thrown away.
    for (const bool resourceFork : {false, true}) {
        Error error;
        if (!volume.forkExtents(file, resourceFork, &error)) return QWErrorText(error);
    }
    return std::nullopt;
}

// Every place an extraction convention puts something for an item X of a
// folder D: D/X, D/._X, D/X.bin, D/X.as, D/.finf/X, D/.rsrc/X, D/.AppleDouble/X
// (with the prefixes and suffixes the conventions add there too), renamed
// from `from` to `to`; false, with nothing renamed, when the host cannot hold
// `to` there or something has that name already.
bool renameEverywhere(const std::filesystem::path& destination, const std::string& from, const std::string& to) {
    constexpr size_t kLongestHostName = 255;
    const std::vector<std::pair<std::string, std::string>> forms = {{"", ""}, {"._", ""}, {"", ".bin"}, {"", ".as"}};
    const std::vector<std::filesystem::path> folders = {destination, destination / ".finf", destination / ".rsrc",
                                                        destination / ".AppleDouble"};
    // The renames are collected first and done only when every target has passed the checks, so a
    // refused name leaves a file and its sidecars together under the short name.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;
    std::error_code ec;
    for (const auto& folder : folders) {
        // A sidecar folder that is a link (in a destination used with `force`)
        // is none of the extraction's: nothing is renamed through it.
        if (folder != destination && !std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) continue;
        for (const auto& [prefix, suffix] : forms) {
            const std::filesystem::path old = folder / (prefix + from + suffix);
            // symlink_status looks at the entry itself, so a link is seen as a link and not as
            // what it points to.
            if (!std::filesystem::exists(std::filesystem::symlink_status(old, ec))) continue;
            const std::string longName = prefix + to + suffix;
            const std::filesystem::path target = folder / longName;
            // The limit applies to the whole name in bytes, prefix and suffix included: a 253-byte
            // name fits alone and as "._X" (255), but "X.bin" would need 257 and is refused. A
            // dangling link at the target also counts as a taken name.
            if (longName.size() > kLongestHostName || std::filesystem::exists(std::filesystem::symlink_status(target, ec)))
                return false;
            renames.emplace_back(old, target);
        }
    }
    for (const auto& [old, target] : renames) {
        std::filesystem::rename(old, target, ec);
        if (ec) return false;
    }
    return true;  // nothing there: a file not extracted has no name to take back
}

}  // namespace

MFSExtractionCopy::~MFSExtractionCopy() {
    // Passing an error code keeps remove_all from throwing filesystem errors out of the
    // destructor; a folder that cannot be removed is left without a report.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::unique_ptr<MFSExtractionCopy> MFSExtractionCopy::make(const std::filesystem::path& image,
                                                           const std::shared_ptr<MFSVolume>& volume,
                                                           const std::atomic<bool>* cancelFlag, Error* error) {
    if (cancelled(cancelFlag, error)) return nullptr;
    std::error_code ec;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    // mkdtemp replaces the X's in place, so the pattern must be a writable string, and afterwards
    // it holds the real folder's name.
    std::string pattern = ((ec ? std::filesystem::path("/tmp") : temporary) / "folder2hfs-mfs.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MFS_EXTRACT_NO_FOLDER %@ %@",
                        std::filesystem::path(pattern).parent_path().string(), std::strerror(errno));
        return nullptr;
    }
    // The constructor is private, so make_unique cannot be used. Once `folder_` is set, every
    // early return below removes the folder through the destructor.
    std::unique_ptr<MFSExtractionCopy> copy(new MFSExtractionCopy());
    copy->folder_ = pattern;
    copy->hfsImage_ = copy->folder_ / (image.stem().string() + ".img");
    copy->damaged_ = !volume->problems().empty();
    // The `||` stops reading fork chains as soon as one problem is known.
    for (const MFSFileEntry& file : volume->files()) copy->damaged_ = copy->damaged_ || damageOf(*volume, file);
    HFSBuildOptions options;
    options.bless = false;
    // A damaged file is left out (and logged by the build); the others come out.
    options.skipUnreadable = true;
    // The build's flag is shared; the caller's outlives the build, so it is only pointed at.
    if (cancelFlag != nullptr) options.cancelFlag = std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), cancelFlag);
    const std::string volumeName = HFSHostNameForMacRoman(volume->info().name);
    // The build calls this while it runs, for the volume's name too; that one is no file to rename
    // on the host, so it is not recorded.
    options.renamed = [&](const std::filesystem::path&, const std::string& name, const std::string& hfsName) {
        if (name != volumeName) copy->shortened_.emplace_back(name, hfsName);
    };
    if (!HFSDiskImage::newDiskImageAtURL(copy->hfsImage_, image, options, error)) {
        // The result is not needed here: the call replaces the build's own error with the cancel
        // error when the flag is what stopped it.
        cancelled(cancelFlag, error);
        return nullptr;  // the folder goes with `copy`
    }
    // Catches a flag raised too late for the build to notice.
    if (cancelled(cancelFlag, error)) return nullptr;
    return copy;
}

// Only shortened names are listed, so a name that is not found is the same on both sides and comes
// back unchanged.
std::string MFSExtractionCopy::copyNameOf(const std::string& name) const {
    for (const auto& [floppyName, copyName] : shortened_)
        if (floppyName == name) return copyName;
    return name;
}

std::string MFSExtractionCopy::floppyNameOf(const std::string& copyName) const {
    for (const auto& [floppyName, shortName] : shortened_)
        if (shortName == copyName) return floppyName;
    return copyName;
}

// This can only work after the extraction has written its files, since it looks for them on disk
// under their short names.
std::vector<std::pair<std::string, std::string>> MFSExtractionCopy::giveBackNames(
    const std::filesystem::path& destination) const {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [floppyName, copyName] : shortened_)
        if (!renameEverywhere(destination, copyName, floppyName)) kept.emplace_back(floppyName, copyName);
    return kept;
}

std::optional<HFSExtractTotals> MFSExtractor::totalsOfFiles(const std::filesystem::path& image,
                                                            const std::vector<std::string>& names, Error* error) {
    std::shared_ptr<MFSVolume> volume = openVolume(image, error);
    if (!volume) return std::nullopt;
    auto files = chosenFiles(*volume, names, error);
    if (!files) return std::nullopt;
    HFSExtractTotals totals;
    for (const MFSFileEntry* file : *files) {
        ++totals.items;
        // Widening the first length makes the sum 64-bit, so two large forks cannot wrap around.
        totals.bytes += uint64_t{file->dataLength} + file->rsrcLength;
    }
    return totals;
}

std::optional<HFSExtractSummary> MFSExtractor::extractFiles(const std::filesystem::path& image,
                                                            const std::vector<std::string>& names,
                                                            const std::filesystem::path& destination,
                                                            const HFSExtractOptions& options, Error* error) {
    std::shared_ptr<MFSVolume> volume = openVolume(image, error);
    if (!volume) return std::nullopt;
    auto files = chosenFiles(*volume, names, error);
    if (!files) return std::nullopt;
    // Declared before `hfsImage`, so it is destroyed after it: the image object goes first, then
    // the file it was opened from.
    std::unique_ptr<MFSExtractionCopy> copy = MFSExtractionCopy::make(image, volume, options.cancelFlag, error);
    if (!copy) return std::nullopt;
    auto hfsImage = HFSDiskImage::diskImageWithURL(copy->hfsImage(), error);
    if (!hfsImage || hfsImage->partitions().empty()) {
        // A failed open has already set the error; only an image without partitions needs one
        // here.
        if (hfsImage) QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "MFS_EXTRACT_NO_COPY");
        return std::nullopt;
    }
    const std::shared_ptr<HFSPartition>& partition = hfsImage->partitions().front();
    // The events name the floppy's files, not the copy's shortened names.
    auto tell = [&](HFSExtractEvent event) {
        if (!options.observer) return;
        // The copy is flat, so all after the leading slash is one file name. The path "/" gives an
        // empty name, which stays as it is.
        if (event.hfsPath.starts_with('/')) event.hfsPath = "/" + copy->floppyNameOf(event.hfsPath.substr(1));
        options.observer(event);
    };
    std::vector<std::shared_ptr<HFSCatalogLeafRecord>> records;
    uint64_t skipped = 0;
    for (const std::string& problem : volume->problems()) {
        // These problems belong to no readable file, so they are reported against the root.
        tell(HFSExtractEvent{HFSExtractEvent::Kind::Skipped, "/", {}, problem, 0});
        ++skipped;
    }
    for (const MFSFileEntry* file : *files) {
        const std::string name = HFSHostNameForMacRoman(file->name);
        // This must come before the lookup: the build left damaged files out, and a record that is
        // not found ends the whole extraction.
        if (std::optional<std::string> damage = damageOf(*volume, *file)) {
            tell(HFSExtractEvent{HFSExtractEvent::Kind::Skipped, "/" + name, name,
                                 QWLocalizedText("EXTRACT_SKIPPED_UNREADABLE %@", *damage), 0});
            ++skipped;
            continue;
        }
        auto record = HFSExtractor::recordAtPath(partition, copy->copyNameOf(name), error);
        if (!record) return std::nullopt;
        records.push_back(std::move(record));
    }
    HFSExtractOptions throughCopy = options;
    throughCopy.nameEncoding = "Roman";  // the copy's names, as the build wrote them
    throughCopy.observer = tell;
    std::optional<HFSExtractSummary> summary = HFSExtractor::extractItems(partition, records, destination, throughCopy, error);
    if (!summary) return std::nullopt;
    // The HFS extractor counts only what it was given, so the problems and damaged files found
    // above are added here.
    summary->skipped += skipped;
    for (const auto& [name, copyName] : copy->giveBackNames(destination)) {
        // `tell` turns the path back into the floppy's name, while the host path keeps the short
        // name the file really has on disk.
        tell(HFSExtractEvent{HFSExtractEvent::Kind::Renamed, "/" + copyName, copyName,
                             QWLocalizedText("MFS_EXTRACT_NAME_KEPT_SHORT"), 0});
        ++summary->renamed;
    }
    return summary;
}

}  // namespace hfs
