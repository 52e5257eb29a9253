#include "GeneratorTestSupport.h"

#include <gtest/gtest.h>

#include "volume/HFSDiskImage.h"

namespace hfs::test {

std::shared_ptr<HFSDiskImage> buildImage(const std::filesystem::path& source, const std::filesystem::path& image,
                                         Error* error, const HFSBuildOptions& options) {
    return HFSDiskImage::newDiskImageAtURL(image, source, options, error);
}

HFSUtilsSession::HFSUtilsSession(const std::filesystem::path& image) {
    CommandResult result = runCommand({"hmount", image.string()}, env());
    mounted_ = result.status == 0;
    mountOutput_ = result.output;
}

HFSUtilsSession::~HFSUtilsSession() {
    if (mounted_) runCommand({"humount"}, env());
}

std::string HFSUtilsSession::listing() {
    CommandResult result = runCommand({"hls", "-a", "-l", "-R"}, env());
    return result.status == 0 ? result.output : "hls failed: " + result.output;
}

std::optional<std::vector<uint8_t>> HFSUtilsSession::copyOut(const std::string& hfsPath) {
    TempDir out;
    const std::filesystem::path target = out / "copy";
    CommandResult result = runCommand({"hcopy", "-r", hfsPath, target.string()}, env());
    if (result.status != 0 || !std::filesystem::exists(target)) return std::nullopt;
    return readFile(target);
}

void expectSoundImage(const std::filesystem::path& image, HFSImageFacts* facts) {
    for (const auto& problem : checkImageStructure(image, facts)) ADD_FAILURE() << image << ": " << problem;
    const std::filesystem::path checker = std::filesystem::path(FOLDER2HFS_BINARY_DIR) / "bin" / "hfscheck";
    if (std::filesystem::exists(checker)) {
        CommandResult result = runCommand({checker.string(), "-n", image.string()});
        EXPECT_EQ(result.status, 0) << "hfscheck: " << result.output;
    }
}

}  // namespace hfs::test
