// BinHex 4.0.
//
// Text layer: a line starting "(This file must be converted with BinHex",
// then the encoded stream between two ':' characters; line breaks and other
// white space inside it are ignored. Each character of the 64-character
// alphabet below carries 6 bits. After regrouping into bytes, 0x90 is a run
// marker: "90 00" is a literal 0x90, "90 n" repeats the previous byte to a run
// of n in all.
//
// Decoded stream: name length (1), name, version (1), type (4), creator (4),
// Finder flags (2), data fork length (4), resource fork length (4), CRC (2);
// the data fork and its CRC (2); the resource fork and its CRC (2). Every CRC
// is CRC-16/XMODEM of the bytes it follows.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "codec/BigEndian.h"
#include "host/HostSidecars.h"
#include "macfiles/BinHex.h"
#include "macfiles/MacEncodedFile.h"

namespace hfs {
namespace {

constexpr std::string_view kAlphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr std::string_view kBanner = "(This file must be converted with BinHex";
constexpr uint32_t kMaxForkLength = 0x7FFFFFFF;
// The banner must show up early; a text that has none in its first 64 KiB is not BinHex.
constexpr uint64_t kBannerSearchLimit = 64 * 1024;
// How much of the host file one read takes.
constexpr size_t kReadLength = 64 * 1024;

constexpr std::array<int8_t, 256> makeValues() {
    std::array<int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}
constexpr std::array<int8_t, 256> kValues = makeValues();

struct BadBinHex {};

// Whether the banner occurs in `bytes`: most bytes are told apart from its
// first character by memchr's wide compares, the rest by one memcmp each.
bool containsBanner(const uint8_t* bytes, size_t length) {
    const uint8_t* end = bytes + length;
    for (const uint8_t* at = bytes; static_cast<size_t>(end - at) >= kBanner.size(); ++at) {
        at = static_cast<const uint8_t*>(std::memchr(at, kBanner.front(), static_cast<size_t>(end - at)));
        if (at == nullptr || static_cast<size_t>(end - at) < kBanner.size()) return false;
        if (std::memcmp(at, kBanner.data(), kBanner.size()) == 0) return true;
    }
    return false;
}

}  // namespace

// Turns the host file into the decoded byte stream, one byte at a time.
struct BinHexForkReader::Decoder {
    // Opened without following a link and never blocking on a FIFO; closed at
    // the end unless it belongs to whoever recognises the file.
    int fd = -1;
    bool ownsFd = true;
    std::string path;  // for messages
    // data[at, end) is not handed out yet: bytes already read by whoever
    // recognises the file, then the buffer, allocated at the first read.
    const uint8_t* data = nullptr;
    size_t at = 0;
    size_t end = 0;
    std::unique_ptr<uint8_t[]> buffer;
    bool readMore = false;  // the file has been read beyond the bytes given
    bool givenAll = false;  // the bytes given are the whole file: nothing more to read
    bool ended = false;     // the closing ':' was seen
    uint32_t bits = 0;      // 6-bit groups not yet handed out
    int bitCount = 0;
    int last = -1;          // previous decoded byte, for runs
    unsigned repeat = 0;    // copies of `last` still to hand out

    Decoder() = default;
    ~Decoder() {
        if (fd >= 0 && ownsFd) ::close(fd);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    int rawChar() {
        if (at != end) return data[at++];
        return refill();
    }

    // Reads the next piece of the file and hands out its first byte; -1 at its end.
    [[gnu::noinline]] int refill() {
        if (givenAll) return -1;
        if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadLength);
        readMore = true;
        ssize_t n;
        do {
            n = ::read(fd, buffer.get(), kReadLength);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            throw FileHandleException("FileHandleOperationException", path + ": " + std::strerror(errno));
        }
        data = buffer.get();
        at = 0;
        end = static_cast<size_t>(n);
        if (end == 0) return -1;
        return data[at++];
    }

    // Skips to the first character of the encoded stream.
    bool findStart() {
        // Most files are binary: a zero byte before any banner in the bytes at
        // hand ends the search as the loop below would, without going through
        // them one by one.
        if (at < end) {
            const auto* first = data + at;
            const size_t length = end - at;
            const auto* zero = static_cast<const uint8_t*>(std::memchr(first, 0, length));
            if (zero != nullptr && !containsBanner(first, static_cast<size_t>(zero - first))) return false;
        }
        std::string line;
        uint64_t seen = 0;
        bool bannerSeen = false;
        for (int c; (c = rawChar()) >= 0;) {
            if (++seen > kBannerSearchLimit && !bannerSeen) return false;
            if (c == 0 && !bannerSeen) return false;  // a binary file, not text
            if (bannerSeen) {
                if (c == ':') return true;
                if (c != '\r' && c != '\n' && c != ' ' && c != '\t') return false;
                continue;
            }
            if (c == '\r' || c == '\n') {
                bannerSeen = line.compare(0, kBanner.size(), kBanner) == 0;
                line.clear();
            } else if (line.size() < kBanner.size()) {
                line.push_back(static_cast<char>(c));
            }
        }
        return false;
    }

    // The next byte before run expansion; -1 at the closing ':'.
    int sixBitByte() {
        while (bitCount < 8) {
            if (ended) return -1;
            int c = rawChar();
            if (c < 0) throw BadBinHex{};  // no closing ':'
            if (c == ':') {
                ended = true;
                return -1;
            }
            if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
            int v = kValues[static_cast<uint8_t>(c)];
            if (v < 0) throw BadBinHex{};
            bits = (bits << 6) | static_cast<uint32_t>(v);
            bitCount += 6;
        }
        bitCount -= 8;
        return static_cast<int>((bits >> bitCount) & 0xFF);
    }

    // The next decoded byte; -1 at the end of the stream.
    int next() {
        for (;;) {
            if (repeat > 0) {
                --repeat;
                return last;
            }
            int b = sixBitByte();
            if (b < 0) return -1;
            if (b != 0x90) return last = b;
            int n = sixBitByte();
            if (n < 0) throw BadBinHex{};
            if (n == 0) return last = 0x90;
            if (last < 0) throw BadBinHex{};
            // The previous byte was the run's first; hand out n - 1 more.
            repeat = static_cast<unsigned>(n - 1);
        }
    }

    void readExactly(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            int b = next();
            if (b < 0) throw BadBinHex{};
            out[i] = static_cast<uint8_t>(b);
        }
    }

    // Reads `length` bytes and the CRC after them; false when the CRC is wrong.
    bool checkFork(uint64_t length) {
        uint8_t chunk[4096];
        uint16_t crc = 0;
        while (length > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof chunk));
            readExactly(chunk, n);
            crc = crc16XMODEM(std::span<const uint8_t>(chunk, n), crc);
            length -= n;
        }
        uint8_t stored[2];
        readExactly(stored, 2);
        return crc == ((stored[0] << 8) | stored[1]);
    }
};

namespace {

// Reads the header of the decoded stream; nothing when it is not valid.
std::optional<MacEncodedFile> readHeader(BinHexForkReader::Decoder& d) {
    uint8_t nameLength = 0;
    d.readExactly(&nameLength, 1);
    if (nameLength < 1 || nameLength > 63) return std::nullopt;
    Bytes header(1 + nameLength + 1 + 4 + 4 + 2 + 4 + 4);
    header[0] = nameLength;
    d.readExactly(header.data() + 1, header.size() - 1);
    uint8_t stored[2];
    d.readExactly(stored, 2);
    if (crc16XMODEM(header) != ((stored[0] << 8) | stored[1])) return std::nullopt;

    BigEndianReader r(header);
    const uint64_t at = 1 + nameLength + 1;  // past the name and the version byte
    MacEncodedFile file;
    file.format = MacEncodedFile::Format::BinHex;
    file.macName.assign(header.begin() + 1, header.begin() + 1 + nameLength);
    file.typeCode = r.u32(at);
    file.creatorCode = r.u32(at + 4);
    file.finderFlags = static_cast<uint16_t>(r.u16(at + 8) & ~kFinderFlagsRecomputed);
    file.dataForkLength = r.u32(at + 10);
    file.resourceForkLength = r.u32(at + 14);
    if (!r.ok() || file.dataForkLength > kMaxForkLength || file.resourceForkLength > kMaxForkLength) {
        return std::nullopt;
    }
    return file;
}

std::unique_ptr<BinHexForkReader::Decoder> openDecoder(const std::filesystem::path& path, Error* error) {
    auto decoder = std::make_unique<BinHexForkReader::Decoder>();
    decoder->path = path.string();
    decoder->fd = detail::openRegularFile(path);
    if (decoder->fd < 0) {
        int err = errno;
        QWGenerateError(error, NSPOSIXErrorDomain, err, "%@: %@", path.string(), std::strerror(err));
        return nullptr;
    }
    return decoder;
}

}  // namespace

namespace detail {

// The banner line must be whole before a zero byte or the end of the file
// ends findStart's search; a file without it never gets to the opening ':'.
bool isBinHexRuledOutByPrefix(std::span<const uint8_t> prefix, bool wholeFile) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(prefix.data(), 0, prefix.size()));
    if (zero == nullptr && !wholeFile) return false;
    const size_t searched = zero != nullptr ? static_cast<size_t>(zero - prefix.data()) : prefix.size();
    return !containsBanner(prefix.data(), searched);
}

std::optional<MacEncodedFile> decodeBinHexOpenFile(int fd, const std::filesystem::path& path, uint64_t size,
                                                   std::span<const uint8_t> prefix, bool* damaged,
                                                   bool* readBeyondPrefix) {
    if (isBinHexRuledOutByPrefix(prefix, size <= prefix.size())) {
        if (damaged != nullptr) *damaged = false;
        if (readBeyondPrefix != nullptr) *readBeyondPrefix = false;
        return std::nullopt;
    }
    BinHexForkReader::Decoder d;
    d.fd = fd;
    d.ownsFd = false;
    d.path = path.native();
    d.data = prefix.data();
    d.end = prefix.size();
    d.givenAll = size <= prefix.size();
    bool started = false;
    std::optional<MacEncodedFile> file;
    try {
        started = d.findStart();
        std::optional<MacEncodedFile> header;
        if (started) header = readHeader(d);
        if (header && d.checkFork(header->dataForkLength) && d.checkFork(header->resourceForkLength)) file = header;
        if (damaged != nullptr) *damaged = started && !file;
    } catch (const BadBinHex&) {
        if (damaged != nullptr) *damaged = started;
    } catch (const FileHandleException&) {
        // unreadable, not damaged: the copy reports it
    }
    if (readBeyondPrefix != nullptr) *readBeyondPrefix = d.readMore;
    return file;
}

}  // namespace detail

BinHexForkReader::BinHexForkReader(std::unique_ptr<Decoder> decoder, uint64_t skip, uint64_t length)
    : decoder_(std::move(decoder)), skip_(skip), remaining_(length) {}

BinHexForkReader::~BinHexForkReader() = default;

std::unique_ptr<BinHexForkReader> BinHexForkReader::open(const std::filesystem::path& path, bool resourceFork,
                                                         Error* error) {
    auto d = openDecoder(path, error);
    if (!d) return nullptr;
    try {
        std::optional<MacEncodedFile> file;
        if (d->findStart()) file = readHeader(*d);
        if (!file) {
            QWGenerateError(error, QWErrorDomain, -1, "INVALID_BINHEX %@", path.string());
            return nullptr;
        }
        // The data fork's CRC lies between the two forks.
        uint64_t skip = resourceFork ? file->dataForkLength + 2 : 0;
        uint64_t length = resourceFork ? file->resourceForkLength : file->dataForkLength;
        return std::unique_ptr<BinHexForkReader>(new BinHexForkReader(std::move(d), skip, length));
    } catch (const BadBinHex&) {
        QWGenerateError(error, QWErrorDomain, -1, "INVALID_BINHEX %@", path.string());
        return nullptr;
    } catch (const FileHandleException& e) {
        QWGenerateFileHandleError(error, e);
        return nullptr;
    }
}

size_t BinHexForkReader::read(std::span<uint8_t> buffer) {
    try {
        for (; skip_ > 0; --skip_) {
            if (decoder_->next() < 0) throw BadBinHex{};
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining_));
        decoder_->readExactly(buffer.data(), n);
        remaining_ -= n;
        return n;
    } catch (const BadBinHex&) {
        throw FileHandleException("FileHandleOperationException",
                                  "the BinHex file " + decoder_->path + " no longer decodes");
    }
}

// ---- Writing ------------------------------------------------------------------

namespace {
constexpr uint8_t kRunMarker = 0x90;
constexpr size_t kLineLength = 64;
constexpr size_t kTextPiece = 16 * 1024;
}  // namespace

bool BinHexWriter::begin(const MacItemInfo& item, uint64_t dataForkLength, uint64_t resourceForkLength) {
    if (item.isFolder || item.macName.empty() || item.macName.size() > 63) return false;
    if (dataForkLength > kMaxForkLength || resourceForkLength > kMaxForkLength) return false;
    dataLength_ = dataForkLength;
    rsrcLength_ = resourceForkLength;
    const std::string banner = "(This file must be converted with BinHex 4.0)\n\n:";
    text_.append(banner);
    column_ = 1;
    Bytes header;
    BigEndianWriter w(header);
    const size_t n = item.macName.size();
    w.u8(0, static_cast<uint8_t>(n));
    w.bytes(1, item.macName.data(), n);
    w.u8(1 + n, 0);                             // version
    w.bytes(2 + n, item.finderInfo.data(), 8);  // type, creator
    w.bytes(10 + n, item.finderInfo.data() + 8, 2);  // Finder flags
    w.u32(12 + n, static_cast<uint32_t>(dataForkLength));
    w.u32(16 + n, static_cast<uint32_t>(resourceForkLength));
    addStreamBytes(header);
    Bytes crc;
    BigEndianWriter(crc).u16(0, crc_);
    addStreamBytes(crc);
    crc_ = 0;
    endForkIfDone();
    return true;
}

void BinHexWriter::add(std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) addForkByte(byte);
    if (text_.size() >= kTextPiece) flushText();
}

void BinHexWriter::addForkByte(uint8_t byte) {
    if (forkBytesSeen_ == dataLength_ + rsrcLength_) {
        overrun_ = true;
        return;
    }
    ++forkBytesSeen_;
    uint8_t one[1] = {byte};
    addStreamBytes(one);
    endForkIfDone();
}

// After the last byte of a fork (or at once, for an empty one) comes its CRC.
void BinHexWriter::endForkIfDone() {
    auto writeCRC = [this] {
        Bytes crc;
        BigEndianWriter(crc).u16(0, crc_);
        addStreamBytes(crc);
        crc_ = 0;
    };
    if (!dataCRCWritten_ && forkBytesSeen_ == dataLength_) {
        dataCRCWritten_ = true;
        writeCRC();
    }
    if (dataCRCWritten_ && !rsrcCRCWritten_ && forkBytesSeen_ == dataLength_ + rsrcLength_) {
        rsrcCRCWritten_ = true;
        writeCRC();
    }
}

void BinHexWriter::addStreamBytes(std::span<const uint8_t> bytes) {
    crc_ = crc16XMODEM(bytes, crc_);
    for (uint8_t byte : bytes) runByte(byte);
}

void BinHexWriter::runByte(uint8_t byte) {
    if (runByte_ == byte && runLength_ < 255) {
        ++runLength_;
        return;
    }
    flushRun();
    runByte_ = byte;
    runLength_ = 1;
}

// A byte, then either its copies or "0x90 n" for a run of n in all; a literal
// 0x90 is "0x90 0x00".
void BinHexWriter::flushRun() {
    if (runByte_ < 0) return;
    const auto byte = static_cast<uint8_t>(runByte_);
    auto literal = [&] {
        emitByte(byte);
        if (byte == kRunMarker) emitByte(0x00);
    };
    literal();
    if (runLength_ >= 4 || (byte == kRunMarker && runLength_ >= 2)) {
        emitByte(kRunMarker);
        emitByte(static_cast<uint8_t>(runLength_));
    } else {
        for (unsigned i = 1; i < runLength_; ++i) literal();
    }
    runByte_ = -1;
    runLength_ = 0;
}

void BinHexWriter::emitByte(uint8_t byte) {
    bits_ = (bits_ << 8) | byte;
    bitCount_ += 8;
    while (bitCount_ >= 6) {
        bitCount_ -= 6;
        emitChar(kAlphabet[(bits_ >> bitCount_) & 0x3F]);
    }
    bits_ &= (1u << bitCount_) - 1;
}

void BinHexWriter::emitChar(char c) {
    if (column_ == kLineLength) {
        text_.push_back('\n');
        column_ = 0;
    }
    text_.push_back(c);
    ++column_;
}

void BinHexWriter::flushText() {
    if (text_.empty()) return;
    sink_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text_.data()), text_.size()));
    text_.clear();
}

bool BinHexWriter::finish() {
    if (overrun_ || !rsrcCRCWritten_) return false;
    flushRun();
    if (bitCount_ > 0) emitChar(kAlphabet[(bits_ << (6 - bitCount_)) & 0x3F]);
    bitCount_ = 0;
    text_.append(":\n");
    flushText();
    return true;
}

}  // namespace hfs
