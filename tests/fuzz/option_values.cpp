// The values the command line's options parse (--size and --free byte
// counts and percentages, four-character codes, --type-map files), from the
// input as text and, whole, as a type map file. What is accepted reads back
// the same: a byte count parsed gives its own digits back, a free-space
// request sets exactly one of its two forms, a code is one to four
// characters, and a map file is taken whole or refused whole with a reason.
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "generator/HFSBuildOptions.h"
#include "host/ExtensionTypeTable.h"
#include "support/QWTextTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    fuzz::QuietLog quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto bytes = HFSParseByteCount(text)) {
        if (*bytes == 0 || HFSParseByteCount(std::to_string(*bytes)) != bytes) __builtin_trap();
        if (*bytes % 1024 == 0 && HFSParseByteCount(std::to_string(*bytes / 1024) + "K") != bytes) __builtin_trap();
        (void)HFSVolumeSizeProblem(*bytes);
        fuzz::keep(HFSFormatByteCount(*bytes).size() + QWByteCountText(*bytes).size());
    }
    uint64_t freeBytes = 7;
    uint32_t percent = 7;
    if (HFSParseFreeSpace(text, freeBytes, percent)) {
        if ((freeBytes == 0) == (percent == 0) || percent > 999999) __builtin_trap();
        if (freeBytes != 0 && HFSParseByteCount(text) != freeBytes) __builtin_trap();
    } else if (freeBytes != 0 && percent != 0) {
        __builtin_trap();
    }
    if (auto code = fourCharCode(text)) {
        if (text.empty() || text.size() > 4) __builtin_trap();
        fuzz::keep(*code);
    }

    // The whole input as a type map file: accepted or refused whole.
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    ExtensionTypeTable table;
    const auto before = table.lookup("x.txt");
    Error error;
    if (!table.addMapFile(input.path(), &error)) {
        if (error.description.empty() || table.lookup("x.txt") != before) __builtin_trap();
        return 0;
    }
    fuzz::keep(table.lookup("a.b").has_value());
    return 0;
}
