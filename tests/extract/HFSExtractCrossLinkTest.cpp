// Cross-linked files: file records whose extents share allocation blocks,
// made in code from a small valid volume by pointing the extents of many
// files at one big file's blocks. Each block is copied out once: the first
// file comes out whole, the others are skipped with a sentence naming their
// blocks and the file that holds them, and the extraction writes about the
// volume's size, not (records) x (volume size).
#include <gtest/gtest.h>

#include <set>

#include "check/CheckerTestImages.h"
#include "extract/HFSExtractor.h"
#include "generator/GeneratorTestSupport.h"
#include "support/QWTextTable.h"
#include "support/TestSupport.h"
#include "volume/HFSDiskImage.h"

namespace hfs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr uint16_t kFileRecord = 0x0200;
// Offsets in a catalog file record's body (cdrFilRec).
constexpr uint64_t kDataLogicalLength = 26, kDataExtents = 74;
constexpr int kSharers = 40;
constexpr size_t kBigLength = 120 * 1024;

uint64_t bytesBelow(const fs::path& root) {
    uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// A volume holding "big" and kSharers small files "s0".."s39".
// The whole volume extracted into `out`, the items skipped kept in `skips`.
std::optional<HFSExtractSummary> extractCollectingSkips(const fs::path& image, const fs::path& out,
                                                        std::vector<HFSExtractEvent>& skips) {
    HFSExtractOptions options;
    options.observer = [&](const HFSExtractEvent& event) {
        if (event.kind == HFSExtractEvent::Kind::Skipped) skips.push_back(event);
    };
    Error error;
    auto disk = HFSDiskImage::diskImageWithURL(image, &error);
    EXPECT_TRUE(disk) << error.description;
    if (!disk) return std::nullopt;
    auto summary = HFSExtractor::extractPath(disk, "", out, options, &error);
    EXPECT_TRUE(summary) << error.description;
    return summary;
}

fs::path makeVolume(const TempDir& dir, const Bytes& big) {
    const fs::path source = dir / "Shared";
    fs::create_directories(source);
    test::writeFile(source / "big", big);
    for (int i = 0; i < kSharers; ++i) test::writeFile(source / ("s" + std::to_string(i)), std::string("small"));
    Error error;
    EXPECT_TRUE(test::buildImage(source, dir / "shared.img", &error)) << error.description;
    test::expectImageHolds(dir / "shared.img", {{"Shared:big", big}});
    return dir / "shared.img";
}

// The named patch: every small file's data fork becomes big's (lengths and first extent).
void crossLinkSmallFilesToBig(const fs::path& image) {
    test::ImageEditor editor(image);
    auto big = editor.findRecord(2, "big", kFileRecord);
    ASSERT_TRUE(big);
    const Bytes fork = editor.read(big->body + kDataLogicalLength, 8);
    const Bytes extents = editor.read(big->body + kDataExtents, 12);
    for (int i = 0; i < kSharers; ++i) {
        auto small = editor.findRecord(2, "s" + std::to_string(i), kFileRecord);
        ASSERT_TRUE(small);
        editor.write(small->body + kDataLogicalLength, fork);
        editor.write(small->body + kDataExtents, extents);
    }
}

TEST(CrossLinked, SharedBlocksAreWrittenOnceAndTheOthersNamed) {
    TempDir dir;
    const Bytes big = test::patterned(kBigLength, 7);
    const fs::path image = makeVolume(dir, big);
    uint16_t firstBlock = 0, blockCount = 0;
    {
        test::ImageEditor editor(image);
        auto record = editor.findRecord(2, "big", kFileRecord);
        ASSERT_TRUE(record);
        firstBlock = editor.u16(record->body + kDataExtents);
        blockCount = editor.u16(record->body + kDataExtents + 2);
    }
    crossLinkSmallFilesToBig(image);

    std::vector<HFSExtractEvent> skips;
    const auto summary = extractCollectingSkips(image, dir / "out", skips);
    ASSERT_TRUE(summary);

    // "big" sorts first in the catalog: it comes out whole, each sharer is named.
    EXPECT_EQ(test::readFile(dir / "out" / "big"), big);
    EXPECT_EQ(summary->files, 1u);
    EXPECT_EQ(summary->skipped, static_cast<uint64_t>(kSharers));
    ASSERT_EQ(skips.size(), static_cast<size_t>(kSharers));
    const std::string why = QWLocalizedText("EXTRACT_SKIPPED_CROSS_LINKED %@ %@ %@", firstBlock,
                                            firstBlock + blockCount - 1, "/big");
    std::set<std::string> named;
    for (const auto& skip : skips) {
        EXPECT_EQ(skip.detail, why) << skip.hfsPath;
        named.insert(skip.hfsPath);
        EXPECT_FALSE(fs::exists(dir / "out" / skip.hostPath)) << skip.hostPath;
    }
    EXPECT_EQ(named.size(), static_cast<size_t>(kSharers));
    // Without the claims: kSharers + 1 copies of big.
    EXPECT_LE(bytesBelow(dir / "out"), fs::file_size(image));
}

// A fork whose second extent reads its first one again: cross-linked with itself.
TEST(CrossLinked, AForkReadingItsOwnBlocksTwiceIsSkipped) {
    TempDir dir;
    const Bytes big = test::patterned(kBigLength, 8);
    const fs::path image = makeVolume(dir, big);
    {
        test::ImageEditor editor(image);
        auto record = editor.findRecord(2, "big", kFileRecord);
        ASSERT_TRUE(record);
        const uint16_t first = editor.u16(record->body + kDataExtents);
        const uint16_t count = editor.u16(record->body + kDataExtents + 2);
        ASSERT_GE(count, 2);
        // Two halves, the second starting where the first does.
        editor.setU16(record->body + kDataExtents + 2, static_cast<uint16_t>(count / 2));
        editor.setU16(record->body + kDataExtents + 4, first);
        editor.setU16(record->body + kDataExtents + 6, static_cast<uint16_t>(count - count / 2));
    }
    std::vector<HFSExtractEvent> skips;
    const auto summary = extractCollectingSkips(image, dir / "out", skips);
    ASSERT_TRUE(summary);
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(skips[0].hfsPath, "/big");
    EXPECT_NE(skips[0].detail.find("cross-linked with itself"), std::string::npos) << skips[0].detail;
    EXPECT_FALSE(fs::exists(dir / "out" / "big"));
    EXPECT_TRUE(fs::exists(dir / "out" / "s0"));
}

}  // namespace
}  // namespace hfs
