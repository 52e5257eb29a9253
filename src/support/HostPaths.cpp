#include "support/HostPaths.h"

#include <algorithm>

namespace hfs {
namespace {

// The path with links resolved as far as it exists; the absolute, normal form
// when even that fails.
std::filesystem::path comparablePath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::absolute(path).lexically_normal() : canonical;
}

}  // namespace

ImagePlacement imagePlacementForSource(const std::filesystem::path& image, const std::filesystem::path& source) {
    const std::filesystem::path imagePath = comparablePath(image);
    const std::filesystem::path sourcePath = comparablePath(source);
    if (imagePath == sourcePath) return ImagePlacement::IsTheSource;
    auto mismatch = std::mismatch(sourcePath.begin(), sourcePath.end(), imagePath.begin(), imagePath.end());
    return mismatch.first == sourcePath.end() ? ImagePlacement::InsideTheSource : ImagePlacement::Elsewhere;
}

}  // namespace hfs
