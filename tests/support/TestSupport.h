// Fixtures shared by the test programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hfs::test {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void writeFile(const std::filesystem::path& path, const std::string& text);
std::vector<uint8_t> readFile(const std::filesystem::path& path);

struct CommandResult {
    int status = -1;  // exit status, or -1 when the command could not run or was killed
    std::string output;  // standard output and standard error together
};
// Runs argv without a shell; `env` entries ("NAME=value") are added to the environment.
CommandResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Runs build/bin/folder2hfs with `args` (no shell), as runCommand does.
CommandResult tool(std::vector<std::string> args, const std::vector<std::string>& env = {});
// The same with its standard output and standard error on a terminal (120 columns).
CommandResult toolOnTerminal(const std::vector<std::string>& args);
// `length` bytes from a seeded generator: the same bytes for the same seed.
std::vector<uint8_t> patterned(size_t length, uint32_t seed);
// Writes an Apple partition map entry into 512-byte block `block` of `disk`:
// signature "PM", the map's entry count, the partition's first sector and
// sector count, and `type` as both its name and its type.
void putPartitionMapEntry(std::vector<uint8_t>& disk, size_t block, uint32_t entries, uint32_t start, uint32_t count,
                          const std::string& type);
// A partitioned disk holding `volume` twice: the map in sectors 1 to 3, the
// two Apple_HFS partitions from sector 64 on, one after the other.
std::vector<uint8_t> diskWithTwoCopies(const std::vector<uint8_t>& volume);
bool commandExists(const std::string& name);

// Sets TZ for the scope and restores it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();

private:
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace hfs::test
