/*
 * Carries out the list, info, check and extract commands for images that hold an MFS volume. Each
 * command starts with openMFS and returns no status when there is no such volume, which tells the
 * caller to go on with its own handling; otherwise the status returned is final. Listing and info
 * read the opened volume directly, and the check only says that the volume was not checked.
 * Extraction builds a temporary HFS copy and runs the ordinary extract command on it.
 */
#include "cli/CLIMFSCommands.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLISignals.h"
#include "cli/CLIText.h"
#include "codec/HFSSerialization.h"
#include "extract/MFSExtractor.h"
#include "generator/HFSNameMapping.h"
#include "support/QWTextTable.h"
#include "volume/MFSVolume.h"

namespace hfs::cli {
namespace {

// The Finder's invisible bit of fdFlags.
constexpr uint16_t kIsInvisible = 0x4000;

// The volume pointer is null when the volume was located but could not be read, so callers test
// `failed` before using it.
struct OpenedMFS {
    MFSVolume::Location location;
    std::shared_ptr<MFSVolume> volume;
};

// The MFS volume of `image`, read; nothing when it holds none. `failed` is
// set (and the reason printed) when it holds one that cannot be read.
std::optional<OpenedMFS> openMFS(const std::filesystem::path& image, bool& failed) {
    failed = false;
    std::error_code ec;
    // The error code form does not throw: a missing path or a folder simply counts as no MFS
    // volume, and the caller's own handling goes on.
    if (!std::filesystem::is_regular_file(image, ec)) return std::nullopt;
    auto location = MFSVolume::locateInImage(image);
    if (!location) return std::nullopt;
    Error error;
    auto volume = MFSVolume::volumeWithImage(image, *location, &error);
    if (!volume) {
        printError(QWLocalizedText("CLI_MFS_UNREADABLE %@ %@", quotedPath(image), QWErrorText(error)));
        failed = true;
        // Returns a value, not nothing, so that the caller stops with a failure instead of trying
        // the image as something else.
        return OpenedMFS{*location, nullptr};
    }
    return OpenedMFS{*location, std::move(volume)};
}

std::string shownName(const std::vector<uint8_t>& name) { return printableText(HFSHostNameForMacRoman(name)); }

// A raw date of zero means never set and gives the "never" text, as does a date that cannot be
// converted. The caller's format must fit the 32-byte buffer with its closing null, or question
// marks come back.
std::string dateText(uint32_t hfsDate, const char* format) {
    const auto date = HFSSerialization::cocoaDateFromHFSDate(hfsDate);
    if (!date || hfsDate == 0) return QWLocalizedText("INFO_NEVER");
    std::time_t seconds = static_cast<std::time_t>(*date + kHostDateUnixOffset);
    std::tm local{};
    char text[32];
    if (::localtime_r(&seconds, &local) == nullptr || std::strftime(text, sizeof text, format, &local) == 0)
        return std::string(16, '?');
    return text;
}

std::string entryLine(const MFSFileEntry& file, bool longFormat) {
    const std::string name = shownName(file.name);
    if (!longFormat) return name;
    return fmt::format("{}  {}  {}  {:>10}  {:>10}  {}  {}", file.isLocked() ? 'F' : 'f', fourCharCode(file.type),
                       fourCharCode(file.creator), file.dataLength, file.rsrcLength,
                       dateText(file.modified, "%Y-%m-%d %H:%M"), name);
}

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}


// The folder an extraction of the whole volume makes here: the volume's name.
std::string extractedFolderName(const std::vector<uint8_t>& volumeName) {
    std::string name = HFSHostNameForMacRoman(volumeName);
    // An empty name or "." would put the files straight into the current folder, and ".." into its
    // parent. The prefix makes a real folder name of them, such as "_..".
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return name;
}

}  // namespace

std::optional<int> runMFSListCommand(const CLIListRequest& request) {
    bool failed = false;
    auto mfs = openMFS(request.image, failed);
    if (!mfs) return std::nullopt;
    // Must come before any use of mfs->volume, which is null in this case.
    if (failed) return kExitFailure;
    // MFS is flat: the root, or one file by name.
    const std::string wanted = request.path == "/" ? std::string() : request.path;
    // With no name asked for, the listing counts as found from the start, so an empty volume
    // prints nothing and succeeds.
    bool found = wanted.empty();
    for (const MFSFileEntry& file : mfs->volume->files()) {
        const std::string name = HFSHostNameForMacRoman(file.name);
        // A file can be asked for as "Name", ":Name" or "/Name".
        if (!wanted.empty() && name != wanted && ":" + name != wanted && "/" + name != wanted) continue;
        found = true;
        // Hiding applies only to the whole listing; a file asked for by name is shown even when it
        // is invisible.
        if (wanted.empty() && !request.all && ((file.finderFlags & kIsInvisible) != 0 || name.starts_with('.'))) continue;
        printLine(entryLine(file, request.longFormat));
    }
    bool ok = found;
    if (!found) printError(QWLocalizedText("CLI_MFS_NO_SUCH_FILE %@ %@", printableText(wanted), quotedPath(request.image)));
    // The volume's problems are reported after the files that could be read, and one is enough to
    // make the status a failure.
    for (const std::string& problem : mfs->volume->problems()) {
        printError(problem);
        ok = false;
    }
    std::fflush(stdout);
    return ok ? kExitSuccess : kExitFailure;
}

std::optional<int> runMFSInfoCommand(const CLIInfoRequest& request) {
    bool failed = false;
    auto mfs = openMFS(request.image, failed);
    if (!mfs) return std::nullopt;
    if (failed) return kExitFailure;
    const MFSVolumeInfo& info = mfs->volume->info();
    const uint64_t size = std::filesystem::file_size(request.image);
    // Widened to 64 bits before multiplying, so the product is not cut to 32 bits. For example,
    // 100 free blocks of 1024 bytes give 102400.
    const uint64_t freeBytes = uint64_t{info.drFreeBks} * info.drAlBlkSiz;
    std::string text;
    if (request.json) {
        // Doubled braces are literal ones to fmt. The image and volume names have no quotes in the
        // format because CLIJSONString supplies them.
        text = fmt::format("{{\"image\": {}, \"kind\": \"{}\", \"size\": {}, \"volumes\": [{{\"format\": \"MFS\", "
                           "\"name\": {}, \"offset\": {}, \"size\": {}, \"blocks\": {}, \"blockSize\": {}, "
                           "\"freeBytes\": {}, \"files\": {}, \"created\": \"{}\"}}]}}\n",
                           CLIJSONString(request.image.string()), mfs->location.isDiskCopy ? "diskcopy" : "bare", size,
                           CLIJSONString(HFSHostNameForMacRoman(info.name)), mfs->location.offset,
                           mfs->location.length, info.drNmAlBlks, info.drAlBlkSiz, freeBytes,
                           mfs->volume->files().size(), dateText(info.drCrDate, "%Y-%m-%dT%H:%M:%S"));
    } else {
        const std::string kind = mfs->location.isDiskCopy ? QWLocalizedText("CLI_MFS_KIND_DISKCOPY %@", QWByteCountText(size))
                                                          : QWLocalizedText("CLI_MFS_KIND_BARE %@", QWByteCountText(size));
        text = QWLocalizedText("INFO_IMAGE %@ %@", quotedPath(request.image), kind) + "\n";
        text += QWLocalizedText("CLI_MFS_VOLUME %@ %@", shownName(info.name), mfs->location.offset) + "\n";
        auto line = [&](const std::string& value) { text += "  " + value + "\n"; };
        line(QWLocalizedText("INFO_SIZE %@ %@ %@", QWByteCountText(mfs->location.length), info.drNmAlBlks,
                             info.drAlBlkSiz));
        line(QWLocalizedText("INFO_FREE %@ %@", QWByteCountText(freeBytes), info.drFreeBks));
        line(QWLocalizedText("CLI_MFS_FILES %@", mfs->volume->files().size()));
        line(QWLocalizedText("INFO_CREATED %@", dateText(info.drCrDate, "%Y-%m-%d %H:%M:%S")));
        line(QWLocalizedText("INFO_BACKED_UP %@", dateText(info.drLsBkUp, "%Y-%m-%d %H:%M:%S")));
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return kExitSuccess;
}

std::optional<int> runMFSCheckCommand(const std::filesystem::path& image) {
    bool failed = false;
    auto mfs = openMFS(image, failed);
    if (!mfs) return std::nullopt;
    if (failed) return kExitFailure;
    printInfo(QWLocalizedText("CLI_MFS_NOT_CHECKED %@ %@", shownName(mfs->volume->info().name), quotedPath(image)));
    // A status of its own, so that a script does not take an unchecked volume for one that passed.
    return kExitNotChecked;
}

std::optional<int> runMFSExtractCommand(const CLIExtractRequest& request) {
    bool failed = false;
    auto mfs = openMFS(request.image, failed);
    if (!mfs) return std::nullopt;
    if (failed) return kExitFailure;
    // The request is constant, so a copy of it is redirected: its image, and where needed its
    // destination and path, are replaced before the ordinary command runs.
    CLIExtractRequest fromCopy = request;
    if (fromCopy.destination.empty())
        fromCopy.destination = std::filesystem::current_path() / extractedFolderName(mfs->volume->info().name);
    // An HFS copy in a private folder, removed with `copy` (extract/MFSExtractor.h);
    // a signal while it is built stops the build, and the copy goes too.
    Error error;
    std::unique_ptr<MFSExtractionCopy> copy;
    {
        // The block ends the signal handling object's life before runExtractCommand starts; it
        // covers only the building of the copy.
        CLICancelOnSignals signals;
        copy = MFSExtractionCopy::make(request.image, mfs->volume, signals.flag().get(), &error);
        // Tested before the null check on `copy`, so that an interrupted build is reported as
        // interrupted and not as an unreadable image.
        if (CLICancelOnSignals::signalNumber() != 0) {
            printError(QWLocalizedText("CLI_EXTRACT_INTERRUPTED %@ %@", ::strsignal(CLICancelOnSignals::signalNumber()),
                                       quotedPath(fromCopy.destination)));
            return CLICancelOnSignals::exitStatus();
        }
    }
    if (!copy) {
        printError(QWLocalizedText("CLI_MFS_UNREADABLE %@ %@", quotedPath(request.image), QWErrorText(error)));
        return kExitFailure;
    }
    fromCopy.image = copy->hfsImage();
    const std::string wanted = fromCopy.path.starts_with('/') ? fromCopy.path.substr(1) : fromCopy.path;
    // The path is changed only when the copy holds the file under another name; otherwise it stays
    // as the user wrote it, leading slash included.
    if (copy->copyNameOf(wanted) != wanted) fromCopy.path = copy->copyNameOf(wanted);
    int status = runExtractCommand(fromCopy);
    // A damaged file is named (by the build) and the others come out; the status says so.
    if (copy->isDamaged() && status == kExitSuccess) status = kExitFailure;
    // Runs after the extraction, since it works on the files in the destination, and while `copy`,
    // which knows both names, still exists. The names it returns are told to the user but do not
    // change the status.
    for (const auto& [name, hfsName] : copy->giveBackNames(fromCopy.destination))
        printInfo(QWLocalizedText("CLI_MFS_NAME_SHORTENED %@ %@", printableText(name), printableText(hfsName)));
    return status;
}

}  // namespace hfs::cli
