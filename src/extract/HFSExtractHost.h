// The host side of an extraction: folders and files made strictly inside an
// open destination folder, through descriptors (mkdirat, openat, renameat),
// links never followed, every file written under a temporary name first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "support/QWError.h"
#include "support/QWFileInfo.h"

namespace hfs::detail {

// An open folder of the destination; closes its descriptor.
class ExtractFolder {
public:
    ExtractFolder() = default;
    explicit ExtractFolder(int fd) : fd_(fd) {}
    ~ExtractFolder();
    ExtractFolder(ExtractFolder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ExtractFolder& operator=(ExtractFolder&& other) noexcept;
    ExtractFolder(const ExtractFolder&) = delete;
    ExtractFolder& operator=(const ExtractFolder&) = delete;

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Thrown by ExtractFileOutput when the host refuses a write: its errno.
struct ExtractHostFailure {
    int errorNumber = 0;
};

// The writes a fill function makes into a file being written; each throws
// ExtractHostFailure when the host refuses.
class ExtractFileOutput {
public:
    explicit ExtractFileOutput(int fd) : fd_(fd) {}
    void write(std::span<const uint8_t> bytes);
    void writeZeros(uint64_t count);
    // Sets an extended attribute; false (errno kept in *errorNumber) when the
    // file system refuses it, which the caller may answer with another convention.
    bool setAttribute(const std::string& name, std::span<const uint8_t> value, int* errorNumber);
    uint64_t written() const { return written_; }

private:
    int fd_;
    uint64_t written_ = 0;
};

// The folder `name` of `parent`, made (mode 0777 less the umask) or, when
// `mayExist`, an existing folder opened (never through a link). Not open with
// *errorNumber set otherwise.
ExtractFolder makeExtractFolder(const ExtractFolder& parent, const std::string& name, bool mayExist,
                                int* errorNumber);

// How writing one file ended.
enum class ExtractFileResult { Written, SourceFailed, HostFailed };

// Writes the file `name` into `parent`: a temporary file is made beside it,
// `fill` writes its contents (returning false when the image could not be
// read: the file is then dropped), its modification time is set, a locked
// file loses its write permissions, and the file is renamed into place. On
// HostFailed, *errorNumber says why.
ExtractFileResult writeExtractFile(const ExtractFolder& parent, const std::string& name,
                                   const std::function<bool(ExtractFileOutput&)>& fill,
                                   std::optional<HostDate> modificationDate, bool readOnly, int* errorNumber);

// Sets a folder's modification time (its access time stays); false with errno.
bool setExtractFolderDate(const ExtractFolder& folder, std::optional<HostDate> modificationDate);
// Sets an extended attribute of a folder; false with *errorNumber.
bool setExtractFolderAttribute(const ExtractFolder& folder, const std::string& name,
                               std::span<const uint8_t> value, int* errorNumber);

}  // namespace hfs::detail
