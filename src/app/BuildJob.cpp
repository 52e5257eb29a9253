#include "app/BuildJob.h"

#include <QProcess>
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

QString pathText(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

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

void finishCheck(const std::filesystem::path& devEntry, BuildStage verdict, const BuildJobSink& sink) {
    Error detachError;
    if (!QWDiskImageMounter::sharedInstance().detachImageWithDevEntryURL(devEntry, &detachError)) {
        sink.appendLine(textOf(QWLocalizedText("DETACH_FAILED %@", describe(detachError))));
    }
    if (verdict == BuildStage::Passed) {
        sink.appendLine(textOf(QWLocalizedText("CHECK_SUCCEEDED")));
    } else if (verdict == BuildStage::Failed) {
        sink.appendLine(textOf(QWLocalizedText("CHECK_FAILED")));
    }
    sink.stage(verdict);
}

// The build options of a request: its settings, the sink for the progress
// and the renames, and `report` fed with every item imported.
HFSBuildOptions buildOptionsForRequest(const BuildJobRequest& request, const BuildJobSink& sink,
                                       HFSImportReport& report) {
    HFSBuildOptions options;
    options.progress = sink.progress;
    options.renamed = [sink](const std::filesystem::path&, const std::string& hostName, const std::string& hfsName) {
        sink.appendLine(textOf(QWLocalizedText("RENAMED %@ %@", hostName, hfsName)));
    };
    options.decodeMacFiles = request.settings.decodeMacFiles;
    options.convertText = request.settings.convertText;
    options.itemImported = [&report](const HostItem& item) { report.add(item); };
    return options;
}

}  // namespace

std::optional<std::filesystem::path> defaultCheckerFinder() {
    std::optional<HFSCheckerChoice> choice = findHFSChecker();
    if (!choice) {
        return std::nullopt;
    }
    return choice->path;
}

bool createImage(const std::filesystem::path& imageURL, const std::filesystem::path& sourceURL,
                 const HFSBuildOptions& options, Error* error) {
    // Dropping the image right away closes its file before the check reads it.
    return HFSDiskImage::newDiskImageAtURL(imageURL, sourceURL, options, error) != nullptr;
}

void runBuildJob(const BuildJobRequest& request, const BuildJobSink& sink) {
    sink.stage(BuildStage::Building);
    HFSImportReport report;
    HFSBuildOptions options = buildOptionsForRequest(request, sink, report);
    Error error;
    bool created = false;
    try {
        // Errors the library can only report (no caller to hand them to) reach the user too.
        QWErrorReportScope scope([&sink](const Error& reported) { sink.appendLine(textOf(QWErrorText(reported))); });
        // So do the warnings about the source (damaged sidecars, files kept as they are).
        QWWarningScope warnings([&sink](std::string_view line) { sink.appendLine(textOf(std::string(line))); });
        created = createImage(request.imageURL, request.sourceURL, options, &error);
    } catch (const std::exception& exception) {
        error = Error{std::string(QWErrorDomain), QWGenericErrorCode, exception.what()};
    } catch (...) {
        QWGenerateError(&error, QWErrorDomain, QWGenericErrorCode, "UNKNOWN_ERROR");
    }
    if (!created) {
        // The partly written image stays where it is, for the user to look at.
        sink.appendLine(textOf(QWLocalizedText("CREATE_FAILED %@", describe(error))));
        sink.stage(BuildStage::Failed);
        return;
    }
    for (const std::string& line : report.lines()) {
        sink.appendLine(textOf(line));
    }
    fsckImage(request.imageURL, request.findChecker ? request.findChecker : CheckerFinder(defaultCheckerFinder),
              sink);
}

void fsckImage(const std::filesystem::path& imageURL, const CheckerFinder& findChecker, const BuildJobSink& sink) {
    sink.stage(BuildStage::Checking);
    sink.appendLine(textOf(QWLocalizedText("CHECKING_IMAGE")));
    std::filesystem::path devEntry;
    Error error;
    auto prompt = [&sink](const std::string& question, const std::string& explanation) {
        return declinePrompt(sink, question, explanation);
    };
    if (!QWDiskImageMounter::sharedInstance().attachImageWithoutMounting(imageURL, &devEntry, nullptr, prompt,
                                                                         &error)) {
        sink.appendLine(textOf(QWLocalizedText("ATTACH_FAILED %@", describe(error))));
        sink.appendLine(textOf(QWLocalizedText("CHECK_FAILED")));
        sink.stage(BuildStage::Failed);
        return;
    }
    std::optional<std::filesystem::path> checker = findChecker ? findChecker() : std::nullopt;
    if (!checker) {
        // Without a checker nothing was verified: say so, and claim neither verdict.
        sink.appendLine(textOf(QWLocalizedText("NO_HFS_CHECKER")));
        finishCheck(devEntry, BuildStage::Unchecked, sink);
        return;
    }
    CheckerOutcome outcome = runFsckOnDevEntry(*checker, devEntry, sink);
    if (!outcome.started) {
        finishCheck(devEntry, BuildStage::Unchecked, sink);
        return;
    }
    finishCheck(devEntry, outcome.passed ? BuildStage::Passed : BuildStage::Failed, sink);
}

CheckerOutcome runFsckOnDevEntry(const std::filesystem::path& checker, const std::filesystem::path& devEntry,
                                 const BuildJobSink& sink) {
    CheckerOutcome outcome;
    sink.appendLine(textOf(QWLocalizedText("RUNNING_CHECKER %@", shownCommand(checker, devEntry))));
    QProcess process;
    process.setProgram(pathText(checker));
    // "-n": check only; every repair question is answered no.
    process.setArguments({QStringLiteral("-n"), pathText(devEntry)});
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        sink.appendLine(textOf(QWLocalizedText("%@: %@", checker.string(), process.errorString().toStdString())) +
                        QStringLiteral("\n"));
        return outcome;
    }
    outcome.started = true;
    auto drain = [&process, &sink] {
        for (auto channel : {QProcess::StandardOutput, QProcess::StandardError}) {
            process.setReadChannel(channel);
            QByteArray bytes = process.readAll();
            if (!bytes.isEmpty()) {
                sink.appendLog(decodeMacRoman(bytes));
            }
        }
    };
    // Waiting in short steps hands the output on while the checker still runs;
    // QProcess keeps reading both pipes meanwhile, so neither can fill up.
    while (process.state() != QProcess::NotRunning) {
        process.waitForFinished(100);
        drain();
    }
    drain();
    if (process.exitStatus() == QProcess::NormalExit) {
        outcome.exitCode = process.exitCode();
        outcome.passed = outcome.exitCode == 0;
    }
    return outcome;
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
