// `folder2hfs build` checks its hidden temporary image before it replaces
// anything, and `check` copies a partition out sparsely for a platform checker.
// Each case names the checker it runs: a stand-in fsck.hfs first on PATH wins
// over any checker the host has, so these pass with or without one installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "generator/GeneratorTestSupport.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

const std::string kTool = FOLDER2HFS_BINARY_DIR "/bin/folder2hfs";
const std::string kHfscheck = FOLDER2HFS_BINARY_DIR "/bin/hfscheck";
const std::vector<uint8_t> kEarlierImage(4096, 0x5A);
const std::string kContents = "checked before it replaces anything";

// A stand-in fsck.hfs in `bin`: `body` after a first line, executable unless asked.
void writeStandIn(const fs::path& bin, const std::string& shebang, const std::string& body, bool executable = true) {
    fs::create_directories(bin);
    writeFile(bin / "fsck.hfs", shebang + "\n" + body + "\n");
    fs::permissions(bin / "fsck.hfs", executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

std::string pathWithFirst(const fs::path& bin) {
    const char* path = std::getenv("PATH");
    return "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void expectHfsutilsReads(const fs::path& image) {
    HFSUtilsSession session(image);
    ASSERT_TRUE(session.mounted()) << image << session.mountOutput();
    const auto bytes = session.copyOut("src:a.txt");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kContents);
}

// ---- The outcome of the check, for a new target and over an earlier image ----------

// NotExecutable: not a checker at all (the search passes it over), so ours checks.
// NotAProgram (executable, but no shebang and no ELF header) and NoInterpreter
// are found but cannot be started; Killed ends by a signal: all three not checked.
enum class Verdict { Passes, Fails, NotExecutable, NotAProgram, NoInterpreter, Killed };

struct ReplaceCase {
    const char* name;
    Verdict verdict;
    bool earlierImage;
    int status;
};

class ToolCheckBeforeReplacingTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ToolCheckBeforeReplacingTest, ReplacesOnlyWhatDidNotFail) {
    const ReplaceCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "a.txt", kContents);
    const fs::path bin = dir / "bin";
    switch (c.verdict) {
        case Verdict::Passes: writeStandIn(bin, "#!/bin/sh", "echo '** The volume appears to be OK.'; exit 0"); break;
        case Verdict::Fails:
            writeStandIn(bin, "#!/bin/sh", "echo '** Checking catalog file.'; echo '   Invalid leaf record count'; exit 8");
            break;
        case Verdict::NotExecutable: writeStandIn(bin, "#!/bin/sh", "exit 8", false); break;
        case Verdict::NotAProgram: writeStandIn(bin, "not a program", ""); break;
        case Verdict::NoInterpreter: writeStandIn(bin, "#!/no/such/interpreter", "exit 0"); break;
        case Verdict::Killed: writeStandIn(bin, "#!/bin/sh", "kill -KILL $$"); break;
    }
    const fs::path images = dir / "images";
    fs::create_directories(images);
    const fs::path image = images / "My Disk.img";
    const fs::path kept = images / "My Disk (failed check).img";
    if (c.earlierImage) writeFile(image, kEarlierImage);

    const CommandResult result = tool({"build", "-o", image.string(), (dir / "src").string()}, {pathWithFirst(bin)});
    EXPECT_EQ(result.status, c.status) << result.output;
    if (c.verdict == Verdict::Fails) {
        // The earlier image (or none) stays; the new one is kept under a name that says so.
        EXPECT_EQ(fs::exists(image), c.earlierImage);
        if (c.earlierImage) {
            EXPECT_EQ(readFile(image), kEarlierImage);
        }
        EXPECT_NE(result.output.find("Invalid leaf record count"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("kept as '" + kept.string() + "'"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("'" + image.string() + "'"), std::string::npos) << result.output;
        expectHfsutilsReads(kept);
    } else {
        // Passed, or not checked: a checker that cannot run is not the image's fault.
        EXPECT_FALSE(fs::exists(kept));
        expectHfsutilsReads(image);
        EXPECT_EQ(result.output.find("failed"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("was not checked") != std::string::npos, c.status == 4) << result.output;
        EXPECT_EQ(result.output.find("passed the check of " + (c.verdict == Verdict::Passes
                                                                   ? (bin / "fsck.hfs").string()
                                                                   : std::string("folder2hfs's own checker"))) !=
                      std::string::npos,
                  c.status == 0)
            << result.output;
    }
    // Nothing hidden is left in the folder.
    std::vector<std::string> expected{image.filename().string()};
    if (c.verdict == Verdict::Fails) {
        expected = {kept.filename().string()};
        if (c.earlierImage) expected.push_back(image.filename().string());
    }
    EXPECT_EQ(namesIn(images), expected);
}

INSTANTIATE_TEST_SUITE_P(
    StandIns, ToolCheckBeforeReplacingTest,
    ::testing::Values(ReplaceCase{"PassesNew", Verdict::Passes, false, 0},
                      ReplaceCase{"PassesOverEarlier", Verdict::Passes, true, 0},
                      ReplaceCase{"FailsNew", Verdict::Fails, false, 3},
                      ReplaceCase{"FailsOverEarlier", Verdict::Fails, true, 3},
                      ReplaceCase{"NotExecutableNew", Verdict::NotExecutable, false, 0},
                      ReplaceCase{"NotExecutableOverEarlier", Verdict::NotExecutable, true, 0},
                      ReplaceCase{"NotAProgramNew", Verdict::NotAProgram, false, 4},
                      ReplaceCase{"NotAProgramOverEarlier", Verdict::NotAProgram, true, 4},
                      ReplaceCase{"NoInterpreterNew", Verdict::NoInterpreter, false, 4},
                      ReplaceCase{"NoInterpreterOverEarlier", Verdict::NoInterpreter, true, 4},
                      ReplaceCase{"KilledNew", Verdict::Killed, false, 4},
                      ReplaceCase{"KilledOverEarlier", Verdict::Killed, true, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The platform checker's copy of a partition -----------------------------------

// A stand-in that notes the file it was given, its blocks and size, then runs
// our hfscheck on it (so the copy must hold the volume) or sleeps.
std::string notingStandIn(const fs::path& note, const std::string& then) {
    return "echo \"$2\" > '" + note.string() + "'\nstat -c '%b %s' \"$2\" >> '" + note.string() + "'\n" + then;
}

struct Note {
    fs::path copy;
    uint64_t blocks = 0, size = 0;
};

Note readNote(const fs::path& note) {
    Note n;
    std::ifstream in(note);
    std::string path;
    std::getline(in, path);
    n.copy = path;
    in >> n.blocks >> n.size;
    return n;
}

// A partitioned disk of 64 MiB holding a small volume: mostly holes.
fs::path buildSparseDisk(const TempDir& dir) {
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "a.txt", kContents);
    const fs::path image = dir / "images" / "p.img";
    fs::create_directories(image.parent_path());
    const CommandResult built =
        tool({"build", "--no-check", "--partition-map", "--size", "64M", "-o", image.string(), (dir / "src").string()});
    EXPECT_EQ(built.status, 0) << built.output;
    return image;
}

struct CopyCase {
    const char* name;
    bool temporaryFolderExists;  // false: $TMPDIR names no folder, so the copy goes beside the image
};

class ToolSparseCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ToolSparseCopyTest, HolesStayHolesAndTheCopyIsGoneAfterwards) {
    TempDir dir;
    const fs::path image = buildSparseDisk(dir);
    const fs::path temporary = dir / "tmp";
    if (GetParam().temporaryFolderExists) fs::create_directories(temporary);
    const fs::path note = dir / "note";
    writeStandIn(dir / "bin", "#!/bin/sh", notingStandIn(note, "exec '" + kHfscheck + "' \"$@\""));

    const CommandResult result =
        tool({"check", image.string()}, {pathWithFirst(dir / "bin"), "TMPDIR=" + temporary.string()});
    EXPECT_EQ(result.status, 0) << result.output;
    const Note n = readNote(note);
    EXPECT_EQ(n.copy.parent_path(), GetParam().temporaryFolderExists ? temporary : image.parent_path()) << n.copy;
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The copy is the volume's length, but holds no more blocks than the disk's data.
    EXPECT_EQ(n.size, (uint64_t{64} << 20) - 64 * 512);
    EXPECT_LE(n.blocks, static_cast<uint64_t>(st.st_blocks));
    EXPECT_LT(n.blocks * 512, n.size / 4);
    EXPECT_FALSE(fs::exists(n.copy));
    EXPECT_EQ(namesIn(image.parent_path()), std::vector<std::string>{"p.img"});
    expectHfsutilsReads(image);
}

INSTANTIATE_TEST_SUITE_P(Places, ToolSparseCopyTest,
                         ::testing::Values(CopyCase{"InTemporaryFolder", true}, CopyCase{"BesideTheImage", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A signal while the checker runs ----------------------------------------------

// The tool as a child with `env` added; its output in `output`.
pid_t startTool(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

struct SignalCase {
    const char* name;
    const char* subcommand;  // "check" a partitioned disk, or "build" one over an earlier image
};

class ToolCheckSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ToolCheckSignalTest, StopsTheCheckerAndLeavesNothingBehind) {
    TempDir dir;
    const bool build = std::string(GetParam().subcommand) == "build";
    fs::path image = buildSparseDisk(dir);
    const std::vector<uint8_t> before = build ? kEarlierImage : readFile(image);
    if (build) writeFile(image, kEarlierImage);
    const fs::path note = dir / "note";
    fs::create_directories(dir / "tmp");
    writeStandIn(dir / "bin", "#!/bin/sh", notingStandIn(note, "exec sleep 60"));
    std::vector<std::string> args{GetParam().subcommand};
    if (build) args.insert(args.end(), {"--partition-map", "-o", image.string(), (dir / "src").string()});
    else args.push_back(image.string());
    const pid_t pid = startTool(args, {pathWithFirst(dir / "bin"), "TMPDIR=" + (dir / "tmp").string()}, dir / "output");
    // Wait until the checker has its copy (the second line of its note).
    for (;;) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the tool ended before its checker ran";
        if (readNote(note).size != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto output = readFile(dir / "output");
    const std::string text(output.begin(), output.end());
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 130) << text;
    EXPECT_NE(text.find("Interrupted"), std::string::npos) << text;
    EXPECT_EQ(text.find("passed"), std::string::npos) << text;
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(readNote(note).copy));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_EQ(readFile(image), before);
    EXPECT_EQ(namesIn(image.parent_path()), std::vector<std::string>{"p.img"});
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolCheckSignalTest,
                         ::testing::Values(SignalCase{"Check", "check"}, SignalCase{"Build", "build"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Whether the image is synced -----------------------------------------------------

struct SyncCase {
    const char* name;
    bool earlierImage;
    bool syncAsked;
    bool synced;  // the image, then its folder
};

class ToolSyncTest : public ::testing::TestWithParam<SyncCase> {};

// The fsync calls the build makes, seen by strace with their paths (-y): on the
// hidden temporary image, and on the folder after the rename.
TEST_P(ToolSyncTest, SyncsWhatReplacesAFileOrWhenAsked) {
    if (!commandExists("strace")) GTEST_SKIP() << "strace is not installed";
    const SyncCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src");
    writeFile(dir / "src" / "a.txt", kContents);
    const fs::path images = dir / "images";
    fs::create_directories(images);
    const fs::path image = images / "out.img";
    if (c.earlierImage) writeFile(image, kEarlierImage);
    std::vector<std::string> args{"strace", "-f", "-y", "-e", "trace=fsync,fdatasync", "-o", (dir / "trace").string(),
                                  kTool, "build", "-q", "-o", image.string()};
    if (c.syncAsked) args.push_back("--sync");
    args.push_back((dir / "src").string());
    // LeakSanitizer cannot run under ptrace: a sanitized build traces without it.
    const CommandResult result = runCommand(args, {"ASAN_OPTIONS=detect_leaks=0"});
    if (result.status != 0 && !fs::exists(dir / "trace")) GTEST_SKIP() << "strace cannot trace here: " << result.output;
    ASSERT_EQ(result.status, 0) << result.output;
    const auto trace = readFile(dir / "trace");
    const std::string text(trace.begin(), trace.end());
    EXPECT_EQ(text.find("sync(") != std::string::npos && text.find("<" + (images / ".out.img.").string()) != std::string::npos,
              c.synced)
        << text;
    EXPECT_EQ(text.find("<" + images.string() + ">") != std::string::npos, c.synced) << text;
    expectHfsutilsReads(image);
}

INSTANTIATE_TEST_SUITE_P(Targets, ToolSyncTest,
                         ::testing::Values(SyncCase{"New", false, false, false}, SyncCase{"NewAsked", false, true, true},
                                           SyncCase{"OverEarlier", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
