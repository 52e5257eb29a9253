/*
 * Gathers the Finder information, resource forks, dates and lock bits that a host folder keeps
 * beside its files, and merges them into the folder's items. A HostFolderSidecars splits a listing
 * into items and sidecars and files the parsed records under the name of the item they describe.
 * recordsOf then sorts an item's records by rank and appends its extended attributes, and apply
 * takes each value from the first record that has it. The sidecar readers share one Candidates
 * table, sorted by name; the files beside the items must be read first, because that step strikes
 * out names which the sidecar-folder readers look up. A sidecar that cannot be used is skipped
 * with a warning, and a HostSidecarWarningScope keeps repeated warnings on its thread to one.
 */
#include "host/HostSidecars.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "codec/BigEndian.h"
#include "support/QWDiagnosticLog.h"

namespace hfs {
namespace {

const std::string kDotUnderscore = "._";
const std::string kRsrcSuffix = ".rsrc";
const std::string kNetatalkFolder = ".AppleDouble";
const std::string kNetatalkParent = ".Parent";
const std::string kEmulatorFinderInfoFolder = ".finf";
const std::string kEmulatorResourceFolder = ".rsrc";

// The emulator host-folder layout keeps FInfo + FXInfo (or DInfo + DXInfo);
// its oldest versions wrote the first record only.
constexpr uint64_t kEmulatorFinderInfoMinimum = 16;
constexpr uint64_t kEmulatorFinderInfoMaximum = 32;

// Points into the set owned by the innermost live HostSidecarWarningScope of this thread. Null
// outside a scope, and then warnings are logged without a check for repeats.
thread_local std::set<std::string>* tWarned = nullptr;

enum class EntryKind { Missing, RegularFile, Folder, Other };
// Declared ahead of its definition because readWholeSmallFile falls back on it; the default
// argument may stand in one place only, which is here.
EntryKind entryKind(const std::filesystem::path& path, uint64_t* size = nullptr);

// Reads a regular file of at most `maxLength` bytes whole; a longer one is
// not read. `size` receives the file's length (as lstat says when it cannot be opened).
std::optional<Bytes> readWholeSmallFile(const std::filesystem::path& path, uint64_t maxLength, uint64_t* size) {
    struct stat st {};
    int fd = detail::openRegularFile(path, &st);
    if (fd < 0) {
        // Only the length is wanted here, for the caller's warning. When lstat fails too, `size`
        // keeps its old value, so callers must initialise it.
        entryKind(path, size);
        return std::nullopt;
    }
    *size = static_cast<uint64_t>(st.st_size);
    // Checked before the buffer is filled, so a long file costs no read; the caller still learns
    // its length.
    if (*size > maxLength) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte over the limit, so that a file which grew after it was opened is noticed: with a
    // limit of 32 the buffer holds 33, and a result of 33 bytes is refused by finderInfoFromBytes
    // instead of being cut to a plausible 32.
    Bytes bytes(static_cast<size_t>(maxLength) + 1);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // End of file. This is the usual way out, since the buffer is larger than the length just
        // checked.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Keeps what was really read, which can differ from st_size if the file changed meanwhile.
    bytes.resize(done);
    return bytes;
}

// Logs a warning once per scope (each pass of a build enumerates the same folders).
void warnOnce(const std::string& line) {
    // insert reports false for a line already in the set. The whole text is the key, so the same
    // file with another reason is logged again.
    if (tWarned != nullptr && !tWarned->insert(line).second) return;
    QWLogWarning(line);
}

// `kept` chooses the wording. True is for files beside the items, which stay in the listing as
// ordinary files when they fail as sidecars; false is for sidecar folders and attributes, whose
// content is left out.
void warn(const std::filesystem::path& path, bool kept, const std::string& reason) {
    warnOnce(kept ? QWLocalizedText("SIDECAR_KEPT %@ %@", path.string(), reason)
                  : QWLocalizedText("SIDECAR_IGNORED %@ %@", path.string(), reason));
}

// `entryID` matters only to the two entry problems. None shares the text of Unreadable, so a
// failure that set no problem still gets a message.
std::string problemText(AppleDoubleProblem problem, uint32_t entryID) {
    switch (problem) {
        case AppleDoubleProblem::NotAppleDouble:
            return QWLocalizedText("SIDECAR_NOT_APPLEDOUBLE");
        case AppleDoubleProblem::TruncatedHeader:
            return QWLocalizedText("SIDECAR_TRUNCATED_HEADER");
        case AppleDoubleProblem::EntryOutOfRange:
            return QWLocalizedText("SIDECAR_ENTRY_OUT_OF_RANGE %@", entryID);
        case AppleDoubleProblem::EntryTooShort:
            return QWLocalizedText("SIDECAR_ENTRY_TOO_SHORT %@", entryID);
        case AppleDoubleProblem::Unreadable:
        case AppleDoubleProblem::None:
            break;
    }
    return QWLocalizedText("SIDECAR_UNREADABLE");
}

// What an entry is, by lstat; Missing when it is not there (or cannot be looked at).
EntryKind entryKind(const std::filesystem::path& path, uint64_t* size) {
    struct stat st {};
    // lstat does not follow a link in the last component, so a symlink to a regular file comes out
    // as Other. Links in earlier components are followed.
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) return EntryKind::RegularFile;
    return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

// What a listed entry is: what the listing said, or (where it did not say) what lstat says.
EntryKind entryKind(const std::filesystem::path& path, detail::ListedKind listed) {
    switch (listed) {
        case detail::ListedKind::RegularFile:
            return EntryKind::RegularFile;
        case detail::ListedKind::Folder:
            return EntryKind::Folder;
        // A link counts as Other whatever it points to, so it is never read as a sidecar.
        case detail::ListedKind::Symlink:
        case detail::ListedKind::Other:
            return EntryKind::Other;
        // The listing gave no type, so one lstat call is spent on the entry.
        case detail::ListedKind::Unknown:
            break;
    }
    return entryKind(path);
}

// A file that may be an AppleDouble sidecar, opened once to tell and to parse.
class OpenedSidecar {
public:
    // A failed open leaves a negative descriptor, which both queries below test for; construction
    // itself never reports the failure.
    explicit OpenedSidecar(const std::filesystem::path& path) : fd_(detail::openRegularFile(path, &status_)) {}
    ~OpenedSidecar() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    OpenedSidecar(const OpenedSidecar&) = delete;
    OpenedSidecar& operator=(const OpenedSidecar&) = delete;

    // pread leaves the file offset where it was, so this look does not disturb a later parse. A
    // file shorter than 8 bytes gives a short count and is not a sidecar.
    bool startsWithAppleDoubleSignature() const {
        if (fd_ < 0) return false;
        uint8_t first[8] = {};
        ssize_t n = ::pread(fd_, first, sizeof first, 0);
        return n == static_cast<ssize_t>(sizeof first) && AppleDouble::hasSignature(first);
    }
    std::optional<HostSidecarRecord> parse(const std::filesystem::path& path, AppleDoubleProblem* problem,
                                           uint32_t* entryID) const {
        if (fd_ < 0) {
            *problem = AppleDoubleProblem::Unreadable;
            return std::nullopt;
        }
        // The length is the one recorded when the file was opened, so it belongs to this
        // descriptor even if the path has since been replaced.
        return AppleDouble::parseOpenFile(fd_, static_cast<uint64_t>(status_.st_size), path, problem, entryID);
    }

private:
    // Must stay declared before fd_: members are initialised in this order, and opening fills
    // status_. The other way round, the `{}` would wipe the result.
    struct stat status_ {};
    int fd_;
};

// Parses an AppleDouble sidecar (through `opened` when it is open already);
// logs why when it does not parse.
std::optional<HostSidecarRecord> parseAppleDoubleSidecar(const std::filesystem::path& path, bool kept,
                                                         HostSidecarConvention convention,
                                                         const OpenedSidecar* opened = nullptr) {
    AppleDoubleProblem problem = AppleDoubleProblem::None;
    uint32_t entryID = 0;
    std::optional<HostSidecarRecord> record = opened != nullptr ? opened->parse(path, &problem, &entryID)
                                                                : AppleDouble::parseFile(path, &problem, &entryID);
    if (!record) {
        warn(path, kept, problemText(problem, entryID));
        return std::nullopt;
    }
    // The same format serves both the files beside the items and netatalk's folder, so the
    // convention comes from the caller and not from the content.
    record->convention = convention;
    return record;
}

// A folder's own record in netatalk's layout: X/.AppleDouble/.Parent.
std::optional<HostSidecarRecord> netatalkParentRecord(const std::filesystem::path& folder) {
    std::filesystem::path path = folder / kNetatalkFolder / kNetatalkParent;
    // The folder is tested on its own because lstat on the full path would go through a linked
    // .AppleDouble. Absence is normal, so neither test logs anything.
    if (entryKind(folder / kNetatalkFolder) != EntryKind::Folder) return std::nullopt;
    if (entryKind(path) != EntryKind::RegularFile) return std::nullopt;
    return parseAppleDoubleSidecar(path, false, HostSidecarConvention::Netatalk);
}

// Accepts 16 to 32 bytes and pads with zeros: a 16-byte record fills bytes 0 to 15, and bytes 16
// to 31 stay 0. Other lengths give nullopt, and the caller logs them. The Finder information
// attribute goes through the same check.
std::optional<std::array<uint8_t, 32>> finderInfoFromBytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < kEmulatorFinderInfoMinimum || bytes.size() > kEmulatorFinderInfoMaximum) return std::nullopt;
    std::array<uint8_t, 32> info{};
    BigEndianReader(bytes).bytes(0, info.data(), bytes.size());
    return info;
}

bool hasAttribute(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The names of an item's extended attributes: as its open file listed them,
// or through that file, or by its path.
std::vector<std::string> attributeNames(const std::filesystem::path& path, const HostOpenFile* file) {
    std::vector<std::string> names;
    std::string list;
    ssize_t size = 0;
    if (file != nullptr && !file->attributeList()) file = nullptr;  // listed by path then
    if (file != nullptr) {
        list = *file->attributeList();
        size = static_cast<ssize_t>(list.size());
    } else {
        // One call lists the attributes of almost any file; a longer list is measured first.
        list.assign(1024, '\0');
        size = ::llistxattr(path.c_str(), list.data(), list.size());
        // ERANGE means that the names need more than the 1024 bytes offered. A call with a null
        // buffer returns the length needed.
        if (size < 0 && errno == ERANGE) {
            size = ::llistxattr(path.c_str(), nullptr, 0);
            if (size <= 0) return names;
            list.assign(static_cast<size_t>(size), '\0');
            // The list can grow between the two calls. This one then fails, and the item is
            // treated as having no attributes.
            size = ::llistxattr(path.c_str(), list.data(), list.size());
        }
    }
    // Covers an empty list as well as a failure, such as a file system without extended
    // attributes.
    if (size <= 0) return names;
    list.resize(static_cast<size_t>(size));
    // Names lie end to end, each closed by a NUL. For the 5 bytes "a", NUL, "bc", NUL the loop
    // takes 0 to 1, then 2 to 4, and stops with start at 5. A last name without its NUL ends at
    // the end of the list.
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find('\0', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The extended attributes of an item, in their precedence order: the two
// Apple attributes, then netatalk's metadata blob.
std::vector<HostSidecarRecord> attributeRecords(const std::filesystem::path& path, const HostOpenFile* file) {
    std::vector<HostSidecarRecord> records;
    std::vector<std::string> names = attributeNames(path, file);
    if (names.empty()) return records;
    // One record carries both Apple attributes. It is added below even when neither yields a
    // value; apply passes over its empty fields.
    HostSidecarRecord apple;
    apple.convention = HostSidecarConvention::ExtendedAttributes;
    apple.path = path;
    if (hasAttribute(names, kFinderInfoAttribute)) {
        std::optional<Bytes> value = detail::readExtendedAttribute(path, kFinderInfoAttribute, kMaxAttributeLength);
        if (value) apple.finderInfo = finderInfoFromBytes(*value);
        // Only a value of the wrong length is reported. One that could not be read leaves `value`
        // empty and passes without a warning.
        if (value && !apple.finderInfo) {
            warn(path, false, QWLocalizedText("SIDECAR_BAD_FINDER_INFO %@", value->size()));
        }
    }
    if (hasAttribute(names, kResourceForkAttribute)) {
        // Asks for the length only. The fork's bytes stay in the attribute, and the fork source
        // records where to find them.
        ssize_t size = ::lgetxattr(path.c_str(), kResourceForkAttribute, nullptr, 0);
        // A zero length or a failed call leaves the fork unset.
        if (size > 0) {
            HostForkSource fork;
            fork.kind = HostForkSource::Kind::ExtendedAttribute;
            fork.file = path;
            fork.attributeName = kResourceForkAttribute;
            fork.length = static_cast<uint64_t>(size);
            apple.resourceFork = std::move(fork);
        }
    }
    records.push_back(std::move(apple));
    if (hasAttribute(names, kNetatalkMetadataAttribute)) {
        std::optional<Bytes> value =
            detail::readExtendedAttribute(path, kNetatalkMetadataAttribute, kMaxAttributeLength);
        // Starts as Unreadable because parseBytes does not run when the value could not be
        // fetched; the warning below then still states a reason.
        AppleDoubleProblem problem = AppleDoubleProblem::Unreadable;
        uint32_t entryID = 0;
        std::optional<HostSidecarRecord> record;
        if (value) record = AppleDouble::parseBytes(*value, path, &problem, &entryID);
        if (record) {
            record->convention = HostSidecarConvention::ExtendedAttributes;
            records.push_back(std::move(*record));
        } else {
            warn(path, false, problemText(problem, entryID));
        }
    }
    return records;
}

}  // namespace

// Scopes nest: the new one starts with an empty set, so a line logged in the outer scope can
// appear once more in the inner one. They must end in reverse order and on the thread that made
// them, since the pointer is per thread.
HostSidecarWarningScope::HostSidecarWarningScope()
    : previous_(tWarned), warned_(std::make_unique<std::set<std::string>>()) {
    tWarned = warned_.get();
}

// Runs before warned_ is destroyed, so the thread's pointer never refers to a freed set.
HostSidecarWarningScope::~HostSidecarWarningScope() { tWarned = previous_; }

// Conventions index the counter arrays directly. Inserting one before the last would shift the
// indices, and this stops the build until the arrays and the summary are looked at again.
static_assert(static_cast<size_t>(HostSidecarConvention::ExtendedAttributes) == 4, "one counter per convention");

// Each item adds one to both arrays, whether or not a sidecar gave it anything, so this should run
// once per item and after apply has set the conventions.
void HostSidecarTally::add(const HostItem& item) {
    ++finderInfo_[static_cast<size_t>(item.finderInfoConvention)];
    ++resourceFork_[static_cast<size_t>(item.resourceForkConvention)];
}

int HostSidecarTally::finderInfoCount(HostSidecarConvention convention) const {
    return finderInfo_[static_cast<size_t>(convention)];
}

int HostSidecarTally::resourceForkCount(HostSidecarConvention convention) const {
    return resourceFork_[static_cast<size_t>(convention)];
}

bool HostSidecarTally::isEmpty() const {
    // Starts at 1: slot 0 is not counted as a find, so a tally whose items all landed there is
    // still empty.
    for (size_t i = 1; i < kConventions; ++i) {
        if (finderInfo_[i] != 0 || resourceFork_[i] != 0) return false;
    }
    return true;
}

std::string HostSidecarTally::summary() const {
    using C = HostSidecarConvention;
    // The order of the arguments is fixed by the localized text: four Finder information counts,
    // then four resource fork counts, with the conventions in the same order in both groups.
    return QWLocalizedText("SIDECAR_SUMMARY %@ %@ %@ %@ %@ %@ %@ %@", finderInfoCount(C::AppleDouble),
                           finderInfoCount(C::Netatalk), finderInfoCount(C::EmulatorFolder),
                           finderInfoCount(C::ExtendedAttributes), resourceForkCount(C::AppleDouble),
                           resourceForkCount(C::Netatalk), resourceForkCount(C::EmulatorFolder),
                           resourceForkCount(C::ExtendedAttributes));
}

namespace detail {

// The qualification is needed: a plain warnOnce would name this very function and recurse without
// end.
void warnOnce(const std::string& line) { hfs::warnOnce(line); }

std::string appleDoubleProblemText(AppleDoubleProblem problem, uint32_t entryID) {
    return problemText(problem, entryID);
}

// Bytes 8 to 13, 24 to 25 and 28 to 31 are read alike for files and folders; the rest depends on
// the kind. The fields are overwritten, not merged, so a 16-byte record padded by
// finderInfoFromBytes sets the extended flags and the put-away folder to 0.
void applyFinderInfo(QWFileInfo& info, bool isFolder, const std::array<uint8_t, 32>& bytes) {
    BigEndianReader r(bytes);
    // Bits in kFinderFlagsRecomputed are dropped, so a sidecar cannot set them.
    uint16_t flags = static_cast<uint16_t>(r.u16(8) & ~kFinderFlagsRecomputed);
    info.setFinderFlags(flags);
    info.setLocation({r.u16(10), r.u16(12)});
    info.setExtendedFinderFlags(r.u16(24));
    info.setPutAwayFolderID(r.u32(28));
    if (isFolder) {
        // DInfo: frRect, frFlags, frLocation, frView; DXInfo: frScroll, frOpenChain,
        // frScript, frXFlags, frComment, frPutAway.
        info.setWindowBounds({r.s16(0), r.s16(2), r.s16(4), r.s16(6)});
        info.setFolderView(r.u16(14));
        info.setScrollPosition({r.u16(16), r.u16(18)});
    } else {
        // FInfo: fdType, fdCreator, fdFlags, fdLocation, fdFldr; FXInfo: fdIconID,
        // reserved, fdScript, fdXFlags, fdComment, fdPutAway.
        info.setTypeCode(r.u32(0));
        info.setCreatorCode(r.u32(4));
        info.setFinderFolder(r.s16(14));
    }
}

}  // namespace detail

namespace {

// Plain byte order, as in sortByName. The binary searches in Candidates depend on both sorting the
// same way.
bool byName(const detail::FolderEntry& a, const detail::FolderEntry& b) { return a.name < b.name; }

// Sorts a listing by name through their indices: an entry is moved once, not
// at every step of the sort. (Names in one listing are distinct: the order is
// the same as sorting the entries themselves.)
void sortByName(std::vector<detail::FolderEntry>& entries) {
    std::vector<uint32_t> order(entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts the numbers and leaves the entries in place: for the names c, a, b the order becomes
    // 1, 2, 0.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return entries[a].name < entries[b].name; });
    std::vector<detail::FolderEntry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once, so no entry is moved from twice. The names must not be compared
    // after this point.
    for (uint32_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

}  // namespace

// True only for a name that is listed and has not been consumed as a sidecar. Needs `entries`
// sorted by name and `isItem` of the same length, as the position found in one indexes the other.
bool HostFolderSidecars::Candidates::holdsItem(std::string_view name) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const detail::FolderEntry& entry, std::string_view n) { return entry.name < n; });
    return it != entries.end() && it->name == name && isItem[static_cast<size_t>(it - entries.begin())];
}

// Clears the flag but leaves the entry in place. Erasing it would shift the positions that
// `isItem` and the callers' pointers rely on. An unknown name is ignored.
void HostFolderSidecars::Candidates::consume(std::string_view name) {
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const detail::FolderEntry& entry, std::string_view n) { return entry.name < n; });
    if (it != entries.end() && it->name == name) isItem[static_cast<size_t>(it - entries.begin())] = false;
}

HostFolderSidecars::HostFolderSidecars(std::filesystem::path folder, std::vector<detail::FolderEntry> entries)
    : folder_(std::move(folder)) {
    Candidates candidates;
    candidates.entries.reserve(entries.size());
    std::vector<detail::FolderEntry> netatalkEntries, finderInfoEntries, resourceEntries;
    bool hasNetatalk = false, hasFinderInfo = false, hasResources = false;
    for (detail::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        // The name alone is not enough: a plain file or a link with one of these names falls
        // through and stays an ordinary candidate.
        bool sidecarFolder = name == kNetatalkFolder || name == kEmulatorFinderInfoFolder ||
                             name == kEmulatorResourceFolder;
        // Each sidecar folder present is listed once, its entries looked up by name.
        if (sidecarFolder && entryKind(folder_ / name, entry.kind) == EntryKind::Folder) {
            std::optional<std::vector<detail::FolderEntry>> listed = detail::folderEntries(folder_ / name, nullptr);
            // An unreadable sidecar folder is logged and then handled as an empty one, so the
            // items themselves are still listed.
            if (!listed) warn(folder_ / name, false, QWLocalizedText("SIDECAR_UNREADABLE"));
            std::vector<detail::FolderEntry> inside = listed.value_or(std::vector<detail::FolderEntry>());
            std::sort(inside.begin(), inside.end(), byName);  // warnings in a stable order
            if (name == kNetatalkFolder) netatalkEntries = std::move(inside), hasNetatalk = true;
            if (name == kEmulatorFinderInfoFolder) finderInfoEntries = std::move(inside), hasFinderInfo = true;
            if (name == kEmulatorResourceFolder) resourceEntries = std::move(inside), hasResources = true;
            // A sidecar folder never becomes an item, even when it could not be read.
            continue;
        }
        candidates.entries.push_back(std::move(entry));
    }
    // Has to come before the readers, which search this table by halving.
    sortByName(candidates.entries);
    candidates.isItem.assign(candidates.entries.size(), true);
    std::vector<const detail::FolderEntry*> beside;
    // These pointers stay valid because candidates.entries does not change size from here on.
    for (const detail::FolderEntry& entry : candidates.entries) beside.push_back(&entry);
    // Must come before the folder readers: it clears the flags of the sidecars it accepts, so that
    // .AppleDouble/._X is not attached to a ._X that is itself a sidecar. Which record wins
    // depends on rank, not on this order.
    readBesideSidecars(beside, candidates);
    if (hasNetatalk) readNetatalkFolder(netatalkEntries, candidates);
    if (hasFinderInfo) readEmulatorFolder(kEmulatorFinderInfoFolder, finderInfoEntries, candidates);
    if (hasResources) readEmulatorFolder(kEmulatorResourceFolder, resourceEntries, candidates);
    items_.reserve(candidates.entries.size());
    // What is still flagged is an item. items_ keeps the name order of the candidates.
    for (size_t i = 0; i < candidates.entries.size(); ++i) {
        if (candidates.isItem[i]) items_.push_back(std::move(candidates.entries[i]));
    }
}

// Does the work of the listing constructor for one name, by probing the few paths where its
// sidecars could be. This avoids reading the whole folder.
HostFolderSidecars HostFolderSidecars::forItem(std::filesystem::path folder, const std::string& name) {
    HostFolderSidecars sidecars(std::move(folder));
    if (name.empty()) return sidecars;
    const std::filesystem::path& dir = sidecars.folder_;
    Candidates present;
    // The item is entered without a look at the disk; whether it exists is not checked here.
    present.entries.push_back({name});
    // For X these are ._X and X.rsrc. Only those present are entered, so the reader below has
    // nothing missing to deal with.
    for (const std::string& sidecar : {kDotUnderscore + name, name + kRsrcSuffix}) {
        if (entryKind(dir / sidecar) != EntryKind::Missing) present.entries.push_back({sidecar});
    }
    std::sort(present.entries.begin(), present.entries.end(), byName);
    present.isItem.assign(present.entries.size(), true);
    std::vector<const detail::FolderEntry*> beside;
    // The requested name is left out, so asking for ._X by name treats it as an item and not as
    // the sidecar of X.
    for (const detail::FolderEntry& entry : present.entries)
        if (entry.name != name) beside.push_back(&entry);
    sidecars.readBesideSidecars(beside, present);
    // Sidecar folders count only as real folders, never through a link.
    auto holds = [&](const std::string& sub) {
        return entryKind(dir / sub) == EntryKind::Folder && entryKind(dir / sub / name) != EntryKind::Missing;
    };
    std::vector<detail::FolderEntry> only{{name}};
    // Tested first because the readers log whatever is not a regular file, and a sidecar that
    // simply is not there would be reported that way.
    if (holds(kNetatalkFolder)) sidecars.readNetatalkFolder(only, present);
    for (const std::string& sub : {kEmulatorFinderInfoFolder, kEmulatorResourceFolder}) {
        if (holds(sub)) sidecars.readEmulatorFolder(sub, only, present);
    }
    sidecars.items_.push_back({name, detail::ListedKind::Unknown});
    return sidecars;
}

// Records pile up in the order of reading; nothing is replaced or sorted until recordsOf.
void HostFolderSidecars::add(const std::string& item, Rank rank, HostSidecarRecord record) {
    records_[item].push_back(RankedRecord{rank, std::move(record)});
}

// D/._X and D/X.rsrc. Shorter names first, so that the item of a sidecar
// (always a shorter name) is known to be an item or a sidecar itself.
void HostFolderSidecars::readBesideSidecars(const std::vector<const detail::FolderEntry*>& entries,
                                            Candidates& present) {
    // The name must be longer than the prefix: "._" alone would leave an empty item name. The
    // suffix test below follows the same rule.
    const auto isDotUnderscore = [](const std::string& name) {
        return name.size() > kDotUnderscore.size() && name.compare(0, kDotUnderscore.size(), kDotUnderscore) == 0;
    };
    const auto hasRsrcSuffix = [](const std::string& name) {
        return name.size() > kRsrcSuffix.size() &&
               name.compare(name.size() - kRsrcSuffix.size(), kRsrcSuffix.size(), kRsrcSuffix) == 0;
    };
    // Most entries are neither: only the others are sorted, kept in their name order by size.
    std::vector<const detail::FolderEntry*> sorted;
    for (const detail::FolderEntry* entry : entries)
        if (isDotUnderscore(entry->name) || hasRsrcSuffix(entry->name)) sorted.push_back(entry);
    // Example: X, X.rsrc (6 characters) and ._X.rsrc (8). If X.rsrc is an AppleDouble file it is
    // consumed first, and ._X.rsrc then has no item and stays a file. If X.rsrc is plain data it
    // is still an item, and ._X.rsrc is attached to it.
    std::stable_sort(sorted.begin(), sorted.end(), [](const detail::FolderEntry* a, const detail::FolderEntry* b) {
        return a->name.size() < b->name.size();
    });
    for (const detail::FolderEntry* entry : sorted) {
        const std::string& name = entry->name;
        // A name that fits both patterns is taken as the prefix form: ._X.rsrc belongs to X.rsrc,
        // not to ._X.
        const bool dotUnderscore = isDotUnderscore(name);
        const std::filesystem::path path = folder_ / name;
        // Never open what is not a file.
        if (entryKind(path, entry->kind) != EntryKind::RegularFile) continue;
        std::string item;
        Rank rank = Rank::DotUnderscore;
        std::optional<OpenedSidecar> opened;
        if (dotUnderscore) {
            item = name.substr(kDotUnderscore.size());
        } else {
            // X.rsrc is a sidecar only when it is an AppleDouble file; otherwise it is
            // someone's data that happens to carry the name.
            opened.emplace(path);
            // Skipped without a warning, since an ordinary file with this ending is nothing
            // unusual. It remains an item.
            if (!opened->startsWithAppleDoubleSignature()) continue;
            item = name.substr(0, name.size() - kRsrcSuffix.size());
            rank = Rank::DotRsrcSuffix;
        }
        // An orphan keeps its flag and so shows up as a file of its own.
        if (!present.holdsItem(item)) {
            warn(path, true, QWLocalizedText("SIDECAR_NO_ITEM"));
            continue;
        }
        std::optional<HostSidecarRecord> record = parseAppleDoubleSidecar(
            path, true, HostSidecarConvention::AppleDouble, opened ? &*opened : nullptr);
        if (!record) continue;
        // Only after a successful parse. A file that failed keeps its flag and stays in the
        // listing, so its content is not lost from view.
        present.consume(name);
        add(item, rank, std::move(*record));
    }
}

// D/.AppleDouble/X; .Parent belongs to D itself and is read when D is an item.
void HostFolderSidecars::readNetatalkFolder(const std::vector<detail::FolderEntry>& entries,
                                            const Candidates& present) {
    for (const detail::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        // Passed over here because no item bears this name, and it would be logged as an orphan;
        // netatalkParentRecord reads it instead.
        if (name == kNetatalkParent) continue;
        std::filesystem::path path = folder_ / kNetatalkFolder / name;
        if (!present.holdsItem(name)) {
            warn(path, false, QWLocalizedText("SIDECAR_NO_ITEM"));
            continue;
        }
        // Unlike the files beside the items, these are not candidates, so nothing has to be
        // consumed whatever the outcome.
        if (entryKind(path, entry.kind) != EntryKind::RegularFile) {
            warn(path, false, QWLocalizedText("SIDECAR_NOT_A_FILE"));
            continue;
        }
        std::optional<HostSidecarRecord> record = parseAppleDoubleSidecar(path, false, HostSidecarConvention::Netatalk);
        if (record) add(name, Rank::NetatalkFolder, std::move(*record));
    }
}

// D/.finf/X (Finder information) or D/.rsrc/X (the raw resource fork).
void HostFolderSidecars::readEmulatorFolder(const std::string& sidecarFolder,
                                            const std::vector<detail::FolderEntry>& entries,
                                            const Candidates& present) {
    // Any other folder name is handled as holding resource forks.
    bool finderInfo = sidecarFolder == kEmulatorFinderInfoFolder;
    for (const detail::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        std::filesystem::path path = folder_ / sidecarFolder / name;
        if (!present.holdsItem(name)) {
            warn(path, false, QWLocalizedText("SIDECAR_NO_ITEM"));
            continue;
        }
        // Finder information is read whole (its length comes with the opening);
        // a resource fork is only measured.
        uint64_t size = 0;
        // Finder information can use the kind from the listing and save an lstat call. A resource
        // fork needs that call anyway, because it supplies the length.
        EntryKind kind = finderInfo ? entryKind(path, entry.kind) : entryKind(path, &size);
        if (kind != EntryKind::RegularFile) {
            warn(path, false, QWLocalizedText("SIDECAR_NOT_A_FILE"));
            continue;
        }
        HostSidecarRecord record;
        record.convention = HostSidecarConvention::EmulatorFolder;
        record.path = path;
        if (finderInfo) {
            std::optional<Bytes> bytes = readWholeSmallFile(path, kEmulatorFinderInfoMaximum, &size);
            if (bytes) record.finderInfo = finderInfoFromBytes(*bytes);
            if (!record.finderInfo) {
                // Reports the true length in both cases: a 10-byte file was read and gives 10,
                // while a 40-byte file was refused unread and gives 40 through `size`.
                warn(path, false, QWLocalizedText("SIDECAR_BAD_FINDER_INFO %@", bytes ? bytes->size() : size));
                continue;
            }
        } else if (size != 0) {
            // An empty file gets here no further: its record is added without a fork, so a record
            // of lower precedence can still supply one.
            HostForkSource fork;
            fork.kind = HostForkSource::Kind::File;
            fork.file = path;
            fork.length = size;
            record.resourceFork = std::move(fork);
        }
        add(name, Rank::EmulatorFolder, std::move(record));
    }
}

std::vector<HostSidecarRecord> HostFolderSidecars::recordsOf(const HostItem& item) const {
    std::vector<RankedRecord> ranked;
    // Works on a copy, so the stored records survive and the method can be called again for the
    // same item.
    if (auto it = records_.find(item.name); it != records_.end()) ranked = it->second;
    if (item.type == HostItem::Type::Folder) {
        // Read from inside the folder on each call, since its own record lies there and not in the
        // parent's listing.
        if (std::optional<HostSidecarRecord> own = netatalkParentRecord(item.url)) {
            ranked.push_back(RankedRecord{Rank::NetatalkParent, std::move(*own)});
        }
    }
    // The order of the Rank values is the precedence, lowest first. The sort is stable, so records
    // of equal rank stay in the order they were read.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedRecord& a, const RankedRecord& b) { return a.rank < b.rank; });
    std::vector<HostSidecarRecord> records;
    for (RankedRecord& r : ranked) records.push_back(std::move(r.record));
    // Linux keeps user attributes on files and folders only.
    if (item.type == HostItem::Type::File || item.type == HostItem::Type::Folder) {
        // The open file can stand in for the path only when the data fork comes from the item
        // itself; otherwise its attribute list would describe another file.
        const HostOpenFile* file = detail::isSamePath(item.dataFork.file, item.url) ? item.dataFork.openFile.get() : nullptr;
        // Appended after the sort, so attributes come last and only fill what the sidecar files
        // left open.
        for (HostSidecarRecord& r : attributeRecords(item.url, file)) records.push_back(std::move(r));
    }
    return records;
}

void HostFolderSidecars::apply(HostItem& item) const {
    if (!item.info) return;
    bool isFolder = item.type == HostItem::Type::Folder;
    // One flag per value, so an item can draw on several records: if ._X has Finder information
    // but no fork, .rsrc/X can still supply the fork.
    bool finderInfoSet = false, resourceForkSet = false;
    bool creationSet = false, modificationSet = false, backupSet = false;
    for (const HostSidecarRecord& record : recordsOf(item)) {
        // An all-zero Finder information record says nothing (macOS writes one
        // for every file it gives an attribute block).
        bool hasFinderInfo = record.finderInfo &&
                             std::any_of(record.finderInfo->begin(), record.finderInfo->end(),
                                         [](uint8_t b) { return b != 0; });
        if (!finderInfoSet && hasFinderInfo) {
            // The 32 bytes are taken as a unit from one record; later records do not fill in its
            // zero fields.
            detail::applyFinderInfo(*item.info, isFolder, *record.finderInfo);
            item.finderInfoConvention = record.convention;
            finderInfoSet = true;
        }
        // Only files have resource forks in HFS.
        if (!resourceForkSet && record.resourceFork && item.type == HostItem::Type::File) {
            item.resourceFork = *record.resourceFork;
            // The length held in the item's info must follow the fork just assigned, or the two
            // would disagree.
            item.info->setLogicalSizeOfResourceFork(static_cast<int64_t>(item.resourceFork.length));
            item.resourceForkConvention = record.convention;
            resourceForkSet = true;
        }
        // The three dates are settled separately. One that no record carries keeps the value the
        // item already had.
        if (!creationSet && record.creationDate) {
            item.info->setCreationDate(record.creationDate);
            creationSet = true;
        }
        if (!modificationSet && record.modificationDate) {
            item.info->setModificationDate(record.modificationDate);
            modificationSet = true;
        }
        if (!backupSet && record.backupDate) {
            item.info->setBackupDate(record.backupDate);
            backupSet = true;
        }
        // A lock bit locks; its absence does not unlock what the file system keeps immutable.
        if (record.locked.value_or(false)) item.info->setImmutable(true);
    }
}

}  // namespace hfs
