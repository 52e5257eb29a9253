#include "cli/CLIChecker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/HFSCheckerLocator.h"
#include "support/QWDiagnosticLog.h"
#include "support/QWDiskImageMounter.h"

extern char** environ;

namespace hfs::cli {
namespace {

// Copies everything the child writes until it closes its end of the pipe.
void copyToStandardError(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::fwrite(buffer, 1, static_cast<size_t>(n), stderr);
        std::fflush(stderr);
    }
}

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

std::optional<std::filesystem::path> locateChecker() {
    std::optional<HFSCheckerChoice> choice = findHFSChecker();
    if (!choice) {
        return std::nullopt;
    }
    return choice->path;
}

std::optional<int> runStreamingToStandardError(const std::vector<std::string>& argv, std::string* launchError) {
    int pipefd[2];
    if (argv.empty() || ::pipe2(pipefd, O_CLOEXEC) != 0) {
        *launchError = argv.empty() ? "no program" : std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::fflush(stderr);
    pid_t pid = 0;
    int spawnError = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (spawnError != 0) {
        ::close(pipefd[0]);
        *launchError = argv[0] + ": " + std::strerror(spawnError);
        return std::nullopt;
    }
    copyToStandardError(pipefd[0]);
    ::close(pipefd[0]);
    return waitForExit(pid, launchError);
}

bool checkImage(const std::filesystem::path& checker, const std::filesystem::path& image) {
    QWLogText("CHECKING_IMAGE");
    auto& mounter = QWDiskImageMounter::sharedInstance();
    std::filesystem::path device;
    Error error;
    // The mounter's questions are answered no, as the app does; they are logged.
    auto answerNo = [](const std::string& question, const std::string& explanation) {
        QWLog(question + "\n\n" + explanation + "\n");
        return false;
    };
    if (!mounter.attachImageWithoutMounting(image, &device, nullptr, answerNo, &error)) {
        QWLogText("ATTACH_FAILED %@", QWErrorText(error));
        QWLogText("CHECK_FAILED");
        return false;
    }
    std::string launchError;
    std::optional<int> status = runStreamingToStandardError({checker.string(), "-n", device.string()}, &launchError);
    if (!mounter.detachImageWithDevEntryURL(device, &error)) {
        QWLogText("DETACH_FAILED %@", QWErrorText(error));
    }
    if (!status) {
        // A checker that cannot be started has not passed the image.
        QWLog(launchError);
        QWLogText("CHECK_FAILED");
        return false;
    }
    QWLogText(*status == 0 ? "CHECK_SUCCEEDED" : "CHECK_FAILED");
    return *status == 0;
}

}  // namespace hfs::cli
