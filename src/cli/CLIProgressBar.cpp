/*
 * Draws a one-line progress bar on standard error and lets other text be printed without breaking
 * it. Reports enter through update, which stores each one but redraws at intervals; formatLine
 * lays out the text and draw writes it over the old line. The flag shown_ records whether a bar
 * stands on the current line, and wiping, finishing and printing all depend on it.
 * CLILogThroughBar routes the library's log, warnings and errors through the same bar.
 */
#include "cli/CLIProgressBar.h"

#include "support/QWTextTable.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/CLIText.h"

namespace hfs::cli {
namespace {

constexpr size_t kBarCells = 20;
constexpr size_t kDefaultWidth = 80;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Asked anew at each draw, so a resized window takes effect at the next one. A failed call or a
// width of zero gives 80.
size_t terminalWidth() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return kDefaultWidth;
}

std::string byteCount(uint64_t bytes) { return QWByteCountText(bytes); }

// The last `columns` columns of `text`, led by an ellipsis when cut.
std::string tailOfWidth(const std::string& text, size_t columns) {
    if (displayWidth(text) <= columns) {
        return text;
    }
    if (columns == 0) {
        return {};
    }
    // With 4 columns, `abcdef` keeps 3 characters and becomes an ellipsis and `def`; with 1 column
    // only the ellipsis is left.
    size_t keep = columns - 1;  // one column for the ellipsis
    size_t start = text.size();
    size_t counted = 0;
    while (start > 0 && counted < keep) {
        --start;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. Counting only the others makes
        // the cut fall on a character's first byte, never inside it.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            ++counted;
        }
    }
    return "\u2026" + text.substr(start);
}

}  // namespace

CLIProgressBar::CLIProgressBar(bool enabled, std::filesystem::path sourceRoot)
    : enabled_(enabled), sourceRoot_(std::move(sourceRoot)) {}

CLIProgressBar::~CLIProgressBar() {
    // Reached when the work ended without finish, for instance by an exception. Passing false
    // keeps the last real counts instead of claiming 100%.
    if (shown_) {
        finish(false);
    }
}

bool CLIProgressBar::isStandardErrorATerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string CLIProgressBar::formatLine(const HFSBuildProgress& progress, const std::string& item, size_t width,
                                       const std::string& countingLabel) {
    std::string head;
    // A total of zero means the items are still being counted, so there is no fraction to show;
    // this also keeps the division below from having a zero divisor.
    if (progress.itemsTotal == 0) {
        head = fmt::format("{}  {} {}", countingLabel, progress.itemsDone, progress.itemsDone == 1 ? "item" : "items");
        if (progress.bytesDone > 0) head += "  " + byteCount(progress.bytesDone);
    } else {
        // Bytes say most about the time left; a tree of empty files has only items.
        uint64_t done = progress.bytesTotal > 0 ? progress.bytesDone : progress.itemsDone;
        uint64_t total = progress.bytesTotal > 0 ? progress.bytesTotal : progress.itemsTotal;
        // A source that grew after it was counted could report more than the total, and the cells
        // left to draw would then go below zero. With 50 of 200 bytes done, the bar shows 25% and
        // 5 of 20 cells.
        done = std::min(done, total);
        size_t percent = static_cast<size_t>(done * 100 / total);
        size_t filled = static_cast<size_t>(done * kBarCells / total);
        head = fmt::format("[{}{}] {:3}%  {}/{} items  {}", std::string(filled, '#'),
                           std::string(kBarCells - filled, '-'), percent,
                           std::min(progress.itemsDone, progress.itemsTotal), progress.itemsTotal,
                           byteCount(progress.bytesDone));
        if (progress.bytesTotal > 0) head += " of " + byteCount(progress.bytesTotal);
    }
    // Leave the last column free: writing into it makes some terminals wrap.
    size_t room = width > 1 ? width - 1 : 0;
    size_t headWidth = displayWidth(head);
    if (headWidth >= room) {
        return tailOfWidth(head, room);
    }
    // An item needs two spaces and at least two columns. At width 80 a head of 50 columns leaves
    // 79 - 50 - 2 = 27 for the item, whose end is kept because the file name is there.
    if (item.empty() || room - headWidth < 4) {
        return head;
    }
    return head + "  " + tailOfWidth(item, room - headWidth - 2);
}

std::string CLIProgressBar::displayedItem() const {
    std::filesystem::path item(last_.currentItem);
    // Taken from the root's parent so that the root's own name shows: with root `/tmp/docs`, the
    // file `/tmp/docs/a.txt` appears as `docs/a.txt`. An item outside that parent keeps its full
    // path.
    std::filesystem::path relative = item.lexically_relative(sourceRoot_.parent_path());
    const std::string& shown = relative.empty() || relative.native().starts_with("..") ? item.native()
                                                                                        : relative.native();
    return printableText(shown);
}

void CLIProgressBar::update(const HFSBuildProgress& progress) {
    if (!enabled_) {
        return;
    }
    // Stored before the time check, so a report that is not drawn still reaches finish and
    // printLine.
    last_ = progress;
    auto now = std::chrono::steady_clock::now();
    if (shown_ && now - lastDraw_ < kRedrawInterval) {
        return;
    }
    lastDraw_ = now;
    draw();
}

void CLIProgressBar::finish(bool completed) {
    if (!enabled_ || !shown_) {
        return;
    }
    if (completed && last_.itemsTotal > 0) {
        // A finished build has done everything, whatever its last report counted.
        last_.itemsDone = last_.itemsTotal;
        last_.bytesDone = last_.bytesTotal;
    }
    // Draws regardless of the redraw interval, so the line left on the terminal has the final
    // counts.
    draw();
    std::fputc('\n', stderr);
    std::fflush(stderr);
    shown_ = false;
}

void CLIProgressBar::printLine(std::string_view line) {
    // Remembered first because wipe clears the flag. With no bar standing, the line is simply
    // written and none is drawn.
    bool redraw = shown_;
    wipe();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    if (redraw) {
        draw();
    }
    std::fflush(stderr);
}

void CLIProgressBar::printErrorLine(std::string_view message) {
    if (!shown_) {
        printError(message);
        return;
    }
    printLine("folder2hfs: " + std::string(message));
}

void CLIProgressBar::draw() {
    std::string line = formatLine(last_, displayedItem(), terminalWidth(), countingLabel_);
    // Carriage return, the line, then erase whatever the previous line left to the right.
    std::fputs("\r", stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Without this, a shorter line would leave the end of the longer one before it on the screen.
    std::fputs("\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = true;
}

void CLIProgressBar::wipe() {
    if (!shown_) {
        return;
    }
    std::fputs("\r\x1b[K", stderr);
    shown_ = false;
}

// The sink prints unless quiet, the two scopes only when quiet, so a warning that reaches both is
// printed once. All three hold a reference to the bar, which must outlive this object.
CLILogThroughBar::CLILogThroughBar(CLIProgressBar& bar)
    : previous_(QWSetLogSink([&bar](std::string_view line) {
          if (verbosity() != CLIVerbosity::Quiet) bar.printLine(line);
      })),
      warnings_([&bar](std::string_view line) {
          if (verbosity() == CLIVerbosity::Quiet) bar.printLine(line);
      }),
      errors_([&bar](const Error& error) {
          if (verbosity() == CLIVerbosity::Quiet) bar.printLine(QWErrorText(error));
      }) {}

// The earlier sink returns first; the warning and error scopes end after it, as members are
// destroyed after this body.
CLILogThroughBar::~CLILogThroughBar() { QWSetLogSink(std::move(previous_)); }

}  // namespace hfs::cli
