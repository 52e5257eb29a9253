// A real mount for the tests: `folder2hfs mount -f` run as a child process,
// ended by `folder2hfs unmount`, or killed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hfs::test {

struct EditModel;

// After an unmount: hfscheck passes, the reading side sees exactly `model`,
// hfsutils reads every file (of the volume named "Mounted").
void expectImageHolds(const std::filesystem::path& image, const EditModel& model);

// Why FUSE cannot be used here (no /dev/fuse, no fusermount3); empty when it can.
std::string fuseUnavailableReason();
// Skips the test, saying why, where FUSE cannot mount here.
#define SKIP_WITHOUT_FUSE()                                                      \
    do {                                                                         \
        if (const std::string reason = fuseUnavailableReason(); !reason.empty()) \
            GTEST_SKIP() << reason;                                              \
    } while (false)

class TestMount {
public:
    // Mounts `image` at `folder` (made when missing) with the extra arguments;
    // failures fail the test (isMounted() then false).
    TestMount(const std::filesystem::path& image, const std::filesystem::path& folder,
              const std::vector<std::string>& arguments = {});
    ~TestMount();
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;

    bool isMounted() const { return mounted_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path operator/(const std::string& path) const { return folder_ / path; }
    // `folder2hfs unmount`, and the mount process's exit status (expected 0).
    void unmount();
    // SIGKILL to the mount process, then the dead mount taken down.
    void kill();

private:
    std::filesystem::path folder_;
    pid_t child_ = -1;
    bool mounted_ = false;
};

}  // namespace hfs::test
