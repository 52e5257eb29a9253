// Fixtures of the volume tests: an in-memory partition, images made with
// hfsutils, and the places of the structures a damage patch changes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/FileHandle.h"
#include "support/QWError.h"
#include "support/TestSupport.h"
#include "volume/HFSPartition.h"

namespace hfs::test {

// A partition made in memory, its fields open to the test.
struct TestPartition : HFSPartition {
    using HFSPartition::catalogBitMap_;
    using HFSPartition::catalogFileExtents_;
    using HFSPartition::catalogHeader_;
    using HFSPartition::masterDirectoryBlock_;
    using HFSPartition::volumeBitMap_;
    static std::shared_ptr<TestPartition> make() { return std::make_shared<TestPartition>(); }
};

// True when the error's description is the text of `key` (up to the key's
// first placeholder, so that keys with arguments match too).
bool descriptionMatchesKey(const Error& error, std::string_view key);

// An HFS image made by hformat, mounted for the hmkdir/hcopy calls that fill
// it. hfsutils keeps the mounted volume in $HOME/.hcwd, so each image has its
// own HOME.
class HFSUtilsImage {
public:
    HFSUtilsImage(const std::filesystem::path& image, uint64_t kilobytes, const std::string& volumeName);
    ~HFSUtilsImage();
    HFSUtilsImage(const HFSUtilsImage&) = delete;
    HFSUtilsImage& operator=(const HFSUtilsImage&) = delete;

    bool ok() const { return ok_; }
    // Runs an hfsutils command with this image's HOME; status 0 on success.
    CommandResult run(const std::vector<std::string>& argv) const;
    bool mkdir(const std::string& hfsPath) const;
    bool copyIn(const std::filesystem::path& hostFile, const std::string& hfsPath) const;
    // Unmounts; later runs need a new hmount.
    void unmount();
    const std::filesystem::path& path() const { return image_; }

private:
    TempDir home_;
    std::filesystem::path image_;
    bool ok_ = false;
    bool mounted_ = false;
};

bool hfsutilsAvailable();

// Big-endian access to a byte image, for patches.
uint32_t readBE(const Bytes& bytes, uint64_t offset, unsigned width);
void writeBE(Bytes& bytes, uint64_t offset, unsigned width, uint64_t value);

// Where the structures of a volume lie in its image (volume at offset 0).
struct VolumeLayout {
    uint64_t blockSize = 0;
    uint64_t allocationStart = 0;    // byte offset of allocation block 0
    uint64_t catalogHeaderNode = 0;  // byte offset of catalog node 0
    uint64_t extentsHeaderNode = 0;  // byte offset of extents node 0
    uint16_t catalogNodeSize = 0;
    uint64_t catalogNode(uint32_t n) const { return catalogHeaderNode + uint64_t{catalogNodeSize} * n; }
};
// Reads the layout from the MDB of an image whose B-tree files each start with
// one extent large enough for the nodes asked for.
VolumeLayout volumeLayout(const Bytes& image);

}  // namespace hfs::test
