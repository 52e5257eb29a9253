// HFS names for host names: the byte-level rules behind the file name
// mapping of HFSPartition (HFSPartitionFilenames.cpp).
//
// An HFS name is 1 to 31 Mac OS Roman bytes (27 for the volume name), a host
// ':' stored as '/'. Names of one folder must differ under the catalog name
// ordering (HFSCatalogNameOrder.h): two names whose bytes weigh the same at
// every position and that have the same length are the same catalog key, so
// "a b" and "a<no-break space>b" clash, as do an accented letter written
// composed and decomposed (both become the same byte).
//
// Host names are first made Mac OS Roman: normalised to NFC, every run of
// characters Mac OS Roman cannot hold transliterated to Latin ("Any-Latin;
// Latin-ASCII": 日本語 becomes "ri ben yu"), and whatever is still left
// replaced by '_'. A name never ends up empty. Only then is it measured,
// shortened (keeping its extension, with the "&" mark) and numbered ("& 2").
// All joining happens on the bytes, so no filler byte ever enters a name.
// "Mac OS Roman" is the thread's name encoding (codec/HFSNameEncoding.h);
// cuts fall between characters, so a double-byte character is never halved.
// A host name that is the host form of HFS bytes (HFSHostNameForMacRoman, with
// its "%HH" escapes for bytes the encoding cannot show) maps back to exactly
// those bytes; the escape rule is in codec/HFSSerializationNames.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace hfs {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kHFSLongestFilename = 31;
inline constexpr size_t kHFSLongestVolumeName = 27;

// Orders HFS name bytes by the catalog name ordering.
struct HFSCatalogNameLess {
    bool operator()(const Bytes& a, const Bytes& b) const;
};
// Names equal under the catalog name ordering (the same key), and a hash
// that agrees with it: by weights, not bytes.
struct HFSCatalogNameEqual {
    bool operator()(const Bytes& a, const Bytes& b) const;
};
struct HFSCatalogNameHash {
    size_t operator()(const Bytes& name) const;
};
// The names already given out in one folder, as the catalog compares them.
using HFSUsedFilenames = std::unordered_set<Bytes, HFSCatalogNameHash, HFSCatalogNameEqual>;

// The Mac OS Roman bytes of a host name (which may be invalid UTF-8), with every
// character Mac OS Roman lacks replaced as described above; ':' becomes '/'.
// Never empty for a non-empty host name; an empty host name gives "_".
Bytes HFSMacRomanNameForHostName(std::string_view hostName);
// The host form of HFS name bytes: Mac OS Roman decoded, '/' shown as ':', never
// normalised; bytes the encoding cannot give back as "%HH" escapes.
std::string HFSHostNameForMacRoman(std::span<const uint8_t> name);

// The name split at its extension: the bytes after the last '.', unless that
// '.' begins or ends the name (".profile" and "name." have no extension).
struct HFSNamePieces {
    Bytes base;
    Bytes extension;  // without the '.'
    bool hasExtension = false;
};
HFSNamePieces HFSSplitNameExtension(std::span<const uint8_t> name);

// The base cut so that base + "&" [+ " " + suffix] [+ "." + extension] fits
// `limit` bytes. An extension too long to keep beside the mark is treated as
// part of the base.
Bytes HFSShortenedName(std::span<const uint8_t> name, std::string_view suffix, size_t limit = kHFSLongestFilename);

// The next number to try for each name that clashed in one folder, so that a
// folder of many clashing names is numbered in linear time.
using HFSNextNumbers = std::map<Bytes, uint64_t, HFSCatalogNameLess>;

// `name` when no used name equals it under the catalog ordering, else the first
// of its shortened forms with the suffixes "2", "3", ... that is free. With
// `nextNumbers` (kept across the names of one folder) the search resumes where
// the last one for the same name stopped: the numbers before it are all taken.
Bytes HFSUniqueName(const Bytes& name, const HFSUsedFilenames& used, size_t limit = kHFSLongestFilename,
                    HFSNextNumbers* nextNumbers = nullptr);

// The HFS name of a folder entry: Mac OS Roman, shortened when longer than 31 bytes.
Bytes HFSEntryNameForHostName(std::string_view hostName);
// The volume name (and the root folder's name): Mac OS Roman, cut to 27 bytes.
Bytes HFSVolumeNameForHostName(std::string_view hostName);

}  // namespace hfs
