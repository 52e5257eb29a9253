/*
 * Lists the HFS volumes of an image, as bare names or as rows of columns, and holds the path,
 * date, flag and type-code helpers this needs. runListCommand lets the MFS command take the image
 * first, then checks that it holds volumes, opens one reader and passes the volumes in turn to a
 * single Lister. For each volume the Lister follows the requested path down from the root, then
 * prints the file it ends at or walks the folder. What cannot be read is reported and remembered,
 * so the rest is still listed but the exit status is a failure.
 */
#include "cli/CLIListCommand.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLIMFSCommands.h"
#include "cli/CLIText.h"
#include "cli/CLIVolumeReader.h"
#include "support/QWTextTable.h"

namespace hfs::cli {
namespace {

// The Finder's invisible bit, the same in a file's fdFlags and a folder's frFlags.
constexpr uint16_t kIsInvisible = 0x4000;
// The root folder of every HFS volume.
constexpr uint32_t kRootFolderID = 2;

// Write results are not looked at here: the stream keeps its error mark, and runListCommand tests
// it once after the last flush.
void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// Folds only A to Z, whatever the locale, so "ReadMe" equals "README" while the bytes of an
// accented letter must match exactly.
bool sameNameIgnoringASCIICase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Each outcome is 16 characters wide, the length of "2001-02-03 04:05": dashes for a date that is
// absent, question marks for one that cannot be converted. This keeps the columns after it
// aligned.
std::string dateText(const std::optional<HostDate>& date) {
    if (!date) {
        return std::string(16, '-');
    }
    std::time_t seconds = static_cast<std::time_t>(*date + kHostDateUnixOffset);
    std::tm local{};
    char text[32];
    if (::localtime_r(&seconds, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) {
        return std::string(16, '?');
    }
    return text;
}

// The long form's columns: kind (f, F when locked, d), Finder flags, type,
// creator, data and resource fork sizes (a folder's item count), the dates
// asked for, the name. Every column but the name has a fixed width.
std::string entryLine(const CLIListEntry& entry, const CLIListRequest& request) {
    // The printable form is for display only; path lookup and the walk use the entry's own name.
    std::string name = printableText(entry.name);
    if (!request.longFormat) {
        return name;
    }
    std::string dates;
    const std::vector<CLIListDate> shown =
        request.dates.empty() ? std::vector<CLIListDate>{CLIListDate::Modified} : request.dates;
    for (CLIListDate date : shown) {
        switch (date) {
            case CLIListDate::Created: dates += dateText(entry.creationDate); break;
            case CLIListDate::Modified: dates += dateText(entry.modificationDate); break;
            case CLIListDate::Backup: dates += dateText(entry.backupDate); break;
        }
        dates += "  ";
    }
    const std::string flags = finderFlagsText(entry.finderFlags);
    if (entry.isFolder) {
        // A folder has no type, creator or forks, so "----" fills the two code columns, the item
        // count takes the data fork's place and "-" the resource fork's. The widths match the file
        // row below.
        return fmt::format("d  {}  ----  ----  {:>10}  {:>10}  {}{}", flags,
                           fmt::format("{} {}", entry.itemCount, entry.itemCount == 1 ? "item" : "items"), "-",
                           dates, name);
    }
    return fmt::format("{}  {}  {}  {}  {:>10}  {:>10}  {}{}", entry.isLocked ? 'F' : 'f', flags,
                       fourCharCode(entry.typeCode), fourCharCode(entry.creatorCode), entry.dataSize, entry.rsrcSize,
                       dates, name);
}

// Holds the state of one volume's listing at a time. It keeps references to the reader and the
// request, so both must outlive it.
class Lister {
public:
    Lister(const CLIVolumeReader& reader, const CLIListRequest& request) : reader_(reader), request_(request) {}

    // Lists PATH on one volume; false when something could not be listed.
    bool listVolume(size_t volume) {
        volume_ = volume;
        // Folder IDs are unique only within a volume, and each root is 2. Without this reset the
        // second volume's root would count as visited and nothing of it would be listed.
        visited_.clear();
        damaged_ = false;
        std::optional<CLIListEntry> target = resolve();
        if (!target) {
            return false;
        }
        // Rebuilds the path in one form from its components, so ":a:b" and "/a//b/" both show as
        // "/a/b". The length test keeps the first name from getting a second slash.
        std::string shownPath = "/";
        for (const auto& component : splitHostPath(request_.path)) {
            shownPath += (shownPath.size() > 1 ? "/" : "") + component;
        }
        // The target itself does not pass through isShown: an invisible item named in the path is
        // listed even without the option for all items.
        if (!target->isFolder) {
            printLine(entryLine(*target, request_));
            return !damaged_;
        }
        // The walk must come first in this expression, because it is what may set damaged_.
        return listTree(shownPath, target->cnid) && !damaged_;
    }

private:
    bool isShown(const CLIListEntry& entry) const {
        return request_.all || ((entry.finderFlags & kIsInvisible) == 0 && !entry.name.starts_with('.'));
    }

    // What could be read of the folder; what could not is said, and makes
    // the listing a failure.
    std::optional<std::vector<CLIListEntry>> children(uint32_t folderID, const std::string& shownPath) {
        // Misses do not empty the result: the entries that were read are still returned, and
        // damaged_ carries the failure to listVolume. A miss without a name concerns the listing
        // as a whole, so it gets the general message.
        std::vector<CLIListMiss> missed;
        std::vector<CLIListEntry> entries = reader_.childrenOfDirectoryWithID(volume_, folderID, missed);
        for (const CLIListMiss& miss : missed) {
            damaged_ = true;
            if (miss.name.empty()) {
                printError(QWLocalizedText("CLI_LISTING_INCOMPLETE %@", miss.why));
            } else {
                printError(QWLocalizedText("CLI_LISTING_MISSES_ITEM %@ %@ %@", printableText(shownPath),
                                           printableText(miss.name), miss.why));
            }
        }
        return entries;
    }

    // The item PATH names: the root folder when PATH is empty.
    std::optional<CLIListEntry> resolve() {
        auto top = children(CLIVolumeReader::kRootParentID, "/");
        if (!top) {
            return std::nullopt;
        }
        std::optional<CLIListEntry> current;
        for (const auto& entry : *top) {
            // Takes the first folder found, but lets the one with the root's ID replace it,
            // wherever that stands in the list.
            if (entry.isFolder && (entry.cnid == kRootFolderID || !current)) {
                current = entry;
            }
        }
        if (!current) {
            printError(QWLocalizedText("CLI_NO_ROOT_FOLDER %@", quotedPath(request_.image)));
            return std::nullopt;
        }
        for (const auto& component : splitHostPath(request_.path)) {
            // Stays empty when the path goes on below a file, as in "ReadMe/x", so the search
            // finds nothing and the path is reported as not found.
            std::optional<std::vector<CLIListEntry>> entries;
            if (current->isFolder) {
                entries = children(current->cnid, request_.path);
                if (!entries) {
                    return std::nullopt;
                }
            }
            current = find(entries ? *entries : std::vector<CLIListEntry>(), component);
            if (!current) {
                printError(QWLocalizedText("CLI_PATH_NOT_FOUND %@ %@", printableText(request_.path),
                                           quotedPath(request_.image)));
                return std::nullopt;
            }
        }
        return current;
    }

    // HFS compares names without regard to case; an exact match wins.
    static std::optional<CLIListEntry> find(const std::vector<CLIListEntry>& entries, const std::string& name) {
        // Two full passes, so that an exact match late in the list still beats an earlier one that
        // differs in case.
        for (const auto& entry : entries) {
            if (entry.name == name) {
                return entry;
            }
        }
        for (const auto& entry : entries) {
            if (sameNameIgnoringASCIICase(entry.name, name)) {
                return entry;
            }
        }
        return std::nullopt;
    }

    // Depth first, each folder once: a damaged catalog whose folders contain
    // each other ends the walk instead of looping.
    bool listTree(const std::string& startPath, uint32_t startID) {
        bool ok = true;
        bool first = true;
        std::vector<std::pair<std::string, uint32_t>> pending{{startPath, startID}};
        while (!pending.empty()) {
            // Moved into locals before the pop, since pop_back destroys the element and a
            // reference to it would dangle.
            auto [path, folderID] = std::move(pending.back());
            pending.pop_back();
            // Marking comes before any output, so a folder met again prints neither a heading nor
            // its entries.
            if (!visited_.insert(folderID).second) {
                continue;
            }
            if (request_.recursive) {
                // Only a recursive listing has headings, with a blank line before each but the
                // first.
                printLine(fmt::format("{}{}:", first ? "" : "\n", printableText(path)));
            }
            first = false;
            auto entries = children(folderID, path);
            if (!entries) {
                ok = false;
                continue;
            }
            std::vector<std::pair<std::string, uint32_t>> subfolders;
            for (const auto& entry : *entries) {
                // A hidden folder is dropped before it can be queued, so a recursive listing
                // leaves out everything below it too.
                if (!isShown(entry)) {
                    continue;
                }
                printLine(entryLine(entry, request_));
                if (entry.isFolder && request_.recursive) {
                    // The root's path already ends in a slash; the test gives "/a" rather than
                    // "//a".
                    subfolders.emplace_back((path == "/" ? "/" : path + "/") + entry.name, entry.cnid);
                }
            }
            // The stack is popped from its end, so the subfolders go on in reverse. With A and B,
            // B is pushed first, then A is popped and its whole tree listed before B.
            pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
        }
        return ok;
    }

    const CLIVolumeReader& reader_;
    const CLIListRequest& request_;
    size_t volume_ = 0;
    bool damaged_ = false;  // something of the volume could not be read
    std::set<uint32_t> visited_;
};

}  // namespace

std::vector<std::string> splitHostPath(const std::string& path) {
    // A Mac path (":Folder:File") has ':' between names and '/' within them,
    // which the names' host form shows as ':'.
    const bool macPath = path.starts_with(':');
    const char separator = macPath ? ':' : '/';
    std::vector<std::string> components;
    size_t start = 0;
    // The bound includes path.size(), so that start may stand just past a final separator. The
    // last round sets start to size + 1, which ends the loop.
    while (start <= path.size()) {
        size_t slash = path.find(separator, start);
        size_t end = slash == std::string::npos ? path.size() : slash;
        // A leading, doubled or trailing separator gives an empty stretch, which is skipped. An
        // empty path and "/" thus both give no components, which means the root.
        if (end > start) {
            std::string component = path.substr(start, end - start);
            if (macPath) std::replace(component.begin(), component.end(), '/', ':');
            components.push_back(std::move(component));
        }
        start = end + 1;
    }
    return components;
}

std::optional<std::vector<CLIListDate>> parseListDates(std::string_view text) {
    static constexpr std::pair<std::string_view, CLIListDate> kWords[] = {
        {"created", CLIListDate::Created}, {"modified", CLIListDate::Modified}, {"backup", CLIListDate::Backup}};
    // --dates alone (the option's own default, which has no comma: CLI11 splits names there).
    if (text == "created+modified") return std::vector<CLIListDate>{CLIListDate::Created, CLIListDate::Modified};
    // The set drops repeated words and sorts by the enum's order, so "backup,created" gives
    // Created, then Backup.
    std::set<CLIListDate> chosen;
    size_t start = 0;
    while (start <= text.size()) {
        // With no comma left, find gives npos and min cuts it to the text's end. An empty text or
        // a trailing comma, as in "created,", leaves an empty word, which matches nothing and
        // refuses the whole list.
        size_t end = std::min(text.find(',', start), text.size());
        const std::string_view word = text.substr(start, end - start);
        start = end + 1;
        if (word == "all") {
            for (const auto& [name, date] : kWords) chosen.insert(date);
            continue;
        }
        const auto* found = std::find_if(std::begin(kWords), std::end(kWords),
                                         [&](const auto& entry) { return entry.first == word; });
        if (found == std::end(kWords)) return std::nullopt;
        chosen.insert(found->second);
    }
    return std::vector<CLIListDate>(chosen.begin(), chosen.end());
}

std::string finderFlagsText(uint16_t flags) {
    // The bits of FInfo.fdFlags (DInfo.frFlags for a folder) the letters stand for.
    static constexpr std::pair<char, uint16_t> kLetters[] = {{'a', 0x8000}, {'v', 0x4000}, {'b', 0x2000},
                                                             {'s', 0x1000}, {'t', 0x0800}, {'c', 0x0400},
                                                             {'i', 0x0100}, {'n', 0x0080}};
    std::string text;
    // The result always has eight characters, which the long form's column relies on. For example,
    // 0x2100 sets b and i and gives "--b---i-".
    for (const auto& [letter, bit] : kLetters) text += (flags & bit) != 0 ? letter : '-';
    return text;
}

std::string fourCharCode(uint32_t code) {
    std::string text;
    // Goes from the highest byte to the lowest, so 0x54455854 reads "TEXT" and zero reads "....".
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto byte = static_cast<char>((code >> shift) & 0xFF);
        // Bytes from 0x80 up become '.' whether char is signed or not: they are then either
        // negative, below 0x20, or above 0x7E.
        text += byte >= 0x20 && byte <= 0x7E ? byte : '.';
    }
    return text;
}

int runListCommand(const CLIListRequest& request) {
    if (auto status = runMFSListCommand(request)) return *status;  // an MFS floppy (CLIMFSCommands.h)
    // What the file is, told first: a text file or a folder is no damaged volume.
    std::string problem;
    if (!volumesInImage(request.image, &problem)) {
        printError(problem);
        return kExitFailure;
    }
    // Has to succeed before the reader is opened on the image.
    if (!recoverInterruptedEdit(request.image)) return kExitFailure;
    Error error;
    auto reader = CLIVolumeReader::readerWithURL(request.image, &error);
    if (!reader) {
        printError(QWLocalizedText("CLI_IMAGE_DAMAGED %@ %@", quotedPath(request.image), QWErrorText(error)));
        return kExitFailure;
    }
    // Notices are printed but leave the exit status as it is.
    for (const std::string& notice : reader->notices()) {
        printError(notice);
    }
    Lister lister(*reader, request);
    bool ok = true;
    size_t volumes = reader->numberOfVolumes();
    for (size_t volume = 0; volume < volumes; ++volume) {
        // A single volume gets no heading; with several, each name is set off by a blank line.
        if (volumes > 1) {
            printLine(fmt::format("{}{}:", volume == 0 ? "" : "\n", printableText(reader->volumeName(volume))));
        }
        // The call stands before "&& ok" so that a failed volume does not keep the later ones from
        // being listed.
        ok = lister.listVolume(volume) && ok;
    }
    // A listing that did not reach its reader (a full disk, a closed pipe) is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        printError(QWLocalizedText("CLI_OUTPUT_FAILED %@", std::strerror(errno)));
        return kExitFailure;
    }
    return ok ? kExitSuccess : kExitFailure;
}

}  // namespace hfs::cli
