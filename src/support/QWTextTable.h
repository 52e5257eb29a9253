// The English text table: every user-facing text, looked up by key.
//
// Values use fmt's `{}` placeholders; each takes exactly the arguments its key
// is given where it is raised.
#pragma once

#include <cstdint>

#include <fmt/args.h>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace hfs {

// The text of `key`, or an empty view when the table has none.
std::string_view QWTextForKey(std::string_view key);
bool QWHasTextForKey(std::string_view key);
// All keys of the table, in table order (for tests and tooling).
std::vector<std::string_view> QWAllTextKeys();

// Formats the text of `key` with the given arguments. A missing key or a text
// that does not accept the arguments yields the key itself followed by the
// arguments, so that no message is ever lost.
std::string QWFormatText(std::string_view key, fmt::format_args args, size_t argCount);

template <typename... Args>
std::string QWLocalizedText(std::string_view key, const Args&... args) {
    return QWFormatText(key, fmt::make_format_args(args...), sizeof...(Args));
}

// A byte count in the units both front ends show: "512 B", "1.5 KiB",
// "20.0 MiB" (one decimal, powers of 1024).
std::string QWByteCountText(uint64_t bytes);

}  // namespace hfs
