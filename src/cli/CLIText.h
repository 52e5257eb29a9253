// Small text helpers of the command-line tool.
#pragma once

#include <string>
#include <string_view>

namespace hfs::cli {

// Terminal columns of UTF-8 text, counting one per character.
size_t displayWidth(std::string_view utf8);

// `text` with every control character (C0, DEL, C1) shown as '?', so that a
// name read from an image or a host folder cannot move the cursor, clear the
// screen or retitle the terminal when it is printed.
std::string printableText(std::string_view text);

// `utf8` as a JSON string, quotes included: '"', '\\' and the control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD, so that
// the result is valid JSON whatever a name or a path holds.
std::string CLIJSONString(std::string_view utf8);

// Writes "folder2hfs: <message>" and a line break to standard error.
void printError(std::string_view message);

// How much the tool says besides errors and warnings: -q nothing, -v also
// each item as it goes in or comes out, and the checker's transcript.
enum class CLIVerbosity { Quiet, Normal, Verbose };
void setVerbosity(CLIVerbosity verbosity);
CLIVerbosity verbosity();

// A line of the tool's report (progress, renames, the summary, the check's
// outcome) through the diagnostic log, so that it passes the progress bar;
// nothing when quiet.
void printInfo(std::string_view line);

}  // namespace hfs::cli
