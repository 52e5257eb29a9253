// The tool's reading subcommands on MFS floppies, bare and in a DiskCopy 4.2
// image: ls (flat), ls -l (codes and sizes), info ("MFS"), check (not
// checked: exit status 4), extract (both forks, in AppleDouble and MacBinary).
#include <gtest/gtest.h>

#include <algorithm>

#include "MFSTestVolume.h"
#include "codec/HFSSerialization.h"
#include "host/HostItem.h"
#include "macfiles/AppleDouble.h"
#include "support/MacFileWriters.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// A DiskCopy 4.2 image of `volume`, named "Old Floppy", its checksum right.
Bytes diskCopyBytes(const Bytes& volume) {
    // The 84-byte header comes first and the volume follows unchanged, so each volume offset moves
    // up by 84. Header fields not set below stay zero.
    Bytes image(84 + volume.size(), 0);
    std::copy(volume.begin(), volume.end(), image.begin() + 84);
    // The name is a Pascal string: this length byte must agree with the count copied next.
    image[0] = 10;
    std::copy_n("Old Floppy", 10, image.begin() + 1);
    put32(image, 64, static_cast<uint32_t>(volume.size()));
    image[81] = 0x02;
    put16(image, 82, 0x0100);
    // The checksum covers the volume's bytes alone, not the header.
    put32(image, 72, HFSSerialization::diskCopyChecksum(volume));
    return image;
}

fs::path diskCopyOf(const TempDir& dir, const Bytes& volume) {
    // The extension matters to the caller, which expects the volume at byte 0 for ".img" and at
    // byte 84 otherwise.
    const fs::path path = dir / "Old Floppy.image";
    writeFile(path, diskCopyBytes(volume));
    return path;
}

TEST(MFSTool, ListInfoCheckAndExtract) {
    TempDir dir;
    const Bytes volume = makeVolume();
    writeFile(dir / "bare.img", volume);
    const std::vector<TestFile> files = testFiles();
    // The same expectations hold for both images; only the volume's offset differs.
    for (const fs::path& image : {dir / "bare.img", diskCopyOf(dir, volume)}) {
        SCOPED_TRACE(image.filename().string());
        const CommandResult listed = tool({"ls", image.string()});
        EXPECT_EQ(listed.status, 0) << listed.output;
        // This is directory order. A sorted list would put the long name of N's first.
        EXPECT_EQ(listed.output, "Read Me\n" + files[1].name + "\nScattered\n");
        const CommandResult longListed = tool({"ls", "-l", image.string()});
        // The sizes are the forks' true lengths, data then resource, not the 4096 bytes allocated.
        EXPECT_NE(longListed.output.find("f  BINA  MPNT        3500           0"), std::string::npos)
            << longListed.output;
        const CommandResult info = tool({"info", image.string()});
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_NE(info.output.find("'Old Floppy' at byte " + std::string(image.extension() == ".img" ? "0" : "84") +
                                   ", MFS"),
                  std::string::npos)
            << info.output;
        // A refused resize must also leave the image as it was, so its bytes are compared before
        // and after.
        const Bytes before = readFile(image);
        const CommandResult resize = tool({"resize", image.string(), "--size", "800K"});
        EXPECT_EQ(resize.status, 1) << resize.output;
        EXPECT_NE(resize.output.find("never changes"), std::string::npos) << resize.output;
        EXPECT_EQ(readFile(image), before);
        const CommandResult check = tool({"check", image.string()});
        EXPECT_EQ(check.status, 4) << check.output;
        EXPECT_NE(check.output.find("not checked"), std::string::npos) << check.output;

        // Each image gets its own output folder, so files from the first pass can't satisfy the
        // second.
        const fs::path out = dir / ("out-" + image.stem().string());
        const CommandResult extracted = tool({"extract", "-o", out.string(), image.string()});
        EXPECT_EQ(extracted.status, 0) << extracted.output;
        // Matches only if the blocks are read in chain order 40, 10, 300, 11 and the last is cut
        // after 428 bytes.
        EXPECT_EQ(readFile(out / "Scattered"), files[2].data);
        EXPECT_EQ(readFile(out / "Read Me"), files[0].data);
        // The long name kept whole; its resource fork and Finder information in its AppleDouble sidecar.
        EXPECT_EQ(readFile(out / files[1].name), files[1].data);
        auto sidecar = AppleDouble::parseFile(out / ("._" + files[1].name), nullptr, nullptr);
        // Stops here if a part is absent, since the lines below dereference all three.
        ASSERT_TRUE(sidecar && sidecar->finderInfo && sidecar->resourceFork);
        // Finder information opens with the type code and then the creator code, four bytes each.
        EXPECT_EQ(std::string(sidecar->finderInfo->begin(), sidecar->finderInfo->begin() + 8), "APPLGAME");
        auto reader = HostForkReader::open(*sidecar->resourceFork);
        ASSERT_TRUE(reader);
        // The buffer is larger than the 1500-byte fork, so surplus bytes would show up as a
        // mismatch. The read fills it before resize trims it to the count returned.
        Bytes rsrc(4096);
        rsrc.resize(reader->read(rsrc));
        EXPECT_EQ(rsrc, files[1].rsrc);
        const CommandResult macBinary =
            tool({"extract", "--as", "macbinary", "-o", (out.string() + "-bin"), image.string()});
        EXPECT_EQ(macBinary.status, 0) << macBinary.output;
        EXPECT_TRUE(fs::exists(fs::path(out.string() + "-bin") / "Read Me.bin")) << macBinary.output;
        EXPECT_TRUE(fs::exists(fs::path(out.string() + "-bin") / (files[1].name + ".bin"))) << macBinary.output;
    }
}

TEST(MFSTool, DamagedFileIsNamedAndTheRestComesOut) {
    TempDir dir;
    Bytes volume = makeVolume();
    // The chain now runs 40, 10, 300, 10 and so on, never reaching the end mark 1. The directory
    // entry and the other files are untouched.
    setMapEntry(volume, 300, 10);  // Scattered's chain loops
    writeFile(dir / "bad.img", volume);
    const CommandResult extracted = tool({"extract", "-o", (dir / "out").string(), (dir / "bad.img").string()});
    // One unreadable file makes the exit status 1 even though the others are extracted.
    EXPECT_EQ(extracted.status, 1) << extracted.output;
    EXPECT_NE(extracted.output.find("Scattered"), std::string::npos) << extracted.output;
    EXPECT_EQ(readFile(dir / "out" / "Read Me"), testFiles()[0].data);
    // No partial file may be left under the damaged file's name.
    EXPECT_FALSE(fs::exists(dir / "out" / "Scattered"));
    // Building from the same image fails too, and its message gives the cause.
    const CommandResult built = tool({"build", "-o", (dir / "hfs.img").string(), (dir / "bad.img").string()});
    EXPECT_EQ(built.status, 1) << built.output;
    EXPECT_NE(built.output.find("(a loop)"), std::string::npos) << built.output;
}

// Floppies as they come from download sites: a DiskCopy 4.2 image (or the
// bare volume) as the data fork of a MacBinary or AppleSingle file, read in
// place as the HFS volume search reads such files.
struct WrappedFloppy {
    // Also the test's name suffix, for which GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    bool diskCopy;      // the fork is a DiskCopy 4.2 image, not the bare volume
    bool appleSingle;   // AppleSingle, not MacBinary
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const WrappedFloppy& c, std::ostream* out) { *out << c.name; }

class MFSWrappedTool : public ::testing::TestWithParam<WrappedFloppy> {};

TEST_P(MFSWrappedTool, ListInfoAndExtractReadTheFork) {
    const WrappedFloppy& c = GetParam();
    TempDir dir;
    const Bytes volume = makeVolume();
    const Bytes fork = c.diskCopy ? diskCopyBytes(volume) : volume;
    // The name ends in .bin for AppleSingle as well, so the extension doesn't tell the two
    // wrappers apart.
    const fs::path image = dir / "Old Floppy.bin";
    // The MacBinary cases carry a 30-byte resource fork after the data fork, so the volume doesn't
    // run to the end of the file.
    const Bytes file = c.appleSingle ? makeAppleSingle({{3, Bytes{'O', 'l', 'd'}}, {1, fork}})
                                     : makeMacBinary("Old Floppy", 0x64496D67, 0x64437079, 0, fork, Bytes(30, 5));
    writeFile(image, file);
    // The volume is read where the fork holds it: past the wrapper's header (and the DiskCopy one).
    const auto forkAt = std::search(file.begin(), file.end(), fork.begin(), fork.end());
    ASSERT_NE(forkAt, file.end());
    // In MacBinary the data fork follows a 128-byte header, which gives 128 for the bare volume
    // and 128 + 84 = 212 for the DiskCopy image.
    const uint64_t volumeAt = static_cast<uint64_t>(forkAt - file.begin()) + (c.diskCopy ? 84 : 0);
    const std::vector<TestFile> files = testFiles();
    const CommandResult listed = tool({"ls", image.string()});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output, "Read Me\n" + files[1].name + "\nScattered\n");
    const CommandResult info = tool({"info", image.string()});
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("'Old Floppy' at byte " + std::to_string(volumeAt) + ", MFS"), std::string::npos)
        << info.output;
    const fs::path out = dir / "out";
    const CommandResult extracted = tool({"extract", "-o", out.string(), image.string()});
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(readFile(out / "Read Me"), files[0].data);
    EXPECT_EQ(readFile(out / files[1].name), files[1].data);
    EXPECT_EQ(readFile(out / "Scattered"), files[2].data);
}

// The lambda turns each case's name into its test suffix, so names must be unique within this
// list.
INSTANTIATE_TEST_SUITE_P(Wrappers, MFSWrappedTool,
                         ::testing::Values(WrappedFloppy{"BareInMacBinary", false, false},
                                           WrappedFloppy{"DiskCopyInMacBinary", true, false},
                                           WrappedFloppy{"DiskCopyInAppleSingle", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
