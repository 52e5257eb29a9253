// The journal's layout and its file layer (HFSEditJournalFormat.h).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "codec/BigEndian.h"
#include "edit/HFSEditJournalFormat.h"

namespace hfs::journal {
namespace {

// CRC-32 of IEEE 802.3 (the polynomial of zip and PNG), reflected, eight
// bytes a step: table k gives the CRC of a byte followed by k zero bytes, so
// that the eight lookups of a step are independent of one another.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
// Worked out at compile time. Table 0 shifts each byte value through the polynomial one bit at a
// time: 128 reaches 1 after seven shifts, and the eighth gives 0xEDB88320. Each later table sends
// the entry of the table before it through one more zero byte, so they must be filled in order.
constexpr CrcTables makeCrcTables() {
    CrcTables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t n = 0; n < 256; ++n) tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
    return tables;
}
constexpr CrcTables kCrcTables = makeCrcTables();

// Built byte by byte because the reflected CRC takes the byte at the lowest address first,
// whatever the host's byte order, and because `p` need not be aligned.
uint32_t littleEndian32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Asks the fault hook about the next operation; a planned failure sets errno
// and answers false, a planned stop throws.
bool hookAllows(HFSEditOperation kind) {
    switch (HFSEditFaultScope::before(kind)) {
        case HFSEditFaultAction::Proceed:
            return true;
        case HFSEditFaultAction::Fail:
            // Callers build their IOFailure from errno, so a planned failure reaches them just as
            // a failed system call does.
            errno = HFSEditFaultScope::errorCode();
            return false;
        case HFSEditFaultAction::Stop:
            throw Stopped{};
    }
    return true;
}

// Does not ask the fault hook, so writeAt can still use it to land the first half of a write after
// a planned stop.
void writeAll(int fd, std::span<const uint8_t> data, uint64_t offset, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno and would keep the loop going for ever, so it counts as EIO.
        if (n <= 0) throw IOFailure{true, n < 0 ? errno : EIO, path};
        done += static_cast<size_t>(n);
    }
}

// The pieces from `offset` with pwritev, as many at a call as the kernel takes.
void writeAllPieces(int fd, std::span<const std::span<const uint8_t>> pieces, uint64_t offset,
                    const std::filesystem::path& path) {
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    // Empty pieces are left out: a call holding nothing but empty ones would return 0, which is
    // taken for a failure below.
    for (const std::span<const uint8_t>& piece : pieces)
        if (!piece.empty()) vectors.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
    size_t first = 0;
    while (first < vectors.size()) {
        // pwritev refuses more than IOV_MAX pieces at a call, so a longer list takes several turns
        // of the loop.
        const int count = static_cast<int>(std::min<size_t>(vectors.size() - first, IOV_MAX));
        const ssize_t n = ::pwritev(fd, vectors.data() + first, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw IOFailure{true, n < 0 ? errno : EIO, path};
        offset += static_cast<uint64_t>(n);
        // Past the pieces written whole, into the one written in part.
        for (size_t done = static_cast<size_t>(n); done > 0;) {
            // With pieces of 16 and 100 bytes and 50 written, the first turn uses up 16 and moves
            // `first` on; the second takes 34, leaving 66 bytes of the second piece for the next
            // pwritev.
            iovec& vector = vectors[first];
            const size_t step = std::min(done, vector.iov_len);
            vector.iov_base = static_cast<uint8_t*>(vector.iov_base) + step;
            vector.iov_len -= step;
            done -= step;
            if (vector.iov_len == 0) ++first;
        }
    }
}

}  // namespace

// Takes and returns a finished CRC: the inversion here undoes the one at the end of the call
// before. So crc32(b, crc32(a)) equals the CRC of a followed by b, and empty data gives `crc` back
// unchanged.
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
    const auto& t = kCrcTables;
    crc = ~crc;
    const uint8_t* p = data.data();
    size_t left = data.size();
    for (; left >= 8; left -= 8, p += 8) {
        const uint32_t low = littleEndian32(p) ^ crc, high = littleEndian32(p + 4);
        // The first byte still has seven bytes after it in this step, hence table 7; the last has
        // none, hence table 0. The running CRC touches only the first four bytes, through `low`.
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; left > 0; --left, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The nonce is not stored in the record, so it is put back in front here. As the offset and the
// raw length field are covered too, a record with a changed place, length or zero flag fails just
// as one with changed old bytes does.
uint32_t recordChecksum(uint64_t nonce, uint64_t offset, uint32_t lengthField, std::span<const uint8_t> oldBytes) {
    std::array<uint8_t, 20> prefix{};
    BigEndianSpanWriter out{std::span(prefix)};
    out.u32(0, static_cast<uint32_t>(nonce >> 32));
    out.u32(4, static_cast<uint32_t>(nonce));
    out.u32(8, static_cast<uint32_t>(offset >> 32));
    out.u32(12, static_cast<uint32_t>(offset));
    out.u32(16, lengthField);
    return crc32(oldBytes, crc32(prefix));
}

uint32_t recordChecksum(uint64_t nonce, uint64_t offset, std::span<const uint8_t> oldBytes) {
    // The size must stay within kMaxRecordLength; one of 2^31 or more would run into the zero
    // flag's bit.
    return recordChecksum(nonce, offset, static_cast<uint32_t>(oldBytes.size()), oldBytes);
}

uint32_t zeroRecordChecksum(uint64_t nonce, uint64_t offset, uint32_t length) {
    // A length of 4096 gives the field 0x80001000. walkRecords passes the field as it read it,
    // with empty old bytes, and so gets the same sum.
    return recordChecksum(nonce, offset, length | kZeroRecordFlag, {});
}

std::span<const uint8_t> zeroBytes(size_t length) {
    static const Bytes zeros(kMaxRecordLength, 0);
    // The one buffer is shared by all calls and lives until the program ends, so the span stays
    // valid. A request above kMaxRecordLength gets a shorter span, not an error.
    return std::span(zeros).first(std::min<size_t>(length, zeros.size()));
}

Bytes encodeHeader(const Header& header) {
    Bytes bytes(kHeaderLength, 0);
    BigEndianWriter out(bytes);
    out.bytes(0, kMagic, sizeof kMagic);
    out.u32(16, kVersion);
    out.u32(20, kHeaderLength);
    out.u64(24, header.nonce);
    out.u64(32, header.imageLength);
    out.u32(40, header.recordCount);
    out.u64(48, header.journalLength);
    // Must come last, since it covers every field set above. The bytes not set stay zero from the
    // fill, and decodeHeader insists on that for bytes 44-47.
    out.u32(kHeaderChecksummed, crc32(std::span(bytes).first(kHeaderChecksummed)));
    return bytes;
}

HeaderState decodeHeader(std::span<const uint8_t> bytes, Header* header) {
    // A crash between creating the file and its first sector reaching the
    // disk leaves it short, or as long as it was planned and full of zeros.
    if (bytes.size() < kHeaderLength) return HeaderState::Torn;
    const auto first = bytes.first(kHeaderLength);
    // Tested before the magic, or a sector of zeros would count as Foreign and recoverLocked would
    // refuse it instead of removing it.
    if (std::all_of(first.begin(), first.end(), [](uint8_t b) { return b == 0; })) return HeaderState::Torn;
    if (std::memcmp(first.data(), kMagic, sizeof kMagic) != 0) return HeaderState::Foreign;
    BigEndianReader in(first);
    // Checked before the version and the other fields, so that a damaged version number is not
    // reported as a newer version.
    if (in.u32(kHeaderChecksummed) != crc32(first.first(kHeaderChecksummed))) return HeaderState::Torn;
    if (in.u32(16) < kOldestVersion || in.u32(16) > kVersion) return HeaderState::NewerVersion;
    if (in.u32(20) != kHeaderLength || in.u32(44) != 0) return HeaderState::Foreign;
    header->nonce = in.u64(24);
    header->imageLength = in.u64(32);
    header->recordCount = in.u32(40);
    header->journalLength = in.u64(48);
    if (!in.ok()) return HeaderState::Torn;
    return header->journalLength == 0 ? HeaderState::Unfinished : HeaderState::Complete;
}

// Makes only the 16 bytes; the old bytes must follow them directly in the journal. Their length
// must be 1 to kMaxRecordLength, or walkRecords refuses the whole journal.
Bytes encodeRecordHeader(uint64_t nonce, uint64_t offset, std::span<const uint8_t> oldBytes) {
    Bytes bytes(kRecordHeaderLength, 0);
    BigEndianWriter out(bytes);
    out.u64(0, offset);
    out.u32(8, static_cast<uint32_t>(oldBytes.size()));
    out.u32(12, recordChecksum(nonce, offset, oldBytes));
    return bytes;
}

// The next record starts right after these 16 bytes, however long the range is.
Bytes encodeZeroRecord(uint64_t nonce, uint64_t offset, uint32_t length) {
    Bytes bytes(kRecordHeaderLength, 0);
    BigEndianWriter out(bytes);
    out.u64(0, offset);
    out.u32(8, length | kZeroRecordFlag);
    out.u32(12, zeroRecordChecksum(nonce, offset, length));
    return bytes;
}

void writeAt(int fd, std::span<const uint8_t> data, uint64_t offset, const std::filesystem::path& path) {
    try {
        // The hook counts the whole call as one write, however many pwrite calls it takes. An
        // IOFailure thrown here passes the handler below, so a planned failure writes nothing.
        if (!hookAllows(HFSEditOperation::Write)) throw IOFailure{true, errno, path};
    } catch (const Stopped&) {
        // A write cut short by the stop lands its first half: a torn write.
        writeAll(fd, data.first(data.size() / 2), offset, path);
        throw;
    }
    writeAll(fd, data, offset, path);
}

void writeAt(int fd, std::span<const std::span<const uint8_t>> pieces, uint64_t offset,
             const std::filesystem::path& path) {
    try {
        if (!hookAllows(HFSEditOperation::Write)) throw IOFailure{true, errno, path};
    } catch (const Stopped&) {
        // Torn as a single write is: its first half lands.
        size_t total = 0;
        for (const auto& piece : pieces) total += piece.size();
        size_t half = total / 2;
        for (const auto& piece : pieces) {
            // For pieces of 16 and 4096 bytes half is 2056: the first lands whole, then 2040 bytes
            // of the second.
            const size_t length = std::min(half, piece.size());
            if (length == 0) break;
            writeAll(fd, piece.first(length), offset, path);
            offset += length;
            half -= length;
        }
        throw;
    }
    writeAllPieces(fd, pieces, offset, path);
}

void truncateTo(int fd, uint64_t length, const std::filesystem::path& path) {
    // Counts as a Write for the hook, but a stop here leaves the length as it was: there is no
    // half of a truncation.
    if (!hookAllows(HFSEditOperation::Write)) throw IOFailure{true, errno, path};
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) throw IOFailure{true, errno, path};
}

void syncFile(int fd, const std::filesystem::path& path) {
    if (!hookAllows(HFSEditOperation::Sync)) throw IOFailure{true, errno, path};
    // Throwing keeps later steps from running: playComplete removes the journal only once the
    // image's sync has succeeded.
    if (::fsync(fd) != 0) throw IOFailure{true, errno, path};
}

void syncFolderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    // A bare file name has an empty parent path, which open would not accept; it means the current
    // folder.
    if (folder.empty()) folder = ".";
    if (!hookAllows(HFSEditOperation::Sync)) throw IOFailure{true, errno, folder};
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw IOFailure{true, errno, folder};
    ScopedDescriptor closer(fd);
    // Some file systems cannot sync a folder and say so; that is no failure.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) throw IOFailure{true, errno, folder};
}

void removeFile(const std::filesystem::path& path) {
    if (!hookAllows(HFSEditOperation::Remove)) throw IOFailure{true, errno, path};
    // A file that is already gone is what the caller wanted. The removal is sure to outlast a
    // power cut only after syncFolderOf.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw IOFailure{true, errno, path};
}

size_t readAt(int fd, std::span<uint8_t> out, uint64_t offset, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw IOFailure{false, errno, path};
        // The end of the file is not thrown as a failure: 16 bytes asked for with 10 left returns
        // 10, and the caller compares the count.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool runGuarded(const std::filesystem::path& image, Error* error, const std::function<bool()>& step,
                const std::function<void(const IOFailure&)>& onIOFailure) {
    try {
        // When the step itself answers false it has already set its own error. Exceptions other
        // than the three caught here pass on to the caller.
        return step();
    } catch (const IOFailure& failure) {
        onIOFailure(failure);
    } catch (const Stopped&) {
        // Nothing is undone after a stop: the files stay as they were at that moment, for the next
        // recovery to find.
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "JOURNAL_STOPPED %@", image.string());
    } catch (const std::bad_alloc&) {
        QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "OUT_OF_MEMORY");
    }
    return false;
}

// Uses the code saved at the throw, since closing descriptors on the way out may have changed
// errno.
void generateIOError(Error* error, const IOFailure& failure) {
    if (failure.writing) {
        QWGenerateError(error, NSPOSIXErrorDomain, failure.code, "COULD_NOT_WRITE %@ %@", failure.path.string(),
                        std::strerror(failure.code));
    } else {
        QWGenerateError(error, NSPOSIXErrorDomain, failure.code, "COULD_NOT_READ %@ %@", failure.path.string(),
                        std::strerror(failure.code));
    }
}

ScopedDescriptor::~ScopedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace hfs::journal
