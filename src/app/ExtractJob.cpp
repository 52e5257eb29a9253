#include "app/ExtractJob.h"

#include <QDir>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/BuildJob.h"
#include "codec/HFSNameEncoding.h"
#include "extract/HFSExtractor.h"
#include "records/HFSCatalogLeafRecord.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

// "Folder:File" below the volume in the listing's form: '/' between names,
// an HFS '/' as ':'.
std::string listingPath(const QStringList& components) {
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

std::filesystem::path unusedFolder(const std::filesystem::path& parent, const std::string& name) {
    std::error_code code;
    std::string base = name;
    for (char& c : base) {
        if (c == '/') c = ':';  // a host folder name cannot hold a '/'
    }
    if (base.empty() || base == "." || base == "..") base = "untitled";
    std::filesystem::path candidate = parent / base;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, code)); ++n)
        candidate = parent / (base + " " + std::to_string(n));
    return candidate;
}

ExtractOutcome failure(const Error& error) {
    ExtractOutcome outcome;
    outcome.message = QString::fromStdString(QWErrorText(error));
    return outcome;
}

}  // namespace

QString homeRelativePath(const std::filesystem::path& path) {
    const QString text = QDir::toNativeSeparators(QString::fromStdString(path.string()));
    const QString home = QDir::toNativeSeparators(QDir::homePath());
    if (home.isEmpty() || home == QLatin1String("/")) return text;
    if (text == home || text.startsWith(home + QDir::separator())) return QLatin1Char('~') + text.mid(home.size());
    return text;
}

ExtractOutcome extractPathsOfImage(const std::filesystem::path& image, const QStringList& paths,
                                   const std::filesystem::path& parentFolder, const std::string& nameEncoding,
                                   const std::string& convention, const ExtractControl& control) {
    Error error;
    std::optional<HFSNameEncoding> encoding = HFSNameEncoding::usableEncodingNamed(nameEncoding, &error);
    if (!encoding) return failure(error);
    // The volume names and the paths' names are matched in the view's encoding.
    HFSNameEncodingScope names(*encoding);
    auto diskImage = HFSDiskImage::diskImageWithURL(image, &error);
    if (!diskImage) return failure(error);
    // The selection by volume, in the order the view lists the volumes.
    std::vector<std::pair<std::shared_ptr<HFSPartition>, std::vector<std::shared_ptr<HFSCatalogLeafRecord>>>> work;
    for (const QString& hfsPath : paths) {
        QStringList components = hfsPath.split(':');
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
        options.observer = [&progress, &control](const HFSExtractEvent& event) {
            if (event.kind != HFSExtractEvent::Kind::Item && event.kind != HFSExtractEvent::Kind::Skipped) return;
            ++progress.itemsDone;
            progress.bytesDone = std::min(progress.bytesTotal, progress.bytesDone + event.bytes);
            control.progress(progress);
        };
    }
    HFSExtractSummary total;
    std::filesystem::path first;
    std::vector<std::filesystem::path> made;
    for (const auto& [partition, records] : work) {
        const auto destination = unusedFolder(parentFolder, partition->volumeName());
        auto summary = HFSExtractor::extractItems(partition, records, destination, options, &error);
        if (!summary) {
            ExtractOutcome outcome = failure(error);
            outcome.cancelled = control.cancelFlag != nullptr && control.cancelFlag->load();
            return outcome;
        }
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
    std::string message = QWLocalizedText("APP_EXTRACTED %@ %@ %@", countText(total.files, "file", "files").toStdString(),
                                          countText(total.folders, "folder", "folders").toStdString(),
                                          homeRelativePath(first).toStdString());
    if (total.skipped > 0) {
        message += " " + QWLocalizedText("APP_EXTRACT_SKIPPED %@", countText(total.skipped, "item", "items").toStdString());
    }
    outcome.message = QString::fromStdString(message);
    return outcome;
}

}  // namespace hfs
