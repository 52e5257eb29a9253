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

// Writes "folder2hfs: <message>" and a line break to standard error.
void printError(std::string_view message);

}  // namespace hfs::cli
