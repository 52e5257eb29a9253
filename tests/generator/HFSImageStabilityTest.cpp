// The bytes of a built image stay what they are for the same source and
// options: a fingerprint of each image, with every date the build takes from
// the clock or the host (the MDB's three dates, the catalog records' dates)
// zeroed, is compared with the value recorded for it. A change of layout,
// packing or metadata shows as a new fingerprint; a deliberate one records
// the new value here. Each image is also read back by hfsutils.
#include <gtest/gtest.h>

#include <unistd.h>

#include "GeneratorTestSupport.h"
#include "codec/BigEndian.h"
#include "support/QWTextTable.h"
#include "volume/HFSDiskImage.h"

namespace hfs::test {
namespace {

constexpr size_t kMDBOffset = 1024;
constexpr size_t kNodeSize = 512;

// Zeroes the dates of the MDB at `at` and returns the catalog file's first
// extent record (start block, count) x 3 with the area's start and block size.
struct CatalogPlace {
    uint64_t areaStart = 0, blockSize = 0;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
};

CatalogPlace clearMDBDates(std::vector<uint8_t>& image, size_t at) {
    BigEndianWriter writer(image);
    writer.u32(at + 2, 0);   // drCrDate
    writer.u32(at + 6, 0);   // drLsMod
    writer.u32(at + 64, 0);  // drVolBkUp
    BigEndianReader reader(image);
    CatalogPlace place;
    place.blockSize = reader.u32(at + 20);
    place.areaStart = uint64_t{reader.u16(at + 28)} * 512;
    for (size_t i = 0; i < 3; ++i)
        place.extents.emplace_back(reader.u16(at + 150 + 4 * i), reader.u16(at + 152 + 4 * i));
    return place;
}

// The image with its dates zeroed, hashed (FNV-1a, 64 bits).
uint64_t normalizedFingerprint(const std::filesystem::path& path) {
    std::vector<uint8_t> image = readFile(path);
    if (image.size() < 4096) return 0;
    const CatalogPlace place = clearMDBDates(image, kMDBOffset);
    clearMDBDates(image, image.size() - 1024);  // the alternate MDB, in the second-to-last sector
    BigEndianWriter writer(image);
    BigEndianReader reader(image);
    for (const auto& [start, count] : place.extents) {
        const uint64_t begin = place.areaStart + start * place.blockSize;
        for (uint64_t node = begin; node + kNodeSize <= begin + count * place.blockSize && node + kNodeSize <= image.size();
             node += kNodeSize) {
            if (image[node + 8] != 0xFF) continue;  // leaf nodes only
            const uint16_t records = reader.u16(node + 10);
            for (uint16_t r = 0; r < records; ++r) {
                const uint64_t offset = node + reader.u16(node + kNodeSize - 2 * (r + 1));
                const uint64_t body = offset + ((image[offset] + 2) & ~1u);
                const uint16_t type = reader.u16(body);
                const uint64_t dates = type == 0x0100 ? 10 : type == 0x0200 ? 44 : 0;
                if (dates == 0) continue;
                for (uint64_t d = 0; d < 3; ++d) writer.u32(body + dates + 4 * d, 0);
            }
        }
    }
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t byte : image) hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

struct StableTree {
    TempDir dir;
    std::filesystem::path source = dir / "Stable";
    std::map<std::string, std::vector<uint8_t>> files;
    void add(const std::string& relative, const std::vector<uint8_t>& bytes) {
        std::filesystem::create_directories((source / relative).parent_path());
        writeFile(source / relative, bytes);
        std::string hfs = "Stable:" + relative;
        std::replace(hfs.begin(), hfs.end(), '/', ':');
        files[hfs] = bytes;
    }
};

// Folders of small files, deep enough for a catalog of three levels.
void addManySmallFiles(StableTree& tree, int folders, int perFolder) {
    for (int d = 0; d < folders; ++d)
        for (int f = 0; f < perFolder; ++f)
            tree.add("Folder " + std::to_string(d) + "/file " + std::to_string(f) + ".txt",
                     patterned(static_cast<size_t>((d * 7919 + f * 104729) % 3000), static_cast<uint32_t>(d * 1000 + f)));
}

// Names the mapping must change, empty files, a symbolic link, nested
// folders, a resource fork from an AppleDouble sidecar, and a fork of several blocks.
void addAssortedItems(StableTree& tree) {
    tree.add("A name longer than thirty-one characters, kept.txt", patterned(10, 1));
    tree.add("A name longer than thirty-one characters, too.txt", patterned(20, 2));
    tree.add("colon:in:name", patterned(30, 3));
    tree.add("empty", {});
    tree.add("deep/er/and/deeper/leaf.bin", patterned(70000, 4));
    tree.add("Caf\xc3\xa9 cr\xc3\xa8me", patterned(400, 5));
    std::filesystem::create_directories(tree.source / "Empty Folder");
    ASSERT_EQ(::symlink("deep/er", (tree.source / "link").c_str()), 0);
    tree.add("Document", patterned(1234, 6));
    // AppleDouble v2 with a Finder info entry (type and creator) and a resource fork.
    std::vector<uint8_t> sidecar = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    sidecar.resize(24, 0);
    sidecar.insert(sidecar.end(), {0x00, 0x02});
    const std::vector<uint8_t> rsrc = patterned(600, 7);
    const uint32_t finderAt = 24 + 2 + 2 * 12, rsrcAt = finderAt + 32;
    auto entry = [&](uint32_t id, uint32_t offset, uint32_t length) {
        for (uint32_t v : {id, offset, length})
            for (int s = 24; s >= 0; s -= 8) sidecar.push_back(static_cast<uint8_t>(v >> s));
    };
    entry(9, finderAt, 32);
    entry(2, rsrcAt, static_cast<uint32_t>(rsrc.size()));
    std::vector<uint8_t> finder = {'T', 'E', 'X', 'T', 't', 't', 'x', 't'};
    finder.resize(32, 0);
    sidecar.insert(sidecar.end(), finder.begin(), finder.end());
    sidecar.insert(sidecar.end(), rsrc.begin(), rsrc.end());
    writeFile(tree.source / "._Document", sidecar);
}

TEST(HFSImageStability, ImagesKeepTheirBytes) {
    struct Case {
        const char* name;
        int folders, perFolder;
        bool assorted;
        uint64_t volumeSize;
        uint64_t fingerprint;
    };
    const Case cases[] = {
        {"assorted items", 0, 0, true, 0, 6749662990822678320ull},
        {"1500 small files in 30 folders", 30, 50, false, 0, 11799772154742065423ull},
        {"both, in a volume of 40 MiB", 12, 40, true, 40ull << 20, 182791718000643660ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StableTree tree;
        std::filesystem::create_directories(tree.source);
        addManySmallFiles(tree, c.folders, c.perFolder);
        if (c.assorted) addAssortedItems(tree);
        HFSBuildOptions options;
        options.volumeSize = c.volumeSize;
        const auto image = tree.dir / "stable.img";
        Error error;
        ASSERT_TRUE(buildImage(tree.source, image, &error, options)) << QWErrorText(error);
        EXPECT_EQ(normalizedFingerprint(image), c.fingerprint);
        // Every file whose name the volume keeps as it is (ASCII, at most 31 bytes, no ':').
        std::map<std::string, std::vector<uint8_t>> keptNames;
        for (const auto& [path, bytes] : tree.files) {
            const std::string relative = path.substr(path.find(':') + 1);
            const std::string name = relative.substr(relative.rfind(':') + 1);
            if (name.size() <= 31 && std::all_of(relative.begin(), relative.end(), [](char ch) { return ch > 0; }) &&
                relative.find("colon") == std::string::npos)
                keptNames[path] = bytes;
        }
        expectImageHolds(image, keptNames);
    }
}

}  // namespace
}  // namespace hfs::test
