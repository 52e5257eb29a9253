// A platform HFS checker run on one volume of an image (internal to src/check/,
// used by HFSImageChecking.cpp): the volume's sparse copy when it is a part of
// the image, the program's run with its output collected, and the cancel.
#pragma once

#include <filesystem>

#include "check/HFSImageChecking.h"

namespace hfs {

// Runs `options.checker` ("PROGRAM -n FILE") on the volume: on the image
// itself for a bare volume, else on a copy that is removed before this returns.
HFSVolumeCheck HFSCheckVolumeWithProgram(const std::filesystem::path& image, const HFSImageVolume& volume,
                                         const HFSImageCheckOptions& options);

}  // namespace hfs
