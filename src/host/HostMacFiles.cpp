// What the host-item layer makes of a file after its sidecars: a whole Mac
// file carried by MacBinary, BinHex or AppleSingle becomes that Mac file; a
// file without codes takes them from its extension; a TEXT file is converted
// to Mac OS Roman when asked.
//
// A file is opened once for all of this: one read of its first bytes tells
// AppleSingle, MacBinary and (for most files) BinHex or not. Every pass of a
// build may enumerate the same folders, and recognising a BinHex file or
// measuring a converted text means reading the whole file, so both results
// are remembered per file, keyed by its path and what changes whenever the
// file does (device, inode, size, modification and change times).
//
// Measuring a text converts it, and converting is slow where it
// transliterates (CJK text: tens of microseconds a character), so the bytes
// the measurement made are kept, under the same key, for the data writer to
// copy instead of converting the file again (HostForkReader.cpp). What is
// kept is bounded (kMaxKeptTextBytes in all, the oldest dropped first); a
// text beyond that, or one whose file has changed since, is converted again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"
#include "host/HostSidecars.h"
#include "macfiles/MacEncodedFile.h"
#include "macfiles/MacRomanText.h"

namespace hfs {
namespace {

constexpr uint32_t kTypeTEXT = 0x54455854;  // 'TEXT'
constexpr uint32_t kCreatorSimpleText = 0x74747874;  // 'ttxt', as the type table gives ".txt"
constexpr size_t kMaxRememberedFiles = 1 << 18;  // a few hundred bytes each
constexpr size_t kTextReadLength = 1 << 16;
// The converted texts kept between their measurement and their copy, in all.
constexpr size_t kMaxKeptTextBytes = 8 << 20;

// The path too: an inode freed and reused within one clock tick would otherwise
// look the same. It comes last, so that most comparisons end at the inode.
// The name encoding too: a converted text's length depends on it.
using FileKey = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, std::string>;

struct RememberedFile {
    bool decoded = false;  // `encoded` and `damaged` are known
    std::optional<MacEncodedFile> encoded;
    bool damaged = false;
    bool measured = false;                  // `textLength` is known
    std::optional<uint64_t> textLength;     // nothing: not UTF-8 text (or unreadable)
};

// The work is done outside the lock: builds on other threads go on meanwhile.
class RememberedFiles {
public:
    // What is known of an open file.
    static FileKey keyOf(const std::filesystem::path& path, const struct stat& st) {
        return FileKey{st.st_dev,          st.st_ino,          st.st_size,
                       st.st_mtim.tv_sec,  st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec, HFSCurrentNameEncoding().index(), path.string()};
    }
    RememberedFile get(const std::optional<FileKey>& key) {
        if (!key) return RememberedFile();
        std::lock_guard lock(mutex_);
        auto it = files_.find(*key);
        return it == files_.end() ? RememberedFile() : it->second;
    }
    void put(const std::optional<FileKey>& key, const RememberedFile& file) {
        if (!key) return;
        std::lock_guard lock(mutex_);
        if (files_.size() >= kMaxRememberedFiles && !files_.contains(*key)) files_.clear();
        files_[*key] = file;
    }

private:
    std::mutex mutex_;
    std::map<FileKey, RememberedFile> files_;
};

RememberedFiles& rememberedFiles() {
    static RememberedFiles files;
    return files;
}

// Converted texts between their measurement and their copy, each taken once.
// Whatever a build measured and never copied (it failed, or was cancelled)
// goes first when room is needed.
class KeptTexts {
public:
    void put(const FileKey& key, Bytes bytes) {
        if (bytes.size() > kMaxKeptTextBytes) return;
        std::lock_guard lock(mutex_);
        eraseLocked(key);
        while (total_ + bytes.size() > kMaxKeptTextBytes && !order_.empty()) eraseLocked(order_.front());
        total_ += bytes.size();
        order_.push_back(key);
        texts_.emplace(key, Kept{std::move(bytes), std::prev(order_.end())});
    }
    std::optional<Bytes> take(const FileKey& key) {
        std::lock_guard lock(mutex_);
        auto it = texts_.find(key);
        if (it == texts_.end()) return std::nullopt;
        Bytes bytes = std::move(it->second.bytes);
        total_ -= bytes.size();
        forget(it);
        return bytes;
    }

private:
    struct Kept {
        Bytes bytes;
        std::list<FileKey>::iterator place;
    };
    void eraseLocked(const FileKey& key) {
        auto it = texts_.find(key);
        if (it == texts_.end()) return;
        total_ -= it->second.bytes.size();
        forget(it);
    }
    void forget(std::map<FileKey, Kept>::iterator it) {
        order_.erase(it->second.place);
        texts_.erase(it);
    }

    std::mutex mutex_;
    std::map<FileKey, Kept> texts_;
    std::list<FileKey> order_;  // oldest first
    size_t total_ = 0;
};

KeptTexts& keptTexts() {
    static KeptTexts texts;
    return texts;
}

// An item's own file, opened (links not followed, never blocking) the first
// time something needs its contents, and closed with this; or the opening the
// listing made, which stays the item's.
class ItemFile {
public:
    // `path` must outlive this.
    explicit ItemFile(const std::filesystem::path& path, const HostForkSource& dataFork) : path_(path) {
        if (dataFork.openFile && dataFork.kind == HostForkSource::Kind::File && dataFork.file.native() == path.native() &&
            dataFork.offset == 0) {
            tried_ = true;
            owned_ = false;
            fd_ = dataFork.openFile->fd();
            size_ = dataFork.length;
        }
    }
    ~ItemFile() {
        if (fd_ >= 0 && owned_) ::close(fd_);
    }
    ItemFile(const ItemFile&) = delete;
    ItemFile& operator=(const ItemFile&) = delete;

    // False when it cannot be opened as a regular file.
    bool open() {
        if (!tried_) {
            tried_ = true;
            fd_ = detail::openRegularFile(path_, &status_);
            statusRead_ = fd_ >= 0;
            size_ = static_cast<uint64_t>(status_.st_size);
        }
        return fd_ >= 0;
    }
    // Only once open() has said true.
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    // What the remembered results are kept by; nothing when the file cannot be told.
    std::optional<FileKey> key() {
        if (!statusRead_ && fd_ >= 0) statusRead_ = ::fstat(fd_, &status_) == 0;
        if (!statusRead_) return std::nullopt;
        return RememberedFiles::keyOf(path_, status_);
    }
    // The first bytes (at most detail::kRecognitionPrefixLength), read once;
    // nothing when the file cannot be opened or read.
    std::optional<std::span<const uint8_t>> prefix() {
        if (!prefixRead_ && open()) {
            prefixRead_ = true;
            prefixLength_ = detail::readFilePrefix(fd_, size(), prefix_);
        }
        if (!prefixLength_) return std::nullopt;
        return std::span<const uint8_t>(prefix_.data(), *prefixLength_);
    }

private:
    const std::filesystem::path& path_;
    bool tried_ = false;
    bool owned_ = true;
    int fd_ = -1;
    uint64_t size_ = 0;
    bool statusRead_ = false;
    struct stat status_ {};
    bool prefixRead_ = false;
    std::optional<size_t> prefixLength_;
    std::array<uint8_t, detail::kRecognitionPrefixLength> prefix_;
};

const ExtensionTypeTable& builtInTypeTable() {
    static const ExtensionTypeTable table;
    return table;
}

// The host form of a Mac name: Mac OS Roman decoded, '/' shown as ':'. A zero
// byte (which BinHex lets through) would end the name in many places; it becomes '_'.
std::string hostNameForMacName(std::span<const uint8_t> macName) {
    Bytes name(macName.begin(), macName.end());
    std::replace(name.begin(), name.end(), uint8_t{0}, uint8_t{'_'});
    return HFSSerialization::decodeHFSFilename(name);
}

std::optional<HostDate> hostDate(std::optional<uint32_t> hfsDate) {
    if (!hfsDate) return std::nullopt;
    return HFSSerialization::cocoaDateFromHFSDate(*hfsDate);
}

HostForkSource encodedFork(const HostItem& item, const MacEncodedFile& m, bool resourceFork) {
    HostForkSource fork;
    fork.length = resourceFork ? m.resourceForkLength : m.dataForkLength;
    if (fork.length == 0) return fork;
    fork.file = item.url;
    if (m.format == MacEncodedFile::Format::BinHex) {
        fork.kind = HostForkSource::Kind::BinHex;
        fork.binHexResourceFork = resourceFork;
    } else {
        fork.kind = HostForkSource::Kind::File;
        fork.offset = resourceFork ? m.resourceForkOffset : m.dataForkOffset;
    }
    return fork;
}

void applyEncodedFile(HostItem& item, const MacEncodedFile& m) {
    item.name = hostNameForMacName(m.macName);
    item.dataFork = encodedFork(item, m, false);
    item.resourceFork = encodedFork(item, m, true);
    QWFileInfo& info = *item.info;
    info.setTypeCode(m.typeCode);
    info.setCreatorCode(m.creatorCode);
    info.setFinderFlags(m.finderFlags);
    info.setExtendedFinderFlags(m.extendedFinderFlags);
    info.setLocation(m.location);
    if (m.isLocked) info.setImmutable(true);
    // BinHex keeps no dates: the host file's stay.
    if (auto date = hostDate(m.creationDate)) info.setCreationDate(date);
    if (auto date = hostDate(m.modificationDate)) info.setModificationDate(date);
}

bool hasSignature(ItemFile& file, uint32_t magic) {
    constexpr size_t kSignatureLength = 8;
    std::optional<std::span<const uint8_t>> first = file.prefix();
    return first && first->size() >= kSignatureLength &&
           AppleDouble::hasSignature(first->first(kSignatureLength), magic);
}

// An AppleSingle file: the AppleDouble container with the data fork inside.
bool decodeAppleSingle(HostItem& item, ItemFile& file) {
    if (item.dataFork.length < kAppleDoubleHeaderLength || !hasSignature(file, kAppleSingleMagic)) return false;
    AppleDoubleProblem problem = AppleDoubleProblem::None;
    uint32_t entryID = 0;
    std::optional<HostSidecarRecord> record =
        AppleDouble::parseOpenFile(file.fd(), file.size(), item.url, &problem, &entryID, kAppleSingleMagic);
    if (!record) {
        detail::warnOnce(QWLocalizedText("ENCODED_FILE_KEPT %@ %@", item.url.string(),
                                         detail::appleDoubleProblemText(problem, entryID)));
        return false;
    }
    if (record->realName) item.name = hostNameForMacName(*record->realName);
    item.dataFork = record->dataFork.value_or(HostForkSource());
    item.resourceFork = record->resourceFork.value_or(HostForkSource());
    QWFileInfo& info = *item.info;
    if (record->finderInfo) detail::applyFinderInfo(info, false, *record->finderInfo);
    if (record->creationDate) info.setCreationDate(record->creationDate);
    if (record->modificationDate) info.setModificationDate(record->modificationDate);
    if (record->backupDate) info.setBackupDate(record->backupDate);
    if (record->locked.value_or(false)) info.setImmutable(true);
    return true;
}

// MacBinary or BinHex.
bool decodeMacBinaryOrBinHex(HostItem& item, ItemFile& itemFile) {
    // What cannot be opened or read is not recognised (and not remembered).
    std::optional<std::span<const uint8_t>> prefix = itemFile.prefix();
    if (!prefix) return false;
    // A file no longer than its first bytes is told from them alone: nothing to
    // remember. So is most any binary file (a zero byte before any BinHex
    // banner), and without the fstat and the look-up that a key costs.
    const bool whole = itemFile.size() <= prefix->size();
    const bool toldByPrefix = whole || detail::isBinHexRuledOutByPrefix(*prefix, whole);
    std::optional<FileKey> key;
    if (!toldByPrefix) key = itemFile.key();
    RememberedFile file = rememberedFiles().get(key);
    if (!file.decoded) {
        bool readBeyondPrefix = false;
        file.encoded = detail::decodeMacEncodedOpenFile(itemFile.fd(), item.url, itemFile.size(), *prefix,
                                                        &file.damaged, &readBeyondPrefix);
        file.decoded = true;
        // Worth remembering only what took more than the first bytes to tell.
        if (readBeyondPrefix && !toldByPrefix) rememberedFiles().put(key, file);
    }
    const std::optional<MacEncodedFile>& encoded = file.encoded;
    if (file.damaged) {
        detail::warnOnce(
            QWLocalizedText("ENCODED_FILE_KEPT %@ %@", item.url.string(), QWLocalizedText("BINHEX_DOES_NOT_DECODE")));
    }
    if (!encoded) return false;
    applyEncodedFile(item, *encoded);
    return true;
}

// The length of a UTF-8 text file once converted; nothing when it is not
// UTF-8 or cannot be read (it is then copied as it is, and any read error shows
// up there). The converted bytes go to `kept` while they fit kMaxKeptTextBytes.
std::optional<uint64_t> convertedTextLength(int fd, std::optional<Bytes>& kept) {
    MacRomanTextConverter converter;
    Bytes input(kTextReadLength), output;
    kept.emplace();
    uint64_t length = 0;
    const auto keep = [&] {
        length += output.size();
        if (kept && kept->size() + output.size() <= kMaxKeptTextBytes) {
            kept->insert(kept->end(), output.begin(), output.end());
        } else {
            kept.reset();
        }
        output.clear();
    };
    // From the start, whatever has been read of the file before.
    for (uint64_t offset = 0;;) {
        ssize_t n = ::pread(fd, input.data(), input.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            kept.reset();
            return std::nullopt;
        }
        if (n == 0) break;
        offset += static_cast<uint64_t>(n);
        converter.add(std::span<const uint8_t>(input.data(), static_cast<size_t>(n)), output);
        keep();
        if (!converter.inputWasValidUTF8()) break;
    }
    converter.finish(output);
    keep();
    if (!converter.inputWasValidUTF8()) {
        kept.reset();
        return std::nullopt;
    }
    return length;
}

// A TEXT file's own bytes (not a fork out of an encoding) in UTF-8 become Mac OS Roman.
void convertText(HostItem& item, ItemFile& itemFile) {
    const HostForkSource& fork = item.dataFork;
    if (item.info->typeCode() != kTypeTEXT || fork.kind != HostForkSource::Kind::File ||
        !detail::isSamePath(fork.file, item.url) || fork.offset != 0 || fork.length == 0) {
        return;
    }
    std::optional<FileKey> key;
    if (itemFile.open()) key = itemFile.key();
    RememberedFile file = rememberedFiles().get(key);
    if (!file.measured) {
        if (key) {
            std::optional<Bytes> kept;
            file.textLength = convertedTextLength(itemFile.fd(), kept);
            if (kept) keptTexts().put(*key, std::move(*kept));
        }
        file.measured = true;
        rememberedFiles().put(key, file);
    }
    const std::optional<uint64_t>& length = file.textLength;
    if (!length) {
        detail::warnOnce(QWLocalizedText("TEXT_NOT_CONVERTED %@", item.url.string()));
        return;
    }
    item.dataFork.kind = HostForkSource::Kind::MacRomanText;
    item.dataFork.length = *length;
}

// Whether `bytes` are UTF-8 (ASCII included) without a zero byte; a sequence
// cut by the end of a prefix shorter than its file still counts.
bool looksLikeText(std::span<const uint8_t> bytes, bool cut) {
    for (size_t i = 0; i < bytes.size();) {
        const uint8_t lead = bytes[i];
        if (lead == 0) return false;
        // The sequence's length from its lead byte: a continuation byte, an
        // overlong two-byte lead or one beyond U+10FFFF is no UTF-8.
        const size_t length = lead < 0x80   ? 1
                              : lead < 0xC2 ? 0
                              : lead < 0xE0 ? 2
                              : lead < 0xF0 ? 3
                              : lead < 0xF5 ? 4
                                            : 0;
        if (length == 0) return false;
        for (size_t k = 1; k < length; ++k) {
            if (i + k >= bytes.size()) return cut;
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// A plain text file without an extension (README, LICENSE) is what a Mac
// opens in its text editor: TEXT/ttxt. Told from the first bytes that the
// recognition of encoded files reads anyway.
void sniffText(HostItem& item, ItemFile& file) {
    const HostForkSource& data = item.dataFork;
    if (data.kind != HostForkSource::Kind::File || data.file != item.url || data.offset != 0 || data.length == 0)
        return;
    // An extension, known or not, is the name's own say ("data.xyz" stays untyped).
    if (item.name.find('.', 1) != std::string::npos) return;
    std::optional<std::span<const uint8_t>> prefix = file.prefix();
    if (!prefix || prefix->empty() || !looksLikeText(*prefix, file.size() > prefix->size())) return;
    item.info->setTypeCode(kTypeTEXT);
    item.info->setCreatorCode(kCreatorSimpleText);
}

}  // namespace

std::optional<HostItemOptions> HostItemOptions::optionsWithTypeMapFile(bool decodeMacFiles, bool convertText,
                                                                      const std::filesystem::path& typeMapFile,
                                                                      Error* error) {
    HostItemOptions options;
    options.decodeMacFiles = decodeMacFiles;
    options.convertText = convertText;
    if (!typeMapFile.empty()) {
        auto table = std::make_shared<ExtensionTypeTable>();
        if (!table->addMapFile(typeMapFile, error)) return std::nullopt;
        options.typeTable = std::move(table);
    }
    return options;
}

namespace detail {

std::optional<Bytes> takeConvertedText(const std::filesystem::path& path, const struct stat& status) {
    return keptTexts().take(RememberedFiles::keyOf(path, status));
}

void applyMacFileConventions(HostItem& item, const HostItemOptions& options) {
    if (item.type != HostItem::Type::File || !item.info) return;
    // Finder information or a resource fork from a sidecar says the file is
    // already the Mac file: its contents are its data fork, whatever they look like.
    bool fromSidecar = item.finderInfoConvention != HostSidecarConvention::None ||
                       item.resourceForkConvention != HostSidecarConvention::None;
    bool decoded = false;
    // The listing's opening of the file, for every fork that is a range of it.
    std::shared_ptr<HostOpenFile> opened = detail::isSamePath(item.dataFork.file, item.url) ? item.dataFork.openFile : nullptr;
    ItemFile file(item.url, item.dataFork);
    if (options.decodeMacFiles && !fromSidecar && item.dataFork.kind == HostForkSource::Kind::File) {
        decoded = decodeAppleSingle(item, file) || decodeMacBinaryOrBinHex(item, file);
    }
    QWFileInfo& info = *item.info;
    if (info.typeCode() == 0 && info.creatorCode() == 0) {
        const ExtensionTypeTable& table = options.typeTable ? *options.typeTable : builtInTypeTable();
        if (std::optional<TypeAndCreator> codes = table.lookup(item.name)) {
            info.setTypeCode(codes->typeCode);
            info.setCreatorCode(codes->creatorCode);
        }
    }
    if (options.sniffText && !decoded && !fromSidecar && info.typeCode() == 0 && info.creatorCode() == 0)
        sniffText(item, file);
    // A decoded file's data fork is Mac text already.
    if (options.convertText && !decoded) convertText(item, file);
    for (HostForkSource* fork : {&item.dataFork, &item.resourceFork}) {
        const bool range = fork->kind == HostForkSource::Kind::File && detail::isSamePath(fork->file, item.url);
        fork->openFile = range ? opened : nullptr;
    }
    info.setLogicalSizeOfDataFork(static_cast<int64_t>(item.dataFork.length));
    info.setLogicalSizeOfResourceFork(static_cast<int64_t>(item.resourceFork.length));
}

}  // namespace detail
}  // namespace hfs
