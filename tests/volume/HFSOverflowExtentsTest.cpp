// Volumes fragmented by hfsutils: the catalog file and large forks continue in
// the extents overflow tree (two levels deep), and are read back whole, byte
// for byte against the sources and against hfsutils' own readback; damaged
// overflow records fail with a clear error, at open (the catalog's) or when
// the fork is read.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "btree/HFSExtentsNode.h"
#include "records/HFSCatalogFileRecord.h"
#include "support/MacFileWriters.h"
#include "support/QWDiagnosticLog.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/VolumeTestSupport.h"

namespace hfs {
namespace {

using test::TempDir;

constexpr uint64_t kMDB = 1024;
constexpr uint64_t kNodeSize = 512;  // hfsutils' node size for both trees

Bytes seededBytes(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// A leaf record of the extents tree as it lies in the image.
struct OverflowRecord {
    uint32_t node = 0;
    uint16_t index = 0;
    uint8_t forkType = 0;
    uint32_t fileID = 0;
    uint16_t startBlock = 0;
    uint64_t offset = 0;  // of the record (its key length byte) in the image
};

// The image offset of extents node `n`; hfsutils gives the extents file one extent.
uint64_t extentsNode(const Bytes& image, uint32_t n) {
    return test::volumeLayout(image).extentsHeaderNode + kNodeSize * n;
}

// Every leaf record of the extents tree, along the leaf chain.
std::vector<OverflowRecord> overflowRecords(const Bytes& image) {
    std::vector<OverflowRecord> records;
    uint32_t node = test::readBE(image, extentsNode(image, 0) + 14 + 10, 4);  // firstLeafNode
    for (int guard = 0; node != 0 && guard < 64; ++guard) {
        const uint64_t base = extentsNode(image, node);
        const uint32_t count = test::readBE(image, base + 10, 2);
        for (uint16_t i = 0; i < count; ++i) {
            const uint64_t r = base + test::readBE(image, base + kNodeSize - 2 * (i + 1), 2);
            records.push_back(OverflowRecord{node, i, image.at(r + 1), test::readBE(image, r + 2, 4),
                                             static_cast<uint16_t>(test::readBE(image, r + 6, 2)), r});
        }
        node = test::readBE(image, base, 4);
    }
    return records;
}

// The forks of one file of the fixture, as written.
struct Source {
    Bytes data;
    Bytes rsrc;
};

Bytes readWholeFork(const HFSPartition& partition, const HFSCatalogFileRecord& file, HFSForkType fork,
                    Error* error, bool* ok) {
    Bytes out;
    *ok = partition.readFork(file, fork, [&](std::span<const uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    }, error);
    return out;
}

// An 800 KiB volume (512-byte blocks) filled with 4000-byte files, every other
// one deleted, then a 200000-byte file and a file with both forks copied in:
// their forks land in the 8-block holes, the catalog grows into them too.
class OverflowExtentsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::hfsutilsAvailable()) return;
        dir_ = new TempDir();
        sources_ = new std::map<std::string, Source>();
        test::HFSUtilsImage image(*dir_ / "fragmented.img", 800, "Fragmented");
        ASSERT_TRUE(image.ok());
        const auto host = *dir_ / "host.bin";
        for (int i = 0; i < 180; ++i) {
            const Bytes small = seededBytes(4000, static_cast<uint32_t>(i));
            test::writeFile(host, small);
            ASSERT_TRUE(image.copyIn(host, ":s" + std::to_string(i)));
            (*sources_)["s" + std::to_string(i)] = Source{small, {}};
        }
        for (int i = 0; i < 180; i += 2) {
            ASSERT_EQ(image.run({"hdel", ":s" + std::to_string(i)}).status, 0);
            sources_->erase("s" + std::to_string(i));
        }
        const Bytes big = seededBytes(200000, 1000);
        test::writeFile(host, big);
        ASSERT_TRUE(image.copyIn(host, ":big"));
        (*sources_)["big"] = Source{big, {}};
        const Source both{seededBytes(30000, 1001), seededBytes(120000, 1002)};
        test::writeFile(*dir_ / "both.bin",
                        test::makeMacBinary("both", 0x54455854, 0x74747874, 0, both.data, both.rsrc));
        ASSERT_EQ(image.run({"hcopy", "-m", (*dir_ / "both.bin").string(), ":both"}).status, 0);
        (*sources_)["both"] = both;
        image.unmount();
        image_ = new std::filesystem::path(image.path());
        home_ = new TempDir();
    }
    static void TearDownTestSuite() {
        delete image_;
        delete sources_;
        delete home_;
        delete dir_;
        image_ = nullptr;
        sources_ = nullptr;
        home_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (image_ == nullptr) GTEST_SKIP() << "hfsutils is not installed";
    }

    static test::CommandResult hfsutils(const std::vector<std::string>& argv) {
        return test::runCommand(argv, {"HOME=" + home_->path().string()});
    }

    // The file records of the root folder, by name.
    static std::map<std::string, std::shared_ptr<HFSCatalogFileRecord>> rootFiles(const HFSDiskImage& image) {
        std::map<std::string, std::shared_ptr<HFSCatalogFileRecord>> files;
        auto roots = image.rootItems();
        EXPECT_EQ(roots.size(), 1u);
        if (roots.empty()) return files;
        auto children = roots[0]->children();
        EXPECT_TRUE(children.has_value());
        if (!children) return files;
        for (const auto& child : *children) {
            if (auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(child)) files[file->name()] = file;
        }
        return files;
    }

    static TempDir* dir_;
    static TempDir* home_;
    static std::filesystem::path* image_;
    static std::map<std::string, Source>* sources_;
};
TempDir* OverflowExtentsTest::dir_ = nullptr;
TempDir* OverflowExtentsTest::home_ = nullptr;
std::filesystem::path* OverflowExtentsTest::image_ = nullptr;
std::map<std::string, Source>* OverflowExtentsTest::sources_ = nullptr;

TEST_F(OverflowExtentsTest, ReadsEveryForkAsHFSUtilsDoes) {
    Error error;
    auto image = HFSDiskImage::diskImageWithURL(*image_, &error);
    ASSERT_NE(image, nullptr) << error.description;
    const HFSPartition& partition = *image->partitions().at(0);

    // The fixture is what it claims: the catalog outgrew its MDB extents, and
    // the overflow records fill more than one leaf.
    uint64_t mdbCatalogBytes = 0;
    for (const auto& e : partition.extentsRecordForCatalogFile()) mdbCatalogBytes += e.blockCount * 512u;
    EXPECT_LT(mdbCatalogBytes, partition.sizeOfCatalogFile());
    EXPECT_EQ(partition.extentsHeader().treeDepth, 2);
    const Bytes bytes = test::readFile(*image_);
    std::set<std::pair<uint32_t, uint8_t>> spilled;
    for (const auto& r : overflowRecords(bytes)) spilled.insert({r.fileID, r.forkType});

    const auto files = rootFiles(*image);
    ASSERT_EQ(files.size(), sources_->size());
    ASSERT_EQ(hfsutils({"hmount", *image_}).status, 0);
    const auto listed = hfsutils({"hls", "-1", "-a", "-U"});
    size_t spilledForks = 0;
    for (const auto& [name, source] : *sources_) {
        SCOPED_TRACE(name);
        ASSERT_EQ(files.count(name), 1u);
        const HFSCatalogFileRecord& file = *files.at(name);
        bool ok = false;
        EXPECT_EQ(readWholeFork(partition, file, HFSForkType::Data, &error, &ok), source.data);
        EXPECT_TRUE(ok) << error.description;
        EXPECT_EQ(readWholeFork(partition, file, HFSForkType::Resource, &error, &ok), source.rsrc);
        EXPECT_TRUE(ok) << error.description;
        spilledForks += spilled.count({file.cnid(), 0x00}) + spilled.count({file.cnid(), 0xFF});
        EXPECT_NE(listed.output.find(name + "\n"), std::string::npos);
    }
    EXPECT_EQ(spilledForks, 3u);  // big's data fork, both forks of both

    // hfsutils' own readback of the fragmented forks, byte for byte.
    const auto out = dir_->path() / "out.bin";
    ASSERT_EQ(hfsutils({"hcopy", "-r", ":big", out.string()}).status, 0);
    EXPECT_EQ(test::readFile(out), sources_->at("big").data);
    ASSERT_EQ(hfsutils({"hcopy", "-m", ":both", out.string()}).status, 0);
    hfsutils({"humount"});
    const Bytes macBinary = test::readFile(out);
    ASSERT_GE(macBinary.size(), 128u);
    const uint32_t dataLength = test::readBE(macBinary, 83, 4);
    const uint32_t rsrcLength = test::readBE(macBinary, 87, 4);
    const uint64_t rsrcStart = 128 + (uint64_t{dataLength} + 127) / 128 * 128;
    ASSERT_GE(macBinary.size(), rsrcStart + rsrcLength);
    EXPECT_EQ(Bytes(macBinary.begin() + 128, macBinary.begin() + 128 + dataLength), sources_->at("both").data);
    EXPECT_EQ(Bytes(macBinary.begin() + static_cast<ptrdiff_t>(rsrcStart),
                    macBinary.begin() + static_cast<ptrdiff_t>(rsrcStart + rsrcLength)),
              sources_->at("both").rsrc);
}

// ---- Damaged overflow trees -----------------------------------------------------

struct Damage {
    const char* name;
    // Changes the image; `find` gives the record of (file, fork, start block),
    // `file` names the fixture's files by CNID.
    std::function<void(Bytes&, const std::function<OverflowRecord(uint32_t, uint8_t, int)>&,
                       const std::map<std::string, uint32_t>&)>
        patch;
    const char* failingFile;  // null: the image no longer opens
    const char* key;
};

// Record `n` (0 first) of a fork's overflow records.
using Find = std::function<OverflowRecord(uint32_t, uint8_t, int)>;
using Files = std::map<std::string, uint32_t>;

const Damage kDamages[] = {
    {"RecordMissing",  // a gap: the second record of big starts one block late
     [](Bytes& b, const Find& find, const Files& f) {
         const auto r = find(f.at("big"), 0x00, 1);
         test::writeBE(b, r.offset + 6, 2, r.startBlock + 1u);
     },
     "big", "EXTENTS_RECORD_MISSING"},
    {"RecordOverlaps",  // the first record of big claims one block more than the key after it allows
     [](Bytes& b, const Find& find, const Files& f) {
         const auto r = find(f.at("big"), 0x00, 0);
         test::writeBE(b, r.offset + 10, 2, test::readBE(b, r.offset + 10, 2) + 1);
     },
     "big", "EXTENTS_RECORD_OVERLAP"},
    {"RecordEmpty",
     [](Bytes& b, const Find& find, const Files& f) {
         const auto r = find(f.at("big"), 0x00, 2);
         for (int i = 0; i < 3; ++i) test::writeBE(b, r.offset + 8 + 4 * i, 4, 0);
     },
     "big", "EXTENTS_RECORD_EMPTY"},
    {"ExtentPastTheVolume",
     [](Bytes& b, const Find& find, const Files& f) {
         const auto r = find(f.at("both"), 0xFF, 1);
         test::writeBE(b, r.offset + 8, 2, test::readBE(b, kMDB + 18, 2) - 2);  // drNmAlBlks - 2, 8 blocks
     },
     "both", "BLOCK_BEYOND_VOLUME"},
    {"DescriptorAfterAnEmptyOne",
     [](Bytes& b, const Find& find, const Files& f) {
         const auto r = find(f.at("both"), 0xFF, 0);
         test::writeBE(b, r.offset + 8, 4, 0);
     },
     "both", "FORK_EXTENTS_DAMAGED"},
    {"IndexPointsToItself",  // the root's second child pointer loops back to the root
     [](Bytes& b, const Find&, const Files&) {
         const uint32_t root = test::readBE(b, extentsNode(b, 0) + 14 + 2, 4);
         const uint64_t base = extentsNode(b, root);
         test::writeBE(b, base + test::readBE(b, base + kNodeSize - 4, 2) + 8, 4, root);
     },
     "both", "NODE_LOOP"},
    {"LeafChainLoops",  // big's records go on in the second leaf, but the first links to itself
     [](Bytes& b, const Find& find, const Files& f) {
         const auto r = find(f.at("big"), 0x00, 0);
         test::writeBE(b, extentsNode(b, r.node), 4, r.node);
     },
     "big", "NODE_LOOP"},
    {"LeafChainLeadsToTheRoot",
     [](Bytes& b, const Find& find, const Files& f) {
         const auto r = find(f.at("big"), 0x00, 0);
         test::writeBE(b, extentsNode(b, r.node), 4, test::readBE(b, extentsNode(b, 0) + 14 + 2, 4));
     },
     "big", "EXTENTS_NODE_MISPLACED"},
    {"LeafChainEnds",
     [](Bytes& b, const Find& find, const Files& f) {
         const auto r = find(f.at("big"), 0x00, 0);
         test::writeBE(b, extentsNode(b, r.node), 4, 0);
     },
     "big", "EXTENTS_RECORD_MISSING"},
    {"CatalogRecordMissing",
     [](Bytes& b, const Find& find, const Files&) {
         const auto r = find(kHFSCatalogFileID, 0x00, 1);
         test::writeBE(b, r.offset + 6, 2, r.startBlock + 1u);
     },
     nullptr, "EXTENTS_RECORD_MISSING"},
    {"CatalogExtentPastTheVolume",
     [](Bytes& b, const Find& find, const Files&) {
         const auto r = find(kHFSCatalogFileID, 0x00, 0);
         test::writeBE(b, r.offset + 8, 2, 0xFFF0);
     },
     nullptr, "BLOCK_BEYOND_VOLUME"},
};

class DamagedOverflowTest : public OverflowExtentsTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedOverflowTest, FailsWithAClearError) {
    const Damage& d = GetParam();
    Error error;
    Files cnids;
    {
        auto intact = HFSDiskImage::diskImageWithURL(*image_, &error);
        ASSERT_NE(intact, nullptr) << error.description;
        for (const auto& [name, file] : rootFiles(*intact)) cnids[name] = file->cnid();
    }
    Bytes bytes = test::readFile(*image_);
    const auto records = overflowRecords(bytes);
    const Find find = [&](uint32_t fileID, uint8_t fork, int n) {
        for (const auto& r : records) {
            if (r.fileID == fileID && r.forkType == fork && n-- == 0) return r;
        }
        ADD_FAILURE() << "no overflow record " << n << " of file " << fileID;
        return OverflowRecord{};
    };
    // The cases that cross leaves need a fork whose records do.
    ASSERT_NE(find(cnids.at("big"), 0x00, 0).node, records.back().node);
    d.patch(bytes, find, cnids);
    TempDir dir;
    test::writeFile(dir / "damaged.img", bytes);

    auto previous = QWSetLogSink([](std::string_view) {});
    auto image = HFSDiskImage::diskImageWithURL(dir / "damaged.img", &error);
    QWSetLogSink(previous);
    if (d.failingFile == nullptr) {
        ASSERT_EQ(image, nullptr);
        EXPECT_TRUE(test::descriptionMatchesKey(error, d.key)) << error.description;
        return;
    }
    ASSERT_NE(image, nullptr) << error.description;
    const auto files = rootFiles(*image);
    const HFSPartition& partition = *image->partitions().at(0);
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        error = Error{};
        bool dataOk = false, rsrcOk = false;
        const Bytes data = readWholeFork(partition, *file, HFSForkType::Data, &error, &dataOk);
        const Error dataError = error;
        const Bytes rsrc = readWholeFork(partition, *file, HFSForkType::Resource, &error, &rsrcOk);
        if (name != d.failingFile) {
            // The damage stays with its fork: every other file reads whole.
            EXPECT_TRUE(dataOk && rsrcOk) << error.description;
            EXPECT_EQ(data, sources_->at(name).data);
            continue;
        }
        EXPECT_FALSE(dataOk && rsrcOk);
        const Error& failure = dataOk ? error : dataError;
        EXPECT_EQ(failure.domain, QWErrorDomain);
        EXPECT_TRUE(test::descriptionMatchesKey(failure, d.key)) << failure.description;
    }
}

INSTANTIATE_TEST_SUITE_P(Patches, DamagedOverflowTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Seeded mutations of the extents tree's nodes: the reader may refuse the
// volume or a fork, always with an error, and never crashes or hangs.
TEST_F(OverflowExtentsTest, MutatedOverflowTreesFailWithAnError) {
    const Bytes original = test::readFile(*image_);
    const uint64_t nodes = extentsNode(original, 0);
    const uint64_t used = kNodeSize * (test::readBE(original, nodes + 14 + 2, 4) + 1);  // up to the root
    std::mt19937 random(19);
    TempDir dir;
    const auto mutant = dir / "mutant.img";
    auto previous = QWSetLogSink([](std::string_view) {});
    for (int i = 0; i < 150; ++i) {
        Bytes bytes = original;
        for (int c = 1 + static_cast<int>(random() % 6); c > 0; --c) {
            bytes[nodes + random() % used] = static_cast<uint8_t>(random());
        }
        test::writeFile(mutant, bytes);
        Error error;
        auto image = HFSDiskImage::diskImageWithURL(mutant, &error);
        if (!image) {
            EXPECT_FALSE(error.description.empty()) << "mutant " << i;
            continue;
        }
        // A mutated catalog extent may leave the volume open but its folders unlistable.
        auto roots = image->rootItems();
        auto children = roots.empty() ? std::nullopt : roots[0]->children();
        if (!children) continue;
        for (const auto& child : *children) {
            auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(child);
            if (!file) continue;
            const std::string name = file->name();
            for (HFSForkType fork : {HFSForkType::Data, HFSForkType::Resource}) {
                error = Error{};
                bool ok = false;
                (void)readWholeFork(*image->partitions().at(0), *file, fork, &error, &ok);
                EXPECT_TRUE(ok || !error.description.empty()) << "mutant " << i << " " << name;
            }
        }
    }
    QWSetLogSink(previous);
}

}  // namespace
}  // namespace hfs
