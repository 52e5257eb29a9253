// Building images from small trees made in a temporary folder, read back with
// our reader, with hfsutils (every file copied out and compared byte for byte)
// and with our checker.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "GeneratorTestSupport.h"
#include "generator/HFSVolumeGeometry.h"
#include "support/QWDiagnosticLog.h"

#include <fmt/ranges.h>
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::test {
namespace {

// A tree and the files hfsutils should find in it: HFS path below the volume -> contents.
struct Tree {
    TempDir dir;
    // Declared after dir because its initializer reads dir; with the two swapped, the path would
    // be built from a member not yet constructed.
    std::filesystem::path source = dir / "Source";
    // Keys leave out the volume name, which buildAndVerify puts in front. Tests add entries by
    // hand for items that file() cannot make, such as links and FIFOs.
    std::map<std::string, std::vector<uint8_t>> files;

    // The folder is made up front, so a tree without a single file is still a source that can be
    // built.
    Tree() { std::filesystem::create_directory(source); }
    // Writes the host file, with its parent folders, and records what should be read back. hfsPath
    // is given when the name on the volume differs from the host's. Either way slashes become
    // colons: "Docs/Deep/Big.bin" is recorded as "Docs:Deep:Big.bin". A second call with the same
    // path replaces the first contents.
    void file(const std::string& relative, const std::vector<uint8_t>& bytes, const std::string& hfsPath = "") {
        const std::filesystem::path path = source / relative;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path, bytes);
        std::string colons = hfsPath.empty() ? relative : hfsPath;
        std::replace(colons.begin(), colons.end(), '/', ':');
        files[colons] = bytes;
    }
};

// Builds the tree's image and reads every file back through hfsutils.
void buildAndVerify(Tree& tree, const std::string& volumeName, HFSImageFacts* facts = nullptr) {
    const std::filesystem::path image = tree.dir / "out.img";
    Error error;
    auto built = buildImage(tree.source, image, &error);
    // A failed ASSERT leaves this helper but not the test that called it, which goes on to its own
    // checks.
    ASSERT_TRUE(built) << QWErrorText(error);
    // Lets go of the builder's image object before the checker and hfsutils open the file by its
    // path.
    built.reset();
    expectSoundImage(image, facts);
    HFSUtilsSession hfs(image);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_NE(hfs.mountOutput().find(volumeName), std::string::npos) << hfs.mountOutput();
    const std::string listing = hfs.listing();
    // With start position 0, rfind can match at the very beginning and nowhere else, so this tests
    // for a prefix without searching the whole listing.
    EXPECT_EQ(listing.rfind("hls failed", 0), std::string::npos) << listing;
    for (const auto& [path, bytes] : tree.files) {
        // The listing is searched for the last path component: "Docs:Note.txt" gives "Note.txt".
        // For a name without a colon rfind returns npos, and npos + 1 wraps to 0, so the whole
        // name is used.
        EXPECT_NE(listing.find(path.substr(path.rfind(':') + 1)), std::string::npos) << path << "\n" << listing;
        auto copied = hfs.copyOut(volumeName + ":" + path);
        // Must stop here on failure, since the next line dereferences the result.
        ASSERT_TRUE(copied) << path << "\n" << hfs.listing();
        EXPECT_EQ(*copied, bytes) << path;
    }
}

TEST(HFSGenerator, BuildsASmallTreeThatEveryReaderAccepts) {
    Tree tree;
    tree.file("ReadMe.txt", patterned(1000, 1));
    tree.file("Empty", {});
    tree.file("Exact", patterned(512, 2));
    tree.file("Docs/Note.txt", patterned(1, 3));
    tree.file("Docs/Deep/Big.bin", patterned(300000, 4));
    tree.file(".hidden", patterned(10, 5));
    std::filesystem::create_directories(tree.source / "Empty Folder");
    HFSImageFacts facts;
    buildAndVerify(tree, "Source", &facts);
    // Counts the whole tree, not just the top level: four files in the root, Note.txt in Docs and
    // Big.bin in Deep.
    EXPECT_EQ(facts.files, 6u);
    EXPECT_EQ(facts.folders, 4u);  // the root, Docs, Deep and Empty Folder

    // Our own reader: the root folder and its items in catalog order.
    auto image = HFSDiskImage::diskImageWithURL(tree.dir / "out.img");
    ASSERT_TRUE(image);
    auto roots = image->rootItems();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->name(), "Source");
    auto children = roots[0]->children();
    ASSERT_TRUE(children);
    std::vector<std::string> names;
    for (const auto& child : *children) names.push_back(child->name());
    // The order is part of the check. The dot sorts before the letters, and "Empty" comes before
    // "Empty Folder" because a name that is the beginning of another sorts first.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Docs", "Empty", "Empty Folder", "Exact", "ReadMe.txt"}));
    auto partition = image->partitions().at(0);
    EXPECT_TRUE(partition->isUnmounted());
    // These volume header counts cover direct children of the root: .hidden, Empty, Exact and
    // ReadMe.txt are the files, Docs and Empty Folder the folders. Deep and the files further down
    // do not count.
    EXPECT_EQ(partition->numberOfFilesInRootFolder(), 4u);
    EXPECT_EQ(partition->numberOfFoldersInRootFolder(), 2u);
}

// Volumes whose block count lies where a bitmap sized from drNmAlBlks would
// be too small for the device (4091 to 4096 blocks of 512 bytes), or where the
// image would hold more than 65535 blocks of 512 bytes.
TEST(HFSGenerator, GeometryAtItsBoundariesPassesTheChecks) {
    // Fork lengths found through the sizing itself: one that brings the volume
    // past 4096 blocks of 512 bytes (where the checker's bitmap needs a
    // second sector), and the last and first lengths before and after 512-byte
    // blocks run out.
    auto geometryFor = [](uint64_t length) {
        // Sizes a volume for a single fork of the given length. The result can be empty, so the
        // searches below test it before reading it.
        HFSForkTotals forks;
        forks.addFork(length);
        return HFSChooseVolumeGeometry(1, forks, {});
    };
    std::vector<uint64_t> lengths;
    // The search starts well below 4096 blocks because the volume needs blocks for its own
    // structures besides the fork. It moves one 512-byte sector at a time and keeps the first
    // length that reaches 4096 blocks.
    for (uint64_t length = 3800 * 512; length < 4200 * 512; length += 512) {
        auto g = geometryFor(length);
        if (g && g->numberOfAllocationBlocks >= 4096) {
            lengths.push_back(length);
            break;
        }
    }
    // HFS counts allocation blocks in 16 bits, so somewhere in this range 512-byte blocks no
    // longer suffice. The first length that gets larger blocks is kept together with the one a
    // sector shorter, giving both sides of the change.
    for (uint64_t length = 65000 * 512; length < 66000 * 512; length += 512) {
        auto g = geometryFor(length);
        if (g && g->allocationBlockSize > 512) {
            lengths.push_back(length - 512);
            lengths.push_back(length);
            break;
        }
    }
    // One length from the first search and two from the second. Without this check a search that
    // found nothing would shorten the loop below, and the test would pass without trying that
    // boundary.
    ASSERT_EQ(lengths.size(), 3u);
    for (uint64_t length : lengths) {
        Tree tree;
        tree.file("fill", patterned(length, 11));
        HFSImageFacts facts;
        buildAndVerify(tree, "Source", &facts);
        auto expected = geometryFor(length);
        // The facts come from the finished image and the expected values from the sizing function,
        // so the writer has to follow the geometry that was chosen.
        EXPECT_EQ(facts.blockSize, expected->allocationBlockSize) << length;
        EXPECT_EQ(facts.blocks, expected->numberOfAllocationBlocks) << length;
        EXPECT_EQ(facts.imageBytes % 4096, 0u);
    }
}

TEST(HFSGenerator, EmptyFolderGivesAMinimalVolume) {
    Tree tree;
    HFSImageFacts facts;
    buildAndVerify(tree, "Source", &facts);
    // The single leaf is also the root of the catalog tree, hence a depth of 1 with no index node
    // above it.
    EXPECT_EQ(facts.leafNodes, 1u);
    EXPECT_EQ(facts.catalogDepth, 1u);
    auto image = HFSDiskImage::diskImageWithURL(tree.dir / "out.img");
    ASSERT_TRUE(image);
    auto partition = image->partitions().at(0);
    // HFS reserves the catalog IDs below 16, so the next free one lies beyond them even on a
    // volume without files.
    EXPECT_EQ(partition->nextUnusedCNID(), 17u);
    EXPECT_EQ(partition->numberOfFilesInRootFolder(), 0u);
    EXPECT_EQ(partition->volumeName(), "Source");
}

// The root folder's name loses the leading dot and the extension, ".notes.txt" becoming "notes",
// while the file inside keeps its full name.
TEST(HFSGenerator, SingleFileSourceGetsARootFolderNamedAfterIt) {
    TempDir dir;
    writeFile(dir / ".notes.txt", patterned(777, 6));
    const std::filesystem::path image = dir / "out.img";
    Error error;
    ASSERT_TRUE(buildImage(dir / ".notes.txt", image, &error)) << QWErrorText(error);
    expectImageHolds(image, {{"notes:.notes.txt", patterned(777, 6)}});
}

TEST(HFSGenerator, NamesAreMadeDistinctAndReportedWhenChanged) {
    Tree tree;
    // HFS compares names without regard to case, so this name and the next clash. "Notes" stays as
    // it is and "notes" gets the suffix "& 2".
    tree.file("Notes", {'1'});
    tree.file("notes", {'2'}, "notes& 2");
    // Clashes with the next name, which differs from it by a no-break space in place of the space;
    // the second one is given the suffix.
    tree.file("a b", {'3'});
    tree.file("a\u00A0b", {'4'}, "a\u00CA" "b& 2");  // hfsutils shows the no-break space as Mac Roman 0xCA
    // A 44-byte name has to fit the 31 bytes HFS allows: 26 letters, the "&" that marks the cut
    // and the 4 bytes of ".txt" make exactly 31.
    tree.file(std::string(40, 'L') + ".txt", {'5'}, std::string(26, 'L') + "&.txt");
    tree.file("日本語", {'6'}, "ri ben yu");
    std::vector<std::pair<std::string, std::string>> renames;
    HFSBuildOptions options;
    options.renamed = [&](const std::filesystem::path&, const std::string& host, const std::string& hfs) {
        renames.emplace_back(host, hfs);
    };
    const std::filesystem::path image = tree.dir / "out.img";
    Error error;
    ASSERT_TRUE(buildImage(tree.source, image, &error, options)) << QWErrorText(error);
    expectImageHolds(image, {{"Source:notes& 2", {'2'}}, {"Source:ri ben yu", {'6'}}});
    // The four are "notes", the name with the no-break space, the long name and the Japanese one.
    // "Notes" and "a b" reach the volume unchanged and must not be reported.
    EXPECT_EQ(renames.size(), 4u);
    auto read = HFSDiskImage::diskImageWithURL(image);
    ASSERT_TRUE(read);
    auto children = read->rootItems().at(0)->children();
    ASSERT_TRUE(children);
    std::set<std::string> names;
    for (const auto& child : *children) names.insert(child->name());
    // Our reader gives names back as Unicode, so the no-break space is U+00A0 here and not the raw
    // Mac Roman byte that hfsutils shows.
    EXPECT_EQ(names, (std::set<std::string>{"Notes", "notes& 2", "a b", "a\u00A0b& 2", std::string(26, 'L') + "&.txt",
                                            "ri ben yu"}));
}

// AppleDouble numbers are big-endian, so the highest byte goes first: 0x00051607 is appended as 00
// 05 16 07.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// An AppleDouble v2 sidecar ("._name") holding Finder information and a resource fork.
std::vector<uint8_t> appleDouble(const std::string& typeCreator, const std::vector<uint8_t>& resourceFork) {
    // The Finder information starts with the four-byte type and the four-byte creator. "TEXTttxt"
    // fills those 8 bytes and the other 24 stay zero.
    std::vector<uint8_t> finderInfo(typeCreator.begin(), typeCreator.end());
    finderInfo.resize(32, 0);
    std::vector<uint8_t> out;
    putU32(out, 0x00051607);
    putU32(out, 0x00020000);
    // Pads the 8 bytes of magic number and version with 16 filler bytes, up to where the two-byte
    // entry count starts.
    out.resize(24, 0);
    out.push_back(0);
    out.push_back(2);  // two entries
    // Data begins after the 26-byte header and two 12-byte entry descriptors, at offset 50. The 32
    // bytes of Finder information put the resource fork at 82.
    const uint32_t first = 26 + 2 * 12;
    // Entry ID 9 is Finder information and ID 2 the resource fork. The offsets given here hold
    // only if the two are appended below in this same order.
    for (auto [id, offset, length] : {std::tuple<uint32_t, uint32_t, uint32_t>{9, first, 32},
                                      {2, first + 32, static_cast<uint32_t>(resourceFork.size())}}) {
        putU32(out, id);
        putU32(out, offset);
        putU32(out, length);
    }
    out.insert(out.end(), finderInfo.begin(), finderInfo.end());
    out.insert(out.end(), resourceFork.begin(), resourceFork.end());
    return out;
}

TEST(HFSGenerator, ResourceForkAndFinderInfoReachTheVolume) {
    Tree tree;
    const std::vector<uint8_t> resourceFork = patterned(3000, 12);
    tree.file("Letter", patterned(700, 13));
    // Written directly and not through tree.file, since that would make buildAndVerify look for
    // the sidecar as a file on the volume.
    writeFile(tree.source / "._Letter", appleDouble("TEXTttxt", resourceFork));
    buildAndVerify(tree, "Source");
    HFSUtilsSession hfs(tree.dir / "out.img");
    ASSERT_TRUE(hfs.mounted());
    const std::string listing = hfs.listing();
    EXPECT_NE(listing.find("TEXT/ttxt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("._Letter"), std::string::npos) << listing;  // the sidecar is no item of its own
    // hcopy -m gives MacBinary: a 128-byte header, the data fork and the
    // resource fork, each padded to 128 bytes.
    TempDir out;
    // hfsutils keeps its record of mounted volumes in the home directory, so this separate hcopy
    // must run with the session's HOME to find the volume.
    CommandResult copy = runCommand({"hcopy", "-m", "Source:Letter", (out / "m.bin").string()},
                                    {"HOME=" + hfs.home().string()});
    ASSERT_EQ(copy.status, 0) << copy.output;
    const std::vector<uint8_t> macBinary = readFile(out / "m.bin");
    // The data fork's 700 bytes round up to 768: (700 + 127) / 128 is 6 in whole numbers, times
    // 128. With the header, the resource fork starts at 896.
    const size_t rsrcStart = 128 + (700 + 127) / 128 * 128;
    // Checked first because std::equal below reads 3000 bytes from rsrcStart without knowing where
    // the vector ends.
    ASSERT_GE(macBinary.size(), rsrcStart + resourceFork.size());
    EXPECT_TRUE(std::equal(resourceFork.begin(), resourceFork.end(), macBinary.begin() + rsrcStart));
}

TEST(HFSGenerator, NamesThatAreNotUTF8GetAName) {
    Tree tree;
    // The bytes FF and FE never occur in UTF-8. Each is expected as an underscore, and the
    // readable rest of the name is kept.
    writeFile(tree.source / "\xff\xfe.txt", std::string("bytes"));
    const std::filesystem::path image = tree.dir / "out.img";
    Error error;
    ASSERT_TRUE(buildImage(tree.source, image, &error)) << QWErrorText(error);
    expectImageHolds(image, {{"Source:__.txt", {'b', 'y', 't', 'e', 's'}}});
}

// HFS allows 31 bytes for a folder name but 27 for a volume name. The root folder carries the
// volume's name, so both are cut to the shorter limit.
TEST(HFSGenerator, RootNameIsTheVolumeNameCutTo27Bytes) {
    TempDir dir;
    const std::string longName(31, 'V');
    std::filesystem::create_directory(dir / longName);
    writeFile(dir / longName / "f", std::string("x"));
    const std::filesystem::path image = dir / "out.img";
    Error error;
    ASSERT_TRUE(buildImage(dir / longName, image, &error)) << QWErrorText(error);
    expectImageHolds(image, {{std::string(27, 'V') + ":f", {'x'}}});
    auto read = HFSDiskImage::diskImageWithURL(image);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->partitions().at(0)->volumeName(), std::string(27, 'V'));
    EXPECT_EQ(read->rootItems().at(0)->name(), std::string(27, 'V'));
}

// The link is followed to find the contents, but the volume takes the link's name, "Shortcut", and
// not that of its target.
TEST(HFSGenerator, SourceGivenAsALinkToAFolderIsThatFolder) {
    Tree tree;
    tree.file("inside", patterned(50, 14));
    std::filesystem::create_directory_symlink(tree.source, tree.dir / "Shortcut");
    const std::filesystem::path image = tree.dir / "out.img";
    Error error;
    ASSERT_TRUE(buildImage(tree.dir / "Shortcut", image, &error)) << QWErrorText(error);
    expectImageHolds(image, {{"Shortcut:inside", patterned(50, 14)}});
}

TEST(HFSGenerator, SymbolicLinksBecomeFilesHoldingTheirText) {
    Tree tree;
    tree.file("Documents/a.txt", patterned(100, 7));
    // Unlike a link given as the source itself, links inside the tree are not followed. The
    // expected contents are the target text exactly as stored, here the 12 bytes of
    // "../Documents", slashes included.
    std::filesystem::create_directory_symlink("../Documents", tree.source / "to-folder");
    std::filesystem::create_symlink("nowhere/at/all", tree.source / "dangling");
    tree.files["to-folder"] = {'.', '.', '/', 'D', 'o', 'c', 'u', 'm', 'e', 'n', 't', 's'};
    tree.files["dangling"] = {'n', 'o', 'w', 'h', 'e', 'r', 'e', '/', 'a', 't', '/', 'a', 'l', 'l'};
    buildAndVerify(tree, "Source");
}

TEST(HFSGenerator, FifoBecomesAnEmptyFileAndIsNeverOpened) {
    Tree tree;
    ASSERT_EQ(::mkfifo((tree.source / "pipe").c_str(), 0600), 0);
    tree.files["pipe"] = {};
    tree.file("after", patterned(10, 8));
    buildAndVerify(tree, "Source");  // opening the FIFO would block here forever
}

TEST(HFSGenerator, ProgressCountsEveryItemAndByte) {
    Tree tree;
    tree.file("a", patterned(5000, 9));
    tree.file("b/c", patterned(70000, 10));
    HFSBuildProgress last;
    int reports = 0;
    HFSBuildOptions options;
    options.progress = [&](const HFSBuildProgress& p) {
        // Copies the report, so that after the build last holds the final one, whose done counts
        // must equal the totals.
        last = p;
        ++reports;
    };
    Error error;
    ASSERT_TRUE(buildImage(tree.source, tree.dir / "out.img", &error, options)) << QWErrorText(error);
    EXPECT_GE(reports, 3);
    EXPECT_EQ(last.itemsTotal, 4u);  // root, a, b, c
    EXPECT_EQ(last.itemsDone, 4u);
    // The two forks, 5000 + 70000 bytes. Folders count as items but add no bytes.
    EXPECT_EQ(last.bytesTotal, 75000u);
    EXPECT_EQ(last.bytesDone, 75000u);
    expectImageHolds(tree.dir / "out.img", {{"Source:a", patterned(5000, 9)}, {"Source:b:c", patterned(70000, 10)}});
}

TEST(HFSGenerator, CancelFlagStopsTheBuildInTheScanAndInTheCopy) {
    Tree tree;
    tree.file("a", patterned(5000, 9));
    // A 40 MiB fork gives the cancel something to interrupt; a copy of the small file alone could
    // be over by the first report that shows any bytes.
    tree.file("big", patterned(40 << 20, 11));
    for (bool duringCopy : {false, true}) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        HFSBuildOptions options;
        options.cancelFlag = flag;
        // Set on the first report of the scan, or once the copy has copied some bytes.
        options.progress = [&](const HFSBuildProgress& p) {
            if (!duringCopy || p.bytesDone > 0) flag->store(true);
        };
        Error error;
        EXPECT_FALSE(buildImage(tree.source, tree.dir / "out.img", &error, options));
        EXPECT_EQ(error.description, QWLocalizedText("BUILD_CANCELLED")) << duringCopy;
    }
}

TEST(HFSGenerator, ByteCountsTakeTheUsualSuffixes) {
    // Suffixes are powers of 1024 in either case, so 800K is 800 * 1024 = 819200. Zero is refused
    // like malformed text. The last two cases are overflows: the 20-digit number exceeds 64 bits
    // by itself, while 17179869184G is 2^34 * 2^30 = 2^64, which would wrap to 0 if the
    // multiplication went unchecked.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {"512", 512},          {"800K", 819200},        {"1440k", 1474560}, {"20M", 20971520},
        {"2G", 2147483648ull}, {"0", std::nullopt},      {"", std::nullopt}, {"K", std::nullopt},
        {"12KB", std::nullopt}, {"-5", std::nullopt},    {"1.5M", std::nullopt},
        {"99999999999999999999", std::nullopt},         {"17179869184G", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(HFSParseByteCount(text), expected) << text;
}

// Sizes in messages: one decimal of KiB, MiB or GiB; a floppy with its name too.
TEST(HFSGenerator, SizesForPeopleHaveOneStyle) {
    // A floppy's name goes with its exact size alone: one more sector than 1440K and the name is
    // gone. 95682560 bytes are exactly 91.25 MiB and print as 91.2, since the tie goes to the even
    // digit.
    const std::pair<uint64_t, const char*> cases[] = {
        {512, "512 B"},
        {40960, "40.0 KiB"},
        {409600, "400.0 KiB (400K)"},
        {819200, "800.0 KiB (800K)"},
        {1474560, "1.4 MiB (1440K)"},
        {1474560 + 512, "1.4 MiB"},
        {95682560, "91.2 MiB"},
        {20971520, "20.0 MiB"},
        {uint64_t{3} << 30, "3.0 GiB"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(HFSFormatByteCount(bytes), expected) << bytes;
    // Where the exact count matters (not whole sectors, a limit): the bytes first.
    EXPECT_EQ(HFSVolumeSizeProblem(1000), QWLocalizedText("VOLUME_SIZE_NOT_SECTORS", "1000 bytes"));
    EXPECT_EQ(HFSFormatExactByteCount(1000001), "1000001 bytes (976.6 KiB)");
    // The limit and a size one sector above it both round to 2.0 TiB, so without the exact byte
    // counts the message would seem to contradict itself.
    EXPECT_EQ(HFSVolumeSizeProblem((uint64_t{2} << 40) + 512),
              QWLocalizedText("VOLUME_SIZE_TOO_BIG", "2199023256064 bytes (2.0 TiB)", "2199023255552 bytes (2.0 TiB)"));
}

TEST(HFSGenerator, BuildOptionsReachTheHostItems) {
    Tree tree;
    // Covers the three conversions at once: the two UTF-8 bytes of the accented letter become the
    // single Mac Roman byte 8E, and both LF and CR LF become one CR. The 12 bytes on the host are
    // thus 10 on the volume.
    writeFile(tree.source / "note.txt", std::string("caf\xC3\xA9\nline\r\n"));
    HFSBuildOptions options;
    options.convertText = true;
    const std::filesystem::path image = tree.dir / "out.img";
    Error error;
    ASSERT_TRUE(buildImage(tree.source, image, &error, options)) << QWErrorText(error);
    expectImageHolds(image, {{"Source:note.txt", {'c', 'a', 'f', 0x8E, '\r', 'l', 'i', 'n', 'e', '\r'}}});

    // A type map that cannot be read refuses the build before anything is written.
    options.typeMapFile = tree.dir / "missing.map";
    // A fresh Error, so the description checked below can only come from the refused build.
    Error refusal;
    EXPECT_FALSE(buildImage(tree.source, tree.dir / "refused.img", &refusal, options));
    EXPECT_FALSE(refusal.description.empty());
    EXPECT_FALSE(std::filesystem::exists(tree.dir / "refused.img"));
}

TEST(HFSGenerator, DatesOutsideTheHFSRangeAreClamped) {
    // HFS dates are local times without a zone, so the zone is fixed to keep the result
    // independent of the machine's setting.
    ScopedTimeZone utc("UTC");
    Tree tree;
    tree.file("old", {'o'});
    tree.file("new", {'n'});
    // HFS counts seconds from 1904 in 32 unsigned bits, and the Unix epoch is 2082844800 on that
    // scale. The old date would be -917155200 there and becomes 0; the future one would be
    // 6282844800 and becomes 4294967295.
    const struct timespec old[2] = {{-3000000000LL, 0}, {-3000000000LL, 0}};     // 1874
    const struct timespec future[2] = {{4200000000LL, 0}, {4200000000LL, 0}};  // 2103
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree.source / "old").c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree.source / "new").c_str(), future, 0), 0);
    const std::filesystem::path image = tree.dir / "out.img";
    Error error;
    ASSERT_TRUE(buildImage(tree.source, image, &error)) << QWErrorText(error);
    expectImageHolds(image, {{"Source:old", {'o'}}, {"Source:new", {'n'}}});
    auto read = HFSDiskImage::diskImageWithURL(image);
    ASSERT_TRUE(read);
    auto children = read->rootItems().at(0)->children();
    ASSERT_TRUE(children);
    std::map<std::string, uint32_t> modified;
    // The tree holds files and no folders, so the cast to a file record fits each child; for a
    // folder it would give null.
    for (const auto& child : *children)
        modified[child->name()] = std::dynamic_pointer_cast<HFSCatalogFileRecord>(child)->fileDescriptor().modifyDate;
    EXPECT_EQ(modified["old"], 0u);
    EXPECT_EQ(modified["new"], 4294967295u);
}

}  // namespace
}  // namespace hfs::test

namespace hfs {
namespace {

// Every pass of a build enumerates the source, but a damaged sidecar is
// reported once per build; the sidecar itself stays an ordinary file.
TEST(HFSGenerator, ADamagedSidecarIsReportedOncePerBuild) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "Source");
    test::writeFile(dir / "Source" / "Document", std::string(900 * 1024, 'd'));
    // Seven bytes: the whole AppleDouble magic number, then three of the four version bytes. It
    // looks like a sidecar but ends inside the header.
    test::writeFile(dir / "Source" / "._Document", Bytes{0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00});  // cut short
    std::vector<std::string> lines;
    // The sink writes into the local vector, so it must not stay installed after this function
    // returns; the previous one is kept to be put back.
    QWLogSink previous = QWSetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    Error error;
    auto image = test::buildImage(dir / "Source", dir / "out.img", &error);
    // Restored before the ASSERT, which returns at once on failure and would otherwise leave later
    // tests logging into a destroyed vector.
    QWSetLogSink(previous);
    ASSERT_TRUE(image) << error.description;
    image.reset();
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("._Document") != std::string::npos;
    });
    // Fails on zero as well as on two: the damage must be reported, and repeated passes over the
    // folder must not repeat the message.
    EXPECT_EQ(warnings, 1) << fmt::format("{}", fmt::join(lines, "\n"));
    // The sidecar's own seven bytes must arrive unchanged under its own name, as with any other
    // file.
    test::expectImageHolds(dir / "out.img", {{"Source:._Document", test::readFile(dir / "Source" / "._Document")}});
}

}  // namespace
}  // namespace hfs
