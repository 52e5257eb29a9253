#include "cli/CLIExtractCommand.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLIMFSCommands.h"
#include "cli/CLIMessages.h"
#include "cli/CLIProgressBar.h"
#include "cli/CLISignals.h"
#include "cli/CLIText.h"
#include "codec/HFSSerialization.h"
#include "records/HFSCatalogLeafRecord.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::cli {
namespace {

// The default destination: the name of what is extracted (the volume's for
// the root), made a safe host name.
std::filesystem::path defaultDestination(const HFSDiskImage& image, const std::string& path) {
    std::string name;
    // Only the first partition gives a name. Without one the name stays empty and ends up as "_"
    // below.
    if (!image.partitions().empty()) {
        const auto& partition = image.partitions().front();
        name = partition->volumeName();
        // CNID 2 is the root folder of an HFS volume, which keeps the volume's name. A path that
        // leads to a file, or to nothing, keeps it as well.
        if (auto record = HFSExtractor::recordAtPath(partition, path); record && record->isDirectory() &&
                                                                       record->cnid() != 2) {
            name = record->name();
        }
    }
    // "." and ".." would mean the current folder and its parent, so they become "_." and "_..". A
    // name with a NUL gets the prefix and then has the NUL replaced: A, NUL, B gives "_A_B".
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) name = "_" + name;
    for (char& c : name) {
        if (c == '\0') c = '_';
    }
    return name;
}

struct Missed {
    std::string hfsPath;
    std::string why;
};

// Every item that was not extracted, listed once the extraction is over, so
// that the list is not lost among the renames.
void printMissed(const std::vector<Missed>& missed) {
    if (missed.empty()) return;
    printError(QWLocalizedText("CLI_EXTRACT_MISSED_COUNTED %@",
                               countText(missed.size(), "CLI_ONE_ITEM", "CLI_ITEMS %@")));
    for (const Missed& item : missed) {
        // The reason may name another item of the image (a cross-linked file): shown as printable too.
        printError(QWLocalizedText("CLI_EXTRACT_MISSED_ITEM %@ %@", printableText(item.hfsPath), printableText(item.why)));
    }
}

bool isNonEmptyFolder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec) && !std::filesystem::is_empty(path, ec) && !ec;
}

}  // namespace

int runExtractCommand(const CLIExtractRequest& request) {
    if (auto status = runMFSExtractCommand(request)) return *status;  // an MFS floppy (CLIMFSCommands.h)
    // A missing, unreadable or foreign file is said as such, as ls and check say it.
    std::string problem;
    if (!volumesInImage(request.image, &problem)) {
        printError(problem);
        return kExitFailure;
    }
    if (!recoverInterruptedEdit(request.image)) return kExitFailure;
    Error error;
    auto image = HFSDiskImage::diskImageWithURL(request.image, imageFindOptions(), &error);
    if (!image) {
        printError(QWLocalizedText("CLI_IMAGE_DAMAGED %@ %@", quotedPath(request.image), QWErrorText(error)));
        return kExitFailure;
    }
    for (const std::string& notice : image->shortVolumeNotices()) {
        printError(notice);
    }
    const std::filesystem::path destination =
        request.destination.empty() ? defaultDestination(*image, request.path) : request.destination;

    // The one refusal --force lifts, said with it, before anything is written.
    if (!request.force && isNonEmptyFolder(destination)) {
        printError(QWLocalizedText("CLI_EXTRACT_NOT_EMPTY %@", quotedPath(destination)));
        return kExitFailure;
    }

    // A signal stops the extraction at its next piece of a fork; the file
    // being written is removed, and the tool ends with 128 + the signal.
    CLICancelOnSignals signals;
    std::vector<Missed> missed;
    // The bar counts against the items and bytes below PATH, as the catalog tells them.
    CLIProgressBar bar(verbosity() != CLIVerbosity::Quiet && CLIProgressBar::isStandardErrorATerminal(),
                       std::filesystem::absolute(destination));
    bar.setCountingLabel("extracting");
    CLILogThroughBar logging(bar);
    HFSExtractOptions options;
    options.convention = request.convention;
    options.force = request.force;
    options.nameEncoding = request.nameEncoding;
    HFSBuildProgress progress;
    if (bar.isEnabled()) {
        const HFSExtractTotals totals = HFSExtractor::totalsOfPath(image, request.path, options);
        progress.itemsTotal = totals.items;
        progress.bytesTotal = totals.bytes;
    }
    options.cancelFlag = signals.flag().get();
    options.observer = [&](const HFSExtractEvent& event) {
        switch (event.kind) {
            case HFSExtractEvent::Kind::Renamed:
                bar.printErrorLine(QWLocalizedText("CLI_RENAMED_BECAUSE %@ %@ %@", printableText(event.hfsPath),
                                                   printableText((destination / event.hostPath).string()),
                                                   event.detail));
                break;
            case HFSExtractEvent::Kind::Skipped:
                missed.push_back({event.hfsPath, event.detail});
                break;
            case HFSExtractEvent::Kind::Sidecar:
                bar.printErrorLine(QWLocalizedText("CLI_EXTRACT_SIDECAR %@ %@", printableText(event.hfsPath), event.detail));
                break;
            case HFSExtractEvent::Kind::Item:
                if (verbosity() == CLIVerbosity::Verbose) {
                    bar.printLine(QWLocalizedText("CLI_ITEM_OUT %@ %@", printableText(event.hfsPath),
                                                  printableText((destination / event.hostPath).string())));
                }
                ++progress.itemsDone;
                progress.bytesDone += event.bytes;
                progress.currentItem = (std::filesystem::absolute(destination) / event.hostPath).string();
                bar.update(progress);
                break;
        }
    };
    auto summary = HFSExtractor::extractPath(image, request.path, destination, options, &error);
    bar.finish(summary.has_value());
    if (CLICancelOnSignals::signalNumber() != 0) {
        printError(QWLocalizedText("CLI_EXTRACT_INTERRUPTED %@ %@", ::strsignal(CLICancelOnSignals::signalNumber()),
                                   quotedPath(destination)));
        return CLICancelOnSignals::exitStatus();
    }
    if (!summary) {
        printMissed(missed);
        printError(QWErrorText(error));
        return kExitFailure;
    }
    if (verbosity() != CLIVerbosity::Quiet) {
        std::string line = QWLocalizedText("CLI_EXTRACT_COUNTED %@ %@ %@ %@", printableText(destination.string()),
                                           countText(summary->folders, "CLI_ONE_FOLDER", "CLI_FOLDERS %@"),
                                           countText(summary->files, "CLI_ONE_FILE", "CLI_FILES %@"),
                                           QWByteCountText(summary->bytes));
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    }
    printMissed(missed);
    return summary->skipped == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace hfs::cli
