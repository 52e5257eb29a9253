// Salvage: images damaged in code from a small valid one (built by our
// generator, or fragmented by hfsutils for the extents overflow case), each by
// one named patch. What can be read comes out byte for byte, against the
// source files and against hfsutils' own copy where hfsutils still mounts the
// image; what cannot is named in the list of misses; the tool's status says
// which; nothing crashes. And a signal during a long extraction leaves no
// hidden temporary file behind.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "check/CheckerTestImages.h"
#include "extract/HFSExtractor.h"
#include "generator/GeneratorTestSupport.h"
#include "support/QWDiagnosticLog.h"
#include "support/TestSupport.h"
#include "volume/HFSDiskImage.h"

namespace hfs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr uint16_t kFileRecord = 0x0200;
const std::string kTool = FOLDER2HFS_BINARY_DIR "/bin/folder2hfs";

// The files of a source tree: HFS path below the root ("/Docs/f3") -> contents.
using Sources = std::map<std::string, Bytes>;

// 36 files in two folders and the root: enough records for a catalog of
// three levels (a root index node, index nodes, many leaves).
Sources makeSource(const fs::path& root) {
    Sources sources;
    fs::create_directories(root / "Docs");
    fs::create_directories(root / "Other");
    for (int i = 0; i < 26; ++i) {
        const std::string name = "doc" + std::to_string(i);
        sources["/Docs/" + name] = test::patterned(700 * static_cast<size_t>(i + 1), static_cast<uint32_t>(i));
    }
    for (int i = 0; i < 8; ++i) {
        sources["/Other/o" + std::to_string(i)] = test::patterned(3000, static_cast<uint32_t>(100 + i));
    }
    sources["/top"] = test::patterned(5000, 200);
    sources["/Other/big"] = test::patterned(150000, 201);
    for (const auto& [path, bytes] : sources) test::writeFile(root / path.substr(1), bytes);
    return sources;
}

// The catalog nodes of an image, for the patches.
struct Catalog {
    std::vector<test::CatalogRecordRef> records;
    uint32_t rootNode = 0;
    uint16_t depth = 0;
};

Catalog catalogOf(const fs::path& image) {
    test::ImageEditor editor(image);
    Catalog catalog;
    catalog.records = editor.catalogLeafRecords();
    catalog.depth = editor.u16(editor.catalogHeader());
    catalog.rootNode = editor.u32(editor.catalogHeader() + 2);
    return catalog;
}

// A file record in a leaf that is neither the first nor the last leaf, and
// not the first record of its node: its folder's listing spans the damage.
test::CatalogRecordRef middleFileRecord(const Catalog& catalog) {
    std::set<uint32_t> leaves;
    for (const auto& r : catalog.records) leaves.insert(r.node);
    EXPECT_GE(leaves.size(), 4u);
    const uint32_t wanted = *std::next(leaves.begin(), static_cast<std::ptrdiff_t>(leaves.size() / 2));
    for (const auto& r : catalog.records) {
        if (r.node == wanted && r.type == kFileRecord && r.index > 0) return r;
    }
    ADD_FAILURE() << "no file record in leaf " << wanted;
    return {};
}

// The HFS paths of the files whose records lie in catalog node `node`.
std::set<std::string> filesInNode(const Catalog& catalog, uint32_t node, const Sources& sources) {
    std::set<std::string> files;
    for (const auto& r : catalog.records) {
        if (r.node != node || r.type != kFileRecord) continue;
        for (const auto& [path, bytes] : sources) {
            if (path.ends_with("/" + r.name)) files.insert(path);
        }
    }
    return files;
}

void flip(const fs::path& image, uint64_t offset, size_t count) {
    test::ImageEditor editor(image);
    Bytes bytes = editor.read(offset, count);
    for (auto& b : bytes) b ^= 0xA5;
    editor.write(offset, bytes);
}

struct SalvageCase {
    const char* name;
    // Damages the image; returns the files that must be missing (the others must come out whole).
    std::function<std::set<std::string>(const fs::path& image, const Catalog&, const Sources&)> patch;
    bool anyMissed;  // the tool's status is 1
};

class Salvage : public ::testing::TestWithParam<SalvageCase> {};

TEST_P(Salvage, WritesWhatReadsAndNamesTheRest) {
    TempDir dir;
    const Sources sources = makeSource(dir / "Vol");
    const fs::path image = dir / "vol.img";
    Error error;
    ASSERT_TRUE(test::buildImage(dir / "Vol", image, &error)) << error.description;
    const Catalog catalog = catalogOf(image);
    ASSERT_GE(catalog.depth, 3) << "the fixture should have index nodes below its root";
    const std::set<std::string> lost = GetParam().patch(image, catalog, sources);

    // The library: a summary, skipped items named by their HFS paths.
    auto disk = HFSDiskImage::diskImageWithURL(image, &error);
    ASSERT_TRUE(disk) << error.description;
    std::vector<HFSExtractEvent> skipped;
    HFSExtractOptions options;
    options.observer = [&](const HFSExtractEvent& event) {
        if (event.kind == HFSExtractEvent::Kind::Skipped) skipped.push_back(event);
    };
    auto summary = HFSExtractor::extractPath(disk, "", dir / "out", options, &error);
    ASSERT_TRUE(summary) << error.description;
    EXPECT_EQ(summary->skipped, skipped.size());
    std::set<std::string> named;
    for (const auto& event : skipped) {
        named.insert(event.hfsPath);
        EXPECT_FALSE(event.detail.empty()) << event.hfsPath;
        // No raw codec text reaches the list.
        EXPECT_EQ(event.detail.find(QWLocalizedText("UNEXPECTED_EOF")), std::string::npos) << event.detail;
    }
    test::HFSUtilsSession hfsutils(image);
    for (const auto& [path, bytes] : sources) {
        SCOPED_TRACE(path);
        const fs::path out = dir / "out" / path.substr(1);
        if (lost.count(path) != 0) {
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        if (!fs::exists(out)) {
            // Missing only when named (the damage may reach past the patch).
            EXPECT_TRUE(named.count(path) != 0 || named.count("/") != 0);
            continue;
        }
        EXPECT_EQ(test::readFile(out), bytes);
        if (!hfsutils.mounted()) continue;
        std::string hfsPath = "Vol" + path;
        std::replace(hfsPath.begin(), hfsPath.end(), '/', ':');
        if (auto theirs = hfsutils.copyOut(hfsPath)) {
            EXPECT_EQ(*theirs, bytes);
        }
    }
    for (const std::string& path : lost) {
        // Each lost file is named, or its loss is told as a part of the catalog.
        EXPECT_TRUE(named.count(path) != 0 || named.count("/") != 0) << path;
    }
    EXPECT_EQ(!skipped.empty(), GetParam().anyMissed);

    // The tool: the misses listed at the end, the status.
    const test::CommandResult tool = test::runCommand({kTool, "extract", "-q", "-o", (dir / "tool").string(), image.string()});
    EXPECT_EQ(tool.status, GetParam().anyMissed ? 1 : 0) << tool.output;
    if (GetParam().anyMissed) {
        EXPECT_NE(tool.output.find("could not be extracted:"), std::string::npos) << tool.output;
        for (const std::string& path : named) EXPECT_NE(tool.output.find("'" + path + "'"), std::string::npos) << path;
    }
    for (const std::string& line : {std::string("B-tree node"), QWLocalizedText("UNEXPECTED_EOF")}) {
        EXPECT_EQ(tool.output.find(line), std::string::npos) << tool.output;
    }
    // Every line is the tool's.
    size_t start = 0;
    while (start < tool.output.size()) {
        const size_t end = tool.output.find('\n', start);
        EXPECT_EQ(tool.output.compare(start, 12, "folder2hfs: "), 0) << tool.output.substr(start, end - start);
        start = end == std::string::npos ? tool.output.size() : end + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patches, Salvage,
    ::testing::Values(
        // 8 bytes of a file record's key and body flipped: that file is lost
        // (named by its thread record), every other record of the node stays.
        SalvageCase{"FlippedLeafRecord",
                    [](const fs::path& image, const Catalog& catalog, const Sources& sources) {
                        const auto r = middleFileRecord(catalog);
                        flip(image, r.offset, 8);
                        std::set<std::string> lost;
                        for (const auto& [path, bytes] : sources) {
                            if (path.ends_with("/" + r.name)) lost.insert(path);
                        }
                        return lost;
                    },
                    true},
        // The last 8 bytes of a leaf (its offset table) flipped: the whole
        // node is lost, its files named by the thread records of other nodes.
        SalvageCase{"FlippedLeafOffsets",
                    [](const fs::path& image, const Catalog& catalog, const Sources& sources) {
                        const auto r = middleFileRecord(catalog);
                        test::ImageEditor editor(image);
                        flip(image, editor.catalogNode(r.node) + 512 - 8, 8);
                        return filesInNode(catalog, r.node, sources);
                    },
                    true},
        // The root index node's offset table flipped: the leaves are read
        // directly, and nothing is lost.
        SalvageCase{"DamagedIndexNode",
                    [](const fs::path& image, const Catalog& catalog, const Sources&) {
                        test::ImageEditor editor(image);
                        flip(image, editor.catalogNode(catalog.rootNode) + 512 - 8, 8);
                        return std::set<std::string>();
                    },
                    false},
        // Half the image: the files whose data lay in the second half are lost.
        SalvageCase{"CutInHalf",
                    [](const fs::path& image, const Catalog&, const Sources&) {
                        fs::resize_file(image, fs::file_size(image) / 2);
                        return std::set<std::string>{"/Other/big"};
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SalvageNotice, ACutImageIsToldAtOpenWithItsSizes) {
    TempDir dir;
    makeSource(dir / "Vol");
    const fs::path image = dir / "vol.img";
    Error error;
    ASSERT_TRUE(test::buildImage(dir / "Vol", image, &error)) << error.description;
    const uint64_t full = fs::file_size(image);
    auto whole = HFSDiskImage::diskImageWithURL(image, &error);
    ASSERT_TRUE(whole) << error.description;
    EXPECT_TRUE(whole->shortVolumeNotices().empty());
    whole.reset();
    fs::resize_file(image, full / 2);
    auto cut = HFSDiskImage::diskImageWithURL(image, &error);
    ASSERT_TRUE(cut) << error.description;
    ASSERT_EQ(cut->shortVolumeNotices().size(), 1u);
    EXPECT_EQ(cut->shortVolumeNotices()[0], QWLocalizedText("IMAGE_SHORTER_THAN_VOLUME %@ %@ %@",
                                                            HFSFormatByteCount(full / 2), "Vol",
                                                            HFSFormatByteCount(full)));
    const test::CommandResult ls = test::runCommand({kTool, "ls", "-R", image.string()});
    EXPECT_NE(ls.output.find("folder2hfs: " + cut->shortVolumeNotices()[0]), std::string::npos) << ls.output;
    EXPECT_NE(ls.output.find("doc25"), std::string::npos) << ls.output;
}

// ---- A fragmented file whose extents overflow record is broken ---------------------

// hfsutils fragments the volume: 180 files of 4000 bytes fill it, every other one
// deleted, then a file of 100000 bytes fills the holes. Its second overflow
// record is made to start one block late: that file is missed, the others
// come out whole.
TEST(SalvageExtents, ABrokenOverflowRecordLosesOnlyItsFile) {
    if (!test::commandExists("hformat")) GTEST_SKIP() << "hfsutils not installed";
    TempDir dir;
    fs::create_directories(dir / "home");
    const std::vector<std::string> env = {"HOME=" + (dir / "home").string()};
    const fs::path image = test::makeHFSUtilsImage(dir, "Frag", 1600, {});
    auto run = [&](const std::vector<std::string>& argv) {
        const test::CommandResult r = test::runCommand(argv, env);
        ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.output;
    };
    Sources sources;
    run({"hmount", image.string()});
    for (int i = 0; i < 180; ++i) {
        const Bytes bytes = test::patterned(4000, static_cast<uint32_t>(i));
        test::writeFile(dir / "host", bytes);
        run({"hcopy", "-r", (dir / "host").string(), ":s" + std::to_string(i)});
        sources["/s" + std::to_string(i)] = bytes;
    }
    for (int i = 0; i < 180; i += 2) {
        run({"hdel", ":s" + std::to_string(i)});
        sources.erase("/s" + std::to_string(i));
    }
    sources["/big"] = test::patterned(100000, 999);
    test::writeFile(dir / "host", sources["/big"]);
    run({"hcopy", "-r", (dir / "host").string(), ":big"});
    run({"humount"});

    // The overflow records of big's data fork, along the extents tree's leaves.
    {
        test::ImageEditor editor(image);
        const auto big = editor.findRecord(2, "big", kFileRecord);
        ASSERT_TRUE(big);
        const uint32_t cnid = editor.u32(big->body + 20);
        const uint64_t extentsFile = editor.blockOffset(editor.u16(test::ImageEditor::kPrimaryMDB + 134));
        std::vector<uint64_t> records;
        for (uint32_t node = editor.u32(extentsFile + 14 + 10); node != 0 && records.size() < 100;) {
            const uint64_t base = extentsFile + uint64_t{node} * 512;
            for (uint16_t i = 0; i < editor.u16(base + 10); ++i) {
                const uint64_t r = base + editor.u16(base + 510 - 2 * i);
                if (editor.u8(r + 1) == 0 && editor.u32(r + 2) == cnid) records.push_back(r);
            }
            node = editor.u32(base);
        }
        ASSERT_GE(records.size(), 2u) << "big should continue in at least two overflow records";
        editor.setU16(records[1] + 6, static_cast<uint16_t>(editor.u16(records[1] + 6) + 1));
    }

    const test::CommandResult tool =
        test::runCommand({kTool, "extract", "-q", "-o", (dir / "out").string(), image.string()});
    EXPECT_EQ(tool.status, 1) << tool.output;
    EXPECT_NE(tool.output.find("1 item could not be extracted:"), std::string::npos) << tool.output;
    EXPECT_NE(tool.output.find("'/big': it cannot be read from the image: File "), std::string::npos) << tool.output;
    EXPECT_FALSE(fs::exists(dir / "out" / "big"));
    test::HFSUtilsSession hfsutils(image);
    for (const auto& [path, bytes] : sources) {
        if (path == "/big") continue;
        SCOPED_TRACE(path);
        EXPECT_EQ(test::readFile(dir / "out" / path.substr(1)), bytes);
        if (!hfsutils.mounted()) continue;
        if (auto theirs = hfsutils.copyOut("Frag:" + path.substr(1))) {
            EXPECT_EQ(*theirs, bytes);
        }
    }
}

// ---- Signals -------------------------------------------------------------------------------

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

// SIGINT while a file of 512 MiB is being written: the tool removes the
// temporary file, says so and ends with 130; no hidden file is left.
TEST(SalvageSignals, AnInterruptedExtractionLeavesNoTemporaryFile) {
#ifdef FOLDER2HFS_SANITIZED
    GTEST_SKIP() << "a volume of 512 MiB takes too long under the sanitizers";
#endif
    TempDir dir;
    fs::create_directories(dir / "Source");
    {
        std::ofstream(dir / "Source" / "huge.bin").close();
        fs::resize_file(dir / "Source" / "huge.bin", uint64_t{1} << 29);
    }
    const test::CommandResult build =
        test::runCommand({kTool, "build", "-q", "--no-check", "-o", (dir / "big.img").string(), (dir / "Source").string()});
    ASSERT_EQ(build.status, 0) << build.output;
    const fs::path out = dir / "out";
    const fs::path log = dir / "log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(kTool.c_str(), kTool.c_str(), "extract", "-o", out.c_str(), (dir / "big.img").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait for the hidden temporary file: the copy of huge.bin has begun.
    for (;;) {
        bool writing = false;
        for (const auto& name : namesIn(out)) writing = writing || name.starts_with(".folder2hfs-extract-");
        if (writing) break;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the tool ended before it wrote the file";
        std::this_thread::yield();
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(output.find("folder2hfs: Interrupted ("), std::string::npos) << output;
    EXPECT_NE(output.find("the file being written was removed"), std::string::npos) << output;
    for (const auto& name : namesIn(out)) {
        EXPECT_FALSE(name.starts_with(".folder2hfs-extract-")) << name;
        EXPECT_NE(name, "huge.bin");
    }
}

}  // namespace
}  // namespace hfs
