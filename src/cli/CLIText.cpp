/*
 * Holds the tool's verbosity and the helpers that measure, clean and write its text. Report lines
 * go to the log unless the level is Quiet; errors go straight to standard error at any level.
 */
#include "cli/CLIText.h"

#include <cstdio>

#include "support/QWDiagnosticLog.h"

namespace hfs::cli {
namespace {
CLIVerbosity gVerbosity = CLIVerbosity::Normal;
}  // namespace

void setVerbosity(CLIVerbosity verbosity) { gVerbosity = verbosity; }

CLIVerbosity verbosity() { return gVerbosity; }

void printInfo(std::string_view line) {
    if (gVerbosity != CLIVerbosity::Quiet) QWLog(line);
}

size_t displayWidth(std::string_view utf8) {
    size_t columns = 0;
    for (char c : utf8) {
        // Continuation bytes have the top bits 10, so only the first byte of a character counts: a
        // two-byte "é" is one column.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++columns;
        }
    }
    return columns;
}

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += '?';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';  // U+0080 to U+009F, the C1 controls (CSI among them)
            // Skips the second byte too: C2 9B becomes one '?', while C2 A9 passes unchanged.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

void printError(std::string_view message) {
    std::string line = "folder2hfs: ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace hfs::cli
