// HFSSerialization: conversion of HFS on-disk structures, dates and names.
//
// A class without instances or state. Every `load...` operation decodes a
// big-endian on-disk structure into its host-order form (HFSStructures.h) and
// checks only that enough bytes are available; field values are the callers'
// to judge. Every `dataFrom...` operation encodes a structure into a new byte
// vector and never fails (its error slot is never written). No operation reads
// outside the bytes it is given.
//
// Dates: an HFS date is unsigned 32-bit seconds since 1904-01-01 00:00:00 in the
// host's current local time zone, taken as one fixed offset (the zone's offset
// at that instant); a host date is seconds since 2001-01-01 00:00:00 UTC.
//
// Names: Mac OS Roman bytes (or the thread's name encoding's). Bytes read as
// their characters, never normalised; bytes the encoding cannot read back as
// themselves read as "%HH" escapes. A host name that is the host form of bytes
// gives those bytes back exactly; any other is text, converted strictly after
// NFC normalisation (a string holding any character Mac OS Roman lacks converts
// to nothing). A host ':' is stored as '/', and an HFS '/' reads as ':'. Host
// strings are UTF-8; invalid UTF-8 is decoded with replacement characters.
// HFSSerializationNames.cpp gives the escape rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/BigEndian.h"
#include "codec/HFSDiskStructures.h"
#include "codec/HFSStructures.h"
#include "support/QWError.h"

namespace hfs {

// Seconds since 2001-01-01 00:00:00 UTC (the same alias as support/QWFileInfo.h).
using HostDate = double;

// Seconds from 1904-01-01 00:00:00 UTC to 2001-01-01 00:00:00 UTC.
inline constexpr double kHFSUTCToHostDateOffset = 3061152000.0;

// OS status codes of the UTCDateTime conversions (NSOSStatusErrorDomain).
inline constexpr int64_t kHFSParamErr = -50;             // no date given
inline constexpr int64_t kHFSUTCUnderflowErr = -8850;    // before 1904-01-01 UTC
inline constexpr int64_t kHFSUTCOverflowErr = -8851;     // beyond the 48-bit seconds

class HFSSerialization {
public:
    HFSSerialization() = delete;

    // --- Partition map entry and master directory block ----------------------

    // Fails with "UNEXPECTED_EOF" below 512 bytes, "NOT_HFS" unless the first two
    // bytes are "PM" (then only `signature` has been written).
    [[nodiscard]] static bool loadPartitionMap(dpme& map, std::span<const uint8_t> bytes,
                                               Error* error = nullptr);
    [[nodiscard]] static bool loadPartitionMap(dpme& map, const uint8_t* bytes, uint64_t length,
                                               Error* error = nullptr);
    // 512 bytes.
    static Bytes dataFromPartitionMap(const dpme& map, Error* error = nullptr);

    // Fails with "INVALID_DATA" below 162 bytes; bytes after 162 are ignored.
    // The signature is not checked here.
    [[nodiscard]] static bool loadMDB(HFSMasterDirectoryBlock& mdb, std::span<const uint8_t> bytes,
                                      Error* error = nullptr);
    [[nodiscard]] static bool loadMDB(HFSMasterDirectoryBlock& mdb, const uint8_t* bytes,
                                      uint64_t length, Error* error = nullptr);
    // One full 512-byte sector: the 162 MDB bytes, then zeros.
    static Bytes dataFromMDB(const HFSMasterDirectoryBlock& mdb, Error* error = nullptr);

    // --- Driver Descriptor Map and DiskCopy 4.2 header -------------------------

    // Fails with "UNEXPECTED_EOF" below 512 bytes, "NOT_DRIVER_DESCRIPTOR_MAP"
    // unless the first two bytes are "ER" (then only `sbSig` has been written).
    // Descriptors past sbDrvrCount are decoded as they stand.
    [[nodiscard]] static bool loadDriverDescriptorMap(Block0& block0, std::span<const uint8_t> bytes,
                                                      Error* error = nullptr);
    // 512 bytes.
    static Bytes dataFromDriverDescriptorMap(const Block0& block0, Error* error = nullptr);

    // Fails with "UNEXPECTED_EOF" below 84 bytes, "NOT_DISKCOPY_IMAGE" unless
    // the private word is 0x0100 and the name length at most 63. Sizes,
    // formats and checksums are the caller's to judge.
    [[nodiscard]] static bool loadDiskCopyHeader(DiskCopy42Header& header, std::span<const uint8_t> bytes,
                                                 Error* error = nullptr);
    // 84 bytes.
    static Bytes dataFromDiskCopyHeader(const DiskCopy42Header& header, Error* error = nullptr);
    // The DiskCopy 4.2 checksum, continued from `checksum` over `bytes`: for
    // each big-endian 16-bit word, add it (modulo 2^32), then rotate the sum
    // right by one bit. Pieces of even length chain into the checksum of the
    // whole; an odd last byte counts as a word with a zero low byte.
    static uint32_t diskCopyChecksum(std::span<const uint8_t> bytes, uint32_t checksum = 0);

    // --- B-tree header record and node descriptor ---------------------------

    // Fail with "UNEXPECTED_EOF" below 106 / 14 bytes, leaving the target as it was.
    [[nodiscard]] static bool loadBTreeHeader(BTHeaderRec& header, std::span<const uint8_t> bytes,
                                              Error* error = nullptr);
    [[nodiscard]] static bool loadBTreeHeader(BTHeaderRec& header, const uint8_t* bytes,
                                              uint64_t length, Error* error = nullptr);
    static Bytes dataFromBTreeHeader(const BTHeaderRec& header, Error* error = nullptr);  // 106 bytes

    [[nodiscard]] static bool loadNodeDescriptor(BTNodeDescriptor& descriptor,
                                                 std::span<const uint8_t> bytes,
                                                 Error* error = nullptr);
    [[nodiscard]] static bool loadNodeDescriptor(BTNodeDescriptor& descriptor, const uint8_t* bytes,
                                                 uint64_t length, Error* error = nullptr);
    static Bytes dataFromNodeDescriptor(const BTNodeDescriptor& descriptor,
                                        Error* error = nullptr);  // 14 bytes

    // --- Catalog keys and record bodies --------------------------------------

    // Fails with "UNEXPECTED_EOF" when no byte is available, when keyLength + 1
    // bytes are not available (the key is then cleared but for keyLength), and
    // when a non-empty key is not valid HFS: keyLength 1 to 5, a name length
    // above 31, or name bytes beyond keyLength (the key is then cleared).
    [[nodiscard]] static bool loadCatalogKey(HFSCatalogKey& key, std::span<const uint8_t> bytes,
                                             Error* error = nullptr);
    [[nodiscard]] static bool loadCatalogKey(HFSCatalogKey& key, const uint8_t* bytes,
                                             uint64_t length, Error* error = nullptr);
    // keyLength + 1 bytes rounded up to even; fields are written only as far as
    // keyLength covers them (index keys come out zero-padded to 37 key bytes).
    static Bytes dataFromCatalogKey(const HFSCatalogKey& key, Error* error = nullptr);
    // The same into `out` (encodedLengthOfCatalogKey bytes at least, which it
    // zeroes first); the encoders below likewise, each into its body's size.
    // They let a build assemble records without a vector for each.
    static void encodeCatalogKey(const HFSCatalogKey& key, std::span<uint8_t> out);
    // The encoded length of a key: keyLength + 1 rounded up to even.
    static uint64_t encodedLengthOfCatalogKey(const HFSCatalogKey& key);

    // Body loaders fail with "UNEXPECTED_EOF" below 70 / 102 / 46 bytes, leaving
    // the target as it was. They do not look at recordType.
    [[nodiscard]] static bool loadFolderRecord(HFSCatalogFolder& folder, std::span<const uint8_t> bytes,
                                               Error* error = nullptr);
    [[nodiscard]] static bool loadFolderRecord(HFSCatalogFolder& folder, const uint8_t* bytes,
                                               uint64_t length, Error* error = nullptr);
    static Bytes dataFromFolderRecord(const HFSCatalogFolder& folder, Error* error = nullptr);
    static void encodeFolderRecord(const HFSCatalogFolder& folder, std::span<uint8_t> out);

    [[nodiscard]] static bool loadFileRecord(HFSCatalogFile& file, std::span<const uint8_t> bytes,
                                             Error* error = nullptr);
    [[nodiscard]] static bool loadFileRecord(HFSCatalogFile& file, const uint8_t* bytes,
                                             uint64_t length, Error* error = nullptr);
    static Bytes dataFromFileRecord(const HFSCatalogFile& file, Error* error = nullptr);
    static void encodeFileRecord(const HFSCatalogFile& file, std::span<uint8_t> out);

    // The loader copies all 32 nodeName bytes; the encoder writes the length
    // byte and at most 31 name bytes (a length above 31 is cut to 31), zeros after.
    [[nodiscard]] static bool loadThreadRecord(HFSCatalogThread& thread, std::span<const uint8_t> bytes,
                                               Error* error = nullptr);
    [[nodiscard]] static bool loadThreadRecord(HFSCatalogThread& thread, const uint8_t* bytes,
                                               uint64_t length, Error* error = nullptr);
    static Bytes dataFromThreadRecord(const HFSCatalogThread& thread, Error* error = nullptr);
    static void encodeThreadRecord(const HFSCatalogThread& thread, std::span<uint8_t> out);

    // --- Extents-overflow key (8 bytes on disk) ------------------------------

    // Fails with "UNEXPECTED_EOF" below 8 bytes.
    [[nodiscard]] static bool loadExtentKey(HFSExtentKey& key, std::span<const uint8_t> bytes,
                                            Error* error = nullptr);
    static Bytes dataFromExtentKey(const HFSExtentKey& key, Error* error = nullptr);
    // Three descriptors, 12 bytes; fails with "UNEXPECTED_EOF" below 12 bytes.
    [[nodiscard]] static bool loadExtentRecord(HFSExtentRecord& record, std::span<const uint8_t> bytes,
                                               Error* error = nullptr);
    static Bytes dataFromExtentRecord(const HFSExtentRecord& record, Error* error = nullptr);

    // --- Dates ---------------------------------------------------------------

    // 1904-01-01 00:00:00 in the current local time zone (the value of TZ at the call).
    static HostDate referenceDate();
    // Reference + the unsigned seconds; null with "UNKNOWN_ERROR" when the
    // reference instant cannot be formed.
    static std::optional<HostDate> cocoaDateFromHFSDate(uint32_t hfsDate, Error* error = nullptr);
    // Round-half-even of (date - reference), low 32 bits; a null date gives 0.
    static uint32_t hfsDateFromCocoaDate(std::optional<HostDate> date, Error* error = nullptr);
    // Null with an NSOSStatusErrorDomain error when the conversion fails.
    static std::optional<HostDate> cocoaDateFromUTCDate(UTCDateTime utcDate, Error* error = nullptr);
    // All fields 0 with an NSOSStatusErrorDomain error when the date is null,
    // before 1904-01-01 UTC or beyond the 48-bit seconds.
    static UTCDateTime utcDateFromCocoaDate(std::optional<HostDate> date, Error* error = nullptr);

    // --- Names ---------------------------------------------------------------
    // In the name encoding of the thread's HFSNameEncodingScope, Mac OS Roman
    // by default; "Mac OS Roman" below stands for it.

    // Writes the length byte and up to min(bufferSize - 1, 255) Mac OS Roman
    // bytes, ':' as '/', cut between two characters. A name that cannot be
    // converted writes length 0. Bytes
    // after the name are left as they were; buffer size 0 writes nothing.
    static void encodeHFSFilename(std::string_view name, uint8_t* buffer, uint64_t bufferSize);
    static void encodeHFSFilename(std::string_view name, std::span<uint8_t> buffer);
    // Null when the buffer size is 0; a length byte beyond the buffer is cut.
    static std::optional<std::string> decodeHFSFilenameFromBuffer(const uint8_t* buffer,
                                                                  uint64_t bufferSize);
    static std::optional<std::string> decodeHFSFilenameFromBuffer(std::span<const uint8_t> buffer);
    // The name bytes without length byte, as many as the name takes (at most
    // lengthOfHFSEncodedFilename, never padded), cut after byte 255 between two
    // characters; empty when the name cannot be converted.
    static Bytes encodeHFSFilename(std::string_view name);
    // The first min(count, 255) bytes, '/' as ':', zero bytes as U+0000.
    static std::string decodeHFSFilename(std::span<const uint8_t> bytes);
    // True when the host form of these name bytes (decodeHFSFilename) carries
    // escapes: bytes the encoding cannot read back as themselves, or a '%'
    // written "%25". The host name then differs from what a Mac shows.
    static bool isHFSFilenameEscaped(std::span<const uint8_t> bytes);
    // Mac OS Roman text as UTF-8, every byte as it stands (no ':'/'/' exchange),
    // for text that is not a name, such as a checker's output.
    static std::string stringFromMacRoman(std::span<const uint8_t> bytes);
    // The UTF-16 length of the name: an upper bound of its Mac OS Roman length
    // (times the most bytes a character takes, in a multi-byte name encoding).
    static uint64_t lengthOfHFSEncodedFilename(std::string_view name);
    // The longest prefix of at most `limit` name bytes that ends between two
    // characters of the thread's name encoding (HFSNameEncoding.h): `limit`
    // itself in a single-byte encoding, never half a double-byte character.
    static size_t characterBoundary(std::span<const uint8_t> bytes, size_t limit);
};

// While one lives on a thread, HFS dates there are converted against the
// reference instant of the zone as it was when the scope began (a build:
// its dates all agree, and TZ is not looked up for every date).
class HFSReferenceDateScope {
public:
    HFSReferenceDateScope();
    ~HFSReferenceDateScope();
    HFSReferenceDateScope(const HFSReferenceDateScope&) = delete;
    HFSReferenceDateScope& operator=(const HFSReferenceDateScope&) = delete;

private:
    std::optional<HostDate> instant_;
    const std::optional<HostDate>* previous_;
};

}  // namespace hfs
