/*
 * Turns size texts from the user into numbers and numbers back into text for messages. The free
 * space parser hands anything that is not a percentage to the byte count parser, and the volume
 * size check uses the exact formatter for its messages. Nothing here keeps state.
 */
#include "generator/HFSBuildOptions.h"

#include <fmt/format.h>

#include <limits>

#include "generator/HFSVolumeGeometry.h"
#include "support/QWTextTable.h"

namespace hfs {

// "800K" gives 800 * 1024 = 819200. Zero, signs, spaces, fractions and a lone suffix give nothing.
std::optional<uint64_t> HFSParseByteCount(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t multiplier = 1;
    switch (text.back()) {
        case 'K': case 'k': multiplier = uint64_t{1} << 10; break;
        case 'M': case 'm': multiplier = uint64_t{1} << 20; break;
        case 'G': case 'g': multiplier = uint64_t{1} << 30; break;
        default: break;
    }
    if (multiplier != 1) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
        // still fits 64 bits, a 6 does not.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0 || value > std::numeric_limits<uint64_t>::max() / multiplier) return std::nullopt;
    return value * multiplier;
}

// On success exactly one of `bytes` and `percent` is nonzero; on failure both are zero.
bool HFSParseFreeSpace(std::string_view text, uint64_t& bytes, uint32_t& percent) {
    bytes = 0;
    percent = 0;
    if (!text.empty() && text.back() == '%') {
        std::string_view digits = text.substr(0, text.size() - 1);
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
        // Six digits at most keep stoul from throwing and the result within 32 bits.
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        percent = static_cast<uint32_t>(std::stoul(std::string(digits)));
        return percent > 0;
    }
    auto parsed = HFSParseByteCount(text);
    if (!parsed) return false;
    bytes = *parsed;
    return true;
}

std::optional<std::string> HFSVolumeSizeProblem(uint64_t bytes) {
    // Not whole sectors: only the exact count shows why.
    if (bytes % kHFSSectorSize != 0) return QWLocalizedText("VOLUME_SIZE_NOT_SECTORS", HFSFormatExactByteCount(bytes));
    if (bytes > kHFSLargestVolumeBytes)
        return QWLocalizedText("VOLUME_SIZE_TOO_BIG", HFSFormatExactByteCount(bytes),
                               HFSFormatExactByteCount(kHFSLargestVolumeBytes));
    return std::nullopt;
}

std::string HFSFormatByteCount(uint64_t bytes) {
    // The floppy disks are known by their names in K, as --size takes them.
    for (uint64_t floppy : {400, 720, 800, 1440}) {
        // 819200 bytes equal 800 * 1024, so "(800K)" is added; other sizes get the plain text.
        if (bytes == floppy * 1024) return fmt::format("{} ({}K)", QWByteCountText(bytes), floppy);
    }
    return QWByteCountText(bytes);
}

std::string HFSFormatExactByteCount(uint64_t bytes) {
    // Below 1024 a rounded form in brackets would add nothing.
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    return fmt::format("{} bytes ({})", bytes, QWByteCountText(bytes));
}

}  // namespace hfs
