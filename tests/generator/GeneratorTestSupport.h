// Building images from temporary trees and reading them back: our checker,
// the facts of this folder (HFSImageFacts.h), and hfsutils (hmount, hls, hcopy).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HFSImageFacts.h"
#include "generator/HFSBuildOptions.h"
#include "support/QWError.h"
#include "support/TestSupport.h"

namespace hfs {
class HFSDiskImage;
}

namespace hfs::test {

// Builds `image` from `source`; null with `error` on failure.
std::shared_ptr<HFSDiskImage> buildImage(const std::filesystem::path& source, const std::filesystem::path& image,
                                         Error* error = nullptr, const HFSBuildOptions& options = {});

// hfsutils' view of an image: hmount, then `hls -a -l -R`.
struct HFSUtilsListing {
    bool mounted = false;
    std::string listing;
};

class HFSUtilsSession {
public:
    explicit HFSUtilsSession(const std::filesystem::path& image);
    ~HFSUtilsSession();
    bool mounted() const { return mounted_; }
    const std::string& mountOutput() const { return mountOutput_; }
    // The HOME that holds hfsutils' state of this session (for further commands).
    const std::filesystem::path& home() const { return home_.path(); }
    std::string listing();
    // The data fork of the file at the HFS path ("Volume:folder:file"), copied raw.
    std::optional<std::vector<uint8_t>> copyOut(const std::string& hfsPath);

private:
    TempDir home_;
    bool mounted_ = false;
    std::string mountOutput_;
    std::vector<std::string> env() const { return {"HOME=" + home_.path().string()}; }
};

// Runs our checker (a failure, with its report, unless the volume is valid) and
// reads the image's facts (a failure for each departure from the generator's
// layout).
void expectSoundImage(const std::filesystem::path& image, HFSImageFacts* facts = nullptr);

// expectSoundImage, then hfsutils mounts the image and copies out every file
// named (HFS path "Volume:folder:file" -> contents), compared byte for byte.
void expectImageHolds(const std::filesystem::path& image, const std::map<std::string, std::vector<uint8_t>>& files,
                      HFSImageFacts* facts = nullptr);

}  // namespace hfs::test
