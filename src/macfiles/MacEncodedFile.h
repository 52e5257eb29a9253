// Host files that carry a whole Mac file: MacBinary (I, II, III) and BinHex 4.0.
//
// Recognition is by content, never by name: a MacBinary II/III header must
// pass its CRC-16/XMODEM (bytes 0-123, stored at 124), a MacBinary I header
// must have its zero bytes in place, a sane name length and fork lengths that
// account for the file's size, and a BinHex file must decode completely with
// all three CRCs right. Anything else is an ordinary file.
//
// The forks are never loaded whole: MacBinary forks are byte ranges of the
// host file; BinHex forks are decoded on the way by BinHexForkReader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "support/FileHandle.h"
#include "support/QWFileInfo.h"

namespace hfs {

struct MacEncodedFile {
    enum class Format { MacBinary, BinHex };
    Format format = Format::MacBinary;
    Bytes macName;  // the name as the encoding stores it: Mac OS Roman, 1 to 63 bytes
    uint32_t typeCode = 0;
    uint32_t creatorCode = 0;
    uint16_t finderFlags = 0;  // on-desk and inited already cleared
    uint16_t extendedFinderFlags = 0;
    QWFileInfoPoint location;
    bool isLocked = false;
    std::optional<uint32_t> creationDate;      // HFS dates (seconds since 1904, local time)
    std::optional<uint32_t> modificationDate;
    // MacBinary: where each fork lies in the host file. BinHex: offsets are 0
    // and the forks must be read through BinHexForkReader.
    uint64_t dataForkOffset = 0;
    uint64_t dataForkLength = 0;
    uint64_t resourceForkOffset = 0;
    uint64_t resourceForkLength = 0;
};

// CRC-16/XMODEM (polynomial 0x1021, initial value 0), the CRC of both formats.
uint16_t crc16XMODEM(std::span<const uint8_t> bytes, uint16_t crc = 0);

// The MacBinary header of a file of `fileSize` bytes whose first 128 bytes are
// `header`, or nothing when it is not one.
std::optional<MacEncodedFile> decodeMacBinaryHeader(std::span<const uint8_t> header, uint64_t fileSize);

// Reads the host file and recognises either format. Nothing for an ordinary
// file; I/O failures count as "not recognised" (the file is then copied as it
// is, and any read error shows up there). `damaged`, when given, is set when
// the file starts like BinHex (its header line and the opening ':') but does
// not decode: cut short, a character outside the alphabet, or a CRC wrong.
std::optional<MacEncodedFile> decodeMacEncodedFile(const std::filesystem::path& file, bool* damaged = nullptr);

namespace detail {
// How many of a file's first bytes one read takes when its contents are
// recognised: enough for every header, and for most files to tell BinHex or not.
inline constexpr size_t kRecognitionPrefixLength = 4096;
// Reads the first bytes of an open file of `size` bytes, at most buffer.size(),
// with read() (the file offset ends just past them); how many were read
// (fewer when the file ends early), nothing on a read error.
std::optional<size_t> readFilePrefix(int fd, uint64_t size, std::span<uint8_t> buffer);
// decodeMacEncodedFile of a regular file of `size` bytes already open as `fd`
// (which stays open), whose first bytes `prefix` have been read with
// readFilePrefix. `readBeyondPrefix`, when given, says whether telling took
// more of the file than the prefix (a text file that might have been BinHex).
std::optional<MacEncodedFile> decodeMacEncodedOpenFile(int fd, const std::filesystem::path& path, uint64_t size,
                                                       std::span<const uint8_t> prefix, bool* damaged = nullptr,
                                                       bool* readBeyondPrefix = nullptr);
// True when a file's first bytes `prefix` (the whole file when `wholeFile`)
// already say it is no BinHex: its banner line is not in them before a zero
// byte, or before their end when nothing follows. Then decodeMacEncodedOpenFile
// reads nothing beyond the prefix, and is told at the cost of a byte search.
bool isBinHexRuledOutByPrefix(std::span<const uint8_t> prefix, bool wholeFile);
}  // namespace detail

// Streams one fork of a BinHex file, decoding as it goes.
class BinHexForkReader {
public:
    // Null when the file cannot be opened or is not valid BinHex.
    static std::unique_ptr<BinHexForkReader> open(const std::filesystem::path& file, bool resourceFork,
                                                  Error* error = nullptr);
    ~BinHexForkReader();
    // Fills `buffer` with the fork's next bytes; 0 at its end. Throws
    // FileHandleException on I/O failure or when the file no longer decodes.
    size_t read(std::span<uint8_t> buffer);

    struct Decoder;  // the decoded byte stream; defined in the source file

private:
    explicit BinHexForkReader(std::unique_ptr<Decoder> decoder, uint64_t skip, uint64_t length);
    std::unique_ptr<Decoder> decoder_;
    uint64_t skip_;
    uint64_t remaining_;
};

}  // namespace hfs
