// The hybrid CD-ROM images genisoimage makes (-hfs, with and without its
// partition map, -part) keep the alternate MDB of their locked HFS volume in
// the first sector of its last allocation block, with padding after it. The
// check takes that copy for a locked volume, with a note, and still fails a
// writable volume so laid out, or a locked one with neither copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/HFSChecker.h"
#include "check/HFSImageChecking.h"
#include "codec/BigEndian.h"
#include "codec/HFSStructures.h"
#include "diskimage/HFSImageVolumes.h"
#include "repair/HFSImageRepair.h"
#include "support/HFSCheckerLocator.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSector = 512;
constexpr uint64_t kPrimaryMDB = 2 * kSector;
constexpr size_t kAtrb = 10, kNmAlBlks = 18, kAlBlkSiz = 20, kAlBlSt = 28, kNxtCNID = 30;  // MDB field offsets

const std::string kReadMe = "on the CD\n";

struct CDImage {
    fs::path path;
    HFSImageVolume volume;
    Bytes data;  // Folder/data.bin
};

// A CD of folder "CD" ("read.txt", "Folder/data.bin") made by genisoimage.
std::optional<CDImage> makeCD(const TempDir& dir, bool withMap, std::string* problem) {
    fs::create_directories(dir / "CD" / "Folder");
    CDImage cd{dir / (withMap ? "map.iso" : "plain.iso"), {}, patterned(70000, 7)};
    writeFile(dir / "CD" / "Folder" / "data.bin", cd.data);
    writeFile(dir / "CD" / "read.txt", kReadMe);
    std::vector<std::string> args{"genisoimage", "-quiet", "-hfs", "-V", "Hybrid", "-o", cd.path.string()};
    if (withMap) args.push_back("-part");
    args.push_back((dir / "CD").string());
    const CommandResult made = runCommand(args);
    const HFSImageLayout layout = HFSImageLayoutOfFile(cd.path);
    if (made.status != 0 || layout.problem || layout.volumes.size() != 1) {
        *problem = made.output + layout.problemText;
        return std::nullopt;
    }
    cd.volume = layout.volumes[0];
    return cd;
}

// The MDB fields the patches need, read from the volume's primary MDB.
struct Geometry {
    uint64_t lastBlockSector = 0;  // from the start of the image file
    uint64_t volumeSectors = 0;    // the volume's window, in sectors
};
Geometry geometryOf(const CDImage& cd) {
    const Bytes image = readFile(cd.path);
    BigEndianReader mdb(std::span<const uint8_t>(image).subspan(cd.volume.offset + kPrimaryMDB, kSector));
    const uint64_t k = mdb.u32(kAlBlkSiz) / kSector;
    const uint64_t last = mdb.u16(kAlBlSt) + (uint64_t{mdb.u16(kNmAlBlks)} - 1) * k;
    return Geometry{cd.volume.offset / kSector + last, cd.volume.length / kSector};
}

// The volume checked as `folder2hfs check` checks it with our checker.
HFSVolumeCheck checkWithOurs(const CDImage& cd) {
    HFSImageCheckOptions options;
    options.checker = HFSCheckerChoice{fs::path(), true};
    return HFSCheckImageVolume(cd.path, cd.volume, options);
}

// hfsutils mounts the image and copies out a file (HFS path), raw.
std::optional<Bytes> copiedByHFSUtils(const fs::path& image, const std::string& hfsPath) {
    TempDir home;
    const std::vector<std::string> env{"HOME=" + home.path().string()};
    if (runCommand({"hmount", image.string()}, env).status != 0) return std::nullopt;
    const fs::path target = home / "copy";
    const CommandResult copied = runCommand({"hcopy", "-r", hfsPath, target.string()}, env);
    runCommand({"humount"}, env);
    if (copied.status != 0 || !fs::exists(target)) return std::nullopt;
    return readFile(target);
}

struct CDCase {
    const char* name;
    std::function<void(Bytes& image, const CDImage& cd, const Geometry& g)> patch;
    bool passes;
    // In a note (passes) or a finding (fails), for the CD without and with a
    // partition map.
    const char* saying;
    const char* sayingWithMap = nullptr;  // null: the same
};

void setAttributes(Bytes& image, const CDImage& cd, uint16_t attributes) {
    BigEndianWriter(image).u16(cd.volume.offset + kPrimaryMDB + kAtrb, attributes);
}
uint16_t attributes(const Bytes& image, const CDImage& cd) {
    return BigEndianReader(image).u16(cd.volume.offset + kPrimaryMDB + kAtrb);
}

const CDCase kCDCases[] = {
    {"AsMade", [](Bytes&, const CDImage&, const Geometry&) {}, true,
     "the first sector of the last allocation block, as on CD-ROMs: the volume is locked"},
    {"OnlyTheHardwareLock",
     [](Bytes& image, const CDImage& cd, const Geometry&) {
         setAttributes(image, cd, static_cast<uint16_t>(attributes(image, cd) & ~0x8000));
     },
     true, "(drAtrb 0x0180)"},
    {"OnlyTheSoftwareLock",
     [](Bytes& image, const CDImage& cd, const Geometry&) {
         setAttributes(image, cd, static_cast<uint16_t>(attributes(image, cd) & ~0x0080));
     },
     true, "(drAtrb 0x8100)"},
    // The geometry is measured to the volume's end, not the file's: padded
    // to 9 MiB, the file would call for 2 bitmap sectors (more than 4096
    // blocks of 2048 bytes fit in it) where the volume has room for one.
    {"PaddedToNineMiB", [](Bytes& image, const CDImage&, const Geometry&) { image.resize(9 << 20, 0); }, true,
     "the first sector of the last allocation block, as on CD-ROMs: the volume is locked"},
    {"LockBitsCleared",
     [](Bytes& image, const CDImage& cd, const Geometry&) {
         setAttributes(image, cd, static_cast<uint16_t>(attributes(image, cd) & ~0x8080));
     },
     false, "the first sector of the last allocation block, where only a locked volume (drAtrb 0x0100 is not) may keep it"},
    {"NeitherAlternate",
     [](Bytes& image, const CDImage&, const Geometry& g) { BigEndianWriter(image).u16(g.lastBlockSector * kSector, 0); },
     false, "the alternate MDB is missing or damaged"},
    // A copy that places the blocks otherwise is no alternate of this volume.
    {"CopyWithAnotherBlockCount",
     [](Bytes& image, const CDImage&, const Geometry& g) {
         const uint64_t at = g.lastBlockSector * kSector + kNmAlBlks;
         BigEndianWriter(image).u16(at, static_cast<uint16_t>(BigEndianReader(image).u16(at) - 1));
     },
     false, "the alternate MDB is missing or damaged"},
    // With a copy in the second-to-last sector the strict rules hold, locked
    // or not: that copy, never updated, places the B-trees where the newly
    // formatted volume had them, and in the mapped CD that sector lies in the
    // last allocation block.
    {"AlternateAlsoInTheSecondToLastSector",
     [](Bytes& image, const CDImage& cd, const Geometry& g) {
         const uint64_t from = g.lastBlockSector * kSector;
         const uint64_t to = cd.volume.offset + (g.volumeSectors - 2) * kSector;
         std::copy(image.begin() + static_cast<ptrdiff_t>(from), image.begin() + static_cast<ptrdiff_t>(from + kSector),
                   image.begin() + static_cast<ptrdiff_t>(to));
     },
     false, "drXTExtRec is", "past the alternate MDB"},
};

class GenisoimageCheckTest : public ::testing::TestWithParam<bool> {};

TEST_P(GenisoimageCheckTest, ALockedCDPassesWithANote) {
    if (!commandExists("genisoimage")) GTEST_SKIP() << "genisoimage is not installed: the hybrid CD check is skipped";
    TempDir dir;
    std::string problem;
    const std::optional<CDImage> cd = makeCD(dir, GetParam(), &problem);
    ASSERT_TRUE(cd) << problem;
    const Geometry g = geometryOf(*cd);
    // The layout this test is about: no MDB in the window's second-to-last sector.
    const Bytes made = readFile(cd->path);
    const uint64_t secondToLast = cd->volume.offset / kSector + g.volumeSectors - 2;
    ASSERT_NE(BigEndianReader(made).u16(secondToLast * kSector), kHFSSigWord);
    ASSERT_EQ(BigEndianReader(made).u16(g.lastBlockSector * kSector), kHFSSigWord);
    ASSERT_EQ(attributes(made, *cd) & 0x8080, 0x8080);

    for (const CDCase& c : kCDCases) {
        SCOPED_TRACE(c.name);
        Bytes image = made;
        c.patch(image, *cd, g);
        writeFile(cd->path, image);
        const HFSVolumeCheck check = checkWithOurs(*cd);
        const std::vector<std::string>& said = c.passes ? check.notes : check.findings;
        const std::string all = [&] {
            std::string text;
            for (const std::string& line : check.findings) text += line + "\n";
            for (const std::string& line : check.notes) text += "note: " + line + "\n";
            return text;
        }();
        EXPECT_EQ(check.outcome, c.passes ? HFSImageCheckOutcome::passed : HFSImageCheckOutcome::failed) << all;
        ASSERT_FALSE(said.empty()) << all;
        const char* saying = GetParam() && c.sayingWithMap ? c.sayingWithMap : c.saying;
        EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                                [&](const std::string& line) { return line.find(saying) != std::string::npos; }))
            << all;
        for (const std::string& line : said) EXPECT_EQ(line.find("exactly the volume's size"), std::string::npos) << all;
        if (!c.passes) continue;
        // The alternate, then what mastering leaves, summed up in one note.
        ASSERT_EQ(said.size(), 2u) << all;
        EXPECT_NE(said[0].find("alternate MDB is at sector " +
                               std::to_string(g.lastBlockSector - cd->volume.offset / kSector)),
                  std::string::npos)
            << all;
        EXPECT_NE(said[1].find("of what hybrid CD mastering leaves (first-block fields set in file records; blocks "
                               "marked in use that no HFS file occupies"),
                  std::string::npos)
            << all;
    }
    writeFile(cd->path, made);

    // The command says the note, passes, and hfsutils reads the files back.
    if (!findHostHFSChecker()) {
        const CommandResult checked = tool({"check", cd->path.string()});
        EXPECT_EQ(checked.status, 0) << checked.output;
        EXPECT_NE(checked.output.find("Note on the volume 'Hybrid': alternate MDB: sector"), std::string::npos)
            << checked.output;
    }
    // The repair finds nothing to mend and writes nothing.
    const CommandResult repaired = tool({"check", "--repair", cd->path.string()});
    EXPECT_EQ(repaired.status, 0) << repaired.output;
    EXPECT_NE(repaired.output.find("needs no repair"), std::string::npos) << repaired.output;
    EXPECT_EQ(readFile(cd->path), made);
    EXPECT_FALSE(fs::exists(HFSRepairUndoPath(cd->path)));

    // A locked CD with a problem the repair would mend elsewhere (drNxtCNID
    // below the CNIDs in use) fails its check, and the repair refuses it.
    Bytes lowNextID = made;
    BigEndianWriter(lowNextID).u32(cd->volume.offset + kPrimaryMDB + kNxtCNID, 16);
    writeFile(cd->path, lowNextID);
    EXPECT_EQ(checkWithOurs(*cd).outcome, HFSImageCheckOutcome::failed);
    const CommandResult refused = tool({"check", "--repair", cd->path.string()});
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_NE(refused.output.find("it is locked, with its alternate master directory block in its last allocation "
                                  "block as on a CD-ROM, and the repair does not write such a volume"),
              std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("drNxtCNID 16"), std::string::npos) << refused.output;
    EXPECT_EQ(readFile(cd->path), lowNextID);
    EXPECT_FALSE(fs::exists(HFSRepairUndoPath(cd->path)));
    writeFile(cd->path, made);

    if (!commandExists("hmount")) GTEST_SKIP() << "hfsutils not installed";
    EXPECT_EQ(copiedByHFSUtils(cd->path, "Hybrid:Folder:data.bin"), cd->data);
    EXPECT_EQ(copiedByHFSUtils(cd->path, "Hybrid:read.txt"), Bytes(kReadMe.begin(), kReadMe.end()));
}

// A CD of one small file: hfsutils' library, which genisoimage builds the
// volume with, leaves freed B-tree nodes it did not erase, noted as well.
TEST(GenisoimageLeftoversTest, FreedTreeNodesOfALockedCDAreNoted) {
    if (!commandExists("genisoimage")) GTEST_SKIP() << "genisoimage is not installed: the hybrid CD check is skipped";
    TempDir dir;
    fs::create_directories(dir / "One");
    writeFile(dir / "One" / "a.txt", kReadMe);
    const fs::path image = dir / "one.iso";
    const CommandResult made = runCommand({"genisoimage", "-quiet", "-hfs", "-V", "One", "-o", image.string(),
                                           (dir / "One").string()});
    ASSERT_EQ(made.status, 0) << made.output;
    const HFSImageLayout layout = HFSImageLayoutOfFile(image);
    ASSERT_EQ(layout.volumes.size(), 1u) << layout.problemText;
    const HFSCheckResult result = HFSCheckImage(image);
    std::string all;
    for (const HFSCheckFinding& f : result.findings) all += f.where + ": " + f.message + "\n";
    for (const HFSCheckFinding& f : result.notes) all += "note: " + f.where + ": " + f.message + "\n";
    EXPECT_EQ(result.verdict, HFSCheckVerdict::valid) << all;
    ASSERT_EQ(result.notes.size(), 2u) << all;
    EXPECT_NE(result.notes[1].message.find("freed B-tree nodes not erased"), std::string::npos) << all;
    if (!commandExists("hmount")) GTEST_SKIP() << "hfsutils not installed";
    EXPECT_EQ(copiedByHFSUtils(image, "One:a.txt"), Bytes(kReadMe.begin(), kReadMe.end()));
}

INSTANTIATE_TEST_SUITE_P(Maps, GenisoimageCheckTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithPartitionMap" : "WithoutPartitionMap"; });

}  // namespace
}  // namespace hfs::test
