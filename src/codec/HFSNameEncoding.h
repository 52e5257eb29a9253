// The Mac encoding of a volume's names.
//
// An HFS volume does not record the script of its names: the catalog keys,
// thread records and the volume name are bytes that a Mac reads in the script
// of its own system. A volume for a Japanese Mac holds Shift-JIS-like names,
// one for a Russian Mac Mac Cyrillic ones. The codec's name operations
// (in HFSSerialization) and the text conversion use the encoding of
// the HFSNameEncodingScope in force on their thread, Mac OS Roman when none is.
//
// Each encoding stands on one of ICU's converters; where ICU has none (or
// only one whose bytes differ from the Mac's), the encoding is listed but not
// available. The catalog ordering stays the one HFS table whatever the
// encoding: it works on bytes, so names of every script sort and clash
// (case-insensitively for the ASCII letters) the way a Mac's catalog does.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "support/QWError.h"

namespace hfs {

class HFSNameEncoding {
public:
    // Mac OS Roman: the default, and what every Mac reads.
    static const HFSNameEncoding& roman();
    // By its name ("Roman", "Japanese", "Simplified Chinese", ...; case and
    // spaces ignored, so "simplified-chinese" and "SimplifiedChinese" do too);
    // nothing for a name that is none of them.
    static std::optional<HFSNameEncoding> named(std::string_view name);
    // The encoding a user named, when this process can use it; nothing with
    // "UNKNOWN_NAME_ENCODING" (the names listed) or "NAME_ENCODING_UNAVAILABLE".
    // What the front ends call with their --encoding (build, ls, extract).
    [[nodiscard]] static std::optional<HFSNameEncoding> usableEncodingNamed(std::string_view name,
                                                                           Error* error = nullptr);
    // Every encoding, Roman first, available or not.
    static const std::vector<HFSNameEncoding>& all();

    const std::string& name() const { return name_; }
    // The ICU converter standing for it; empty when ICU has none.
    const std::string& converterName() const { return converter_; }
    // True when the converter opens in this process's ICU.
    bool isAvailable() const;
    // True when every character is one byte (a name's length in bytes is
    // then at most its length in UTF-16 units, and any cut is a character boundary).
    bool isSingleByte() const { return maxBytesPerCharacter_ == 1; }
    int maxBytesPerCharacter() const { return maxBytesPerCharacter_; }
    // A small number naming the encoding (for caches keyed by encoding).
    int index() const { return index_; }

    bool operator==(const HFSNameEncoding& other) const { return index_ == other.index_; }

private:
    friend class HFSNameEncodingTable;
    HFSNameEncoding(int index, std::string name, std::string converter, int maxBytes)
        : index_(index), name_(std::move(name)), converter_(std::move(converter)), maxBytesPerCharacter_(maxBytes) {}
    int index_;
    std::string name_;
    std::string converter_;
    int maxBytesPerCharacter_;
};

// The encoding of names on this thread: the innermost live scope's, else Roman.
const HFSNameEncoding& HFSCurrentNameEncoding();

// Makes `encoding` the encoding of names on this thread while it lives (a
// build, a listing); scopes nest. Builds on other threads are not affected.
class HFSNameEncodingScope {
public:
    explicit HFSNameEncodingScope(const HFSNameEncoding& encoding);
    ~HFSNameEncodingScope();
    HFSNameEncodingScope(const HFSNameEncodingScope&) = delete;
    HFSNameEncodingScope& operator=(const HFSNameEncodingScope&) = delete;

private:
    const HFSNameEncoding* previous_;
    HFSNameEncoding encoding_;
};

}  // namespace hfs
