/*
 * Translates between AppleDouble-style containers and the program's own records of Mac metadata
 * and forks. Reading goes through a range-reader callback, so a single parser serves both open
 * files and byte buffers: it checks the signature, then the entry table, then each entry's range
 * before decoding it into one record. A damaged entry makes the whole parse fail, with the reason
 * left in optional out parameters. Writing takes two steps: a list of entries is made for an item,
 * then laid out as header, table and held bytes. Forks are given there only as lengths, so their
 * contents have to be appended afterwards, in list order.
 */
#include "macfiles/AppleDouble.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "codec/BigEndian.h"
#include "host/HostSidecars.h"

namespace hfs {
namespace {

constexpr uint32_t kVersion1 = 0x00010000;
constexpr uint32_t kVersion2 = kAppleDoubleVersion2;
constexpr uint32_t kVersionNetatalkAttribute = kAppleDoubleNetatalkAttributeVersion;

constexpr uint32_t kEntryDataFork = kAppleEntryDataFork;
constexpr uint32_t kEntryResourceFork = kAppleEntryResourceFork;
constexpr uint32_t kEntryRealName = kAppleEntryRealName;
constexpr uint32_t kEntryFileDates = kAppleEntryFileDates;
constexpr uint32_t kEntryFinderInfo = kAppleEntryFinderInfo;
constexpr uint32_t kEntryMacFileInfo = kAppleEntryMacFileInfo;

constexpr uint64_t kFileDatesLength = 16;
constexpr uint64_t kMacFileInfoLength = 4;
constexpr uint32_t kMacFileInfoLocked = 0x00000001;

// The entries any reader of this file needs are small; anything longer than
// this in the Finder information entry is an appended attribute block.
constexpr uint64_t kFinderInfoLength = 32;
// Longer real names are cut: no Mac name is longer.
constexpr uint64_t kLongestRealName = 255;

// One row of the entry table. The file stores 32-bit offsets and lengths; they are widened here so
// that sums with them cannot wrap.
struct Entry {
    uint32_t id = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The stored value is a signed count of seconds from the format's own zero date, so 0xFFFFFFFF
// means one second before it, not a date far in the future.
std::optional<HostDate> appleDoubleDate(uint32_t raw) {
    if (raw == kAppleDoubleUnknownDate) return std::nullopt;
    return static_cast<double>(static_cast<int32_t>(raw)) - kAppleDoubleDateOffset;
}

// Always returns false, so that decodeEntry can report and leave in one statement. Either pointer
// may be null when the caller does not want the detail.
bool fail(AppleDoubleProblem* problem, AppleDoubleProblem what, uint32_t* entryID, uint32_t id) {
    if (problem != nullptr) *problem = what;
    if (entryID != nullptr) *entryID = id;
    return false;
}

// Reads a small entry whole; its range has already been checked.
std::optional<Bytes> entryBytes(const AppleDoubleRangeReader& read, const Entry& entry, uint64_t length) {
    Bytes bytes(static_cast<size_t>(length));
    if (!read(entry.offset, bytes)) return std::nullopt;
    return bytes;
}

// A fork entry as a fork source; nothing when its bytes cannot be read.
std::optional<HostForkSource> forkOfEntry(const Entry& entry, const AppleDoubleRangeReader& read,
                                          const std::filesystem::path& path, bool inMemory) {
    HostForkSource fork;
    fork.length = entry.length;
    // A record made from a buffer gets its own copy of the fork, since the buffer may be gone
    // later. For a file only the path and position are kept and nothing is read yet, so the file
    // has to stay unchanged until the fork is used.
    if (inMemory) {
        std::optional<Bytes> bytes = entryBytes(read, entry, entry.length);
        if (!bytes) return std::nullopt;
        fork.kind = HostForkSource::Kind::Memory;
        fork.bytes = std::move(*bytes);
    } else {
        fork.kind = HostForkSource::Kind::File;
        fork.file = path;
        fork.offset = entry.offset;
    }
    return fork;
}

// Decodes one entry into the record; false (with the problem) when it is damaged.
bool decodeEntry(const Entry& entry, const AppleDoubleRangeReader& read, const std::filesystem::path& path,
                 bool inMemory, HostSidecarRecord& record, AppleDoubleProblem* problem, uint32_t* entryID) {
    switch (entry.id) {
        case kEntryDataFork:
        case kEntryResourceFork: {
            // An empty fork counts as no fork: the record's field stays as it was. With two
            // entries of one kind, the later non-empty one wins.
            if (entry.length == 0) return true;
            std::optional<HostForkSource> fork = forkOfEntry(entry, read, path, inMemory);
            if (!fork) return fail(problem, AppleDoubleProblem::Unreadable, entryID, entry.id);
            (entry.id == kEntryDataFork ? record.dataFork : record.resourceFork) = std::move(*fork);
            return true;
        }
        case kEntryRealName: {
            std::optional<Bytes> bytes = entryBytes(read, entry, std::min(entry.length, kLongestRealName));
            if (!bytes) return fail(problem, AppleDoubleProblem::Unreadable, entryID, entry.id);
            if (!bytes->empty()) record.realName = std::move(*bytes);
            return true;
        }
        case kEntryFileDates: {
            if (entry.length < kFileDatesLength) {
                return fail(problem, AppleDoubleProblem::EntryTooShort, entryID, entry.id);
            }
            // Only the first three of the four dates are kept; the access date at offset 12 is
            // passed over.
            std::optional<Bytes> bytes = entryBytes(read, entry, kFileDatesLength);
            if (!bytes) return fail(problem, AppleDoubleProblem::Unreadable, entryID, entry.id);
            BigEndianReader r(*bytes);
            record.creationDate = appleDoubleDate(r.u32(0));
            record.modificationDate = appleDoubleDate(r.u32(4));
            record.backupDate = appleDoubleDate(r.u32(8));
            return true;
        }
        case kEntryFinderInfo: {
            // Some writers keep only the 16 bytes of FInfo; the rest reads as zero.
            uint64_t length = std::min(entry.length, kFinderInfoLength);
            // An entry of 16 bytes fills the first half of `info` and leaves zeros after it; one
            // of 70 bytes gives only its first 32.
            std::optional<Bytes> bytes = entryBytes(read, entry, length);
            if (!bytes) return fail(problem, AppleDoubleProblem::Unreadable, entryID, entry.id);
            std::array<uint8_t, 32> info{};
            BigEndianReader(*bytes).bytes(0, info.data(), bytes->size());
            record.finderInfo = info;
            return true;
        }
        case kEntryMacFileInfo: {
            if (entry.length < kMacFileInfoLength) {
                return fail(problem, AppleDoubleProblem::EntryTooShort, entryID, entry.id);
            }
            std::optional<Bytes> bytes = entryBytes(read, entry, kMacFileInfoLength);
            if (!bytes) return fail(problem, AppleDoubleProblem::Unreadable, entryID, entry.id);
            // Only the lowest bit decides: 0x80000001 is locked, 0x80000000 is not.
            record.locked = (BigEndianReader(*bytes).u32(0) & kMacFileInfoLocked) != 0;
            return true;
        }
        // Entries with other IDs are skipped rather than refused, though parse has already
        // required their range to lie inside the container.
        default:
            return true;
    }
}

}  // namespace

bool AppleDouble::hasSignature(std::span<const uint8_t> firstBytes, uint32_t expectedMagic) {
    // The fields are read before their presence is checked; ok() turns false if the input ended
    // early, so fewer than 8 bytes never match.
    BigEndianReader r(firstBytes);
    uint32_t magic = r.u32(0);
    uint32_t version = r.u32(4);
    bool knownVersion = version == kVersion1 || version == kVersion2 || version == kVersionNetatalkAttribute;
    return r.ok() && magic == expectedMagic && knownVersion;
}

// `length` is the size of the whole container, against which every range is checked. An entry ID
// of 0 goes with problems of the header or table; on success `entryID` is not written.
std::optional<HostSidecarRecord> AppleDouble::parse(uint64_t length, const AppleDoubleRangeReader& read,
                                                    const std::filesystem::path& path, bool inMemory,
                                                    AppleDoubleProblem* problem, uint32_t* entryID, uint32_t magic) {
    if (problem != nullptr) *problem = AppleDoubleProblem::None;
    uint8_t headerBytes[kAppleDoubleHeaderLength] = {};
    // Too short for a header, but the signature may still be there: if so the file is reported as
    // truncated, otherwise as not being this format at all.
    if (length < kAppleDoubleHeaderLength) {
        Bytes first(static_cast<size_t>(length));
        bool readable = read(0, first);
        fail(problem, readable && hasSignature(first, magic) ? AppleDoubleProblem::TruncatedHeader
                                                      : AppleDoubleProblem::NotAppleDouble,
             entryID, 0);
        return std::nullopt;
    }
    if (!read(0, headerBytes)) {
        fail(problem, AppleDoubleProblem::Unreadable, entryID, 0);
        return std::nullopt;
    }
    if (!hasSignature(headerBytes, magic)) {
        fail(problem, AppleDoubleProblem::NotAppleDouble, entryID, 0);
        return std::nullopt;
    }
    uint64_t count = BigEndianReader(headerBytes).u16(24);
    // The count has 16 bits, so the table takes at most 65535 * 12 = 786420 bytes. Checking that
    // the container holds it comes before the allocation below.
    if (!rangeFits(length, kAppleDoubleHeaderLength, count * kAppleDoubleEntryLength)) {
        fail(problem, AppleDoubleProblem::TruncatedHeader, entryID, 0);
        return std::nullopt;
    }
    Bytes table(static_cast<size_t>(count * kAppleDoubleEntryLength));
    if (!read(kAppleDoubleHeaderLength, table)) {
        fail(problem, AppleDoubleProblem::Unreadable, entryID, 0);
        return std::nullopt;
    }
    BigEndianReader entries(table);
    HostSidecarRecord record;
    record.convention = HostSidecarConvention::AppleDouble;
    record.path = path;
    for (uint64_t i = 0; i < count; ++i) {
        // Each row is 12 bytes: ID, offset, length. Row 2, for example, has them at 24, 28 and 32
        // in the table.
        Entry entry{entries.u32(i * 12), entries.u32(i * 12 + 4), entries.u32(i * 12 + 8)};
        // Has to precede decodeEntry, which allocates by the entry's length when forks are held in
        // memory; a damaged length could ask for almost 4 GB.
        if (!rangeFits(length, entry.offset, entry.length)) {
            fail(problem, AppleDoubleProblem::EntryOutOfRange, entryID, entry.id);
            return std::nullopt;
        }
        if (!decodeEntry(entry, read, path, inMemory, record, problem, entryID)) return std::nullopt;
    }
    return record;
}

std::optional<HostSidecarRecord> AppleDouble::parseFile(const std::filesystem::path& path,
                                                        AppleDoubleProblem* problem, uint32_t* entryID,
                                                        uint32_t magic) {
    struct stat st {};
    int fd = detail::openRegularFile(path, &st);
    if (fd < 0) {
        fail(problem, AppleDoubleProblem::Unreadable, entryID, 0);
        return std::nullopt;
    }
    // The descriptor can be closed right after this, because the record refers to forks by path
    // and offset, not by descriptor.
    std::optional<HostSidecarRecord> record =
        parseOpenFile(fd, static_cast<uint64_t>(st.st_size), path, problem, entryID, magic);
    ::close(fd);
    return record;
}

// Leaves `fd` open for the caller, and its file position unmoved, since pread takes explicit
// offsets.
std::optional<HostSidecarRecord> AppleDouble::parseOpenFile(int fd, uint64_t length, const std::filesystem::path& path,
                                                            AppleDoubleProblem* problem, uint32_t* entryID,
                                                            uint32_t magic) {
    AppleDoubleRangeReader read = [fd](uint64_t offset, std::span<uint8_t> out) {
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means end of file, which happens when the file has shrunk since `length` was
            // taken; a partly filled range counts as a failure.
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    return parse(length, read, path, false, problem, entryID, magic);
}

// `bytes` need only live until the return, as forks are copied out of it. `path` is merely
// recorded, never opened.
std::optional<HostSidecarRecord> AppleDouble::parseBytes(std::span<const uint8_t> bytes,
                                                         const std::filesystem::path& path,
                                                         AppleDoubleProblem* problem, uint32_t* entryID) {
    AppleDoubleRangeReader read = [bytes](uint64_t offset, std::span<uint8_t> out) {
        BigEndianReader r(bytes);
        r.bytes(offset, out.data(), out.size());
        return r.ok();
    };
    return parse(bytes.size(), read, path, true, problem, entryID);
}

uint32_t AppleDouble::appleDoubleDateFromHostDate(std::optional<HostDate> date) {
    if (!date) return kAppleDoubleUnknownDate;
    // floor rounds towards the past on both sides of zero: -1.5 becomes -2, where a plain cast
    // would give -1. The range test that follows is negated so that NaN also ends up as unknown.
    const double seconds = std::floor(*date + kAppleDoubleDateOffset);
    // 0x80000000 itself means "unknown": the range ends one second short of it.
    if (!(seconds > -2147483648.0 && seconds <= 2147483647.0)) return kAppleDoubleUnknownDate;
    // Goes through int32_t because converting a negative double straight to an unsigned type is
    // undefined; -1 becomes 0xFFFFFFFF.
    return static_cast<uint32_t>(static_cast<int32_t>(seconds));
}

// The order matters: entries that hold their bytes come first and forks last, as containerBytes
// requires.
std::vector<AppleDoubleEntry> AppleDouble::entriesForItem(const MacItemInfo& item, uint64_t resourceForkLength,
                                                          std::optional<uint64_t> dataForkLength, bool withRealName) {
    std::vector<AppleDoubleEntry> entries;
    entries.push_back({kEntryFinderInfo, Bytes(item.finderInfo.begin(), item.finderInfo.end()), std::nullopt});
    Bytes dates;
    BigEndianWriter d(dates);
    d.u32(0, appleDoubleDateFromHostDate(item.creationDate));
    d.u32(4, appleDoubleDateFromHostDate(item.modificationDate));
    d.u32(8, appleDoubleDateFromHostDate(item.backupDate));
    d.u32(12, kAppleDoubleUnknownDate);  // access date: HFS keeps none
    entries.push_back({kEntryFileDates, std::move(dates), std::nullopt});
    Bytes fileInfo;
    BigEndianWriter(fileInfo).u32(0, item.isLocked ? kMacFileInfoLocked : 0);
    entries.push_back({kEntryMacFileInfo, std::move(fileInfo), std::nullopt});
    if (withRealName && !item.macName.empty()) entries.push_back({kEntryRealName, item.macName, std::nullopt});
    if (item.isFolder) return entries;
    // An empty resource fork gets no entry, whereas a data fork whose length is given gets one
    // even at length 0.
    if (resourceForkLength != 0) entries.push_back({kEntryResourceFork, {}, resourceForkLength});
    if (dataForkLength) entries.push_back({kEntryDataFork, {}, *dataForkLength});
    return entries;
}

// Returns everything up to the first appended entry. Gives nothing when there are too many
// entries, when an offset would outgrow 32 bits, or when the entries are in the wrong order.
std::optional<Bytes> AppleDouble::containerBytes(const std::vector<AppleDoubleEntry>& entries, uint32_t magic,
                                                 uint32_t version) {
    Bytes out;
    BigEndianWriter w(out);
    w.u32(0, magic);
    w.u32(4, version);
    // Version 2 has 16 bytes of zero filler here; version 1 names the home file system.
    w.bytes(8, version == kVersion1 ? "Unix            " : "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    if (entries.size() > 0xFFFF) return std::nullopt;
    w.u16(24, static_cast<uint16_t>(entries.size()));
    // The first entry's bytes follow the table. With a 26-byte header and three 12-byte rows that
    // is 62, so held entries of 32, 16 and 4 bytes start at 62, 94 and 110, and a fork after them
    // at 114.
    uint64_t offset = kAppleDoubleHeaderLength + kAppleDoubleEntryLength * entries.size();
    out.resize(static_cast<size_t>(offset), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const AppleDoubleEntry& entry = entries[i];
        const uint64_t length = entry.appendedLength.value_or(entry.bytes.size());
        // Compares by subtraction so that a huge 64-bit length cannot wrap the sum and pass.
        if (offset > 0xFFFFFFFF || length > 0xFFFFFFFF - offset) return std::nullopt;
        w.u32(kAppleDoubleHeaderLength + kAppleDoubleEntryLength * i, entry.id);
        w.u32(kAppleDoubleHeaderLength + kAppleDoubleEntryLength * i + 4, static_cast<uint32_t>(offset));
        w.u32(kAppleDoubleHeaderLength + kAppleDoubleEntryLength * i + 8, static_cast<uint32_t>(length));
        if (!entry.appendedLength) {
            // The two are equal as long as all earlier bytes are really in `out`. An appended
            // entry moves `offset` on without growing `out`, unless its length is 0.
            if (out.size() != offset) return std::nullopt;  // an appended entry before a held one
            w.bytes(offset, entry.bytes.data(), entry.bytes.size());
        }
        offset += length;
    }
    return out;
}

}  // namespace hfs
