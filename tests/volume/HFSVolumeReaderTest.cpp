// Reading volumes that hfsutils wrote: every folder is listed with the names,
// CNIDs, sizes and codes that hls reports; damaged copies made by a named patch
// fail with a clear error; seeded mutations never crash the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "btree/HFSCatalogSalvage.h"
#include "btree/HFSCatalogNode.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogFolderRecord.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/VolumeTestSupport.h"

namespace hfs {
namespace {

using test::TempDir;

// One entry of a folder, as hls shows it and as our reader sees it.
struct Entry {
    uint32_t cnid = 0;
    bool folder = false;
    std::string name;
    // A folder leaves this empty and both sizes at 0, whether it comes from hls or from the
    // reader, so the defaulted == works for files and folders alike.
    std::string codes;  // "TYPE/CRTR" for files
    int64_t rsrcSize = 0;
    int64_t dataSize = 0;
    bool operator==(const Entry&) const = default;
};

// googletest uses this to print the entries when two listings differ; without it they would appear
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << e.cnid << (e.folder ? " d " : " f ") << e.codes << " " << e.rsrcSize << " " << e.dataSize << " '"
               << e.name << "'";
}

// Takes the bytes from the highest down, so 0x54455854 becomes "TEXT", the form in which hls
// prints a code.
std::string fourCC(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((code >> shift) & 0xFF);
    return text;
}

// Parses `hls -a -U -i -l` lines:
//   "     16 d          2 items               Dec 18 10:38 A"
//   "     19 f  TEXT/ttxt         0         6 Dec 18 10:40 name with space"
std::vector<Entry> parseHls(const std::string& output) {
    std::vector<Entry> entries;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        Entry e;
        std::string kind, skip;
        // A line that does not start with a number, such as an empty one, fails here and is passed
        // over. After a success kind holds at least one character, so kind[0] can be read.
        if (!(in >> e.cnid >> kind)) continue;
        e.folder = kind[0] == 'd';
        if (e.folder) {
            in >> skip >> skip;  // "2 items"
        } else {
            in >> e.codes >> e.rsrcSize >> e.dataSize;
        }
        in >> skip >> skip >> skip;  // the date
        // The rest of the line is the name, preceded by the blanks that separate it from the date.
        // Unlike >>, getline keeps blanks inside the name, as in "name with space". A name that
        // itself began with a blank would lose it in the next step.
        std::getline(in, e.name);
        e.name.erase(0, e.name.find_first_not_of(' '));
        entries.push_back(e);
    }
    // entriesOf sorts by CNID too, so the comparison does not depend on the order in which hls and
    // the reader give their entries.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.cnid < b.cnid; });
    return entries;
}

std::vector<Entry> entriesOf(const HFSCatalogLeafRecordList& children) {
    std::vector<Entry> entries;
    for (const auto& child : children) {
        Entry e;
        e.cnid = child->cnid();
        e.folder = child->isDirectory();
        e.name = child->name();
        // The cast yields null for a record that is not a file, so a folder keeps the empty codes
        // and zero sizes that parseHls also leaves.
        if (auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(child)) {
            e.codes = fourCC(file->typeCode()) + "/" + fourCC(file->creatorCode());
            e.rsrcSize = file->rsrcLogicalSize();
            e.dataSize = file->dataLogicalSize();
        }
        entries.push_back(e);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.cnid < b.cnid; });
    return entries;
}

// Builds one image per test suite and shares it through static members. The tests only read that
// image and do their damage in copies, so they can run in any order.
class HFSVolumeReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves image_ null, which is the sign for SetUp to skip the test.
        if (!test::hfsutilsAvailable()) return;
        dir_ = new TempDir();
        image_ = new test::HFSUtilsImage(*dir_ / "reader.img", 4096, "Reader Vol");
        ASSERT_TRUE(image_->ok());
        const auto small = *dir_ / "small.bin";
        const auto deep = *dir_ / "deep.bin";
        const auto empty = *dir_ / "empty.txt";
        test::writeFile(small, Bytes(700, 0x5A));
        test::writeFile(deep, Bytes(3000, 0xA5));
        test::writeFile(empty, Bytes());
        // Parents come before their children: :Alpha has to exist when :Alpha:Inner is made.
        for (const char* folder : {":Alpha", ":Alpha:Inner", ":Beta", ":Many"}) ASSERT_TRUE(image_->mkdir(folder));
        ASSERT_TRUE(image_->copyIn(deep, ":Alpha:Inner:deep.bin"));
        ASSERT_TRUE(image_->copyIn(empty, ":Beta:empty.txt"));
        ASSERT_TRUE(image_->copyIn(small, ":read me"));
        // Sets type and creator explicitly, so that one entry is bound to appear as TEXT/ttxt in
        // both listings.
        ASSERT_EQ(image_->run({"hattrib", "-t", "TEXT", "-c", "ttxt", ":read me"}).status, 0);
        // Enough entries in one folder for many leaves and two index levels.
        for (int i = 1; i <= 120; ++i) ASSERT_TRUE(image_->copyIn(small, ":Many:file " + std::to_string(i)));
    }
    static void TearDownTestSuite() {
        // The image goes first, because its destructor runs humount on a volume that lies in dir_.
        // The pointers are reset because DamagedVolumeTest inherits these statics and its suite
        // sets them up again.
        delete image_;
        delete dir_;
        image_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (image_ == nullptr) GTEST_SKIP() << "hfsutils is not installed";
    }

    // Compares our listing of `folder` (at HFS path `path`) with hls, then
    // descends into its folders; returns the number of folders compared.
    static int compareFolder(const std::shared_ptr<HFSCatalogLeafRecord>& folder, const std::string& path) {
        auto children = folder->children();
        // EXPECT with a plain return, since the ASSERT macros need a function that returns void.
        EXPECT_TRUE(children.has_value()) << path;
        if (!children) return 0;
        const auto listed = image_->run({"hls", "-a", "-U", "-i", "-l", "-N", path});
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_EQ(entriesOf(*children), parseHls(listed.output)) << path;
        int folders = 1;
        for (const auto& child : *children) {
            // A path ends in a colon, so ":" with the child "Alpha" becomes ":Alpha:", and "Inner"
            // below it ":Alpha:Inner:". Each call counts its own folder as 1, so Alpha together
            // with Inner returns 2.
            if (child->isDirectory()) folders += compareFolder(child, path + child->name() + ":");
        }
        return folders;
    }

    static TempDir* dir_;
    static test::HFSUtilsImage* image_;
};

TempDir* HFSVolumeReaderTest::dir_ = nullptr;
test::HFSUtilsImage* HFSVolumeReaderTest::image_ = nullptr;

// Checks the partition's fields first, then walks the tree from the single root item. The fixed
// count at the end proves that the recursion reached the nested folder: 1 for the root, 2 for
// Alpha with Inner, 1 for Beta and 1 for Many.
TEST_F(HFSVolumeReaderTest, ListsEveryFolderAsHfsutilsDoes) {
    Error error;
    auto image = HFSDiskImage::diskImageWithURL(image_->path(), &error);
    ASSERT_NE(image, nullptr) << error.description;
    ASSERT_EQ(image->partitions().size(), 1u);
    auto partition = image->partitions()[0];
    EXPECT_EQ(partition->volumeName(), "Reader Vol");
    EXPECT_EQ(partition->mdbSig(), kHFSSigWord);
    ASSERT_NE(partition->rootCatalogNode(), nullptr);
    EXPECT_FALSE(partition->rootCatalogNode()->isLeaf());  // the catalog has index levels
    EXPECT_GT(partition->catalogBitMapLength(), 0u);
    EXPECT_EQ(partition->rootExtentsNode(), nullptr);  // hfsutils leaves the extents tree empty

    const auto roots = image->rootItems();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->name(), "Reader Vol");
    EXPECT_EQ(roots[0]->cnid(), kHFSRootFolderID);
    EXPECT_EQ(compareFolder(roots[0], ":"), 5);  // root, Alpha, Inner, Beta, Many
}

// Builds a disk by hand in 512-byte blocks: block 0 stays zero, block 1 describes the map itself,
// block 2 the HFS partition, and the volume starts at block 16. The partition's offset must
// therefore be 16 * 512 = 8192.
TEST_F(HFSVolumeReaderTest, ReadsAVolumeInsideAPartitionMap) {
    const Bytes volume = test::readFile(image_->path());
    dpme map{};
    map.signature = kHFSPartitionMapSignature;
    map.mapBlockCount = 2;
    // The copy carries over the signature and the entry count of 2, which both entries of the map
    // state.
    dpme hfs = map;
    hfs.physicalStartBlock = 16;
    // The image of 4096 KiB gives 4194304 / 512 = 8192 blocks.
    hfs.partitionBlockCount = static_cast<uint32_t>(volume.size() / 512);
    std::strcpy(hfs.partitionType, "Apple_HFS");
    Bytes image(16 * 512, 0);
    const Bytes first = HFSSerialization::dataFromPartitionMap(map);
    const Bytes second = HFSSerialization::dataFromPartitionMap(hfs);
    std::copy(first.begin(), first.end(), image.begin() + 512);
    std::copy(second.begin(), second.end(), image.begin() + 1024);
    // Appending puts the volume in the right place because the buffer is exactly 16 blocks long.
    // That length and physicalStartBlock have to change together.
    image.insert(image.end(), volume.begin(), volume.end());
    TempDir dir;
    test::writeFile(dir / "mapped.img", image);

    Error error;
    auto opened = HFSDiskImage::diskImageWithURL(dir / "mapped.img", &error);
    ASSERT_NE(opened, nullptr) << error.description;
    ASSERT_EQ(opened->partitions().size(), 1u);
    EXPECT_EQ(opened->partitions()[0]->offset(), 16u * 512);
    const auto roots = opened->rootItems();
    ASSERT_EQ(roots.size(), 1u);
    auto children = roots[0]->children();
    ASSERT_TRUE(children.has_value());
    EXPECT_EQ(entriesOf(*children), parseHls(image_->run({"hls", "-a", "-U", "-i", "-l", "-N", ":"}).output));
}

TEST_F(HFSVolumeReaderTest, LogsTheLeafChain) {
    auto image = HFSDiskImage::diskImageWithURL(image_->path());
    ASSERT_NE(image, nullptr);
    auto partition = image->partitions()[0];
    std::vector<std::string> lines;
    // The sink refers to the local vector, so the previous one is put back before the first
    // ASSERT. A fatal failure returns at once and would otherwise leave a sink that writes to a
    // destroyed object.
    auto previous = QWSetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    partition->logLeafNodesForBTree(static_cast<uint32_t>(kHFSCatalogTreeID));
    QWSetLogSink(previous);
    // Guards the reads of front(), back() and lines[1] below. Four lines are the heading, the
    // first/last line, one node and the closing line.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "leaf nodes for BTree ID 0x4:");
    EXPECT_EQ(lines.back(), "end of leaf nodes");
    const BTHeaderRec header = partition->catalogHeader();
    EXPECT_EQ(lines[1], QWLocalizedText("first leaf node: 0x%x last leaf node: 0x%x", header.firstLeafNode,
                                        header.lastLeafNode));
    // More than 14 lines, less the heading, the first/last line and the closing line, leaves at
    // least 12 for the nodes.
    EXPECT_GT(lines.size(), 4u + 10);  // the 120-file folder spreads over many leaves
}

// A leaf that links to itself must stop the walk along the chain with an error, yet not keep the
// volume from opening.
TEST_F(HFSVolumeReaderTest, LeafChainThatLoopsEndsTheListing) {
    Bytes bytes = test::readFile(image_->path());
    const test::VolumeLayout layout = test::volumeLayout(bytes);
    // A node begins with a 14-byte descriptor; the header record behind it holds the number of the
    // first leaf at offset 10.
    const uint32_t firstLeaf = test::readBE(bytes, layout.catalogHeaderNode + 14 + 10, 4);
    test::writeBE(bytes, layout.catalogNode(firstLeaf), 4, firstLeaf);  // fLink to itself
    TempDir dir;
    test::writeFile(dir / "loop.img", bytes);
    auto image = HFSDiskImage::diskImageWithURL(dir / "loop.img");
    ASSERT_NE(image, nullptr);  // listing descends through the index and never follows fLink
    std::vector<std::string> lines;
    auto previous = QWSetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    image->partitions()[0]->logLeafNodesForBTree(static_cast<uint32_t>(kHFSCatalogTreeID));
    QWSetLogSink(previous);
    ASSERT_EQ(lines.size(), 4u);  // opening, first/last, one node, the error
    // With 0 as the start, rfind can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(lines[3].rfind("Error: ", 0), 0u) << lines[3];
}

// ---- Damaged copies, one named patch each ----------------------------------------

struct Damage {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Edits the bytes in place. The layout it receives was computed from the intact image, so its
    // offsets stay valid whatever the patch overwrites.
    std::function<void(Bytes&, const test::VolumeLayout&)> patch;
    // nullptr means that the volume has to open in spite of the patch.
    const char* key;  // "" when any error of ours will do
    // The volume opens, but its catalog's root node is the damage
    // (HFSTreeRootDamage says why): what its leaves hold can be salvaged.
    bool rootDamaged = false;
};
// googletest finds this through the argument's namespace and shows a case by its name instead of a
// dump of its bytes.
void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

// The master directory block follows two 512-byte boot blocks. The volume bitmap comes right after
// it, at 1536.
constexpr uint64_t kMDB = 1024;

// Makes the catalog claim more nodes than its header's map record covers, so
// that the map continues in map nodes starting at `firstMapNode`.
void needMapNodes(Bytes& image, const test::VolumeLayout& l, uint32_t firstMapNode) {
    // In a 512-byte header node the map record has 256 bytes and covers 2048 nodes, so a claim of
    // 4000 leaves 1952 bits to be found in map nodes.
    test::writeBE(image, l.catalogHeaderNode + 14 + 22, 4, 4000);  // totalNodes
    test::writeBE(image, l.catalogHeaderNode + 0, 4, firstMapNode);  // fLink
}

// Offsets in the MDB: 20 is the allocation block size, 150 the start block of the first catalog
// extent and 152 its length. In a header node, 8 is the node kind, 10 the record count, 32 (14 +
// 18) the node size, 14 + 2 the root node and 14 + 22 the node count. A node's record offsets are
// stored backwards from its end, so catalogNode(1) - 8 is the fourth offset of node 0, where the
// map record ends; 248 is also where that record starts, which makes its length zero.
const Damage kDamages[] = {
    {"ZeroAllocationBlockSize", [](Bytes& b, const auto&) { test::writeBE(b, kMDB + 20, 4, 0); },
     "UNUSABLE_BLOCK_SIZE"},
    {"BlockSizeOf64KiB", [](Bytes& b, const auto&) { test::writeBE(b, kMDB + 20, 4, 0x10000); },
     ""},  // a real size of volumes beyond 4 GiB, but the catalog then lies elsewhere
    {"HFSPlusSignature", [](Bytes& b, const auto&) { test::writeBE(b, kMDB, 2, 0x482B); }, "NOT_HFS"},
    {"CutInsideTheMDB", [](Bytes& b, const auto&) { b.resize(1500); }, "VOLUME_PAST_IMAGE_END %@ %@"},
    {"CutInsideTheBitmap", [](Bytes& b, const auto&) { b.resize(1536 + 10); }, "VOLUME_PAST_IMAGE_END %@ %@"},
    {"CutInsideTheCatalog", [](Bytes& b, const auto& l) { b.resize(l.catalogNode(1) + 100); }, "NODE_PAST_IMAGE_END",
     true},
    {"CatalogNodeSize64", [](Bytes& b, const auto& l) { test::writeBE(b, l.catalogHeaderNode + 32, 2, 64); },
     "HEADER_NODE_SIZE_DAMAGED"},
    {"CatalogNodeSizeZero", [](Bytes& b, const auto& l) { test::writeBE(b, l.catalogHeaderNode + 32, 2, 0); },
     "HEADER_NODE_SIZE_DAMAGED"},
    {"CatalogHeaderIsALeaf", [](Bytes& b, const auto& l) { b[l.catalogHeaderNode + 8] = 0xFF; },
     "NO_CATALOG_HEADER"},
    {"ExtentsHeaderWithTwoRecords", [](Bytes& b, const auto& l) { test::writeBE(b, l.extentsHeaderNode + 10, 2, 2); },
     "NO_EXTENTS_HEADER"},
    {"CatalogExtentBeyondTheVolume", [](Bytes& b, const auto&) { test::writeBE(b, kMDB + 150, 2, 0xFFF0); },
     "BLOCK_BEYOND_VOLUME"},
    {"CatalogBlockUnallocated",
     [](Bytes& b, const auto&) {
         const uint32_t block = test::readBE(b, kMDB + 150, 2);
         // One bit per block, highest bit first. Block 10, for example, is in byte 1537 under the
         // mask 0x80 >> 2 = 0x20. The cast is needed because ~ works on an int.
         b[1536 + block / 8] &= static_cast<uint8_t>(~(0x80 >> (block % 8)));
     },
     "UNALLOCATED_CATALOG_BLOCK"},
    {"CatalogExtentsEmpty", [](Bytes& b, const auto&) { test::writeBE(b, kMDB + 152, 2, 0); }, "NODE_OUTSIDE_FILE"},
    {"MapRecordOfLengthZero",
     [](Bytes& b, const auto& l) { test::writeBE(b, l.catalogNode(1) - 8, 2, 248); }, "HEADER_MAP_DAMAGED"},
    {"MapRecordPastTheNode",
     [](Bytes& b, const auto& l) { test::writeBE(b, l.catalogNode(1) - 8, 2, 0xFFF0); }, "HEADER_MAP_DAMAGED"},
    {"HugeNodeCount",
     [](Bytes& b, const auto& l) { test::writeBE(b, l.catalogHeaderNode + 14 + 22, 4, 0xFFFFFFFF); },
     "INVALID_NODE_COUNT"},
    {"MapChainLoops",
     [](Bytes& b, const auto& l) {
         needMapNodes(b, l, 1);
         // fLink is the first field of a node, so writing at the node's start redirects the chain.
         test::writeBE(b, l.catalogNode(1), 4, 1);  // node 1 links to itself
     },
     "NODE_LOOP"},
    {"MapChainEndsEarly",
     [](Bytes& b, const auto& l) {
         needMapNodes(b, l, 1);
         // A zero fLink ends the chain before all 4000 nodes are covered.
         test::writeBE(b, l.catalogNode(1), 4, 0);  // the rest of the map stays zero
     },
     nullptr},
    {"MapNodeOffsetsReversed",
     [](Bytes& b, const auto& l) {
         needMapNodes(b, l, 2);
         // The last two bytes of node 2 give the start of its record 0, and the two before them
         // the start of record 1. With 100 and 50 the first record would end before it begins.
         test::writeBE(b, l.catalogNode(3) - 2, 2, 100);
         test::writeBE(b, l.catalogNode(3) - 4, 2, 50);
     },
     "MAP_NODE_DAMAGED"},
    {"MapNodeBeyondTheCatalog", [](Bytes& b, const auto& l) { needMapNodes(b, l, 0x00FFFFFF); }, "NODE_OUTSIDE_FILE"},
    {"RootIsTheHeaderNode", [](Bytes& b, const auto& l) { test::writeBE(b, l.catalogHeaderNode + 14 + 2, 4, 0); },
     "NODE_KIND_DAMAGED", true},
    {"NodeSizeNotAPowerOfTwo",
     [](Bytes& b, const auto& l) { test::writeBE(b, l.catalogHeaderNode + 32, 2, 42917); }, "HEADER_NODE_SIZE_DAMAGED"},
};

// As a suite of its own it runs the inherited SetUpTestSuite again and so gets a fresh image.
class DamagedVolumeTest : public HFSVolumeReaderTest, public ::testing::WithParamInterface<Damage> {};

// A case ends in one of three ways: the volume opens normally (null key), it opens without a
// catalog root and HFSTreeRootDamage gives the reason, or opening fails with an error of our
// domain.
TEST_P(DamagedVolumeTest, FailsWithAClearError) {
    const Damage& d = GetParam();
    Bytes bytes = test::readFile(image_->path());
    d.patch(bytes, test::volumeLayout(bytes));
    TempDir dir;
    test::writeFile(dir / "damaged.img", bytes);
    auto previous = QWSetLogSink([](std::string_view) {});
    Error error;
    auto image = HFSDiskImage::diskImageWithURL(dir / "damaged.img", &error);
    // Restored before the checks, since several of them can leave the function early.
    QWSetLogSink(previous);
    if (d.key == nullptr) {
        ASSERT_NE(image, nullptr) << error.description;  // damage the reader tolerates
        return;
    }
    if (d.rootDamaged) {
        ASSERT_NE(image, nullptr) << error.description;
        const auto partition = image->partitions().at(0);
        EXPECT_EQ(partition->rootCatalogNode(), nullptr);
        std::optional<Error> damage = HFSTreeRootDamage(partition, kHFSCatalogTreeID);
        ASSERT_TRUE(damage);
        EXPECT_TRUE(test::descriptionMatchesKey(*damage, d.key)) << damage->description;
        return;
    }
    ASSERT_EQ(image, nullptr);
    EXPECT_EQ(error.domain, QWErrorDomain);
    EXPECT_FALSE(error.description.empty());
    // The null key has already returned above, so the pointer can be read; an empty key asks for
    // no particular text.
    if (*d.key != '\0') {
        EXPECT_TRUE(test::descriptionMatchesKey(error, d.key)) << error.description;
    }
}

// The generator puts the patch's name in place of an index, as in
// Patches/DamagedVolumeTest.FailsWithAClearError/MapChainLoops.
INSTANTIATE_TEST_SUITE_P(Patches, DamagedVolumeTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Seeded mutations: no crash, no hang, every failure an error ---------------------

// Lists every folder below `folder`, each CNID once (a damaged catalog may name
// a folder inside itself).
size_t listAll(const std::shared_ptr<HFSCatalogLeafRecord>& folder, std::set<uint32_t>& seen) {
    // insert reports false for a CNID already visited. A folder that lists itself therefore adds 0
    // the second time and the recursion ends.
    if (!seen.insert(folder->cnid()).second) return 0;
    auto children = folder->children();
    // A listing that fails is an accepted result of a mutation and counts as nothing.
    if (!children) return 0;
    size_t count = children->size();
    for (const auto& child : *children) {
        if (child->isDirectory()) count += listAll(child, seen);
    }
    return count;
}

// Each round overwrites one to four bytes, opens the image, lists what it can and restores the
// bytes. Both outcomes are allowed, but a refusal has to fill in the error.
TEST_F(HFSVolumeReaderTest, SeededMutationsNeverCrash) {
    const Bytes original = test::readFile(image_->path());
    const test::VolumeLayout layout = test::volumeLayout(original);
    // The bytes a mutation may hit: the MDB, the start of the bitmap, and the
    // first nodes of both trees.
    const std::vector<std::pair<uint64_t, uint64_t>> regions = {
        {kMDB, 162}, {1536, 64}, {layout.extentsHeaderNode, 512}, {layout.catalogHeaderNode, 512 * 16}};
    TempDir dir;
    const auto path = dir / "mutant.img";
    test::writeFile(path, original);
    // Patches the file in place and puts the bytes back afterwards, so that
    // each round writes a few bytes instead of the whole image.
    auto poke = [&](uint64_t offset, uint8_t value) {
        // Opening for both reading and writing keeps the content, whereas out alone would empty
        // the file. The stream closes on return, so the byte is written before the reader opens
        // the image.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.put(static_cast<char>(value));
    };
    // The seed is fixed and the standard defines the generator's output, so every run draws the
    // same numbers.
    std::mt19937 random(20261218);
    auto previous = QWSetLogSink([](std::string_view) {});
    QWErrorReportScope quiet([](const Error&) {});
    int opened = 0;
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint64_t> touched;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) {
            // The region is drawn first and the byte second, so the 162 bytes of the MDB are hit
            // about as often as the 8192 of the catalog.
            const auto& region = regions[random() % regions.size()];
            touched.push_back(region.first + random() % region.second);
            poke(touched.back(), static_cast<uint8_t>(random()));
        }
        {
            // This block ends the image's life before the original bytes are written back beneath
            // it.
            Error error;
            auto image = HFSDiskImage::diskImageWithURL(path, &error);
            if (image) {
                ++opened;
                std::set<uint32_t> seen;
                for (const auto& root : image->rootItems()) listAll(root, seen);
            } else {
                EXPECT_FALSE(error.domain.empty()) << "round " << round;
            }
        }
        // The values come from the untouched copy, so an offset that was hit twice in one round is
        // still restored correctly.
        for (uint64_t offset : touched) poke(offset, original[offset]);
    }
    QWSetLogSink(previous);
    // If no mutant opened, the loop would have tested refusals only and never a listing.
    EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace hfs
