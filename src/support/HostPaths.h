// Where an image file lies relative to the source it is built from.
#pragma once

#include <filesystem>

namespace hfs {

enum class ImagePlacement {
    Elsewhere,
    IsTheSource,      // building would overwrite the source
    InsideTheSource,  // the build would read the image while writing it
};

// Compares the paths with links resolved as far as they exist.
ImagePlacement imagePlacementForSource(const std::filesystem::path& image, const std::filesystem::path& source);

}  // namespace hfs
