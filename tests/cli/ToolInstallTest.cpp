// `cmake --install` into a temporary prefix: the programs, the app's desktop
// entry and icon, the man page; the installed tool runs the checker it finds
// first, here a stand-in that runs the installed hfscheck.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

TEST(InstallTreeTest, InstallsTheProgramsTheManPageAndTheAppsFiles) {
    TempDir prefix;
    CommandResult install =
        runCommand({FOLDER2HFS_CMAKE_COMMAND, "--install", FOLDER2HFS_BINARY_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(install.status, 0) << install.output;

    std::vector<std::string> programs{"bin/folder2hfs", "bin/hfscheck"};
    std::vector<std::string> files{"share/man/man1/folder2hfs.1"};
    if (FOLDER2HFS_INSTALLS_GUI) {
        programs.push_back("bin/folder2hfs-gui");
        files.push_back("share/applications/folder2hfs-gui.desktop");
        files.push_back("share/icons/hicolor/scalable/apps/folder2hfs.svg");
    }
    for (const auto& program : programs) {
        EXPECT_EQ(::access((prefix.path() / program).c_str(), X_OK), 0) << program;
    }
    for (const auto& file : files) {
        EXPECT_TRUE(fs::is_regular_file(prefix.path() / file)) << file;
        EXPECT_GT(fs::file_size(prefix.path() / file), 0u) << file;
    }

    // The installed tool builds and checks with the checker it is given: a
    // stand-in fsck.hfs first on PATH (it wins over any the host has), which
    // runs the installed hfscheck. Without one the tool checks in process.
    TempDir work;
    fs::create_directories(work / "src");
    fs::create_directories(work / "bin");
    writeFile(work / "src" / "a.txt", std::string("installed"));
    writeFile(work / "bin" / "fsck.hfs", "#!/bin/sh\nexec '" + (prefix.path() / "bin/hfscheck").string() + "' \"$@\"\n");
    fs::permissions(work / "bin" / "fsck.hfs", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    CommandResult build = runCommand({(prefix.path() / "bin/folder2hfs").string(), "build", "-o",
                                      (work / "a.img").string(), (work / "src").string()},
                                     {"PATH=" + (work / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_EQ(build.status, 0) << build.output;
    EXPECT_NE(build.output.find("passed the check of " + (work / "bin" / "fsck.hfs").string()), std::string::npos)
        << build.output;
    // hfsutils reads the installed tool's image back.
    TempDir home;
    std::vector<std::string> env{"HOME=" + home.path().string()};
    fs::path mountable = home / "m.img";
    fs::copy_file(work / "a.img", mountable);
    fs::resize_file(mountable, std::max<uintmax_t>(fs::file_size(mountable), 819200));
    ASSERT_EQ(runCommand({"hmount", mountable.string()}, env).status, 0);
    ASSERT_EQ(runCommand({"hcopy", "-r", ":a.txt", (home / "out").string()}, env).status, 0);
    EXPECT_EQ(readFile(home / "out"), readFile(work / "src" / "a.txt"));
    runCommand({"humount"}, env);
}

}  // namespace
}  // namespace hfs::test
