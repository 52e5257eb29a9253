// Extracting an image into a scratch folder, in a convention the input's
// last byte picks: whatever the image holds, nothing is written outside the
// folder, no link is made, and the output stays bounded by the image (each
// allocation block is copied out once, HFSExtractClaims.h) plus the headers
// of the files written.
#include <sys/stat.h>

#include "FuzzSupport.h"
#include "extract/HFSExtractor.h"
#include "volume/HFSDiskImage.h"

namespace {

// Every host file or folder an item can cost beyond its fork bytes: a
// container header (MacBinary padding included), an AppleDouble file, the
// emulator's 32 bytes of Finder information.
constexpr uint64_t kMostOverheadPerItem = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hfs;
    namespace fs = std::filesystem;
    if (size == 0) return 0;
    fuzz::QuietLog quiet;
    fuzz::InputFile input(data, size);
    if (!input.ok()) return 0;
    auto image = HFSDiskImage::diskImageWithURL(input.path());
    if (!image) return 0;
    const fs::path scratch = fuzz::freshScratchFolder();
    const fs::path destination = scratch / "out";
    static constexpr HFSExtractConvention kConventions[] = {
        HFSExtractConvention::AppleDouble, HFSExtractConvention::MacBinary, HFSExtractConvention::AppleSingle,
        HFSExtractConvention::ExtendedAttributes, HFSExtractConvention::Basilisk};
    HFSExtractOptions options;
    options.convention = kConventions[data[size - 1] % std::size(kConventions)];
    uint64_t items = 0;
    options.observer = [&items](const HFSExtractEvent&) { ++items; };
    Error error;
    (void)HFSExtractor::extractPath(image, "", destination, options, &error);

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch, ec)) {
        if (entry.path() != destination) __builtin_trap();  // written beside the destination
    }
    uint64_t written = 0;
    uint64_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(destination, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        ++entries;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) __builtin_trap();  // extract never makes a link
        if (S_ISREG(st.st_mode)) written += static_cast<uint64_t>(st.st_size);
    }
    if (written > size + (items + entries + 1) * kMostOverheadPerItem) __builtin_trap();
    fuzz::keep(written);
    return 0;
}
