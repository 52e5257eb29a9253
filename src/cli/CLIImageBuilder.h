// The one place where the tool asks the library to build an image.
#pragma once

#include <filesystem>

#include "generator/HFSBuildOptions.h"
#include "support/QWError.h"

namespace hfs::cli {

// Builds the image of `source` at `image` and closes it again. False with
// `*error` filled when the build failed; the partly written image stays.
[[nodiscard]] bool buildDiskImage(const std::filesystem::path& image, const std::filesystem::path& source,
                                  const HFSBuildOptions& options, Error* error);

}  // namespace hfs::cli
