/*
 * Fixtures that the test programs build on: scratch folders, whole-file reads and writes, child
 * processes with captured output, a time zone override and synthetic disks. Functions that run a
 * program return a CommandResult whose status stays -1 until the child has been waited for, so an
 * early return reads as a failure. The classes undo their change in the destructor, which ties
 * folders and TZ to a test's scope. The disk builders work on byte vectors in memory, and
 * writeFile puts such vectors on disk.
 */
#include <algorithm>
#include "support/TestSupport.h"

#include <random>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hfs::test {

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so the string must be writable and holds the real
    // folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "folder2hfs-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads keep failures from throwing, which inside a destructor would end
    // the test program.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added before the iterator advances, because advancing opens this folder.
        // Symbolic links are passed over, since permissions() would follow them and change a
        // target that may lie outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, because writing to an unopened stream sets its error state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Output is drained before waitpid, since a child blocked on a full pipe would not exit. The
// parent's write end must be closed first, or read would not reach end of file. A program that
// cannot be executed gives status 127; -1 means that the pipe or fork failed or a signal ended the
// child.
CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    CommandResult result;
    int pipefd[2];
    if (argv.empty() || ::pipe2(pipefd, O_CLOEXEC) != 0) return result;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return result;
    }
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        // Runs in the child, so the test's own environment is unchanged. putenv keeps the pointer,
        // and the strings in env live until exec.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool commandExists(const std::string& name) {
    // The name travels as $0 instead of being pasted into the script, so the shell does not parse
    // its characters.
    return runCommand({"sh", "-c", "command -v \"$0\" >/dev/null", name}).status == 0;
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
        // Copied, because setenv may invalidate the pointer from getenv. The flag tells an unset
        // TZ from one set to an empty value.
        previous_ = old;
        hadPrevious_ = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (hadPrevious_) {
        ::setenv("TZ", previous_.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

CommandResult tool(std::vector<std::string> args, const std::vector<std::string>& env) {
    args.insert(args.begin(), FOLDER2HFS_BINARY_DIR "/bin/folder2hfs");
    return runCommand(args, env);
}

CommandResult toolOnTerminal(const std::vector<std::string>& args) {
    CommandResult result;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
    // Kept as a string because ptsname returns a static buffer. The window size is set before the
    // fork, so the program sees 120 columns from its start.
    const std::string slaveName = ::ptsname(master);
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    ::ioctl(master, TIOCSWINSZ, &size);
    std::vector<std::string> argv = {FOLDER2HFS_BINARY_DIR "/bin/folder2hfs"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int slave = ::open(slaveName.c_str(), O_RDWR);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        std::vector<char*> pointers;
        for (std::string& arg : argv) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    char buffer[4096];
    ssize_t n;
    // Reading the master fails with EIO once the child has closed the terminal.
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Numbers are stored big-endian: 63 becomes 00 00 00 3F. The disk must already reach the end of
// the block, and type may have at most 32 characters, the gap between offsets 16 and 48.
void putPartitionMapEntry(std::vector<uint8_t>& disk, size_t block, uint32_t entries, uint32_t start, uint32_t count,
                          const std::string& type) {
    uint8_t* e = disk.data() + block * 512;
    auto put32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    e[0] = 'P';
    e[1] = 'M';
    put32(e + 4, entries);
    put32(e + 8, start);
    put32(e + 12, count);
    std::copy(type.begin(), type.end(), e + 16);  // name
    std::copy(type.begin(), type.end(), e + 48);  // type
}

std::vector<uint8_t> diskWithTwoCopies(const std::vector<uint8_t>& volume) {
    // The volume must be a whole number of sectors for the second entry to match its copy. With
    // 819200 bytes, sectors is 1600 and the second partition starts at 1664, which is byte 32768 +
    // 819200.
    const auto sectors = static_cast<uint32_t>(volume.size() / 512);
    std::vector<uint8_t> disk(64 * 512 + 2 * volume.size(), 0);
    putPartitionMapEntry(disk, 1, 3, 1, 63, "Apple_partition_map");
    putPartitionMapEntry(disk, 2, 3, 64, sectors, "Apple_HFS");
    putPartitionMapEntry(disk, 3, 3, 64 + sectors, sectors, "Apple_HFS");
    std::copy(volume.begin(), volume.end(), disk.begin() + 64 * 512);
    std::copy(volume.begin(), volume.end(), disk.begin() + 64 * 512 + static_cast<long>(volume.size()));
    return disk;
}

std::vector<uint8_t> patterned(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(length);
    // The standard fixes the sequence of mt19937, so a seed gives the same bytes with any library.
    // Each byte is the low 8 bits of one draw.
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

}  // namespace hfs::test
