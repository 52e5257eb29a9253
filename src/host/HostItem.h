// The items of a host folder as the volume generator sees them.
//
// Every pass of a build (the scan, the metadata import, the size estimate and
// the data writer) enumerates a folder through hostItemsInFolder, so they all
// agree on which items it holds, how long their forks are and where each
// fork's bytes come from.
//
// Linux keeps neither Finder information nor resource forks, so other tools
// store them beside the files. An item X in folder D takes them from, in this
// order (the first source that carries a field wins, field by field):
//   1. AppleDouble (v1 or v2): D/._X, D/X.rsrc when it is an AppleDouble
//      file, netatalk's D/.AppleDouble/X (a folder's own: X/.AppleDouble/.Parent);
//   2. the emulator host-folder layout (Basilisk II, SheepShaver): D/.finf/X
//      (32 bytes of Finder info) and D/.rsrc/X (the raw resource fork);
//   3. extended attributes: user.com.apple.FinderInfo,
//      user.com.apple.ResourceFork, then user.org.netatalk.Metadata;
//   4. the file system: dates from statx, Finder fields zero, no resource fork.
// Sidecars are consumed by their item and are never items of their own; the
// .AppleDouble, .finf and .rsrc folders are never items. A sidecar that does
// not parse, or whose item is missing, stays an ordinary file with a warning
// in the diagnostic log (one inside a sidecar folder is dropped with a warning).
// All-zero Finder information and an empty resource fork count as absent.
// Only files take a resource fork. Imported Finder flags lose on-desk and
// inited, which the Finder recomputes; a lock bit sets isImmutable.
//
// A regular file that took nothing from a sidecar and whose contents are a
// whole Mac file (MacBinary I/II/III, BinHex 4.0 or AppleSingle, recognised
// by content, never by name) becomes the file it encodes: its name, both
// forks, codes, flags, location, lock and dates come from the encoding
// (HostItemOptions::decodeMacFiles turns this off). A file that only looks
// like one stays an ordinary file. Then a file with neither type nor creator
// takes them from its name's extension (ExtensionTypeTable.h), and, when
// asked, the data fork of a TEXT file in UTF-8 is converted to Mac OS Roman
// text with CR line ends (MacRomanText.h), its length the converted length.
//
// What an item costs: its folder is listed once (the listing tells each
// entry's kind, and sidecars are looked up by name in it; a sidecar folder
// that is present is listed once too); each item then takes one statx and
// one llistxattr, and a regular file one opening and one read of its first
// 4 KiB, which tell AppleSingle, MacBinary and, for most files, BinHex. A
// text to convert is converted whole to be measured; the bytes are kept (up to
// 8 MiB in all) for its fork's reader, which otherwise converts it again.
//
// What a listing leaves out (HostItemOptions): the litter other systems leave
// in folders (.DS_Store, .Trashes, ...; kHostLitterNames) unless includeAll,
// and every entry an exclude pattern matches. A sidecar of an item left out
// goes with it. With followLinks a symbolic link becomes what it points to: a
// folder keeps the link's own path (its entries are listed through it), a
// file or special item takes its target's path, both keep the link's name; a
// link to nothing readable stays a link, with a warning.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "codec/HFSStructures.h"
#include "host/ExtensionTypeTable.h"
#include "support/FileHandle.h"
#include "support/QWError.h"
#include "support/QWFileInfo.h"

namespace hfs {

// Where an item's Finder information or resource fork came from.
enum class HostSidecarConvention { None, AppleDouble, Netatalk, EmulatorFolder, ExtendedAttributes };

// A regular file the listing opened, kept open so that a build reads it
// through one opening from the scan to the copy. How many are kept at once is
// bounded by the process's limit of open files (raised to its hard limit the
// first time); past that, files are opened again when they are read.
class HostOpenFile {
public:
    // Opens the entry `name` of the open folder `folder` (or, with
    // AT_FDCWD, the path `name`) as a regular file (never through a link,
    // never blocking) with what statx says of it; null (errno set) when it
    // cannot be. Once as many files as may be are kept open, it is opened
    // all the same but is not kept(): whoever opened it closes it before
    // opening the next one.
    [[nodiscard]] static std::shared_ptr<HostOpenFile> open(int folder, const char* name, struct statx* status);
    // Takes over a descriptor released earlier.
    [[nodiscard]] static std::shared_ptr<HostOpenFile> adopt(int fd);
    // Closes a descriptor released earlier, which then no longer counts as kept (-1: nothing).
    static void closeReleased(int fd);
    ~HostOpenFile();
    HostOpenFile(const HostOpenFile&) = delete;
    HostOpenFile& operator=(const HostOpenFile&) = delete;
    int fd() const { return fd_; }
    // Lists the file's extended attributes now, for attributeList().
    void listAttributes();
    // The names of its extended attributes, each ended by a zero byte, as
    // listAttributes() found them; nothing when it was not asked or failed.
    const std::optional<std::string>& attributeList() const { return attributeList_; }
    // Whether it counts among the files that may stay open (one adopted does).
    bool kept() const { return kept_; }
    // Hands the descriptor of a kept() file over, still counted: whoever
    // takes it closes it by adopting it again.
    int release();

private:
    explicit HostOpenFile(int fd, bool kept = true) : fd_(fd), kept_(kept) {}
    int fd_;
    bool kept_;
    std::optional<std::string> attributeList_;
};

// A file many forks read by position at once (a source image), closed with the last of them.
// For an image whose disk is decoded as it is read (UDIF, NDIF, BinHex) it is
// that decoded disk instead, which the forks' ranges count in: an opening of
// its own, whose decoder keeps one chunk and a read position, so that the
// forks read it one at a time, under a lock, from whatever thread copies them.
class HostSharedFile {
public:
    // Opens `path` read-only; null with an error when it cannot be.
    [[nodiscard]] static std::shared_ptr<HostSharedFile> open(const std::filesystem::path& path,
                                                              Error* error = nullptr);
    // The decoded disk `contents` of the image at `path`, read by no one else.
    [[nodiscard]] static std::shared_ptr<HostSharedFile> decoded(std::shared_ptr<FileHandle> contents,
                                                                 const std::filesystem::path& path);
    ~HostSharedFile();
    HostSharedFile(const HostSharedFile&) = delete;
    HostSharedFile& operator=(const HostSharedFile&) = delete;
    // The bytes at `offset`, fewer at the end; throws FileHandleException.
    size_t readAt(uint64_t offset, std::span<uint8_t> buffer);
    // The bytes ranges may lie in: the file's length when it was opened, or the decoded disk's.
    uint64_t size() const { return size_; }
    bool isDecoded() const { return contents_ != nullptr; }
    const std::filesystem::path& path() const { return path_; }

private:
    HostSharedFile(int fd, std::shared_ptr<FileHandle> contents, uint64_t size, std::filesystem::path path);
    int fd_;
    std::shared_ptr<FileHandle> contents_;
    std::mutex contentsLock_;
    uint64_t size_;
    std::filesystem::path path_;
};

// `length` bytes of a file from `offset`: one extent of a fork in a source image.
struct HostByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct HostForkSource {  // where one fork's bytes come from
    // BinHex: one fork of a BinHex file, decoded as it is read. MacRomanText:
    // a UTF-8 text file converted to Mac OS Roman as it is read. FileRanges:
    // the ranges of `file`, one after another (a fork of a volume in an image,
    // extent by extent).
    enum class Kind { Empty, File, ExtendedAttribute, Memory, BinHex, MacRomanText, FileRanges };
    Kind kind = Kind::Empty;
    std::filesystem::path file;  // File, ExtendedAttribute, BinHex, MacRomanText: the host file holding the bytes
    uint64_t offset = 0;         // File: where the fork starts in that file
    uint64_t length = 0;         // the fork's length in bytes (measured once, at enumeration)
    std::string attributeName;   // ExtendedAttribute
    Bytes bytes;                 // Memory (a symbolic link's text, read with readlink)
    bool binHexResourceFork = false;  // BinHex: the resource fork rather than the data fork
    std::shared_ptr<HostOpenFile> openFile;  // File: `file`, already open (or null)
    std::vector<HostByteRange> ranges;       // FileRanges: in fork order, `length` bytes in all
    // FileRanges: the file, open (`file` is then left empty: one path for every
    // fork of a source image); null: `file` is opened per fork.
    std::shared_ptr<HostSharedFile> sharedFile;
};

// What an item read from an HFS volume brings of its catalog entry, kept as
// it is: its CNID, its HFS name (no name mapping applies) and its record
// (every Finder field, date and flag; the extents are the source's and are
// replaced where the copy puts the forks). Items of a host folder bring none.
struct HostItemCatalogEntry {
    uint32_t cnid = 0;
    Bytes hfsName;
    bool isFolder = false;
    HFSCatalogFolder folder{};  // isFolder
    HFSCatalogFile file{};      // otherwise
};

struct HostItem {
    enum class Type { Folder, File, Symlink, Special };  // Special: FIFO, socket, device: empty forks, NEVER opened
    Type type = Type::File;
    enum class SpecialKind { None, FIFO, Socket, Device };  // which Special item it is
    SpecialKind specialKind = SpecialKind::None;
    bool isFollowedLink = false;  // a symbolic link that became what it points to (followLinks)
    std::filesystem::path url;  // the item's own host path (absolute, lexically normal)
    std::string name;           // host name (UTF-8, possibly invalid UTF-8 bytes kept as they are)
    std::shared_ptr<QWFileInfo> info;  // dates, Finder fields and both fork lengths, merged from every source
    HostForkSource dataFork, resourceFork;

    // Which convention supplied the Finder information and the resource fork.
    HostSidecarConvention finderInfoConvention = HostSidecarConvention::None;
    HostSidecarConvention resourceForkConvention = HostSidecarConvention::None;

    // Set for an item of a volume: the catalog entry it keeps.
    std::shared_ptr<const HostItemCatalogEntry> catalog;
};

struct HostItemOptions {
    // Decode MacBinary, BinHex and AppleSingle files into the Mac files they carry.
    bool decodeMacFiles = true;
    // Convert the data fork of TEXT files from UTF-8 with LF or CR LF to Mac OS Roman with CR.
    bool convertText = false;
    // Types and creators by extension; null: the built-in table.
    std::shared_ptr<const ExtensionTypeTable> typeTable;
    // Glob patterns (fnmatch) of entries left out: on the name, or, when the
    // pattern holds a '/', on the entry's path in the volume (a leading '/' or
    // "./" is dropped; '*' does not cross a '/'): relative to the source, or,
    // with several sources side by side at the top, beginning with the
    // source's own name.
    std::vector<std::string> excludePatterns;
    std::vector<std::filesystem::path> sourceRoots;
    // Keep the litter of kHostLitterNames.
    bool includeAll = false;
    // Symbolic links become what they point to.
    bool followLinks = false;
    // A file of no extension and no type whose first 4 KiB are text (UTF-8 or
    // ASCII, no zero byte) is typed TEXT/ttxt, as a ".txt" is. The tool asks
    // for it unless --no-sniff; the library leaves such files untyped.
    bool sniffText = false;

    // The options of one build: the built-in type table plus the lines of
    // `typeMapFile` (none when empty). Null with "TYPE_MAP_UNREADABLE" or
    // "TYPE_MAP_BAD_LINE" when the map file cannot be used.
    [[nodiscard]] static std::optional<HostItemOptions> optionsWithTypeMapFile(bool decodeMacFiles, bool convertText,
                                                                              const std::filesystem::path& typeMapFile,
                                                                              Error* error = nullptr);
};

// Folder litter of other systems, left out of every listing unless includeAll.
// (.VolumeIcon.icns, a volume's custom icon, is kept.)
inline constexpr const char* kHostLitterNames[] = {".DS_Store",      ".Spotlight-V100", ".Trashes",
                                                   ".fseventsd",     ".TemporaryItems", ".DocumentRevisions-V100"};

// Why an entry was left out: by the listing (litter, an exclude pattern), or
// by the scan (a followed link to a folder that holds it).
enum class HostLeftOutReason { Litter, Excluded, LinkLoop };
struct HostLeftOutItem {
    std::filesystem::path url;
    HostLeftOutReason reason;
};

// True when `options` leave the entry `name` of `folder` out, with the reason.
std::optional<HostLeftOutReason> hostLeftOutReason(const std::filesystem::path& folder, const std::string& name,
                                                   const HostItemOptions& options);

// The items of a folder with their sidecars consumed (sidecars are never
// items), sorted by name bytes. Null with an error when the folder cannot be read.
[[nodiscard]] std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder,
                                                                     const HostItemOptions& options,
                                                                     Error* error = nullptr);
// The same with the default options.
[[nodiscard]] std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder,
                                                                     Error* error = nullptr);

// An entry of a folder that a build cannot read: its path and why, as a person reads it.
struct HostUnreadableItem {
    std::filesystem::path url;
    std::string reason;  // "Permission denied", "Input/output error", ...
};
// The items of a folder, leaving out (and appending to `unreadable`) every
// entry that cannot be read: one whose kind or dates cannot be read, a regular
// file the process may not read, a folder it may not list. The folder itself
// failing to be listed is still a failure.
[[nodiscard]] std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder,
                                                                     const HostItemOptions& options,
                                                                     std::vector<HostUnreadableItem>& unreadable,
                                                                     Error* error = nullptr);
// The same, `leftOut` (when given) receiving the entries the options left out
// (litter, exclude patterns).
[[nodiscard]] std::optional<std::vector<HostItem>> hostItemsInFolder(const std::filesystem::path& folder,
                                                                     const HostItemOptions& options,
                                                                     std::vector<HostUnreadableItem>& unreadable,
                                                                     std::vector<HostLeftOutItem>* leftOut,
                                                                     Error* error = nullptr);

// The same, handing each item to `visit` as it is made, in the listing's
// order (not sorted), rather than keeping them all: a folder of any size then
// costs one item at a time. `visit` returning false stops the listing, which
// then fails (with whatever error the visitor set).
[[nodiscard]] bool hostItemsInFolder(const std::filesystem::path& folder, const HostItemOptions& options,
                                     std::vector<HostUnreadableItem>& unreadable, std::vector<HostLeftOutItem>* leftOut,
                                     const std::function<bool(HostItem&&)>& visit, Error* error = nullptr);

// One item by path (the source root, or a single-file source), with its
// sidecars from its parent folder.
[[nodiscard]] std::optional<HostItem> hostItemAtURL(const std::filesystem::path& url, const HostItemOptions& options,
                                                    Error* error = nullptr);
// The same with the default options.
[[nodiscard]] std::optional<HostItem> hostItemAtURL(const std::filesystem::path& url, Error* error = nullptr);

// Counts the items that took Finder information or a resource fork from each
// convention, for the report of a build.
class HostSidecarTally {
public:
    void add(const HostItem& item);
    int finderInfoCount(HostSidecarConvention convention) const;
    int resourceForkCount(HostSidecarConvention convention) const;
    // True when no item took anything from a sidecar.
    bool isEmpty() const;
    // One line: how many items took what from which convention.
    std::string summary() const;

private:
    static constexpr size_t kConventions = 5;
    std::array<int, kConventions> finderInfo_{};
    std::array<int, kConventions> resourceFork_{};
};

// While one lives on a thread, each sidecar warning is logged once on that
// thread, however many passes of a build enumerate the same folder.
class HostSidecarWarningScope {
public:
    HostSidecarWarningScope();
    ~HostSidecarWarningScope();
    HostSidecarWarningScope(const HostSidecarWarningScope&) = delete;
    HostSidecarWarningScope& operator=(const HostSidecarWarningScope&) = delete;

private:
    std::set<std::string>* previous_;
    std::unique_ptr<std::set<std::string>> warned_;
};

// Streams one fork, at most `length` bytes, in order; read() returns 0 at the
// end; throws FileHandleException on I/O failure.
class HostForkReader {
public:
    [[nodiscard]] static std::unique_ptr<HostForkReader> open(const HostForkSource& fork, Error* error = nullptr);
    virtual ~HostForkReader() = default;
    virtual size_t read(std::span<uint8_t> buffer) = 0;
};

}  // namespace hfs
