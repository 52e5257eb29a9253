#include "app/BuildJob.h"

#include <QStringDecoder>
#include <QStringList>

#include <exception>
#include <memory>
#include <span>
#include <string>

#include "codec/HFSSerialization.h"
#include "support/QWDiagnosticLog.h"
#include "support/HFSCheckerLocator.h"
#include "support/QWDiskImageMounter.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"

namespace hfs {
namespace {

QString textOf(const std::string& utf8) { return QString::fromStdString(utf8); }

// The error's description, or a generic line for the errors that carry none.
std::string describe(const Error& error) { return QWErrorText(error); }

// The checker's command line as the user would type it.
std::string shownCommand(const std::filesystem::path& checker, const std::filesystem::path& devEntry) {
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
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool isCancelled(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

}  // namespace

const std::vector<NameEncodingChoice>& nameEncodingChoices() {
    static const std::vector<NameEncodingChoice> choices = {
        {"Western (Mac OS Roman)", "Roman"},
        {"Japanese", "Japanese"},
        {"Simplified Chinese", "SimplifiedChinese"},
        {"Traditional Chinese", "TraditionalChinese"},
        {"Korean", "Korean"},
        {"Cyrillic", "Cyrillic"},
        {"Greek", "Greek"},
        {"Central European", "CentralEuropean"},
        {"Turkish", "Turkish"},
        {"Icelandic", "Icelandic"},
        {"Croatian", "Croatian"},
        {"Romanian", "Romanian"},
        {"Arabic", "Arabic"},
        {"Hebrew", "Hebrew"},
        {"Thai", "Thai"},
    };
    return choices;
}

bool applyBuildSettings(const BuildSettings& settings, HFSBuildOptions& options, std::string* problem) {
    options.volumeName = settings.volumeName;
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
    case SizeChoice::Floppy800K:
        options.volumeSize = kFloppy800KBytes;
        break;
    case SizeChoice::Floppy1440K:
        options.volumeSize = kFloppy1440KBytes;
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
        for (const std::string& line : report.lines()) sink.appendLine(textOf(line));
        checked = checkImageForJob(temporary, checker, sink, request.cancelFlag);
        return checked->outcome;
    };
    Error error;
    bool created = false;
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

QString countText(uint64_t count, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

QString decodeMacRoman(const QByteArray& bytes) {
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
    return QString::fromStdString(name) + QStringLiteral(".img");
}

}  // namespace hfs
