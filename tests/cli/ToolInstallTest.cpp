// `cmake --install` of each component into a temporary prefix, and the two
// Debian packages CPack makes of them: "cli" (folder2hfs, hfscheck, their man
// pages, no Qt) and "gui" (the app, its desktop entry, icon and man page,
// depending on folder2hfs). The installed tool runs the checker it finds
// first, here a stand-in that runs the installed hfscheck.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

void installComponent(const std::string& component, const fs::path& prefix) {
    CommandResult install = runCommand({FOLDER2HFS_CMAKE_COMMAND, "--install", FOLDER2HFS_BINARY_DIR, "--prefix",
                                        prefix.string(), "--component", component});
    ASSERT_EQ(install.status, 0) << install.output;
}

// A program built against Qt names its libraries (libQt6Core.so.6, ...) in
// its dynamic section.
bool linksQt(const fs::path& program) { return readText(program).find("libQt6") != std::string::npos; }

// The files a component installs: its programs, its compressed man pages
// (each the page in docs/), its copyright file (the license) and changelog.
struct ComponentFiles {
    std::string component;
    std::string package;
    std::vector<std::string> programs;
    std::vector<std::string> manPages;
    std::vector<std::string> otherFiles;
};

void expectInstalled(const ComponentFiles& expected, const fs::path& prefix) {
    for (const auto& program : expected.programs) {
        EXPECT_EQ(::access((prefix / "bin" / program).c_str(), X_OK), 0) << program;
    }
    for (const auto& page : expected.manPages) {
        const fs::path installed = prefix / "share/man/man1" / (page + ".gz");
        ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
        CommandResult unpacked = runCommand({"gzip", "-dc", installed.string()});
        EXPECT_EQ(unpacked.status, 0) << unpacked.output;
        EXPECT_EQ(unpacked.output, readText(fs::path(FOLDER2HFS_SOURCE_DIR) / "docs" / page)) << page;
    }
    const fs::path doc = prefix / "share/doc" / expected.package;
    EXPECT_EQ(readText(doc / "copyright"), readText(fs::path(FOLDER2HFS_SOURCE_DIR) / "LICENSE"));
    EXPECT_TRUE(fs::is_regular_file(doc / "changelog.gz")) << doc;
    for (const auto& file : expected.otherFiles) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
        EXPECT_GT(fs::file_size(prefix / file), 0u) << file;
    }
}

const ComponentFiles kCommandLine{"cli", "folder2hfs", {"folder2hfs", "hfscheck"}, {"folder2hfs.1", "hfscheck.1"}, {}};
const ComponentFiles kApp{"gui",
                          "folder2hfs-gui",
                          {"folder2hfs-gui"},
                          {"folder2hfs-gui.1"},
                          {"share/applications/folder2hfs-gui.desktop",
                           "share/icons/hicolor/scalable/apps/folder2hfs.svg"}};

TEST(InstallTreeTest, EachComponentInstallsItsOwnFiles) {
    TempDir cli;
    installComponent("cli", cli.path());
    expectInstalled(kCommandLine, cli.path());
    EXPECT_FALSE(linksQt(cli / "bin/folder2hfs"));
    EXPECT_FALSE(linksQt(cli / "bin/hfscheck"));
    EXPECT_FALSE(fs::exists(cli / "bin/folder2hfs-gui"));
    EXPECT_FALSE(fs::exists(cli / "share/applications"));
    if (!FOLDER2HFS_INSTALLS_GUI) return;

    TempDir gui;
    installComponent("gui", gui.path());
    expectInstalled(kApp, gui.path());
    EXPECT_TRUE(linksQt(gui / "bin/folder2hfs-gui"));
    EXPECT_FALSE(fs::exists(gui / "bin/folder2hfs"));
    EXPECT_FALSE(fs::exists(gui / "share/man/man1/folder2hfs.1.gz"));
}

// `cpack` as `make package` runs it, into a folder of its own: one package
// per component with the component's files, the app's depending on the
// command line's, which depends on no Qt library. Lintian, where installed,
// finds no error in either.
TEST(InstallTreeTest, MakesOnePackagePerComponent) {
    if (!commandExists("dpkg-deb") || !commandExists("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev is not installed";
    TempDir out;
    CommandResult pack = runCommand({FOLDER2HFS_CPACK_COMMAND, "--config", FOLDER2HFS_BINARY_DIR "/CPackConfig.cmake",
                                     "-G", "DEB", "-B", out.path().string()});
    ASSERT_EQ(pack.status, 0) << pack.output;
    std::vector<const ComponentFiles*> components{&kCommandLine};
    if (FOLDER2HFS_INSTALLS_GUI) components.push_back(&kApp);
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        if (entry.path().extension() == ".deb") debs.push_back(entry.path());
    }
    ASSERT_EQ(debs.size(), components.size()) << pack.output;
    for (const ComponentFiles* expected : components) {
        const auto deb = std::find_if(debs.begin(), debs.end(), [&](const fs::path& path) {
            return path.filename().string().starts_with(expected->package + "_");
        });
        ASSERT_NE(deb, debs.end()) << expected->package;
        CommandResult fields = runCommand({"dpkg-deb", "-f", deb->string(), "Package", "Depends", "Maintainer"});
        ASSERT_EQ(fields.status, 0) << fields.output;
        EXPECT_NE(fields.output.find("Package: " + expected->package + "\n"), std::string::npos) << fields.output;
        // The maintainer configured (the project's own unless set), no placeholder.
        EXPECT_NE(fields.output.find("Maintainer: " FOLDER2HFS_MAINTAINER "\n"), std::string::npos) << fields.output;
        EXPECT_EQ(fields.output.find("example."), std::string::npos) << fields.output;
        // What loads at run time, out of shlibdeps' sight: fusermount3 for mount, Qt's SVG plugin for the icon.
        CommandResult recommends = runCommand({"dpkg-deb", "-f", deb->string(), "Recommends"});
        EXPECT_NE(recommends.output.find(expected == &kApp ? "libqt6svg6" : "fuse3"), std::string::npos)
            << recommends.output;
        const bool dependsOnQt = fields.output.find("libqt6") != std::string::npos;
        EXPECT_EQ(dependsOnQt, expected == &kApp) << fields.output;
        EXPECT_EQ(fields.output.find("folder2hfs (= " FOLDER2HFS_VERSION ")") != std::string::npos,
                  expected == &kApp)
            << fields.output;
        TempDir unpacked;
        CommandResult extract = runCommand({"dpkg-deb", "-x", deb->string(), unpacked.path().string()});
        ASSERT_EQ(extract.status, 0) << extract.output;
        expectInstalled(*expected, unpacked / "usr");
        if (commandExists("lintian")) {
            CommandResult lint = runCommand({"lintian", "--fail-on", "error", deb->string()});
            EXPECT_EQ(lint.status, 0) << lint.output;
        }
    }
}

TEST(InstallTreeTest, TheInstalledToolBuildsAndChecks) {
    TempDir prefix;
    installComponent("cli", prefix.path());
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
