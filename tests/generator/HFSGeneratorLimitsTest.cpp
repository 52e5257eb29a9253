// The generator at its limits: catalogs with index levels and map nodes,
// forks that change during the build, and the sources it refuses before
// anything large is written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <algorithm>
#include <iostream>
#include <random>

#include "GeneratorTestSupport.h"
#include "generator/HFSURLToFilenameMapping.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"

namespace hfs::test {
namespace {

std::string longName(int i) {
    std::string name = "catalog-entry-with-a-long-" + std::to_string(i);
    name.resize(31, 'x');
    return name;
}

// Empty files with 31-byte names: a file record and its thread take about 200
// bytes of a 512-byte leaf.
void makeFiles(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) writeFile(folder / longName(i), std::string());
}

TEST(HFSGeneratorLimits, ManyLeavesGiveIndexLevels) {
    TempDir dir;
    makeFiles(dir / "Source", 70);
    Error error;
    ASSERT_TRUE(buildImage(dir / "Source", dir / "out.img", &error)) << QWErrorText(error);
    HFSImageFacts facts;
    expectSoundImage(dir / "out.img", &facts);
    EXPECT_GE(facts.leafNodes, 12u);  // more than one index node: a root above them
    EXPECT_EQ(facts.catalogDepth, 3u);
    HFSUtilsSession hfs(dir / "out.img");
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    EXPECT_NE(hfs.listing().find(longName(69)), std::string::npos);
    EXPECT_EQ(hfs.copyOut("Source:" + longName(69)), std::vector<uint8_t>{});
}

TEST(HFSGeneratorLimits, LargeCatalogGetsMapNodesCoveringTotalNodes) {
    TempDir dir;
    makeFiles(dir / "Source" / "A", 3000);
    makeFiles(dir / "Source" / "B", 3000);
    Error error;
    ASSERT_TRUE(buildImage(dir / "Source", dir / "out.img", &error)) << QWErrorText(error);
    HFSImageFacts facts;
    expectImageHolds(dir / "out.img", {{"Source:A:" + longName(0), {}}, {"Source:B:" + longName(2999), {}}}, &facts);
    EXPECT_GT(facts.catalogTotalNodes, 2048u);
    EXPECT_GE(facts.catalogMapNodes, 1u);
}

// Random trees (fixed seeds): clashing and long names, empty and block-sized
// forks, nested folders. hfsutils must read back every file.
TEST(HFSGeneratorLimits, RandomTreesPassEveryCheck) {
    const std::vector<std::string> pieces = {"a", "A", "b", " ", ".", "txt", "TXT", "&", " 2", "long-name-part"};
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        TempDir dir;
        std::map<std::filesystem::path, std::vector<uint8_t>> files;
        std::vector<std::filesystem::path> folders{dir / "Source"};
        std::filesystem::create_directory(folders[0]);
        for (int i = 0; i < 150; ++i) {
            std::string name;
            for (int j = 1 + static_cast<int>(random() % 6); j > 0; --j) name += pieces[random() % pieces.size()];
            if (name == "." || name == ".." || name.rfind("._", 0) == 0) name = "x" + name;
            const std::filesystem::path path = folders[random() % folders.size()] / name;
            if (std::filesystem::exists(path)) continue;
            if (random() % 5 == 0) {
                std::filesystem::create_directory(path);
                folders.push_back(path);
                continue;
            }
            const size_t sizes[] = {0, 1, 511, 512, 513, 4096, 70000};
            std::vector<uint8_t> bytes(sizes[random() % 7]);
            for (auto& b : bytes) b = static_cast<uint8_t>(random());
            writeFile(path, bytes);
            files[path] = bytes;
        }
        Error error;
        ASSERT_TRUE(buildImage(dir / "Source", dir / "out.img", &error)) << QWErrorText(error);
        expectSoundImage(dir / "out.img");
        // The HFS path of each file: its folders' and its own mapped names.
        std::map<std::filesystem::path, std::string> hfsNames;
        for (const auto& folder : folders) {
            std::vector<HFSFolderEntry> entries;
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
            std::sort(names.begin(), names.end());
            for (const auto& name : names) entries.push_back({folder / name, name});
            for (const auto& mapping : HFSMappingsForFolderEntries(entries)) hfsNames[mapping->URL()] = mapping->filename();
        }
        HFSUtilsSession hfs(dir / "out.img");
        ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
        for (const auto& [path, bytes] : files) {
            std::string hfsPath = "Source";
            for (auto p = path; p != dir / "Source"; p = p.parent_path()) hfsPath.insert(6, ":" + hfsNames[p]);
            EXPECT_EQ(hfs.copyOut(hfsPath), bytes) << path << " as " << hfsPath;
        }
    }
}

TEST(HFSGeneratorLimits, ForkTotalAndPaddedSizeOfABuiltVolume) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Source" / "sub");
    writeFile(dir / "Source" / "a", std::string(1000, 'a'));
    writeFile(dir / "Source" / "sub" / "b", std::string(512, 'b'));
    std::filesystem::create_symlink("a", dir / "Source" / "link");
    auto image = buildImage(dir / "Source", dir / "out.img");
    ASSERT_TRUE(image);
    auto partition = image->partitions().at(0);
    ASSERT_EQ(partition->allocationBlockSize(), 512u);
    uint64_t total = 0;
    ASSERT_TRUE(partition->getTotalPhysicalSize(&total, 512, dir / "Source"));
    // Each fork in whole blocks, empty forks nothing: a (1024), b (512), and
    // the link's one-byte text (512).
    EXPECT_EQ(total, 1024u + 512 + 512);
    const std::pair<uint64_t, uint64_t> padded[] = {{0, 0}, {1, 512}, {512, 512}, {513, 1024}};
    for (auto [size, expected] : padded) EXPECT_EQ(partition->paddedSize(size), expected) << size;
    partition.reset();
    image.reset();
    expectImageHolds(dir / "out.img", {{"Source:a", std::vector<uint8_t>(1000, 'a')},
                                       {"Source:sub:b", std::vector<uint8_t>(512, 'b')}});
}

// Changes a file as soon as the data writer reports its first copied file.
struct ChangeDuringCopy {
    std::filesystem::path file;
    uint64_t newLength = 0;
    bool done = false;
    HFSBuildOptions options() {
        HFSBuildOptions o;
        o.progress = [this](const HFSBuildProgress& p) {
            if (done || p.itemsTotal == 0) return;  // still scanning
            done = true;
            ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(newLength)), 0);
        };
        return o;
    }
};

// Source/a (100 bytes) and Source/z (5000 bytes); z gets `newLength` bytes
// once the copy has begun.
ChangeDuringCopy sourceWhoseZChanges(const TempDir& dir, uint64_t newLength) {
    std::filesystem::create_directory(dir / "Source");
    writeFile(dir / "Source" / "a", std::string(100, 'a'));
    writeFile(dir / "Source" / "z", std::string(5000, 'z'));
    return ChangeDuringCopy{dir / "Source" / "z", newLength};
}

TEST(HFSGeneratorLimits, FileThatShrinksFailsWithIOError) {
    TempDir dir;
    ChangeDuringCopy change = sourceWhoseZChanges(dir, 1000);
    Error error;
    EXPECT_FALSE(buildImage(dir / "Source", dir / "out.img", &error, change.options()));
    EXPECT_TRUE(change.done);
    EXPECT_EQ(error.domain, QWErrorDomain);
    EXPECT_EQ(error.description, QWLocalizedText("IO_ERROR", (dir / "Source" / "z").string()));
}

TEST(HFSGeneratorLimits, FileThatGrowsIsCutAtTheRecordedLength) {
    TempDir dir;
    ChangeDuringCopy change = sourceWhoseZChanges(dir, 9000);
    Error error;
    ASSERT_TRUE(buildImage(dir / "Source", dir / "out.img", &error, change.options())) << QWErrorText(error);
    expectImageHolds(dir / "out.img", {{"Source:a", std::vector<uint8_t>(100, 'a')},
                                       {"Source:z", std::vector<uint8_t>(5000, 'z')}});
}

// Open descriptors of this process.
size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Forks are read ahead of the copy, many files at a time: a source that
// changed after the scan must still fail the build where the copy meets it,
// naming the first failing file in catalog order, with every opening closed.
TEST(HFSGeneratorLimits, ASourceChangedAfterTheScanFailsAtItsPlaceInTheOrder) {
    struct Case {
        const char* name;
        std::vector<int> shrunk;  // files truncated to half their length once scanned
        int large = -1;           // a file of 12 MiB (more than is read ahead) instead of 1000 bytes
        int attributeGone = -1;   // a file whose resource fork attribute is removed once scanned
        bool observed = false;    // with a progress observer
        int named = 0;            // the file the failure names
    };
    const Case cases[] = {
        {"OneInARun", {150}, -1, -1, false, 150},
        {"OneInARunObserved", {150}, -1, -1, true, 150},
        {"TheFirstOfTwo", {100, 200}, -1, -1, false, 100},
        {"ALargeOneStreamed", {150}, 150, -1, false, 150},
        {"AnAttributeBeforeAFile", {200}, -1, 100, false, 100},
    };
    auto nameOf = [](int i) {
        std::string digits = std::to_string(i);
        return "f" + std::string(3 - digits.size(), '0') + digits;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path source = dir / "Source";
        std::filesystem::create_directory(source);
        for (int i = 0; i < 300; ++i) {
            writeFile(source / nameOf(i), std::string(i == c.large ? size_t{12} << 20 : 1000, 'x'));
        }
        if (c.attributeGone >= 0) {
            const std::string fork(600, 'r');
            if (::lsetxattr((source / nameOf(c.attributeGone)).c_str(), "user.com.apple.ResourceFork", fork.data(),
                            fork.size(), 0) != 0) {
                std::cout << "skipped: no user attributes in " << dir.path() << "\n";
                continue;
            }
        }
        HFSBuildOptions options;
        options.itemImported = [&](const HostItem& item) {
            const std::string name = item.url.filename().string();
            for (int i : c.shrunk) {
                if (name == nameOf(i)) {
                    const off_t half = static_cast<off_t>(std::filesystem::file_size(item.url) / 2);
                    ASSERT_EQ(::truncate(item.url.c_str(), half), 0);
                }
            }
            if (c.attributeGone >= 0 && name == nameOf(c.attributeGone)) {
                ASSERT_EQ(::lremovexattr(item.url.c_str(), "user.com.apple.ResourceFork"), 0);
            }
        };
        uint64_t reports = 0;
        if (c.observed) options.progress = [&](const HFSBuildProgress&) { ++reports; };
        const size_t before = openDescriptors();
        Error error;
        EXPECT_FALSE(buildImage(source, dir / "out.img", &error, options));
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(c.observed, reports != 0);
        const std::string named = (source / nameOf(c.named)).string();
        if (c.named == c.attributeGone) {
            EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
            EXPECT_NE(error.description.find(named), std::string::npos) << error.description;
        } else {
            EXPECT_EQ(error.domain, QWErrorDomain);
            EXPECT_EQ(error.description, QWLocalizedText("IO_ERROR", named));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.img"));
    }
}

// A sparse file of `length` bytes: nothing is read before the refusal.
void makeSparse(const std::filesystem::path& path, uint64_t length) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    ::close(fd);
}

// A fork of 2 GiB is refused, naming its file: a Mac's fork lengths are
// signed 32-bit. So is one of 2 GiB - 1, which takes 2 GiB in whole blocks
// (of 33280 bytes in the volume that holds it). Files of 2 GiB - 1 that need
// more than a volume of 2 TiB are refused before anything is written too.
TEST(HFSGeneratorLimits, RefusesSourcesTooBigBeforeWritingThem) {
    struct Case {
        uint64_t length;
        int files;
        const char* key;
    };
    const Case cases[] = {
        {2ull << 30, 1, "FILE_TOO_BIG"},
        {5ull << 30, 1, "FILE_TOO_BIG"},
        {(2ull << 30) - 1, 1, "FORK_TOO_BIG_FOR_BLOCKS %@ %@ %@"},
        {(2ull << 30) - 1, 1030, "SOURCE_TOO_BIG"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::filesystem::create_directory(dir / "Source");
        for (int i = 0; i < c.files; ++i) makeSparse(dir / "Source" / ("huge" + std::to_string(i)), c.length);
        Error error;
        EXPECT_FALSE(buildImage(dir / "Source", dir / "out.img", &error)) << c.key;
        EXPECT_EQ(error.domain, QWErrorDomain);
        const std::string named = (dir / "Source" / "huge0").string();
        if (c.key == std::string("FILE_TOO_BIG")) {
            EXPECT_EQ(error.description, QWLocalizedText(c.key, named, 2147483647ull));
        } else if (c.files == 1) {
            EXPECT_EQ(error.description, QWLocalizedText(c.key, named, c.length, 33280u));
        } else {
            EXPECT_NE(error.description.find("more than the 2199023255552 bytes"), std::string::npos)
                << error.description;
        }
        // Nothing is left behind: neither the image nor its hidden temporary file.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.img")) << c.key;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.key;
    }
}

// 65535 entries, the most a folder's 16-bit valence holds, build (their empty
// forks take no block); one more is refused, naming the folder.
TEST(HFSGeneratorLimits, FolderOf65535EntriesBuildsAndOneMoreIsRefused) {
    TempDir dir;
    const std::filesystem::path folder = dir / "Source" / "Crowded";
    std::filesystem::create_directories(folder);
    auto touch = [&](int i) {
        int fd = ::open((folder / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    };
    for (int i = 0; i < 65535; ++i) touch(i);
    Error error;
    ASSERT_TRUE(buildImage(dir / "Source", dir / "full.img", &error)) << QWErrorText(error);
    HFSImageFacts facts;
    expectImageHolds(dir / "full.img", {{"Source:Crowded:0", {}}, {"Source:Crowded:65534", {}}}, &facts);
    EXPECT_EQ(facts.files, 65535u);

    touch(65535);
    EXPECT_FALSE(buildImage(dir / "Source", dir / "out.img", &error));
    EXPECT_NE(error.description.find("Crowded"), std::string::npos) << error.description;
    EXPECT_NE(error.description.find("65536"), std::string::npos) << error.description;
}

}  // namespace
}  // namespace hfs::test
