// MacBinary I, II and III headers.
//
// Header layout (128 bytes, big-endian):
//   0  old version (0)          1  name length (1-63)     2  name (63 bytes)
//  65  type                    69  creator               73  Finder flags, high byte
//  74  zero                    75  vertical position     77  horizontal position
//  79  window/folder ID        81  protected (bit 0)     82  zero
//  83  data fork length        87  resource fork length  91  creation date (HFS)
//  95  modification date       99  Get Info comment length (II)
// 101  Finder flags, low byte (II)                      102  "mBIN" (III)
// 106  script (III)           107  extended Finder flags (III)
// 120  secondary header length (II)                     122  version, 123 minimum version
// 124  CRC-16/XMODEM of bytes 0-123 (II)
// The data fork follows the header (and any secondary header) padded to 128
// bytes, the resource fork follows the data fork padded to 128 bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "codec/BigEndian.h"
#include "host/HostSidecars.h"
#include "codec/HFSSerialization.h"
#include "macfiles/MacBinary.h"
#include "macfiles/MacEncodedFile.h"

namespace hfs {
namespace {

constexpr uint64_t kHeaderSize = 128;
constexpr uint32_t kMaxForkLength = 0x7FFFFFFF;  // HFS forks are signed 32-bit

constexpr uint64_t pad128(uint64_t n) { return (n + 127) / 128 * 128; }

bool allZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

uint16_t crc16XMODEM(std::span<const uint8_t> bytes, uint16_t crc) {
    for (uint8_t byte : bytes) {
        crc = static_cast<uint16_t>(crc ^ (uint16_t{byte} << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::optional<MacEncodedFile> decodeMacBinaryHeader(std::span<const uint8_t> header, uint64_t fileSize) {
    if (header.size() < kHeaderSize || fileSize < kHeaderSize) return std::nullopt;
    BigEndianReader r(header.first(kHeaderSize));
    const uint8_t nameLength = r.u8(1);
    if (r.u8(0) != 0 || r.u8(74) != 0 || r.u8(82) != 0 || nameLength < 1 || nameLength > 63) {
        return std::nullopt;
    }
    std::span<const uint8_t> name = r.slice(2, nameLength);
    if (std::find(name.begin(), name.end(), uint8_t{0}) != name.end()) return std::nullopt;

    const bool isVersion2 = crc16XMODEM(header.first(124)) == r.u16(124);
    const uint32_t dataLength = r.u32(83);
    const uint32_t resourceLength = r.u32(87);
    if (dataLength > kMaxForkLength || resourceLength > kMaxForkLength) return std::nullopt;

    uint64_t dataStart = kHeaderSize;
    if (isVersion2) {
        dataStart += pad128(r.u16(120));
    } else if (!allZero(header.subspan(99, 27))) {
        // A MacBinary I header leaves everything after the dates zero.
        return std::nullopt;
    }
    const uint64_t resourceStart = dataStart + pad128(dataLength);
    const uint64_t contentEnd = resourceLength > 0 ? resourceStart + resourceLength : dataStart + dataLength;
    if (fileSize < contentEnd) return std::nullopt;
    // Without a CRC only the lengths vouch for the header: they must account
    // for the file exactly, up to the padding of the last fork.
    if (!isVersion2 && fileSize > pad128(contentEnd)) return std::nullopt;

    MacEncodedFile file;
    file.format = MacEncodedFile::Format::MacBinary;
    file.macName.assign(name.begin(), name.end());
    file.typeCode = r.u32(65);
    file.creatorCode = r.u32(69);
    uint16_t flags = static_cast<uint16_t>(r.u8(73) << 8);
    if (isVersion2) flags |= r.u8(101);
    file.finderFlags = static_cast<uint16_t>(flags & ~kFinderFlagsRecomputed);
    if (isVersion2 && r.u32(102) == 0x6D42494E) {  // "mBIN": MacBinary III
        file.extendedFinderFlags = static_cast<uint16_t>(r.u8(107) << 8);
    }
    file.location = QWFileInfoPoint{r.u16(75), r.u16(77)};
    file.isLocked = (r.u8(81) & 0x01) != 0;
    if (uint32_t d = r.u32(91); d != 0) file.creationDate = d;
    if (uint32_t d = r.u32(95); d != 0) file.modificationDate = d;
    file.dataForkOffset = dataStart;
    file.dataForkLength = dataLength;
    file.resourceForkOffset = resourceStart;
    file.resourceForkLength = resourceLength;
    return file;
}

namespace detail {

std::optional<MacEncodedFile> decodeBinHexOpenFile(int fd, const std::filesystem::path& path, uint64_t size,
                                                   std::span<const uint8_t> prefix, bool* damaged,
                                                   bool* readBeyondPrefix);  // BinHex.cpp

std::optional<size_t> readFilePrefix(int fd, uint64_t size, std::span<uint8_t> buffer) {
    // The length fstat gave saves the read that would only find the end.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
    size_t done = 0;
    while (done < want) {
        ssize_t n = ::read(fd, buffer.data() + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

std::optional<MacEncodedFile> decodeMacEncodedOpenFile(int fd, const std::filesystem::path& path, uint64_t size,
                                                       std::span<const uint8_t> prefix, bool* damaged,
                                                       bool* readBeyondPrefix) {
    if (damaged != nullptr) *damaged = false;
    if (readBeyondPrefix != nullptr) *readBeyondPrefix = false;
    if (prefix.size() >= kHeaderSize) {
        if (auto macBinary = decodeMacBinaryHeader(prefix.first(kHeaderSize), size)) return macBinary;
    }
    return decodeBinHexOpenFile(fd, path, size, prefix, damaged, readBeyondPrefix);
}

}  // namespace detail

std::optional<MacEncodedFile> decodeMacEncodedFile(const std::filesystem::path& path, bool* damaged) {
    if (damaged != nullptr) *damaged = false;
    // Never through a link, never blocking on a FIFO put in the file's place.
    struct stat st {};
    int fd = detail::openRegularFile(path, &st);
    if (fd < 0) return std::nullopt;
    uint8_t prefix[detail::kRecognitionPrefixLength];
    std::optional<MacEncodedFile> file;
    if (std::optional<size_t> n = detail::readFilePrefix(fd, static_cast<uint64_t>(st.st_size), prefix)) {
        file = detail::decodeMacEncodedOpenFile(fd, path, static_cast<uint64_t>(st.st_size),
                                                std::span<const uint8_t>(prefix, *n), damaged);
    }
    ::close(fd);
    return file;
}

std::optional<Bytes> MacBinary::headerForItem(const MacItemInfo& item, uint64_t dataForkLength,
                                              uint64_t resourceForkLength) {
    if (item.isFolder || item.macName.empty() || item.macName.size() > kLongestName) return std::nullopt;
    if (dataForkLength > kMaxForkLength || resourceForkLength > kMaxForkLength) return std::nullopt;
    Bytes out(kHeaderSize, 0);
    BigEndianWriter w(out);
    const std::array<uint8_t, 32>& info = item.finderInfo;
    w.u8(1, static_cast<uint8_t>(item.macName.size()));
    w.bytes(2, item.macName.data(), item.macName.size());
    w.bytes(65, info.data(), 8);  // fdType, fdCreator
    w.u8(73, info[8]);            // fdFlags, high byte
    w.bytes(75, info.data() + 10, 6);  // fdLocation v, h; fdFldr
    w.u8(81, item.isLocked ? 0x01 : 0x00);
    w.u32(83, static_cast<uint32_t>(dataForkLength));
    w.u32(87, static_cast<uint32_t>(resourceForkLength));
    // An absent date stays 0, which readers take as "none".
    if (item.creationDate) w.u32(91, HFSSerialization::hfsDateFromCocoaDate(item.creationDate));
    if (item.modificationDate) w.u32(95, HFSSerialization::hfsDateFromCocoaDate(item.modificationDate));
    w.u8(101, info[9]);  // fdFlags, low byte
    if (item.extendedFinderFlags() != 0) {
        w.u32(102, 0x6D42494E);  // "mBIN"
        w.u8(107, info[24]);     // fdXFlags, high byte
        w.u8(122, 130);
    } else {
        w.u8(122, 129);
    }
    w.u8(123, 129);
    w.u16(124, crc16XMODEM(std::span<const uint8_t>(out.data(), 124)));
    return out;
}

}  // namespace hfs
