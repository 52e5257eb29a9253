/*
 * Declares the `resize` subcommand in the constructor and carries it out in runChosen, called
 * after parsing. The run settles the request, has an interrupted edit recovered, locks the image,
 * then hands everything to HFSResizeImage with a cancel flag and, unless --no-check, a callback
 * that checks the new volume. The report left by that callback and the result of the resize
 * together decide the exit status.
 */
#include "cli/CLIResizeCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "cli/CLIChecker.h"
#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLISignals.h"
#include "cli/CLIText.h"
#include "edit/HFSEditLock.h"
#include "generator/HFSVolumeResize.h"
#include "generator/HFSVolumeGeometry.h"
#include "support/QWTextTable.h"

namespace hfs::cli {

CLIResizeCommand::CLIResizeCommand(CLI::App& app) {
    command_ = app.add_subcommand(
        "resize",
        "Give IMAGE's HFS volume a new size: it is copied into a volume of that size, every item keeping its "
        "catalog ID (aliases still work) and the volume its name, dates and boot blocks, checked, and put in "
        "IMAGE's place. A bare volume, a partitioned disk (its HFS partition grows when only free space follows "
        "it) or a DiskCopy 4.2 floppy (400K, 720K, 800K or 1440K).");
    auto* size = command_->add_option("--size", size_, "The image's new size: bytes, or with K, M or G")
                     ->type_name("SIZE");
    command_->add_option("--free", free_, "Free space the volume keeps at least (a size as for --size)")
        ->type_name("SIZE")
        ->excludes(size);
    command_->add_option("--partition", partition_,
                         "The HFS partition to resize when IMAGE has several: its number in the map or its name")
        ->type_name("N|NAME");
    command_->add_flag("--no-check", noCheck_, "Do not check the new volume before it replaces IMAGE");
    command_->add_flag("-q,--quiet", quiet_, "Print nothing but errors");
    command_->add_option("IMAGE", image_, "Disk image to resize (bare HFS, Apple partition map or DiskCopy 4.2)")
        ->required();
}

std::optional<int> CLIResizeCommand::runChosen() const {
    // The parser's App converts to true once its subcommand was seen on the command line, so this
    // has to come after app.parse.
    if (!*command_) return std::nullopt;
    return run();
}

int CLIResizeCommand::run() const {
    setVerbosity(quiet_ ? CLIVerbosity::Quiet : CLIVerbosity::Normal);
    HFSResizeRequest request;
    request.image = std::filesystem::absolute(image_).lexically_normal();
    // True when neither is given and when both are: exactly one may set the target. The parser
    // already refuses the pair, so a bare `resize IMAGE` is the usual way here.
    if (size_.empty() == free_.empty()) {
        printError(QWLocalizedText("CLI_RESIZE_SIZE_OR_FREE"));
        return kExitUsage;
    }
    const std::string& given = size_.empty() ? free_ : size_;
    const auto bytes = HFSParseByteCount(given);
    if (!bytes) {
        printError(QWLocalizedText("CLI_BAD_SIZE %@", given));
        return kExitUsage;
    }
    (size_.empty() ? request.freeSpaceBytes : request.size) = *bytes;
    request.partition = partition_;
    // Comes before the lock and the copy, so that the volume is not copied in the state an
    // interrupted edit left it in.
    if (!recoverInterruptedEdit(request.image)) return kExitFailure;
    // Held while the copy is made and renamed over the image: no edit may start meanwhile.
    const int fd = ::open(request.image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printError(QWLocalizedText("CLI_SOURCE_UNREADABLE %@ %@", quotedPath(image_), std::strerror(errno)));
        return kExitFailure;
    }
    Error refusal;
    if (!HFSEditLock::lockImage(fd, request.image, HFSEditLockKind::Exclusive, &refusal) ||
        !HFSEditLock::refuseAttachedImage(request.image, &refusal)) {
        ::close(fd);
        printError(QWErrorText(refusal));
        return kExitFailure;
    }
    CLICancelOnSignals signals;
    request.cancelFlag = signals.flag();
    std::optional<HFSImageCheckReport> report;
    if (!noCheck_) {
        const HFSCheckerChoice checker = locateChecker();
        // The checker is copied into the callback because its scope ends before the resize runs;
        // `report`, `request` and `signals` are captured by reference and outlive the call.
        request.checkBeforeReplacing = [&, checker](const std::filesystem::path& volume) {
            report = checkAndPrint(checker, volume, request.image, signals.flag());
            return report->outcome;
        };
    }
    Error error;
    const bool resized = HFSResizeImage(request, &error);
    ::close(fd);
    if (!resized) {
        // Asked first, so that a resize stopped by a signal ends with that signal's status and no
        // failure message.
        if (CLICancelOnSignals::signalNumber() != 0) return CLICancelOnSignals::exitStatus();
        printError(QWLocalizedText("CLI_RESIZE_FAILED %@ %@", quotedPath(image_), QWErrorText(error)));
        // `report` is set only when the resize got as far as the check; a failure before that
        // gives the general status.
        return report && report->outcome == HFSImageCheckOutcome::failed ? kExitCheckFailed : kExitFailure;
    }
    printInfo(QWLocalizedText("CLI_RESIZED %@ %@", quotedPath(image_),
                              HFSFormatByteCount(std::filesystem::file_size(request.image))));
    // The resize itself succeeded here, so a check without a pass changes only the status. With
    // --no-check there is no report and the status is success.
    if (report && report->outcome != HFSImageCheckOutcome::passed) return kExitNotChecked;
    return kExitSuccess;
}

}  // namespace hfs::cli
