/*
 * Forks the mount tool and polls until the image shows up at the folder, so a test that finds
 * isMounted() true can use the files at once. child_ holds the pid of a process still to be
 * reaped, and mounted_ tells whether an unmount is owed; the destructor picks its cleanup from
 * these two. After an unmount, expectImageHolds examines the image file itself.
 */
#include "mount/MountTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "edit/EditTestSupport.h"
#include "mount/HFSMountSession.h"
#include "support/TestSupport.h"

namespace hfs::test {

namespace {
const std::string kTool = FOLDER2HFS_BINARY_DIR "/bin/folder2hfs";
}

std::string fuseUnavailableReason() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened here: the mount tests need FUSE";
    if (!commandExists("fusermount3")) return "fusermount3 is not installed (fuse3): the mount tests need it";
    return "";
}

TestMount::TestMount(const std::filesystem::path& image, const std::filesystem::path& folder,
                     const std::vector<std::string>& arguments)
    : folder_(folder) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> words = {kTool, "mount", "-f"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.push_back(image.string());
    words.push_back(folder.string());
    child_ = ::fork();
    if (child_ == 0) {
        // The pointers lead into the strings of `words`, which must stay unchanged until execv. It
        // returns only on failure, and exit code 127 then reaches the parent as raw status 32512
        // (127 * 256).
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (child_ < 0) {
        ADD_FAILURE() << "fork failed";
        return;
    }
    // Not a timed check: a guard against waiting for ever on a mount that never comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (HFSMountSession::imageMountedAt(folder)) {
            mounted_ = true;
            return;
        }
        int status = 0;
        if (::waitpid(child_, &status, WNOHANG) == child_) {
            // Already reaped, so the destructor must not signal or wait for this pid.
            child_ = -1;
            ADD_FAILURE() << "folder2hfs mount ended before mounting, status " << status;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // child_ stays set here, so the destructor kills the process that is still running.
    ADD_FAILURE() << "folder2hfs mount did not mount " << folder;
}

void TestMount::unmount() {
    if (!mounted_) return;
    const CommandResult result = tool({"unmount", folder_.string()});
    EXPECT_EQ(result.status, 0) << result.output;
    mounted_ = false;
    // Without a child to wait for, -1 stays and fails the WIFEXITED check below.
    int status = -1;
    if (child_ > 0) ::waitpid(child_, &status, 0);
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mount process status " << status;
}

void TestMount::kill() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    child_ = -1;
    // The result is ignored, as nothing may be mounted; -z detaches even a mount still in use.
    runCommand({"fusermount3", "-u", "-z", folder_.string()});
    mounted_ = false;
}

TestMount::~TestMount() {
    if (mounted_) unmount();
    // Reached with a live child only when the mount never appeared, since unmount() resets child_.
    if (child_ > 0) kill();
}

void expectImageHolds(const std::filesystem::path& image, const EditModel& model) {
    const CommandResult check = runCommand({FOLDER2HFS_BINARY_DIR "/bin/hfscheck", image.string()});
    EXPECT_EQ(check.status, 0) << check.output;
    expectVolumeMatches(image, model);
    expectHFSUtilsReads(image, hfsUtilsPaths(model, "Mounted"));
}

}  // namespace hfs::test
