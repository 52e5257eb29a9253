// A folder of downloaded Mac files built into an image: the MacBinary,
// BinHex and AppleSingle files become the Mac files they carry, plain files
// get types by extension (and the type map), TEXT files are converted when
// asked; read back with hfsutils.
#include <gtest/gtest.h>

#include "generator/HFSBuildOptions.h"
#include "support/MacFileWriters.h"
#include "support/TestSupport.h"
#include "volume/HFSDiskImage.h"

namespace hfs {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kAPPL = 0x4150504C, kTOOL = 0x544F4F4C;

class HostMacFilesBuild : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::commandExists("hformat")) GTEST_SKIP() << "hfsutils not installed";
        fs::create_directory(dir / "src");
        test::writeFile(dir / "in.bin", test::makeMacBinary("Tool", kAPPL, kTOOL, 0, data, rsrc));
        test::writeFile(dir / "v.img", Bytes(800 * 1024, 0));
        ASSERT_EQ(hfsutils({"hformat", "-l", "Downloads", (dir / "v.img").string()}).status, 0);
        ASSERT_EQ(hfsutils({"hcopy", "-m", (dir / "in.bin").string(), ":Tool"}).status, 0);
        ASSERT_EQ(hfsutils({"hcopy", "-b", ":Tool", (dir / "src" / "tool.hqx").string()}).status, 0);
        hfsutils({"humount"});
        test::writeFile(dir / "src" / "doc.as",
                        test::makeAppleSingle({{3, {'D', 'o', 'c'}}, {1, Bytes{'h', 'i'}}, {2, rsrc}}));
        test::writeFile(dir / "src" / "notes.txt", std::string("caf\xC3\xA9\r\nend\n"));
        test::writeFile(dir / "src" / "photo.jpg", std::string("jpeg"));
        test::writeFile(dir / "map", std::string("jpg JPEG R*ch\n"));
    }
    test::CommandResult hfsutils(const std::vector<std::string>& argv) {
        return test::runCommand(argv, {"HOME=" + home.path().string()});
    }
    // Mounts the image for hfsutils and lists its root folder (`hls -a -l`).
    std::string listing(const fs::path& image) {
        test::CommandResult mount = hfsutils({"hmount", image.string()});
        EXPECT_EQ(mount.status, 0) << mount.output;
        return hfsutils({"hls", "-a", "-l"}).output;
    }
    // One file of the mounted image copied out by hcopy in `mode` (-r raw, -m MacBinary).
    Bytes copyOut(const std::string& hfsPath, const char* mode) {
        const fs::path target = dir / "copy";
        fs::remove(target);
        test::CommandResult r = hfsutils({"hcopy", mode, hfsPath, target.string()});
        EXPECT_EQ(r.status, 0) << hfsPath << ": " << r.output;
        return fs::exists(target) ? test::readFile(target) : Bytes();
    }
    test::TempDir home, dir;
    const Bytes data = Bytes(3000, 0x90), rsrc = Bytes(700, 0x41);
};

TEST_F(HostMacFilesBuild, EncodedFilesTypesAndTextReachTheVolume) {
    HFSBuildOptions options;
    options.convertText = true;
    options.typeMapFile = dir / "map";
    Error error;
    ASSERT_TRUE(HFSDiskImage::newDiskImageAtURL(dir / "a.img", dir / "src", options, &error)) << error.description;
    std::string hls = listing(dir / "a.img");
    EXPECT_NE(hls.find("APPL/TOOL       700      3000"), std::string::npos) << hls;  // "Tool" from the BinHex file
    EXPECT_NE(hls.find(" Tool\n"), std::string::npos) << hls;
    EXPECT_NE(hls.find(" Doc\n"), std::string::npos) << hls;
    EXPECT_NE(hls.find("JPEG/R*ch"), std::string::npos) << hls;  // the map file overrides JPEG/ogle
    EXPECT_NE(hls.find("TEXT/ttxt         0         9 "), std::string::npos) << hls;  // "café\rend\r"
    EXPECT_EQ(copyOut(":Tool", "-r"), data);
    EXPECT_EQ(copyOut(":Doc", "-r"), (Bytes{'h', 'i'}));
    EXPECT_EQ(copyOut(":notes.txt", "-r"), (Bytes{'c', 'a', 'f', 0x8E, '\r', 'e', 'n', 'd', '\r'}));
    Bytes macBinary = copyOut(":Tool", "-m");
    ASSERT_EQ(macBinary.size(), 128u + 3072u + 768u);
    EXPECT_EQ(Bytes(macBinary.begin() + 128 + 3072, macBinary.begin() + 128 + 3072 + 700), rsrc);
    hfsutils({"humount"});

    // Switched off, the encodings are copied as they are and typed by extension.
    HFSBuildOptions plain;
    plain.decodeMacFiles = false;
    ASSERT_TRUE(HFSDiskImage::newDiskImageAtURL(dir / "b.img", dir / "src", plain, &error)) << error.description;
    hls = listing(dir / "b.img");
    EXPECT_NE(hls.find("TEXT/SITx"), std::string::npos) << hls;
    EXPECT_NE(hls.find(" tool.hqx\n"), std::string::npos) << hls;
    EXPECT_NE(hls.find(" doc.as\n"), std::string::npos) << hls;
    EXPECT_EQ(copyOut(":tool.hqx", "-r"), test::readFile(dir / "src" / "tool.hqx"));
    EXPECT_EQ(copyOut(":notes.txt", "-r"), test::readFile(dir / "src" / "notes.txt"));  // not asked to convert
    hfsutils({"humount"});

    // A type map that does not parse fails the build.
    test::writeFile(dir / "map", std::string("jpg JPEG\n"));
    EXPECT_FALSE(HFSDiskImage::newDiskImageAtURL(dir / "c.img", dir / "src", options, &error));
    EXPECT_NE(error.description.find("line 1"), std::string::npos) << error.description;
}

}  // namespace
}  // namespace hfs
