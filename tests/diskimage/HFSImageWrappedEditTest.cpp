// Changing a DiskCopy 4.2 image that is the data fork of a MacBinary or
// AppleSingle file, in place: the DiskCopy header's checksum covers the disk
// and must follow every change (the editor's and the repair's); the wrapper's
// own header, MacBinary's CRC included, covers no byte of the fork and stays
// as it was. The image unwrapped is then a sound DiskCopy image: its checksum
// is right, our checker passes it, and hfsutils reads its volume.
#include <gtest/gtest.h>

#include <string>

#include "check/CheckerTestImages.h"
#include "codec/BigEndian.h"
#include "codec/HFSSerialization.h"
#include "diskimage/HFSImageVolumes.h"
#include "generator/GeneratorTestSupport.h"
#include "support/MacFileWriters.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFloppy = 819200;
const std::string kAdded = "added file contents\n";
const std::string kKept = "kept file contents\n";

Bytes inMacBinary(const Bytes& image) { return makeMacBinary("disk.img", 0x64496D67, 0x64437079, 0, image, Bytes(40, 9)); }
Bytes inAppleSingle(const Bytes& image) { return makeAppleSingle({{3, Bytes{'d', 'i', 's', 'k'}}, {1, image}}); }

// drFilCnt one too many in both MDBs of the DiskCopy image at `header`, as a
// tool that keeps the checksum true would leave it: the repair mends the count.
void miscountFiles(Bytes& bytes, uint64_t header) {
    const uint64_t volume = header + kDiskCopy42HeaderSize;
    for (uint64_t mdb : {volume + 1024, volume + kFloppy - 1024}) {
        BigEndianReader in(std::span<const uint8_t>(bytes).subspan(mdb + 84, 4));
        BigEndianWriter(bytes).u32(mdb + 84, in.u32(0) + 1);
    }
    BigEndianWriter(bytes).u32(header + 72, HFSSerialization::diskCopyChecksum(
                                                std::span<const uint8_t>(bytes).subspan(volume, kFloppy)));
}

struct WrappedEditCase {
    const char* name;
    Bytes (*wrap)(const Bytes&);
    bool repair;  // the change is a repair of a miscounted volume, not an edit
};
void PrintTo(const WrappedEditCase& c, std::ostream* out) { *out << c.name; }

class HFSImageWrappedEditTest : public ::testing::TestWithParam<WrappedEditCase> {};

TEST_P(HFSImageWrappedEditTest, TheDiskCopyChecksumFollowsTheChange) {
    const WrappedEditCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "Disk");
    writeFile(dir / "Disk" / "kept", kKept);
    writeFile(dir / "new", kAdded);
    const fs::path diskCopy = dir / "disk.image";
    ASSERT_EQ(tool({"build", "-q", "--format", "diskcopy", "-o", diskCopy.string(), (dir / "Disk").string()}).status, 0);
    const Bytes original = readFile(diskCopy);
    const fs::path wrapped = dir / "disk.bin";
    writeFile(wrapped, c.wrap(original));
    const HFSImageLayout layout = HFSImageLayoutOfFile(wrapped);
    ASSERT_EQ(layout.volumes.size(), 1u);
    ASSERT_EQ(layout.container, HFSImageContainer::diskCopy42);
    const uint64_t fork = layout.wrapperOffset;
    ASSERT_GT(fork, 0u);
    if (c.repair) {
        Bytes bytes = readFile(wrapped);
        miscountFiles(bytes, fork);
        writeFile(wrapped, bytes);
    }
    const Bytes before = readFile(wrapped);

    const CommandResult changed = c.repair ? tool({"check", "--repair", wrapped.string()})
                                           : tool({"add", wrapped.string(), (dir / "new").string()});
    ASSERT_EQ(changed.status, 0) << changed.output;
    const Bytes after = readFile(wrapped);
    ASSERT_EQ(after.size(), before.size());
    ASSERT_NE(after, before);
    // Nothing outside the data fork changed: the wrapper's header and its other parts.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(fork), after.begin()));
    const uint64_t forkEnd = fork + original.size();
    EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(forkEnd), before.end(),
                           after.begin() + static_cast<std::ptrdiff_t>(forkEnd)));

    const Bytes unwrapped(after.begin() + static_cast<std::ptrdiff_t>(fork),
                          after.begin() + static_cast<std::ptrdiff_t>(forkEnd));
    DiskCopy42Header header{};
    ASSERT_TRUE(HFSSerialization::loadDiskCopyHeader(header, std::span<const uint8_t>(unwrapped).first(kDiskCopy42HeaderSize)));
    ASSERT_EQ(header.dataSize, kFloppy);
    const std::span<const uint8_t> disk = std::span<const uint8_t>(unwrapped).subspan(kDiskCopy42HeaderSize, kFloppy);
    EXPECT_EQ(header.dataChecksum, HFSSerialization::diskCopyChecksum(disk));
    writeFile(dir / "unwrapped.image", unwrapped);
    const CommandResult checked = tool({"check", (dir / "unwrapped.image").string()});
    EXPECT_EQ(checked.status, 0) << checked.output;

    if (!commandExists("hmount")) GTEST_SKIP() << "hfsutils not installed";
    writeFile(dir / "volume.img", Bytes(disk.begin(), disk.end()));
    HFSUtilsSession hfs(dir / "volume.img");
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_EQ(hfs.copyOut("Disk:kept"), Bytes(kKept.begin(), kKept.end()));
    if (!c.repair) {
        EXPECT_EQ(hfs.copyOut("Disk:new"), Bytes(kAdded.begin(), kAdded.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Wrappers, HFSImageWrappedEditTest,
                         ::testing::Values(WrappedEditCase{"EditInMacBinary", inMacBinary, false},
                                           WrappedEditCase{"EditInAppleSingle", inAppleSingle, false},
                                           WrappedEditCase{"RepairInMacBinary", inMacBinary, true},
                                           WrappedEditCase{"RepairInAppleSingle", inAppleSingle, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A compressed image's volumes are in its decoded disk: neither the editor nor
// the repair changes it, and the file stays as it was.
TEST(HFSImageWrappedEditRefusal, ACompressedImageIsNotChanged) {
    TempDir dir;
    fs::create_directories(dir / "Disk");
    writeFile(dir / "Disk" / "kept", kKept);
    writeFile(dir / "new", kAdded);
    const fs::path image = dir / "disk.dmg";
    ASSERT_EQ(tool({"build", "-q", "--format", "dmg", "-o", image.string(), (dir / "Disk").string()}).status, 0);
    const Bytes before = readFile(image);
    const CommandResult added = tool({"add", image.string(), (dir / "new").string()});
    EXPECT_EQ(added.status, 1) << added.output;
    EXPECT_NE(added.output.find("does not change"), std::string::npos) << added.output;
    const CommandResult repaired = tool({"check", "--repair", image.string()});
    EXPECT_EQ(repaired.status, 1) << repaired.output;
    EXPECT_NE(repaired.output.find("does not repair"), std::string::npos) << repaired.output;
    EXPECT_EQ(readFile(image), before);
}

}  // namespace
}  // namespace hfs::test
