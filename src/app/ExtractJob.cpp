/*
 * Copies chosen items out of a disk image into new folders on the host, one folder for each
 * volume. MFS images branch off at once to a path of their own; for HFS, each path is resolved to
 * a catalog record and grouped by volume before anything is extracted. Both branches choose an
 * unused folder name, feed progress through the same observer and end in an ExtractOutcome. Totals
 * are worked out only when the caller wants progress, as they cost an extra pass.
 */
#include "app/ExtractJob.h"

#include <QDir>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/BuildJob.h"
#include "codec/HFSNameEncoding.h"
#include "extract/HFSExtractor.h"
#include "extract/MFSExtractor.h"
#include "generator/HFSItemSource.h"
#include "generator/HFSNameMapping.h"
#include "records/HFSCatalogLeafRecord.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/MFSVolume.h"

namespace hfs {
namespace {

// "Folder:File" below the volume in the listing's form: '/' between names,
// an HFS '/' as ':'.
std::string listingPath(const QStringList& components) {
    // The names "Folder" and "A/B" give "Folder/A:B", so a '/' inside a name is not taken for a
    // separator. An empty list gives an empty path.
    std::string path;
    for (const QString& component : components) {
        std::string name = component.toStdString();
        for (char& c : name) {
            if (c == '/') c = ':';
        }
        if (!path.empty()) path += '/';
        path += name;
    }
    return path;
}

// Only picks a name and creates nothing. With "Disk" and "Disk 2" already in the parent, the
// answer is "Disk 3".
std::filesystem::path unusedFolder(const std::filesystem::path& parent, const std::string& name) {
    std::error_code code;
    std::string base = name;
    for (char& c : base) {
        if (c == '/') c = ':';  // a host folder name cannot hold a '/'
    }
    // These names would point at the parent folder itself or the one above it, not at a new
    // folder.
    if (base.empty() || base == "." || base == "..") base = "untitled";
    std::filesystem::path candidate = parent / base;
    // Looks at the entry itself and does not follow links, so a symbolic link whose target is gone
    // still counts as taken.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, code)); ++n)
        candidate = parent / (base + " " + std::to_string(n));
    return candidate;
}

ExtractOutcome failure(const Error& error) {
    ExtractOutcome outcome;
    outcome.message = QString::fromStdString(QWErrorText(error));
    return outcome;
}

// The outcome's sentence: what was written where, and what was left out.
QString outcomeMessage(const HFSExtractSummary& total, const std::filesystem::path& first) {
    std::string message = QWLocalizedText("APP_EXTRACTED %@ %@ %@", countText(total.files, "file", "files").toStdString(),
                                          countText(total.folders, "folder", "folders").toStdString(),
                                          homeRelativePath(first).toStdString());
    // The second sentence appears only when something was left out.
    if (total.skipped > 0) {
        message += " " + QWLocalizedText("APP_EXTRACT_SKIPPED %@", countText(total.skipped, "item", "items").toStdString());
    }
    return QString::fromStdString(message);
}

// The observer that counts the items done against the totals, for the control's progress.
std::function<void(const HFSExtractEvent&)> progressObserver(ExtractProgress& progress, const ExtractControl& control) {
    // Holds references to both arguments, so they must outlive the extraction; the callers keep
    // the progress as a local until it has ended.
    return [&progress, &control](const HFSExtractEvent& event) {
        // Skipped items count as done too, or the count would stop short of the end. Other kinds
        // of event change nothing.
        if (event.kind != HFSExtractEvent::Kind::Item && event.kind != HFSExtractEvent::Kind::Skipped) return;
        ++progress.itemsDone;
        // Held at the total, so a bar cannot run past its end: with 900 of 1000 bytes done, an
        // event of 300 gives 1000.
        progress.bytesDone = std::min(progress.bytesTotal, progress.bytesDone + event.bytes);
        control.progress(progress);
    };
}

// An MFS floppy's files (extract/MFSExtractor.h): MFS is flat, so each
// path is the volume's name and one file's name. Its names are Mac OS Roman,
// as the view lists them whatever encoding it is set to.
ExtractOutcome extractMFSPaths(const std::filesystem::path& image, const QStringList& paths,
                               const std::filesystem::path& parentFolder, const std::string& convention,
                               const ExtractControl& control) {
    Error error;
    const std::optional<MFSVolume::Location> location = MFSVolume::locateInImage(image);
    std::shared_ptr<MFSVolume> volume = location ? MFSVolume::volumeWithImage(image, *location, &error) : nullptr;
    if (!volume) return failure(error);
    // section() from field 1 keeps everything after the first ':', so "Disk:A:B" gives "A:B".
    std::vector<std::string> names;
    // "Volume:Name", the name holding ':' where the MFS name holds '/'.
    for (const QString& path : paths) names.push_back(path.section(QLatin1Char(':'), 1).toStdString());
    HFSExtractOptions options;
    // A convention name that is not known leaves the default of the options in place.
    if (std::optional<HFSExtractConvention> chosen = HFSExtractConventionNamed(convention)) options.convention = *chosen;
    options.cancelFlag = control.cancelFlag;
    ExtractProgress progress;
    if (control.progress) {
        std::optional<HFSExtractTotals> totals = MFSExtractor::totalsOfFiles(image, names, &error);
        if (!totals) return failure(error);
        progress.bytesTotal = totals->bytes;
        options.observer = progressObserver(progress, control);
    }
    const auto destination = unusedFolder(parentFolder, HFSHostNameForMacRoman(volume->info().name));
    std::optional<HFSExtractSummary> summary = MFSExtractor::extractFiles(image, names, destination, options, &error);
    if (!summary) {
        ExtractOutcome outcome = failure(error);
        // The extractor reports a cancel as a failure like any other; the flag, which may be null,
        // tells the two apart.
        outcome.cancelled = control.cancelFlag != nullptr && control.cancelFlag->load();
        return outcome;
    }
    ExtractOutcome outcome;
    outcome.succeeded = true;
    outcome.destination = destination;
    outcome.destinations = {destination};
    outcome.message = outcomeMessage(*summary, destination);
    return outcome;
}

}  // namespace

QString homeRelativePath(const std::filesystem::path& path) {
    const QString text = QDir::toNativeSeparators(QString::fromStdString(path.string()));
    const QString home = QDir::toNativeSeparators(QDir::homePath());
    // An empty home would make each absolute path look as if it lay below it.
    if (home.isEmpty() || home == QLatin1String("/")) return text;
    // The separator is part of the test: with home "/home/me", "/home/me/Out" becomes "~/Out",
    // while "/home/me2" stays whole.
    if (text == home || text.startsWith(home + QDir::separator())) return QLatin1Char('~') + text.mid(home.size());
    return text;
}

ExtractOutcome extractPathsOfImage(const std::filesystem::path& image, const QStringList& paths,
                                   const std::filesystem::path& parentFolder, const std::string& nameEncoding,
                                   const std::string& convention, const ExtractControl& control) {
    // An MFS floppy first: the disk of a DiskCopy image of one looks like a volume to the HFS side.
    if (HFSIsMFSImage(image)) return extractMFSPaths(image, paths, parentFolder, convention, control);
    Error error;
    std::optional<HFSNameEncoding> encoding = HFSNameEncoding::usableEncodingNamed(nameEncoding, &error);
    if (!encoding) return failure(error);
    // The volume names and the paths' names are matched in the view's encoding.
    HFSNameEncodingScope names(*encoding);
    auto diskImage = HFSDiskImage::diskImageWithURL(image, &error);
    if (!diskImage) return failure(error);
    // The selection by volume, in the order the view lists the volumes.
    std::vector<std::pair<std::shared_ptr<HFSPartition>, std::vector<std::shared_ptr<HFSCatalogLeafRecord>>>> work;
    // All paths are resolved here before the first file is written, so one that cannot be found
    // ends the job with nothing extracted.
    for (const QString& hfsPath : paths) {
        QStringList components = hfsPath.split(':');
        // The first part names the volume and is taken off; what is left is the path inside it.
        const std::string volume = components.takeFirst().toStdString();
        std::shared_ptr<HFSPartition> partition;
        for (const auto& candidate : diskImage->partitions())
            if (candidate->volumeName() == volume) partition = candidate;
        if (!partition) {
            QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "EXTRACT_PATH_NOT_FOUND %@", hfsPath.toStdString());
            return failure(error);
        }
        auto record = HFSExtractor::recordAtPath(partition, listingPath(components), &error);
        if (!record) return failure(error);
        // Records of one volume share an entry, so they go into one folder however the paths are
        // mixed. Entries keep the order in which their volumes first appear in the paths.
        auto entry = std::find_if(work.begin(), work.end(), [&](const auto& w) { return w.first == partition; });
        if (entry == work.end()) work.push_back({partition, {record}});
        else entry->second.push_back(record);
    }
    HFSExtractOptions options;
    options.nameEncoding = encoding->name();
    if (std::optional<HFSExtractConvention> chosen = HFSExtractConventionNamed(convention)) options.convention = *chosen;
    options.cancelFlag = control.cancelFlag;
    ExtractProgress progress;
    if (control.progress) {
        // The totals by path, as the catalog has them (a path on two volumes counts on both).
        for (const QString& hfsPath : paths) {
            QStringList components = hfsPath.split(':');
            components.removeFirst();
            progress.bytesTotal += HFSExtractor::totalsOfPath(diskImage, listingPath(components), options).bytes;
        }
        // Set after the totals are summed, since the observer caps the bytes done at that sum.
        options.observer = progressObserver(progress, control);
    }
    HFSExtractSummary total;
    std::filesystem::path first;
    std::vector<std::filesystem::path> made;
    for (const auto& [partition, records] : work) {
        // Chosen just before each volume is extracted, so the search sees what is in the parent
        // folder by then.
        const auto destination = unusedFolder(parentFolder, partition->volumeName());
        auto summary = HFSExtractor::extractItems(partition, records, destination, options, &error);
        if (!summary) {
            ExtractOutcome outcome = failure(error);
            outcome.cancelled = control.cancelFlag != nullptr && control.cancelFlag->load();
            return outcome;
        }
        // The first folder stands for the whole job in the message and in destination;
        // destinations lists them all.
        if (first.empty()) first = destination;
        made.push_back(destination);
        total.files += summary->files;
        total.folders += summary->folders;
        total.skipped += summary->skipped;
    }
    ExtractOutcome outcome;
    outcome.succeeded = true;
    outcome.destination = first;
    outcome.destinations = std::move(made);
    outcome.message = outcomeMessage(total, first);
    return outcome;
}

}  // namespace hfs
