/*
 * Maps file name extensions to pairs of 32-bit type and creator codes. The constructor fills a map
 * from a constant table, and a map file can then add entries or replace them. Both go through
 * set(), which normalises the key, so a later entry for the same extension wins. lookup() cuts the
 * extension from a file name, folds its case the same way and searches the map.
 */
#include "host/ExtensionTypeTable.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace hfs {
namespace {

struct BuiltIn {
    const char* extension;
    const char* type;
    const char* creator;
};

// Creators are the applications classic Mac OS users had for each kind:
// SimpleText (ttxt), PictureViewer (ogle), MoviePlayer (TVOD), StuffIt
// Expander (SITx), Acrobat Reader (CARO), Netscape (MOSS), and so on.
constexpr BuiltIn kBuiltIn[] = {
    {"txt", "TEXT", "ttxt"},  {"text", "TEXT", "ttxt"}, {"me", "TEXT", "ttxt"},   {"readme", "TEXT", "ttxt"},
    {"c", "TEXT", "ttxt"},    {"h", "TEXT", "ttxt"},    {"log", "TEXT", "ttxt"},  {"csv", "TEXT", "ttxt"},
    {"rtf", "TEXT", "MSWD"},  {"doc", "W8BN", "MSWD"},  {"xls", "XLS8", "XCEL"},  {"ppt", "SLD8", "PPT3"},
    {"html", "TEXT", "MOSS"}, {"htm", "TEXT", "MOSS"},  {"pdf", "PDF ", "CARO"},  {"ps", "TEXT", "vgrd"},
    {"jpg", "JPEG", "ogle"},  {"jpeg", "JPEG", "ogle"}, {"gif", "GIFf", "ogle"},  {"png", "PNGf", "ogle"},
    {"tif", "TIFF", "ogle"},  {"tiff", "TIFF", "ogle"}, {"bmp", "BMPp", "ogle"},  {"pct", "PICT", "ogle"},
    {"pict", "PICT", "ogle"}, {"psd", "8BPS", "8BIM"},
    {"mov", "MooV", "TVOD"},  {"qt", "MooV", "TVOD"},   {"mpg", "MPEG", "TVOD"},  {"mpeg", "MPEG", "TVOD"},
    {"avi", "VfW ", "TVOD"},  {"aif", "AIFF", "TVOD"},  {"aiff", "AIFF", "TVOD"}, {"aifc", "AIFC", "TVOD"},
    {"wav", "WAVE", "TVOD"},  {"mp3", "MPG3", "TVOD"},  {"mid", "Midi", "TVOD"},  {"midi", "Midi", "TVOD"},
    {"snd", "sfil", "movr"},
    {"sit", "SIT!", "SIT!"},  {"sea", "APPL", "aust"},  {"hqx", "TEXT", "SITx"},  {"bin", "SIT!", "SITx"},
    {"cpt", "PACT", "CPCT"},  {"zip", "ZIP ", "SITx"},  {"gz", "Gzip", "SITx"},   {"tar", "TARF", "SITx"},
};

// Folds only A to Z, independent of the locale; other bytes, such as those of UTF-8 sequences,
// pass through unchanged.
std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<uint32_t> fourCharCode(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    uint32_t code = 0;
    for (size_t i = 0; i < 4; ++i) {
        // The first character ends up in the top byte: "PDF" gives 0x50444620, the last byte being
        // the padding space. The cast keeps a byte above 0x7F from sign-extending over the
        // characters already shifted in.
        code = (code << 8) | static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
    }
    return code;
}

ExtensionTypeTable::ExtensionTypeTable() {
    // The results are dereferenced unchecked, so each code in the table must have one to four
    // characters.
    for (const auto& entry : kBuiltIn) {
        set(entry.extension, TypeAndCreator{*fourCharCode(entry.type), *fourCharCode(entry.creator)});
    }
}

void ExtensionTypeTable::set(std::string_view extension, TypeAndCreator codes) {
    // Drops one leading dot, so ".txt" and "txt" share a key.
    if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    byExtension_[lowerASCII(extension)] = codes;
}

bool ExtensionTypeTable::addMapFile(const std::filesystem::path& file, Error* error) {
    // A folder opens as a stream that reads as empty; it is no map.
    std::error_code ec;
    std::ifstream in(file);
    if (!in || std::filesystem::is_directory(file, ec)) {
        QWGenerateError(error, QWErrorDomain, -1, "TYPE_MAP_UNREADABLE %@", file.string());
        return false;
    }
    // Parsed lines wait here in file order, so a bad line further down returns before the table
    // has changed.
    std::vector<std::pair<std::string, TypeAndCreator>> lines;
    std::string line;
    // Blank and comment lines count too, so the number in an error matches the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string extension, type, creator, extra;
        if (!(fields >> extension)) continue;  // blank or comment line
        // Codes shorter than four characters ("PDF") are padded with spaces.
        auto t = (fields >> type) ? fourCharCode(type) : std::nullopt;
        // A failed read of the type leaves the stream failed, so the creator is then missing as
        // well.
        auto c = (fields >> creator) ? fourCharCode(creator) : std::nullopt;
        if (!t || !c || (fields >> extra)) {
            QWGenerateError(error, QWErrorDomain, -1, "TYPE_MAP_BAD_LINE %@ %@", file.string(), number);
            return false;
        }
        lines.emplace_back(extension, TypeAndCreator{*t, *c});
    }
    for (const auto& [extension, codes] : lines) set(extension, codes);
    return true;
}

std::optional<TypeAndCreator> ExtensionTypeTable::lookup(std::string_view fileName) const {
    size_t dot = fileName.rfind('.');
    // No extension in "README", ".profile" or "name.".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == fileName.size()) return std::nullopt;
    const std::string_view extension = fileName.substr(dot + 1);
    // Lower-cased on the stack: a look-up for every file makes no string.
    char lower[16];
    // Sixteen bytes still fit the buffer; longer extensions take the allocating path.
    if (extension.size() > sizeof lower) return find(lowerASCII(extension));
    for (size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        // Must fold exactly as lowerASCII() does, or keys stored by set() would be missed.
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return find(std::string_view(lower, extension.size()));
}

std::optional<TypeAndCreator> ExtensionTypeTable::find(std::string_view extension) const {
    // The map's transparent std::less<> compares the view directly, without building a std::string
    // key.
    auto it = byExtension_.find(extension);
    if (it == byExtension_.end()) return std::nullopt;
    return it->second;
}

}  // namespace hfs
