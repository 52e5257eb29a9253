#include "app/BuildJob.h"

#include <fcntl.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <set>
#include <memory>
#include <span>
#include <string>

#include "codec/HFSSerialization.h"
#include "edit/HFSEditJournal.h"
#include "edit/HFSEditLock.h"
#include "generator/HFSItemSource.h"
#include "generator/HFSNameMapping.h"
#include "host/HostItem.h"
#include "support/QWDiagnosticLog.h"
#include "support/HFSCheckerLocator.h"
#include "support/QWDiskImageMounter.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs {
namespace {

QString textOf(const std::string& utf8) { return QString::fromStdString(utf8); }

// The error's description, or a generic line for the errors that carry none.
std::string describe(const Error& error) { return QWErrorText(error); }

// The checker's command line as the user would type it.
std::string shownCommand(const std::filesystem::path& checker, const std::filesystem::path& devEntry) {
    // For display only: the process gets its program and arguments separately, so these quotes
    // never reach it.
    auto quoted = [](const std::string& word) {
        return word.find_first_of(" \t'\"") == std::string::npos ? word : "\"" + word + "\"";
    };
    return quoted(checker.string()) + " -n " + quoted(devEntry.string());
}

// The mounter's questions go to the log; the answer is always no, so that
// nothing is ever changed on the user's behalf.
bool declinePrompt(const BuildJobSink& sink, const std::string& question, const std::string& explanation) {
    sink.appendLog(textOf(question) + QStringLiteral("\n\n") + textOf(explanation) + QStringLiteral("\n\n"));
    return false;
}

// The verdict line and the final stage of a check that ran to its end.
void finishCheck(const HFSImageCheckReport& report, const BuildJobSink& sink) {
    switch (report.outcome) {
    case HFSImageCheckOutcome::passed:
        sink.appendLine(textOf(QWLocalizedText("CHECK_SUCCEEDED")));
        sink.stage(BuildStage::Passed);
        return;
    case HFSImageCheckOutcome::failed:
        sink.appendLine(textOf(QWLocalizedText("CHECK_FAILED")));
        sink.stage(BuildStage::Failed);
        return;
    case HFSImageCheckOutcome::notChecked:
        sink.stage(BuildStage::Unchecked);
        return;
    }
}

// Logs one volume's check: the program's command line first, a sentence when
// it was not checked, the findings when it failed.
void logVolumeCheck(const HFSVolumeCheck& check, const BuildJobSink& sink, QStringList& findings) {
    if (check.outcome == HFSImageCheckOutcome::notChecked) {
        sink.appendLine(textOf(check.reason == HFSNotCheckedReason::cancelled ? QWLocalizedText("APP_CHECK_STOPPED")
                                                                              : HFSNotCheckedText(check)));
        return;
    }
    // The band shows the first findings: for hfsutils' leftovers, what they mean comes first.
    if (check.onlyHFSUtilsLeftovers) findings << textOf(QWLocalizedText("CHECK_HFSUTILS_LEFTOVERS"));
    for (const std::string& line : check.findings) findings << textOf(line);
}

// Spaces around a typed size are no part of it.
std::string trimmed(const std::string& text) {
    // For "  20M " begin is 2 and end is 4, the last character kept, so substr(2, 3) gives "20M".
    // Blank text has to return early, as substr would throw when started at npos.
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// A null flag means the run cannot be cancelled.
bool isCancelled(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

// The catalog bytes an item takes in a leaf node: its record (key of at most
// 31 name bytes, padded even, then 70 bytes for a folder, 102 for a file) and
// its thread record (an 8-byte key and 46 bytes), each with its 2-byte offset.
uint64_t catalogBytesOfItem(const HostItem& item) {
    const uint64_t nameBytes = std::min<uint64_t>(item.name.size(), 31);
    const uint64_t key = HFSRoundUpToMultiple(7 + nameBytes, 2);
    const uint64_t record = key + (item.type == HostItem::Type::Folder ? 70 : 102) + 2;
    return record + 8 + 46 + 2;
}

// A leaf node of 512 bytes holds 498 bytes of records after its descriptor
// and last offset; records are never split, so about a record's worth is
// lost per node.
constexpr uint64_t kLeafRecordBytes = 512 - 14 - 160;

void countItem(const HostItem& item, SourceSummary& summary, uint64_t& catalogBytes) {
    ++summary.items;
    catalogBytes += catalogBytesOfItem(item);
    for (const HostForkSource* fork : {&item.dataFork, &item.resourceFork}) {
        if (fork->length == 0) continue;
        summary.bytes += fork->length;
        summary.forks.addFork(fork->length);
    }
}

// "Finder information: 3 from AppleDouble; resource forks: 1 from netatalk.":
// only the conventions that gave something.
QString sidecarLine(const HostSidecarTally& tally) {
    using C = HostSidecarConvention;
    const std::pair<C, const char*> conventions[] = {{C::AppleDouble, "APP_CONVENTION_APPLEDOUBLE"},
                                                     {C::Netatalk, "APP_CONVENTION_NETATALK"},
                                                     {C::EmulatorFolder, "APP_CONVENTION_EMULATOR"},
                                                     {C::ExtendedAttributes, "APP_CONVENTION_XATTR"}};
    auto list = [&](auto count) {
        QStringList found;
        for (const auto& [convention, key] : conventions) {
            if (int n = count(convention); n > 0) found << appText("APP_FROM %@ %@", n, appText(key).toStdString());
        }
        return found.join(QStringLiteral(", "));
    };
    const QString finderInfo = list([&](C c) { return tally.finderInfoCount(c); });
    const QString forks = list([&](C c) { return tally.resourceForkCount(c); });
    QStringList parts;
    if (!finderInfo.isEmpty()) parts << appText("APP_SIDECAR_FINDER_INFO %@", finderInfo.toStdString());
    if (!forks.isEmpty()) parts << appText("APP_SIDECAR_RESOURCE_FORKS %@", forks.toStdString());
    return appText("APP_SIDECAR_LINE %@", parts.join(QStringLiteral("; ")).toStdString());
}

// The report's lines, the sidecar line as the app says it.
void logImportReport(const HFSImportReport& report, const BuildJobSink& sink) {
    std::vector<std::string> lines = report.lines();
    size_t first = 0;
    if (!report.sidecars().isEmpty() && !lines.empty()) {
        sink.appendLine(sidecarLine(report.sidecars()));
        first = 1;  // the report says the sidecars first, every convention named
    }
    for (size_t i = first; i < lines.size(); ++i) sink.appendLine(textOf(lines[i]));
}

// The closing line of a build: how long the image is and what its volume keeps free.
void logImageSize(const std::filesystem::path& imageURL, const BuildJobSink& sink) {
    std::error_code ec;
    const uint64_t length = std::filesystem::file_size(imageURL, ec);
    if (ec) return;
    std::shared_ptr<HFSDiskImage> image = HFSDiskImage::diskImageWithURL(imageURL);
    if (!image || image->partitions().empty()) return;
    uint64_t freeBytes = 0;
    for (const auto& partition : image->partitions()) {
        const HFSMasterDirectoryBlock mdb = partition->masterDirectoryBlock();
        freeBytes += uint64_t{mdb.drFreeBks} * mdb.drAlBlkSiz;
    }
    sink.appendLine(appText("APP_LOG_IMAGE_SIZE %@ %@", appByteCountText(length).toStdString(),
                            appByteCountText(freeBytes).toStdString()));
}

// The volume length the contents need with `freeBytes` free, fitted as a build fits it.
std::optional<uint64_t> neededVolumeBytes(const SourceSummary& summary, uint64_t freeBytes) {
    HFSVolumeRequest request;
    request.freeBytes = freeBytes;
    auto geometry = HFSChooseVolumeGeometry(summary.leafNodes, summary.forks, request);
    if (!geometry) return std::nullopt;
    return geometry->volumeBytes;
}

bool volumeHolds(const SourceSummary& summary, uint64_t volumeBytes) {
    HFSVolumeRequest request;
    request.volumeBytes = volumeBytes;
    return HFSChooseVolumeGeometry(summary.leafNodes, summary.forks, request).has_value();
}

// Counts the volume of an image source as the build lists it: the items its
// source hands out, folder by folder (an MFS floppy's files all in the root).
SourceSummary countImageSource(const std::filesystem::path& source, SourceKind kind, std::string partition,
                               const std::atomic<bool>& stop) {
    SourceSummary summary;
    summary.kind = kind;
    summary.counted = true;
    if (kind == SourceKind::HFSImage) {
        const HFSImageLayout layout = HFSImageLayoutOfFile(source);
        if (layout.volumes.size() > 1) {
            for (const HFSImageVolume& volume : layout.volumes) {
                const uint64_t entry = HFSPartitionMapEntryOfVolume(source, volume.offset);
                summary.volumes.emplace_back(std::to_string(entry), volume.name);
            }
            if (partition.empty()) partition = summary.volumes.front().first;
        }
    }
    std::vector<HostUnreadableItem> unreadable;
    Error error;
    std::unique_ptr<HFSItemSource> items = kind == SourceKind::MFSImage
                                               ? HFSMFSItemSource(source, &error)
                                               : HFSVolumeItemSource(source, partition, unreadable, &error);
    std::optional<HostItem> root = items ? items->rootItem(&error) : std::nullopt;
    if (!root) {
        summary.problem = QWErrorText(error);
        return summary;
    }
    summary.volumeName = root->catalog ? HFSHostNameForMacRoman(root->catalog->hfsName) : root->name;
    uint64_t catalogBytes = 0;
    countItem(*root, summary, catalogBytes);
    std::vector<std::pair<uint32_t, std::string>> folders{{kHFSRootFolderID, source.string()}};
    if (const std::vector<HFSSourceCatalogEntry>* table = items->catalogEntries()) {
        folders.clear();
        for (const HFSSourceCatalogEntry& entry : *table)
            if (entry.isFolder) folders.emplace_back(entry.cnid, entry.path);
    }
    for (const auto& [cnid, path] : folders) {
        if (stop.load()) return SourceSummary{};
        (void)items->itemsInFolder(cnid, path, unreadable, nullptr, [&](HostItem&& item) {
            if (stop.load()) return false;
            countItem(item, summary, catalogBytes);
            return true;
        });
    }
    summary.leafNodes = std::max<uint64_t>(1, HFSDivideRoundingUp(catalogBytes, kLeafRecordBytes));
    return summary;
}

// An image source: an edit stopped part-way is rolled back (and said), then
// held under a shared lock.
[[nodiscard]] bool lockSourceImage(HFSSharedImageLock& lock, const std::filesystem::path& image,
                                   const BuildJobSink& sink, Error* error) {
    bool rolledBack = false;
    if (!HFSEditJournal::recoverImage(image, &rolledBack, error)) return false;
    if (rolledBack) sink.appendLine(textOf(QWLocalizedText("EDIT_ROLLED_BACK %@", image.filename().string())));
    return lock.lock(image, error);
}

}  // namespace

HostItemOptions hostOptionsFor(const BuildSettings& settings) {
    HostItemOptions options;
    options.decodeMacFiles = settings.decodeMacFiles;
    options.convertText = settings.convertText;
    options.excludePatterns = settings.excludePatterns;
    options.includeAll = settings.includeAll;
    options.followLinks = settings.followLinks;
    options.sniffText = settings.sniffText;
    return options;
}

SourceKind sourceKindOf(const std::filesystem::path& source) {
    // An MFS floppy first: the disk of a DiskCopy image of one counts as a volume to the HFS side.
    if (HFSIsMFSImage(source)) return SourceKind::MFSImage;
    if (HFSIsVolumeImage(source)) return SourceKind::HFSImage;
    return SourceKind::Host;
}

void RenameGate::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++holds_;
}

void RenameGate::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (holds_ > 0) --holds_;
    }
    released_.notify_all();
}

void RenameGate::waitWhileHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    released_.wait(lock, [this] { return holds_ == 0; });
    waiting_ = false;
}

bool RenameGate::isWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

std::vector<SizeChoice> sizeChoicesForKind(HFSBuildOptions::ImageKind kind) {
    if (kind == HFSBuildOptions::ImageKind::DiskCopy) {
        return {SizeChoice::Floppy400K, SizeChoice::Floppy720K, SizeChoice::Floppy800K, SizeChoice::Floppy1440K};
    }
    return {SizeChoice::Fit, SizeChoice::FitPlusFree, SizeChoice::Floppy800K, SizeChoice::Floppy1440K,
            SizeChoice::Custom};
}

SizeChoice sizeChoiceForKind(SizeChoice choice, HFSBuildOptions::ImageKind kind) {
    std::vector<SizeChoice> offered = sizeChoicesForKind(kind);
    if (std::find(offered.begin(), offered.end(), choice) != offered.end()) return choice;
    // A DiskCopy image made without a size is an 800K floppy; the other kinds fit the contents.
    return kind == HFSBuildOptions::ImageKind::DiskCopy ? SizeChoice::Floppy800K : SizeChoice::Fit;
}

uint64_t floppyBytes(SizeChoice choice) {
    switch (choice) {
    case SizeChoice::Floppy400K: return kFloppy400KBytes;
    case SizeChoice::Floppy720K: return kFloppy720KBytes;
    case SizeChoice::Floppy800K: return kFloppy800KBytes;
    case SizeChoice::Floppy1440K: return kFloppy1440KBytes;
    default: return 0;
    }
}

QString appByteCountText(uint64_t bytes) {
    // "800.0 KiB" reads as "800 KiB": a trailing ".0" says nothing.
    QString text = QString::fromStdString(QWByteCountText(bytes));
    text.replace(QStringLiteral(".0 "), QStringLiteral(" "));
    for (SizeChoice floppy : {SizeChoice::Floppy400K, SizeChoice::Floppy720K, SizeChoice::Floppy800K,
                              SizeChoice::Floppy1440K}) {
        if (floppyBytes(floppy) == bytes) return appText("APP_FLOPPY_SIZE %@ %@", text.toStdString(), bytes / 1024);
    }
    return text;
}

QString inAppUnits(const QString& message) {
    static const QRegularExpression count(QStringLiteral("(\\d+) bytes \\((?:about )?\\d+(?:\\.\\d)?[KMG]\\)"));
    QString shown;
    qsizetype end = 0;
    for (QRegularExpressionMatchIterator it = count.globalMatch(message); it.hasNext();) {
        QRegularExpressionMatch match = it.next();
        bool ok = false;
        const qulonglong bytes = match.captured(1).toULongLong(&ok);
        shown += message.mid(end, match.capturedStart() - end);
        shown += ok ? appByteCountText(bytes) : match.captured(0);
        end = match.capturedEnd();
    }
    return shown + message.mid(end);
}

SourceSummary countSourceForVolume(const std::filesystem::path& source, const BuildSettings& settings,
                                   const std::atomic<bool>& stop) {
    SourceSummary summary;
    // The listing's warnings belong to the build, which says them once.
    QWWarningScope quiet([](std::string_view) {});
    if (const SourceKind kind = sourceKindOf(source); kind != SourceKind::Host) {
        return countImageSource(source, kind, settings.sourcePartition, stop);
    }
    HostItemOptions options = hostOptionsFor(settings);
    options.sourceRoots = {source};
    std::optional<HostItem> root = hostItemAtURL(source, options);
    if (!root) {
        summary.counted = true;
        return summary;
    }
    uint64_t catalogBytes = 0;
    std::error_code ec;
    const bool isFolder = root->type == HostItem::Type::Folder ||
                          (root->type == HostItem::Type::Symlink && std::filesystem::is_directory(source, ec));
    countItem(*root, summary, catalogBytes);
    if (!isFolder) {
        // A single file goes into a root folder named after it.
        ++summary.items;
        catalogBytes += 70 + 46 + 16;
    }
    std::vector<std::filesystem::path> folders;
    if (isFolder) folders.push_back(source);
    std::set<std::filesystem::path> listed;
    std::vector<HostUnreadableItem> unreadable;
    while (!folders.empty()) {
        if (stop.load()) return SourceSummary{};
        std::filesystem::path folder = std::move(folders.back());
        folders.pop_back();
        // A followed link may lead back up: each folder is listed once.
        if (!listed.insert(std::filesystem::weakly_canonical(folder, ec)).second) continue;
        (void)hostItemsInFolder(folder, options, unreadable, nullptr, [&](HostItem&& item) {
            if (stop.load()) return false;
            countItem(item, summary, catalogBytes);
            if (item.type == HostItem::Type::Folder) folders.push_back(item.url);
            return true;
        });
    }
    summary.leafNodes = std::max<uint64_t>(1, HFSDivideRoundingUp(catalogBytes, kLeafRecordBytes));
    summary.counted = true;
    return summary;
}

bool buildAlike(const BuildSettings& a, const BuildSettings& b) {
    auto effective = [](BuildSettings settings) {
        if (settings.size != SizeChoice::FitPlusFree) settings.freeSpace.clear();
        if (settings.size != SizeChoice::Custom) settings.customSize.clear();
        if (settings.imageKind != HFSBuildOptions::ImageKind::PartitionedDisk) settings.driverTemplate.clear();
        return settings;
    };
    return effective(a) == effective(b);
}

bool changeTheCount(const BuildSettings& a, const BuildSettings& b) {
    return a.sourcePartition != b.sourcePartition || a.excludePatterns != b.excludePatterns ||
           a.includeAll != b.includeAll || a.followLinks != b.followLinks ||
           a.decodeMacFiles != b.decodeMacFiles || a.convertText != b.convertText;
}

SizeNote sizeNoteFor(const BuildSettings& settings, const SourceSummary& summary) {
    HFSBuildOptions options;
    if (std::string problem; !applyBuildSettings(settings, options, &problem)) {
        return {QString::fromStdString(problem), true};
    }
    if (!summary.counted) return {appText("APP_SIZE_COUNTING"), false};
    if (!summary.problem.empty()) return {QString::fromStdString(summary.problem), true};
    const uint64_t freeBytes =
        std::max<uint64_t>(options.freeSpaceBytes, summary.bytes / 100 * options.freeSpacePercent +
                                                       summary.bytes % 100 * options.freeSpacePercent / 100);
    std::optional<uint64_t> needed = neededVolumeBytes(summary, freeBytes);
    if (!needed) return {appText("APP_SIZE_TOO_BIG_FOR_HFS"), true};
    const std::string neededText = appByteCountText(*needed).toStdString();
    if (options.volumeSize == 0) return {appText("APP_SIZE_NEEDS %@", neededText), false};
    const std::string chosenText = appByteCountText(options.volumeSize).toStdString();
    if (!volumeHolds(summary, options.volumeSize)) {
        return {appText("APP_SIZE_TOO_SMALL %@ %@", neededText, chosenText), true};
    }
    return {appText("APP_SIZE_HOLDS %@ %@", neededText, chosenText), false};
}

const std::vector<NameEncodingChoice>& nameEncodingChoices() {
    static const std::vector<NameEncodingChoice> choices = {
        {"Western (Mac OS Roman)", "Roman", "APP_ENCODING_ROMAN"},
        {"Japanese", "Japanese", "APP_ENCODING_JAPANESE"},
        {"Simplified Chinese", "SimplifiedChinese", "APP_ENCODING_SIMPLIFIED_CHINESE"},
        {"Traditional Chinese", "TraditionalChinese", "APP_ENCODING_TRADITIONAL_CHINESE"},
        {"Korean", "Korean", "APP_ENCODING_KOREAN"},
        {"Cyrillic", "Cyrillic", "APP_ENCODING_CYRILLIC"},
        {"Greek", "Greek", "APP_ENCODING_GREEK"},
        {"Central European", "CentralEuropean", "APP_ENCODING_CENTRAL_EUROPEAN"},
        {"Turkish", "Turkish", "APP_ENCODING_TURKISH"},
        {"Icelandic", "Icelandic", "APP_ENCODING_ICELANDIC"},
        {"Croatian", "Croatian", "APP_ENCODING_CROATIAN"},
        {"Romanian", "Romanian", "APP_ENCODING_ROMANIAN"},
        {"Arabic", "Arabic", "APP_ENCODING_ARABIC"},
        {"Hebrew", "Hebrew", "APP_ENCODING_HEBREW"},
        {"Thai", "Thai", "APP_ENCODING_THAI"},
    };
    return choices;
}

bool applyBuildSettings(const BuildSettings& settings, HFSBuildOptions& options, std::string* problem) {
    options.volumeName = settings.volumeName;
    options.sourcePartition = settings.sourcePartition;
    options.volumeSize = 0;
    options.freeSpaceBytes = 0;
    options.freeSpacePercent = 0;
    switch (settings.size) {
    case SizeChoice::Fit:
        break;
    case SizeChoice::FitPlusFree: {
        if (!HFSParseFreeSpace(trimmed(settings.freeSpace), options.freeSpaceBytes, options.freeSpacePercent)) {
            if (problem) *problem = QWLocalizedText("APP_BAD_FREE_SPACE %@", settings.freeSpace);
            return false;
        }
        break;
    }
    case SizeChoice::Floppy400K:
    case SizeChoice::Floppy720K:
    case SizeChoice::Floppy800K:
    case SizeChoice::Floppy1440K:
        options.volumeSize = floppyBytes(settings.size);
        break;
    case SizeChoice::Custom:
        if (std::optional<uint64_t> bytes = HFSParseByteCount(trimmed(settings.customSize))) {
            options.volumeSize = *bytes;
        } else {
            if (problem) *problem = QWLocalizedText("APP_BAD_CUSTOM_SIZE %@", settings.customSize);
            return false;
        }
        break;
    }
    options.imageKind = settings.imageKind;
    options.driverTemplate =
        settings.imageKind == HFSBuildOptions::ImageKind::PartitionedDisk ? settings.driverTemplate : std::filesystem::path();
    options.excludePatterns = settings.excludePatterns;
    options.includeAll = settings.includeAll;
    options.followLinks = settings.followLinks;
    options.nameEncoding = settings.nameEncoding.empty() ? std::string("Roman") : settings.nameEncoding;
    options.skipUnreadable = settings.skipUnreadable;
    options.decodeMacFiles = settings.decodeMacFiles;
    options.convertText = settings.convertText;
    options.sniffText = settings.sniffText;
    return true;
}

// The options keep a reference to `report`, which therefore has to outlive their use, while the
// sink is copied into the callback. The result of applyBuildSettings is ignored here because
// runBuildJob applies the settings again to get the problem text.
HFSBuildOptions buildOptionsForJob(const BuildJobRequest& request, const BuildJobSink& sink, HFSImportReport& report) {
    HFSBuildOptions options;
    (void)applyBuildSettings(request.settings, options);
    options.progress = sink.progress;
    options.renamed = [sink](const std::filesystem::path&, const std::string& hostName, const std::string& hfsName) {
        sink.appendLine(textOf(QWLocalizedText("RENAMED %@ %@", hostName, hfsName)));
    };
    options.itemImported = [&report](const HostItem& item) { report.add(item); };
    options.cancelFlag = request.cancelFlag;
    return options;
}

std::optional<std::filesystem::path> defaultCheckerFinder() {
    std::optional<HFSCheckerChoice> choice = findHFSChecker();
    if (!choice) {
        return std::nullopt;
    }
    return choice->path;
}

bool createImage(const std::filesystem::path& imageURL, const std::filesystem::path& sourceURL,
                 const HFSBuildOptions& options, Error* error) {
    // Dropping the image right away closes its file.
    return HFSDiskImage::newDiskImageAtURL(imageURL, sourceURL, options, error) != nullptr;
}

std::optional<HFSCheckerChoice> checkerForJob(const CheckerFinder& findChecker) {
    if (!findChecker) return HFSDefaultImageChecker();
    std::optional<std::filesystem::path> found = findChecker();
    if (!found) return std::nullopt;
    // Our own hfscheck runs in process, reading each volume in place.
    return HFSCheckerChoice{*found, found == findBundledHFSChecker()};
}

void runBuildJob(const BuildJobRequest& request, const BuildJobSink& sink) {
    sink.stage(BuildStage::Building);
    HFSImportReport report;
    HFSBuildOptions options = buildOptionsForJob(request, sink, report);
    if (std::string problem; !applyBuildSettings(request.settings, options, &problem)) {
        sink.appendLine(textOf(QWLocalizedText("CREATE_FAILED %@", problem)));
        sink.stage(BuildStage::Failed);
        return;
    }
    // The app's user waits for the verdict anyway; the fsync runs while the check reads.
    options.synchronizeNewImage = true;
    const std::optional<HFSCheckerChoice> checker = checkerForJob(request.findChecker);
    std::optional<HFSImageCheckReport> checked;
    options.checkBeforeReplacing = [&](const std::filesystem::path& temporary) {
        logImportReport(report, sink);
        checked = checkImageForJob(temporary, checker, sink, request.cancelFlag);
        // The rename comes after this returns: a question the user is still answering holds it.
        if (request.renameGate) request.renameGate->waitWhileHeld();
        return checked->outcome;
    };
    Error error;
    bool created = false;
    // An image as the source: an edit stopped part-way is rolled back first,
    // and no edit may change it while it is read (a shared lock, to the end).
    HFSSharedImageLock sourceLock;
    if (sourceKindOf(request.sourceURL) != SourceKind::Host && !lockSourceImage(sourceLock, request.sourceURL, sink, &error)) {
        sink.appendLine(textOf(QWLocalizedText("CREATE_FAILED %@", describe(error))));
        sink.stage(BuildStage::Failed);
        return;
    }
    try {
        // Errors the library can only report (no caller to hand them to) reach the user too.
        QWErrorReportScope scope([&sink](const Error& reported) { sink.appendLine(textOf(QWErrorText(reported))); });
        // So do the warnings about the source (damaged sidecars, files kept as they are).
        QWWarningScope warnings([&sink](std::string_view line) { sink.appendLine(textOf(std::string(line))); });
        // And what the build did on its own (the system folder it blessed).
        QWNoticeScope notices([&sink](std::string_view line) { sink.appendLine(textOf(std::string(line))); });
        created = createImage(request.imageURL, request.sourceURL, options, &error);
    } catch (const std::exception& exception) {
        error = Error{std::string(QWErrorDomain), QWGenericErrorCode, exception.what()};
    } catch (...) {
        QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
    }
    if (!created && isCancelled(request.cancelFlag)) {
        // A stop the user asked for is no failure; the library leaves no unfinished image.
        sink.appendLine(textOf(QWLocalizedText("APP_CANCELLED")));
        sink.stage(BuildStage::Cancelled);
        return;
    }
    if (!created && checked && checked->outcome == HFSImageCheckOutcome::failed) {
        // The message names the kept image and says the earlier one is unchanged.
        sink.appendLine(textOf(describe(error)));
        finishCheck(*checked, sink);
        return;
    }
    if (!created) {
        sink.appendLine(textOf(QWLocalizedText("CREATE_FAILED %@", describe(error))));
        sink.stage(BuildStage::Failed);
        return;
    }
    logImageSize(request.imageURL, sink);
    if (!checked) {
        sink.stage(BuildStage::Unchecked);
        return;
    }
    finishCheck(*checked, sink);
}

HFSImageCheckReport checkImageForJob(const std::filesystem::path& imageURL,
                                     const std::optional<HFSCheckerChoice>& checker, const BuildJobSink& sink,
                                     const std::shared_ptr<std::atomic<bool>>& cancelFlag) {
    sink.stage(BuildStage::Checking);
    sink.appendLine(textOf(QWLocalizedText("CHECKING_IMAGE")));
    HFSImageCheckReport report;
    report.outcome = HFSImageCheckOutcome::failed;
    std::filesystem::path devEntry;
    Error error;
    auto prompt = [&sink](const std::string& question, const std::string& explanation) {
        return declinePrompt(sink, question, explanation);
    };
    if (!QWDiskImageMounter::sharedInstance().attachImageWithoutMounting(imageURL, &devEntry, nullptr, prompt,
                                                                         &error)) {
        sink.appendLine(textOf(QWLocalizedText("ATTACH_FAILED %@", describe(error))));
        return report;
    }
    HFSImageCheckOptions options;
    options.checker = checker;
    options.cancelFlag = cancelFlag;
    // Paths and names in the output are the host's UTF-8; a character split between reads stays whole.
    QStringDecoder decoder(QStringDecoder::Utf8);
    options.transcript = [&](std::string_view bytes) {
        sink.appendLog(decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size()))));
    };
    options.volumeStarted = [&](const HFSImageVolume&, size_t, size_t) {
        if (checker && !checker->isBundled) {
            sink.appendLine(textOf(QWLocalizedText("RUNNING_CHECKER %@", shownCommand(checker->path, devEntry))));
        }
    };
    QStringList findings;
    options.volumeChecked = [&](const HFSVolumeCheck& check, size_t, size_t) { logVolumeCheck(check, sink, findings); };
    report = HFSCheckImageFile(devEntry, options);
    if (report.layout.problem) {
        sink.appendLine(textOf(QWLocalizedText("APP_NOT_AN_IMAGE %@", imageURL.string())));
    }
    Error detachError;
    if (!QWDiskImageMounter::sharedInstance().detachImageWithDevEntryURL(devEntry, &detachError)) {
        sink.appendLine(textOf(QWLocalizedText("DETACH_FAILED %@", describe(detachError))));
    }
    if (report.outcome == HFSImageCheckOutcome::failed && sink.findings) sink.findings(findings);
    return report;
}

void fsckImage(const std::filesystem::path& imageURL, const CheckerFinder& findChecker, const BuildJobSink& sink,
               const std::shared_ptr<std::atomic<bool>>& cancelFlag) {
    finishCheck(checkImageForJob(imageURL, checkerForJob(findChecker), sink, cancelFlag), sink);
}

QString byteCountText(uint64_t bytes) { return QString::fromStdString(QWByteCountText(bytes)); }

// Gives "1 file" for 1 and "0 files" for 0, when passed "file" and "files".
QString countText(uint64_t count, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

QString itemCountText(uint64_t count) { return count == 1 ? appText("APP_ONE_ITEM") : appText("APP_ITEMS %@", count); }

QString decodeMacRoman(const QByteArray& bytes) {
    // char may be signed, so the bytes are viewed as unsigned to keep values above 127 intact.
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    return QString::fromStdString(
        HFSSerialization::stringFromMacRoman(std::span<const uint8_t>(data, static_cast<size_t>(bytes.size()))));
}

QString presetImageName(const std::filesystem::path& sourceURL) {
    std::filesystem::path normal = sourceURL.lexically_normal();
    std::string name = normal.filename().string();
    if (name.empty()) {
        name = normal.parent_path().filename().string();  // "folder/" names the folder
    }
    if (name.empty() || name == "/") {
        name = "untitled";
    }
    // A copy of an image must not take the image's own name.
    if (sourceKindOf(normal) != SourceKind::Host) return appText("APP_IMAGE_COPY_NAME %@", normal.stem().string());
    return QString::fromStdString(name) + QStringLiteral(".img");
}

}  // namespace hfs
