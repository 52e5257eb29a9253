// folder2hfs when things go wrong: a full disk, a signal during the build, a
// target that is no file, a source with items the user cannot read. An
// existing image is compared before and after; nothing may be left behind.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "generator/GeneratorTestSupport.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

const std::string kTool = FOLDER2HFS_BINARY_DIR "/bin/folder2hfs";
const std::vector<uint8_t> kOldImage(4096, 0x5A);

// A child running the tool, its output collected in a file; `prepare` runs in
// the child before exec (limits, dropping privileges).
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const fs::path& outputFile,
                const std::function<void()>& prepare = {})
        : outputFile_(outputFile) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (prepare) prepare();
            int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status; -1 when the tool was killed instead of ending.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() const {
        std::ifstream in(outputFile_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    pid_t pid_ = -1;
    fs::path outputFile_;
};

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The image folder holds the old image and nothing else.
void expectOldImageOnly(const fs::path& folder, const fs::path& image) {
    EXPECT_EQ(readFile(image), kOldImage);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{image.filename().string()});
}

// hfsutils lists the image and copies `file` out of it, byte for byte.
void expectHfsutilsReads(const fs::path& image, const std::string& hfsPath, const std::vector<uint8_t>& bytes) {
    TempDir home;
    const std::vector<std::string> env{"HOME=" + home.path().string()};
    ASSERT_EQ(runCommand({"hmount", image.string()}, env).status, 0);
    const fs::path copy = home / "copy";
    EXPECT_EQ(runCommand({"hcopy", "-r", hfsPath, copy.string()}, env).status, 0);
    runCommand({"humount"}, env);
    EXPECT_EQ(readFile(copy), bytes);
}

// ---- A full disk ------------------------------------------------------------------

// A small tmpfs when this process may mount one; nothing otherwise.
class SmallTmpfs {
public:
    SmallTmpfs(const fs::path& at, const char* size) : at_(at) {
        fs::create_directory(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount(at_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(ToolReliability, AFullDiskKeepsTheOldImageAndSaysHowMuchIsNeeded) {
    TempDir dir;
    const fs::path source = dir / "Source";
    fs::create_directory(source);
    std::vector<uint8_t> big(6 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    writeFile(source / "big.bin", big);

    // On a 2 MiB tmpfs the disk fills; without one, a 2 MiB file size limit
    // stops the writes the same way (SIGXFSZ ignored: the write fails with EFBIG).
    SmallTmpfs tmpfs(dir / "disk", "2m");
    const fs::path folder = dir / "disk";
    const fs::path image = folder / "out.img";
    writeFile(image, kOldImage);
    std::function<void()> limit;
    if (!tmpfs.mounted()) {
        limit = [] {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit r{2 << 20, 2 << 20};
            ::setrlimit(RLIMIT_FSIZE, &r);
        };
    }
    ToolProcess tool({"build", "-q", "--no-check", "-o", image.string(), source.string()}, dir / "output", limit);
    EXPECT_EQ(tool.wait(), 1);
    const std::string output = tool.output();
    const std::string reason = tmpfs.mounted() ? "No space left on device" : "File too large";
    EXPECT_NE(output.find("Could not write '" + image.string() + "': " + reason + " (the image needs about 7 MB)"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
    expectOldImageOnly(folder, image);
}

// ---- Signals ------------------------------------------------------------------------

struct SignalCase {
    const char* name;
    int signal;
    int status;
};

class ToolSignalTest : public ::testing::TestWithParam<SignalCase> {};

// The signal comes once the build has made its temporary file, while it copies
// a fork of 1.5 GiB (sparse, so the source costs nothing); the build stops within
// 32 MiB of it.
TEST_P(ToolSignalTest, StopsTheBuildAndKeepsTheOldImage) {
    TempDir dir;
    const fs::path source = dir / "Source";
    fs::create_directory(source);
    {
        std::ofstream(source / "huge.bin").close();
        fs::resize_file(source / "huge.bin", uint64_t{3} << 29);
    }
    const fs::path folder = dir / "images";
    fs::create_directory(folder);
    const fs::path image = folder / "out.img";
    writeFile(image, kOldImage);
    ToolProcess tool({"build", "-q", "--no-check", "-o", image.string(), source.string()}, dir / "output");
    // Wait for the hidden temporary file: the build has begun.
    while (namesIn(folder).size() < 2) {
        int status = 0;
        ASSERT_EQ(::waitpid(tool.pid(), &status, WNOHANG), 0) << "the tool ended before it made its image";
        std::this_thread::yield();
    }
    ::kill(tool.pid(), GetParam().signal);
    EXPECT_EQ(tool.wait(), GetParam().status) << tool.output();
    EXPECT_NE(tool.output().find("Interrupted"), std::string::npos) << tool.output();
    expectOldImageOnly(folder, image);
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, 130}, SignalCase{"SIGTERM", SIGTERM, 143},
                                           SignalCase{"SIGHUP", SIGHUP, 129}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The target -----------------------------------------------------------------------

TEST(ToolReliability, RefusesATargetThatIsNoRegularFileWithUsageStatus) {
    TempDir dir;
    const fs::path source = dir / "Source";
    fs::create_directory(source);
    writeFile(source / "a.txt", std::string("a"));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // (A folder given to -o receives NAME.img: ToolMessagesTest.)
    const std::pair<fs::path, std::string> targets[] = {
        {dir / "fifo", "'" + (dir / "fifo").string() + "' is not a regular file"},
        {fs::path("/dev/null"), "'/dev/null' is a device"},
    };
    for (const auto& [target, says] : targets) {
        CommandResult result = runCommand({kTool, "build", "-q", "-o", target.string(), source.string()});
        EXPECT_EQ(result.status, 2) << target << result.output;
        EXPECT_NE(result.output.find(says), std::string::npos) << result.output;
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"Source", "fifo"}));
}

TEST(ToolReliability, ALinkAsTargetIsFollowed) {
    TempDir dir;
    const fs::path source = dir / "Source";
    fs::create_directory(source);
    writeFile(source / "a.txt", std::string("contents"));
    fs::create_directory(dir / "real");
    writeFile(dir / "real" / "disk.img", kOldImage);
    fs::create_symlink("real/disk.img", dir / "link.img");
    CommandResult result = runCommand({kTool, "build", "-q", "-o", (dir / "link.img").string(), source.string()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(fs::is_symlink(dir / "link.img"));
    EXPECT_EQ(namesIn(dir / "real"), std::vector<std::string>{"disk.img"});
    expectHfsutilsReads(dir / "real" / "disk.img", "Source:a.txt", readFile(source / "a.txt"));
}

// ---- Unreadable items ---------------------------------------------------------------

// Runs the tool as nobody (the tests run as root, who reads everything).
std::function<void()> asNobody() {
    return [] {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) ::_exit(126);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(126);
    };
}

struct UnreadableTree {
    TempDir dir;
    fs::path source = dir / "Source";
    fs::path images = dir / "images";
    fs::path image = images / "out.img";
    UnreadableTree(int closedFolders, int closedFiles) {
        fs::permissions(dir.path(), fs::perms::all);
        fs::create_directories(source / "open");
        writeFile(source / "open" / "kept.txt", std::string("readable"));
        for (int i = 0; i < closedFolders; ++i) {
            fs::create_directory(source / ("closed" + std::to_string(i)));
            fs::permissions(source / ("closed" + std::to_string(i)), fs::perms::none);
        }
        for (int i = 0; i < closedFiles; ++i) {
            writeFile(source / "open" / ("secret" + std::to_string(i)), std::string("secret"));
            fs::permissions(source / "open" / ("secret" + std::to_string(i)), fs::perms::owner_write);
        }
        fs::create_directory(images);
        fs::permissions(images, fs::perms::all);
        writeFile(image, kOldImage);
        fs::permissions(image, fs::perms::all);
    }
};

TEST(ToolReliability, NamesEveryUnreadableItemBeforeWritingAnything) {
    UnreadableTree tree(2, 1);
    ToolProcess tool({"build", "-q", "--no-check", "-o", tree.image.string(), tree.source.string()},
                     tree.dir / "output", asNobody());
    const int status = tool.wait();
    if (status == 126) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(status, 1);
    const std::string output = tool.output();
    for (const fs::path& item : {tree.source / "closed0", tree.source / "closed1", tree.source / "open" / "secret0"})
        EXPECT_NE(output.find(item.string() + ": Permission denied"), std::string::npos) << output;
    expectOldImageOnly(tree.images, tree.image);
}

TEST(ToolReliability, NamesTwentyUnreadableItemsThenCountsTheRest) {
    UnreadableTree tree(0, 25);
    ToolProcess tool({"build", "-q", "--no-check", "-o", tree.image.string(), tree.source.string()},
                     tree.dir / "output", asNobody());
    const int status = tool.wait();
    if (status == 126) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(status, 1);
    const std::string output = tool.output();
    size_t named = 0;
    for (size_t at = output.find(": Permission denied"); at != std::string::npos;
         at = output.find(": Permission denied", at + 1))
        ++named;
    EXPECT_EQ(named, 20u) << output;
    EXPECT_NE(output.find("cannot be read: 25"), std::string::npos) << output;
    EXPECT_NE(output.find("and 5 more"), std::string::npos) << output;
    expectOldImageOnly(tree.images, tree.image);
}

TEST(ToolReliability, SkipUnreadableLeavesThemOutWithAWarningEach) {
    UnreadableTree tree(2, 1);
    ToolProcess tool(
        {"build", "-q", "--skip-unreadable", "--no-check", "-o", tree.image.string(), tree.source.string()},
        tree.dir / "output", asNobody());
    const int status = tool.wait();
    if (status == 126) GTEST_SKIP() << "cannot become nobody";
    const std::string output = tool.output();
    ASSERT_EQ(status, 0) << output;
    for (const fs::path& item : {tree.source / "closed0", tree.source / "closed1", tree.source / "open" / "secret0"})
        EXPECT_NE(output.find("Left out " + item.string() + ": Permission denied"), std::string::npos) << output;
    EXPECT_NE(output.find("cannot be read: 3."), std::string::npos) << output;
    expectHfsutilsReads(tree.image, "Source:open:kept.txt", readFile(tree.source / "open" / "kept.txt"));
    TempDir home;
    const std::vector<std::string> env{"HOME=" + home.path().string()};
    ASSERT_EQ(runCommand({"hmount", tree.image.string()}, env).status, 0);
    const std::string listing = runCommand({"hls", "-a", "-R"}, env).output;
    runCommand({"humount"}, env);
    EXPECT_EQ(listing.find("closed"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
}

// ---- More files than may stay open ------------------------------------------------

// The build keeps each file open from the listing to the copy while the process
// may hold that many open; past that, a file is opened for the listing, closed,
// and opened again for the copy. With a limit of 300 no file stays open, with
// 600 the first few hundred do and the rest do not: every byte arrives either way.
TEST(ToolReliability, MoreFilesThanMayStayOpenAreAllCopied) {
    TempDir dir;
    const fs::path source = dir / "Source";
    std::map<std::string, std::vector<uint8_t>> expected;
    for (int folder = 0; folder < 2; ++folder) {
        const std::string folderName = "Folder " + std::to_string(folder);
        fs::create_directories(source / folderName);
        for (int file = 0; file < 210; ++file) {
            const std::string name = "file " + std::to_string(file);
            const auto seed = static_cast<uint32_t>(folder * 1000 + file);
            std::vector<uint8_t> bytes = patterned(static_cast<size_t>(seed * 37 % 6000), seed);
            writeFile(source / folderName / name, bytes);
            expected["Source:" + folderName + ":" + name] = std::move(bytes);
        }
    }
    for (rlim_t limit : {rlim_t{300}, rlim_t{600}}) {
        SCOPED_TRACE(limit);
        const fs::path image = dir / ("out-" + std::to_string(limit) + ".img");
        ToolProcess tool({"build", "-q", "--no-check", "-o", image.string(), source.string()}, dir / "output",
                         [limit] {
                             rlimit r{limit, limit};
                             ::setrlimit(RLIMIT_NOFILE, &r);
                         });
        ASSERT_EQ(tool.wait(), 0) << tool.output();
        expectImageHolds(image, expected);
    }
}

}  // namespace
}  // namespace hfs::test
