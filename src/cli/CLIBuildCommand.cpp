#include "cli/CLIBuildCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include "cli/CLIChecker.h"
#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLIInfoCommand.h"
#include "cli/CLIMessages.h"
#include "cli/CLIProgressBar.h"
#include "cli/CLISignals.h"
#include "cli/CLIText.h"
#include "codec/HFSNameEncoding.h"
#include "edit/HFSEditLock.h"
#include "generator/HFSItemSource.h"
#include "generator/HFSNameMapping.h"
#include "host/HostItem.h"
#include "support/HostPaths.h"
#include "support/QWDiagnosticLog.h"
#include "support/QWError.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"

namespace hfs::cli {
namespace {

// The absolute, lexically normal form without a trailing separator ("src/" is "src").
std::filesystem::path normalSourcePath(const std::filesystem::path& source) {
    std::filesystem::path path = std::filesystem::absolute(source).lexically_normal();
    if (path.filename().empty() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

// The item's path below the source it came from, as -v lists it.
std::string shownItemPath(const std::vector<std::filesystem::path>& sources, const std::filesystem::path& item) {
    for (const std::filesystem::path& source : sources) {
        const std::filesystem::path relative = item.lexically_relative(source.parent_path());
        if (!relative.empty() && *relative.begin() != "..") return printableText(relative.string());
    }
    return printableText(item.string());
}

// What the build's check found, for the exit status.
struct BuildCheck {
    std::optional<HFSCheckerChoice> checker;  // nothing: --no-check
    std::optional<HFSImageCheckReport> report;
};

HFSBuildOptions optionsForRequest(const CLIBuildRequest& request, const std::vector<std::filesystem::path>& sources) {
    HFSBuildOptions options;
    options.decodeMacFiles = request.decodeMacFiles;
    options.typeMapFile = request.typeMapFile;
    options.convertText = request.convertText;
    options.sniffText = request.sniffText;
    options.skipUnreadable = request.skipUnreadable;
    options.volumeName = request.volumeName;
    options.sourcePartition = request.sourcePartition;
    options.volumeSize = request.volumeSize;
    options.freeSpaceBytes = request.freeSpaceBytes;
    options.freeSpacePercent = request.freeSpacePercent;
    options.imageKind = request.imageKind;
    options.driverTemplate = request.driverTemplate;
    options.bless = request.bless;
    options.blessFolder = request.blessFolder;
    options.excludePatterns = request.excludePatterns;
    options.includeAll = request.includeAll;
    options.followLinks = request.followLinks;
    options.nameEncoding = request.nameEncoding;
    options.synchronizeNewImage = request.synchronize;
    options.additionalSources.assign(sources.begin() + 1, sources.end());
    return options;
}

// Builds the image, checking it before it replaces anything; false with the
// failure printed as "CREATE_FAILED %@". The import report comes before the check.
bool buildImage(const CLIBuildRequest& request, const std::vector<std::filesystem::path>& sources,
                const std::filesystem::path& image, const CLICancelOnSignals& signals, BuildCheck& check) {
    const bool quiet = verbosity() == CLIVerbosity::Quiet;
    CLIProgressBar bar(!quiet && CLIProgressBar::isStandardErrorATerminal(), sources.front());
    CLILogThroughBar logging(bar);
    printInfo(QWLocalizedText("CREATING_IMAGE"));

    HFSBuildOptions options = optionsForRequest(request, sources);
    options.cancelFlag = signals.flag();
    HFSImportReport report;
    const bool verbose = verbosity() == CLIVerbosity::Verbose;
    options.itemImported = [&report, &sources, verbose](const HostItem& item) {
        report.add(item);
        if (verbose) printInfo(QWLocalizedText("CLI_ITEM_IN %@", shownItemPath(sources, item.url)));
        for (const std::string& notice : importNotices(item)) printInfo(notice);
    };
    options.itemLeftOut = [&report](const HostLeftOutItem& item) { report.addLeftOut(item); };
    if (bar.isEnabled()) {
        options.progress = [&bar](const HFSBuildProgress& progress) { bar.update(progress); };
    }
    std::set<std::filesystem::path> reported;
    std::pair<std::filesystem::path, std::string> heldBy;  // the entry whose name the next rename's item wanted
    options.nameHeldBy = [&heldBy](const std::filesystem::path& item, const std::string& holder) {
        heldBy = {item, holder};
    };
    options.renamed = [&](const std::filesystem::path& item, const std::string& hostName,
                          const std::string& hfsName) {
        const std::string holder = heldBy.first == item ? heldBy.second : std::string();
        heldBy = {};
        if (!reported.insert(item).second) return;
        // The first source's own name names the volume (27 bytes, no clash).
        const bool volumeName = item == sources.front() &&
                                HFSHostNameForMacRoman(HFSVolumeNameForHostName(hostName)) == hfsName;
        printInfo(renameLine(hostName, hfsName, volumeName, holder));
    };
    bool reportPrinted = false;
    auto printReport = [&] {
        if (reportPrinted) return;
        reportPrinted = true;
        for (const std::string& line : report.lines()) printInfo(line);
    };
    if (check.checker) {
        options.checkBeforeReplacing = [&](const std::filesystem::path& temporary) {
            bar.finish(true);
            printReport();
            HFSNameEncodingScope names(
                HFSNameEncoding::named(request.nameEncoding).value_or(HFSNameEncoding::roman()));
            // Messages name the image the user asked for, not the hidden file.
            check.report = checkAndPrint(*check.checker, temporary, image, signals.flag());
            return check.report->outcome;
        };
    }

    Error error;
    bool built = false;
    try {
        // Dropping the image object right away closes the file.
        built = HFSDiskImage::newDiskImageAtURL(image, sources.front(), options, &error) != nullptr;
    } catch (const std::exception& e) {
        // The library turns I/O failures into errors; anything else still ends as a message.
        error = Error{std::string(QWErrorDomain), QWGenericErrorCode, e.what()};
    }
    bar.finish(built);
    if (!built) {
        // A stop the user asked for is said once, by the caller.
        if (CLICancelOnSignals::signalNumber() != 0) return false;
        // The failed check's own message names the kept image and the earlier one.
        const bool checkFailed = check.report && check.report->outcome == HFSImageCheckOutcome::failed;
        printError(checkFailed ? QWErrorText(error) : QWLocalizedText("CREATE_FAILED %@", QWErrorText(error)));
        return false;
    }
    printReport();
    return true;
}

// "Wrote 'My Disk.img': 20.0 MiB, 12.3 MiB free, 312 files in 14 folders",
// read back from the image in place.
void printSummary(const std::filesystem::path& image, const std::filesystem::path& shownImage) {
    if (verbosity() == CLIVerbosity::Quiet) return;
    std::string problem;
    if (auto info = CLIImageInfoOfFile(image, &problem)) {
        printInfo(CLIBuildSummaryLine(shownImage, *info));
    } else {
        printError(problem);
    }
}

// The exit status of a build that put its image in place.
int statusAfterBuild(const BuildCheck& check, const std::filesystem::path& shownImage) {
    if (!check.checker || !check.report || check.report->outcome == HFSImageCheckOutcome::passed) {
        return kExitSuccess;
    }
    printError(QWLocalizedText("CLI_NOT_CHECKED_IN_PLACE %@", quotedPath(shownImage)));
    return kExitNotChecked;
}

// Why a source cannot be built from, before anything is written: it is not
// there, or it is there and cannot be read (permission denied is not "not found").
std::optional<std::string> sourceProblem(const std::filesystem::path& source, const std::filesystem::path& given) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return QWLocalizedText("FILE_NOT_FOUND", quotedPath(given));
        return QWLocalizedText("CLI_SOURCE_UNREADABLE %@ %@", quotedPath(given), std::strerror(err));
    }
    if (S_ISLNK(st.st_mode)) return std::nullopt;  // a link's own text is always readable
    // A folder is listed and a file read: both need read permission (a folder also search).
    const int wanted = S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
    if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && ::access(source.c_str(), wanted) != 0) {
        return QWLocalizedText("CLI_SOURCE_UNREADABLE %@ %@", quotedPath(given), std::strerror(errno));
    }
    return std::nullopt;
}

bool isDevice(const std::filesystem::path& image) {
    struct stat st {};
    return ::stat(image.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
}

// The image to write: -o as given, or NAME.img inside a folder given to -o,
// or NAME.img here. An image that is the only source gets its copy's name
// beside it (or in the folder given to -o): never the source's own name, nor
// the "Old.img.img" that NAME.img would make of it.
std::filesystem::path outputImagePath(const CLIBuildRequest& request, const std::vector<std::filesystem::path>& sources) {
    const std::filesystem::path& source = sources.front();
    const bool copyOfImage = sources.size() == 1 && (HFSIsVolumeImage(source) || HFSIsMFSImage(source));
    if (request.image.empty()) {
        if (copyOfImage) return imageCopyPath(source, std::filesystem::absolute(source).parent_path());
        return defaultImagePath(source, std::filesystem::current_path(), request.decodeMacFiles);
    }
    const std::filesystem::path given = std::filesystem::absolute(request.image).lexically_normal();
    std::error_code ec;
    if (std::filesystem::is_directory(given, ec))
        return copyOfImage ? imageCopyPath(source, given) : defaultImagePath(source, given, request.decodeMacFiles);
    return given;
}

}  // namespace

std::filesystem::path defaultImagePath(const std::filesystem::path& source) {
    return defaultImagePath(source, std::filesystem::current_path(), false);
}

std::filesystem::path defaultImagePath(const std::filesystem::path& source, const std::filesystem::path& folder,
                                       bool decodeMacFiles) {
    const std::filesystem::path path = normalSourcePath(source);
    std::string name = path.filename().string();
    if (name.empty()) {
        name = "untitled";  // the source is the file system's root
    }
    std::error_code ec;
    if (decodeMacFiles && path.has_extension() && std::filesystem::is_regular_file(path, ec)) {
        // The encoding's extension names the wrapping, not the Mac file inside.
        HostItemOptions options;
        if (auto item = hostItemAtURL(path, options); item && HFSImportReport::isDecodedMacFile(*item)) {
            name = path.stem().string();
        }
    }
    return folder / (name + ".img");
}

std::filesystem::path imageCopyPath(const std::filesystem::path& image, const std::filesystem::path& folder) {
    const std::string stem = normalSourcePath(image).stem().string();
    const std::filesystem::path source = std::filesystem::absolute(image).lexically_normal();
    std::error_code ec;
    for (unsigned number = 1;; ++number) {
        const std::string suffix = number == 1 ? " copy" : " copy " + std::to_string(number);
        const std::filesystem::path candidate = (folder / (stem + suffix + ".img")).lexically_normal();
        if (candidate != source && !std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    }
}

std::optional<std::string> imagePlacementProblem(const std::filesystem::path& source,
                                                 const std::filesystem::path& image) {
    switch (imagePlacementForSource(image, source)) {
        case ImagePlacement::IsTheSource:
            return QWLocalizedText("CLI_IMAGE_IS_SOURCE %@", image.string());
        case ImagePlacement::InsideTheSource:
            return QWLocalizedText("CLI_IMAGE_INSIDE_SOURCE %@ %@", image.string(), source.string());
        case ImagePlacement::Elsewhere:
            break;
    }
    return std::nullopt;
}

int runBuildCommand(const CLIBuildRequest& request) {
    std::vector<std::filesystem::path> sources;
    for (const auto& given : request.sources) {
        std::filesystem::path source = normalSourcePath(given);
        // Checked before anything is written, so a mistyped source leaves no empty image behind.
        if (auto problem = sourceProblem(source, given)) {
            printError(*problem);
            return kExitFailure;
        }
        sources.push_back(std::move(source));
    }
    if (sources.empty()) {
        return kExitUsage;
    }
    std::filesystem::path image = outputImagePath(request, sources);
    for (const auto& source : sources) {
        if (auto problem = imagePlacementProblem(source, image)) {
            printError(*problem);
            return kExitUsage;
        }
    }
    if (!request.typeMapFile.empty()) {
        // Read once here so that a map that cannot be used leaves no image behind.
        Error error;
        if (!HostItemOptions::optionsWithTypeMapFile(request.decodeMacFiles, request.convertText,
                                                     request.typeMapFile, &error)) {
            printError(QWErrorText(error));
            return kExitFailure;
        }
    }
    if (isDevice(image)) {
        printError(QWLocalizedText("CLI_TARGET_IS_DEVICE %@ %@", quotedPath(image), image.string()));
        return kExitUsage;
    }
    {
        // A device, FIFO, socket or folder at the target is refused before anything happens.
        Error error;
        if (!HFSDiskImage::imageTargetForURL(image, &error)) {
            printError(QWErrorText(error));
            return kExitUsage;
        }
    }
    // An image as the source: an edit stopped part-way is rolled back first, and
    // no edit may change it while it is read (a shared lock, held to the end).
    HFSSharedImageLock sourceLock;
    if (sources.size() == 1 && (HFSIsVolumeImage(sources.front()) || HFSIsMFSImage(sources.front()))) {
        if (!recoverInterruptedEdit(sources.front())) return kExitFailure;
        Error refusal;
        if (!sourceLock.lock(sources.front(), &refusal)) {
            printError(QWErrorText(refusal));
            return kExitFailure;
        }
    }
    CLICancelOnSignals signals;
    BuildCheck check;
    if (!request.noCheck) check.checker = locateChecker();
    const bool built = buildImage(request, sources, image, signals, check);
    // A signal before the rename keeps the earlier image; one after it changes nothing of the outcome.
    if (!built && CLICancelOnSignals::signalNumber() != 0) {
        printError(QWLocalizedText("CLI_INTERRUPTED %@", ::strsignal(CLICancelOnSignals::signalNumber())));
        return CLICancelOnSignals::exitStatus();
    }
    if (!built) {
        return check.report && check.report->outcome == HFSImageCheckOutcome::failed ? kExitCheckFailed
                                                                                     : kExitFailure;
    }
    // Named as the user named it (the same file: the folder is still the current one).
    std::error_code ec;
    const bool intoFolder = !request.image.empty() && std::filesystem::is_directory(request.image, ec);
    const std::filesystem::path shown = request.image.empty() || intoFolder ? image : request.image;
    printSummary(image, request.image.empty() ? image.filename() : shown);
    return statusAfterBuild(check, shown);
}

}  // namespace hfs::cli
