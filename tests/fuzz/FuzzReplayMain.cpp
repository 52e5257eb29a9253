// Runs a fuzz target's entry once per file, outside libFuzzer: the seed corpus
// and every input a fuzzer once found (regressions/) stay in the normal suite,
// under the sanitizers too. Arguments: files or folders of files.
// With FOLDER2HFS_FUZZ_REPLAY_QUICK_EXIT set, it leaves through _Exit, as
// libFuzzer does after a finding: the test that the input files go away
// however a fuzz process ends uses it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        if (std::filesystem::is_directory(argv[i], ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(argv[i], ec)) {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++runs;
        }
    }
    std::printf("%zu inputs ran\n", runs);
    std::fflush(stdout);
    if (std::getenv("FOLDER2HFS_FUZZ_REPLAY_QUICK_EXIT") != nullptr) std::_Exit(runs == 0 ? 1 : 0);
    return runs == 0 ? 1 : 0;
}
