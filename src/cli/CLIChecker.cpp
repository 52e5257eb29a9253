/*
 * Runs a checker program on each HFS volume of an image and turns its answers into one exit
 * status. checkImage gets the list from volumesInImage, passes a bare volume's image path straight
 * to checkOneVolume and makes a VolumeCopy for a volume that lies inside the file. checkOneVolume
 * starts the program through runCollectingOutput, which drains one pipe to its end and only then
 * waits for the status. A volume that fails is remembered while the loop goes on to the next.
 */
#include "cli/CLIChecker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/CLIExitStatus.h"
#include "cli/CLIImageVolumes.h"
#include "cli/CLIText.h"
#include "support/QWTextTable.h"

extern char** environ;

namespace hfs::cli {
namespace {

// Collects everything the child writes until it closes its end of the pipe.
void collectOutput(int fd, bool stream, std::string* output) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file. A read error other than EINTR ends the loop the same way, and what
        // has arrived so far stays in `*output`.
        if (n <= 0) {
            break;
        }
        output->append(buffer, static_cast<size_t>(n));
        if (stream) {
            std::fwrite(buffer, 1, static_cast<size_t>(n), stderr);
            std::fflush(stderr);
        }
    }
}

// Reaps the child and gives a number only for a normal exit. A child killed by signal 9 gives
// nothing and the text "ended by signal 9", so that a signal cannot be mistaken for a checker's
// verdict.
std::optional<int> waitForExit(pid_t pid, std::string* launchError) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            *launchError = std::strerror(errno);
            return std::nullopt;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    *launchError = WIFSIGNALED(status) ? std::string("ended by signal ") + std::to_string(WTERMSIG(status))
                                       : std::string("ended abnormally");
    return std::nullopt;
}

}  // namespace

std::optional<HFSCheckerChoice> locateChecker() { return findHFSChecker(); }

std::string checkerDescription(const HFSCheckerChoice& checker) {
    return checker.isBundled ? QWLocalizedText("CLI_OWN_CHECKER %@", checker.path.string()) : checker.path.string();
}

std::optional<int> runCollectingOutput(const std::vector<std::string>& argv, bool streamToStandardError,
                                       std::string* output, std::string* launchError) {
    int pipefd[2];
    // O_CLOEXEC keeps the child from inheriting the two pipe descriptors themselves; the copies
    // that dup2 puts on its standard output and standard error do not carry the flag and stay
    // open.
    if (argv.empty() || ::pipe2(pipefd, O_CLOEXEC) != 0) {
        *launchError = argv.empty() ? "no program" : std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);

    // These pointers lead into the strings of `argv`, which must stay unchanged until posix_spawn
    // has returned. The list has to end with a null pointer.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::fflush(stderr);
    pid_t pid = 0;
    // posix_spawn takes args[0] as a path and does not search PATH. It returns its error number
    // instead of setting errno, hence the strerror(spawnError) below.
    int spawnError = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (spawnError != 0) {
        ::close(pipefd[0]);
        *launchError = argv[0] + ": " + std::strerror(spawnError);
        return std::nullopt;
    }
    // The order matters here. The parent's write end is closed already, since read would never
    // report end of file while it was open. The wait comes after the draining, because a child
    // that fills the pipe blocks until somebody reads and would never exit.
    collectOutput(pipefd[0], streamToStandardError, output);
    ::close(pipefd[0]);
    return waitForExit(pid, launchError);
}

namespace {

// A volume behind a partition map, copied to a temporary file of its own
// that goes away with this.
class VolumeCopy {
public:
    VolumeCopy() = default;
    ~VolumeCopy() {
        // The path is empty until mkstemp has succeeded, so an object whose make was not called or
        // got no file removes nothing.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    VolumeCopy(const VolumeCopy&) = delete;
    VolumeCopy& operator=(const VolumeCopy&) = delete;

    // False with `*problem` (an OS error text) when the copy cannot be made.
    bool make(const std::filesystem::path& image, const CLIImageVolume& volume, std::string* problem) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/folder2hfs-check-XXXXXX";
        // mkstemp replaces the X's in place, so `pattern` holds the real file name afterwards.
        int out = ::mkstemp(pattern.data());
        if (out < 0) {
            *problem = std::strerror(errno);
            return false;
        }
        // Set before the copying starts, so that the destructor also removes a copy that broke off
        // halfway.
        path_ = pattern;
        int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = in >= 0 && copyRange(in, out, volume.offset, volume.length, problem);
        if (in < 0) *problem = std::strerror(errno);
        if (in >= 0) ::close(in);
        // close can report a write error that was held back until then, so it counts as a failed
        // copy. It is ignored when the copy had failed already, which keeps the first error's
        // text.
        if (::close(out) != 0 && ok) {
            *problem = std::strerror(errno);
            ok = false;
        }
        return ok;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    // Copies `length` bytes from `offset` in pieces of at most 1 MiB; 2.5 MiB take reads of 1, 1
    // and 0.5 MiB when none comes up short. pread is given its position, so the loop moves
    // `offset` itself.
    static bool copyRange(int in, int out, uint64_t offset, uint64_t length, std::string* problem) {
        std::vector<char> buffer(1 << 20);
        while (length > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
            const ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // End of file before `length` bytes is an error too: a shortened copy would make the
            // checker judge a volume that differs from the one in the image. errno says nothing in
            // that case, so EIO supplies the text.
            if (n <= 0) {
                *problem = n == 0 ? std::string(std::strerror(EIO)) : std::string(std::strerror(errno));
                return false;
            }
            // write may take fewer bytes than it was given, so the rest is offered again from
            // `done`.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    *problem = std::strerror(errno);
                    return false;
                }
                done += w;
            }
            // Advances by what was read, not by `want`, since pread may return less than asked
            // for.
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
        return true;
    }

    std::filesystem::path path_;
};

// Runs the checker on one file; true when it passed. Prints per the verbosity.
bool checkOneVolume(const HFSCheckerChoice& checker, const std::filesystem::path& file, const std::string& volumeName) {
    const bool verbose = verbosity() == CLIVerbosity::Verbose;
    std::string output, launchError;
    std::optional<int> status =
        runCollectingOutput({checker.path.string(), "-n", file.string()}, verbose, &output, &launchError);
    if (!status) {
        // A checker that cannot be started has not passed the volume.
        printError(QWLocalizedText("CLI_CHECKER_DID_NOT_RUN %@ %@", checkerDescription(checker), launchError));
        return false;
    }
    if (*status == 0) {
        printInfo(QWLocalizedText("CLI_CHECK_PASSED %@ %@", printableText(volumeName), checkerDescription(checker)));
        return true;
    }
    // The findings are what a failed check is about: shown even when quiet.
    if (!verbose) {
        // In verbose mode these bytes went to standard error as they came, so they are printed
        // only here otherwise. The added newline keeps the verdict on a line of its own.
        std::fwrite(output.data(), 1, output.size(), stderr);
        if (!output.empty() && output.back() != '\n') std::fputc('\n', stderr);
    }
    printError(QWLocalizedText("CLI_CHECK_FAILED %@ %@ %@", printableText(volumeName), checkerDescription(checker),
                               *status));
    return false;
}

}  // namespace

int checkImage(const HFSCheckerChoice& checker, const std::filesystem::path& image) {
    std::string problem;
    std::optional<std::vector<CLIImageVolume>> volumes = volumesInImage(image, &problem);
    if (!volumes) {
        printError(problem);
        return kExitFailure;
    }
    bool allPassed = true;
    for (size_t i = 0; i < volumes->size(); ++i) {
        const CLIImageVolume& volume = (*volumes)[i];
        if (!volume.isPartition) {
            printInfo(QWLocalizedText("CLI_CHECKING_VOLUME %@ %@", printableText(volume.name), quotedPath(image)));
            // The check stands to the left of && so that it runs even after an earlier volume
            // failed; the other way round, the first failure would skip the remaining checks.
            allPassed = checkOneVolume(checker, image, volume.name) && allPassed;
            continue;
        }
        printInfo(QWLocalizedText("CLI_CHECKING_PARTITION %@ %@ %@ %@", printableText(volume.name), quotedPath(image),
                                  i + 1, volumes->size()));
        // Declared inside the loop, so each temporary file is gone before the next volume is
        // copied and the disk holds one copy at a time.
        VolumeCopy copy;
        if (!copy.make(image, volume, &problem)) {
            printError(QWLocalizedText("CLI_VOLUME_COPY_FAILED %@ %@", printableText(volume.name), problem));
            allPassed = false;
            continue;
        }
        allPassed = checkOneVolume(checker, copy.path(), volume.name) && allPassed;
    }
    return allPassed ? kExitSuccess : kExitCheckFailed;
}

}  // namespace hfs::cli
