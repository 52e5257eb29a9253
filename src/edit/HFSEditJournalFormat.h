// The edit journal's file: its layout, and the file layer that writes it.
//
// A journal is a header sector followed by records, all big-endian:
//
//   header (512 bytes)
//   offset  size  field
//        0    16  magic "folder2hfs jrnl" and a zero byte
//       16     4  version (2; a journal of version 1, which has no zero
//                 records, reads the same)
//       20     4  header length (512)
//       24     8  nonce: random per journal, part of every record's checksum,
//                 so that bytes left in the file's blocks by an earlier
//                 journal never pass for records of this one
//       32     8  the image file's length before the edit
//       40     4  record count
//       44     4  zero
//       48     8  journal length (header and records), or 0 while the
//                 journal is being written: the commit writes the header
//                 with 0, then the records, syncs, and only then writes the
//                 real length and syncs again. A header with 0 proves that
//                 the image was never touched.
//       56     4  CRC-32 of bytes 0-55
//       60   452  zero
//
//   record (16 bytes, then the old bytes unless it is a zero record)
//        0     8  offset in the image file
//        8     4  bits 0-30: length, 1 to 1 MiB (a longer range takes
//                 several records); bit 31: a zero record, whose old bytes
//                 were all zero and are not in the journal
//       12     4  CRC-32 of the nonce (8 bytes), the offset (8), bytes 8-11
//                 of the record (4) and the old bytes (none in a zero record)
//       16     -  the old bytes: `length` of them, none in a zero record
//
// Old bytes are kept only for the part of a change that lies inside the
// image's old length; what a change adds past the end goes away when the image
// is cut back to that length. The free blocks that new forks go into are
// mostly holes of a sparse image, or zeros: those take a zero record each
// (1 MiB at most), so that an edit does not copy them into the journal.
// Playing a zero record writes zeros over its range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "edit/HFSEditFaults.h"
#include "support/FileHandle.h"

namespace hfs::journal {

inline constexpr char kMagic[16] = "folder2hfs jrnl";
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kOldestVersion = 1;
inline constexpr uint32_t kHeaderLength = 512;
inline constexpr uint32_t kHeaderChecksummed = 56;
inline constexpr uint32_t kRecordHeaderLength = 16;
inline constexpr uint32_t kMaxRecordLength = 1u << 20;
inline constexpr uint32_t kZeroRecordFlag = 1u << 31;

struct Header {
    uint64_t nonce = 0;
    uint64_t imageLength = 0;
    uint32_t recordCount = 0;
    uint64_t journalLength = 0;  // 0: not complete
};

// What the first sector of a file at the journal's place says.
enum class HeaderState {
    Complete,     // ours, with its length: the image may be half written
    Unfinished,   // ours, length 0: the commit stopped before touching the image
    Torn,         // shorter than a header, all zero, or failing its checksum
    Foreign,      // not a journal of ours (another magic)
    NewerVersion  // ours, from a version that this one cannot read
};

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);
// `lengthField` is bytes 8-11 of the record: its length, with kZeroRecordFlag
// for a zero record, whose `oldBytes` are empty.
uint32_t recordChecksum(uint64_t nonce, uint64_t offset, uint32_t lengthField, std::span<const uint8_t> oldBytes);
// The checksum of a record of old bytes, and of a zero record.
uint32_t recordChecksum(uint64_t nonce, uint64_t offset, std::span<const uint8_t> oldBytes);
uint32_t zeroRecordChecksum(uint64_t nonce, uint64_t offset, uint32_t length);
// kMaxRecordLength zero bytes, for playing zero records.
std::span<const uint8_t> zeroBytes(size_t length);

Bytes encodeHeader(const Header& header);
// Decodes what there is of a header: `bytes` may be shorter than one.
HeaderState decodeHeader(std::span<const uint8_t> bytes, Header* header);
Bytes encodeRecordHeader(uint64_t nonce, uint64_t offset, std::span<const uint8_t> oldBytes);
Bytes encodeZeroRecord(uint64_t nonce, uint64_t offset, uint32_t length);

// A failed system call of the file layer.
struct IOFailure {
    bool writing = true;
    int code = 0;
    std::filesystem::path path;
};
// The fault hook stopped the journal where it stood (HFSEditFaults.h).
struct Stopped {};

// The file layer: every write, sync and removal asks the fault hook first and
// throws IOFailure or Stopped. Writes and reads go on until every byte is done.
void writeAt(int fd, std::span<const uint8_t> data, uint64_t offset, const std::filesystem::path& path);
// Writes `pieces` one after another from `offset`, as one write.
void writeAt(int fd, std::span<const std::span<const uint8_t>> pieces, uint64_t offset,
             const std::filesystem::path& path);
void truncateTo(int fd, uint64_t length, const std::filesystem::path& path);
void syncFile(int fd, const std::filesystem::path& path);
// Syncs the folder holding `file`, so that its creation or removal lasts.
void syncFolderOf(const std::filesystem::path& file);
void removeFile(const std::filesystem::path& path);
// Reads up to `out.size()` bytes; fewer only at the end of the file.
size_t readAt(int fd, std::span<uint8_t> out, uint64_t offset, const std::filesystem::path& path);

// The error a person reads for an IOFailure: "Could not write '...': ...".
void generateIOError(Error* error, const IOFailure& failure);

// Runs one whole commit or recovery of `image`: a stop of the fault hook and a
// lack of memory end it with their errors here, an I/O failure through
// `onIOFailure`, which says what it meant for the image.
bool runGuarded(const std::filesystem::path& image, Error* error, const std::function<bool()>& step,
                const std::function<void(const IOFailure&)>& onIOFailure);

// Closes a descriptor when the scope ends, as a killed process's are.
class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd) : fd_(fd) {}
    ~ScopedDescriptor();
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace hfs::journal
