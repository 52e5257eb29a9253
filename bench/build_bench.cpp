// Builds an image of a folder through the library, as the command line will:
//   build_bench SOURCE IMAGE
// Prints the elapsed time and the image size; bench/run_bench.sh times it
// against `tar cf` of the same tree.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/QWError.h"
#include "volume/HFSDiskImage.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: build_bench SOURCE IMAGE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    hfs::Error error;
    auto image = hfs::HFSDiskImage::newDiskImageAtURL(std::filesystem::absolute(argv[2]),
                                                      std::filesystem::absolute(argv[1]), &error);
    image.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (error.code != 0) {
        std::fprintf(stderr, "build_bench: %s\n", hfs::QWErrorText(error).c_str());
        return 1;
    }
    std::printf("built %s: %ju bytes in %.3f s\n", argv[2],
                static_cast<uintmax_t>(std::filesystem::file_size(argv[2])), seconds);
    return 0;
}
