/*
 * Prepares text for the terminal and for JSON output, and writes the tool's messages. The
 * verbosity is one setting for the whole process: it silences printInfo, while printError writes
 * to standard error whatever it is. The text functions work on raw bytes, since names may hold
 * anything.
 */
#include "cli/CLIText.h"

#include <cstdint>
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
        // Continuation bytes have the form 10xxxxxx and are skipped, so only the first byte of a
        // character counts: "é" (C3 A9) is one column.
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
            // One '?' stands for one control character, so the column count of the text stays
            // predictable.
            out += '?';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';  // U+0080 to U+009F, the C1 controls (CSI among them)
            // The second byte of the pair is consumed too: C2 9B gives a single '?'.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

namespace {

// The length of the UTF-8 sequence at `text[i]`, or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8SequenceLength(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t value = 0;
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // within bounds.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length, the table holds the smallest value that needs so many bytes. E0 80 80
    // decodes to 0, below 0x800, and is refused; ED A0 80 decodes to 0xD800, a surrogate, and is
    // refused as well.
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string CLIJSONString(std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        const size_t length = utf8SequenceLength(utf8, i);
        if (length == 0) {
            out += "\\ufffd";
            // Only the one bad byte is skipped, so that a valid character right after it is still
            // read.
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(utf8, i, length);
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
        i += length;
    }
    out += '"';
    return out;
}

void printError(std::string_view message) {
    std::string line = "folder2hfs: ";
    line += message;
    line += '\n';
    // The line is put together first and written in one call, so that its parts are not written
    // separately.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace hfs::cli
