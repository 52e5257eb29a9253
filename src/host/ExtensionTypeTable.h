// Type and creator codes by file name extension, for items that carry none.
//
// A built-in table covers common documents, pictures, sound, movies and
// archives; a map file ("extension TYPE CREATOR" per line, '#' comments,
// codes of up to four characters, shorter ones padded with spaces) adds to it
// and overrides it. Extensions match without regard to case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/QWError.h"

namespace hfs {

struct TypeAndCreator {
    uint32_t typeCode = 0;
    uint32_t creatorCode = 0;
    bool operator==(const TypeAndCreator&) const = default;
};

// A four-character code from up to four Mac OS Roman characters (ASCII here),
// padded with spaces; nothing for an empty or longer text.
std::optional<uint32_t> fourCharCode(std::string_view text);

class ExtensionTypeTable {
public:
    // The built-in table.
    ExtensionTypeTable();

    // Adds the lines of a map file; false with an error naming the file and the
    // line when it cannot be read or a line does not parse (nothing is added then).
    [[nodiscard]] bool addMapFile(const std::filesystem::path& file, Error* error = nullptr);
    void set(std::string_view extension, TypeAndCreator codes);

    // The codes for a host name by its last extension; nothing when unknown.
    std::optional<TypeAndCreator> lookup(std::string_view fileName) const;

private:
    // An extension already lower-cased.
    std::optional<TypeAndCreator> find(std::string_view extension) const;

    std::map<std::string, TypeAndCreator, std::less<>> byExtension_;  // lower-case, without the dot
};

}  // namespace hfs
