/*
 * Builds images through HFSDiskImage and reads them back by separate routes: the checker and the
 * image facts work on the file itself, and hfsutils runs as outside commands. A session mounts the
 * image in its constructor, and its later hls and hcopy calls find that mount through the HOME
 * folder they share. What goes wrong becomes a gtest failure, and a fatal one ends just the
 * helper, so the calling test runs on.
 */
#include "GeneratorTestSupport.h"

#include <gtest/gtest.h>

#include "check/HFSChecker.h"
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
    // The body runs before home_ is destroyed, so humount still finds the state that hmount left
    // there.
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
    std::string report;
    const HFSCheckResult result = HFSCheckImage(image, [&](std::string_view line) { (report += line) += '\n'; });
    EXPECT_EQ(result.verdict, HFSCheckVerdict::valid) << image << ":\n" << report;
    HFSImageFacts read;
    for (const auto& problem : readImageFacts(image, read)) ADD_FAILURE() << image << ": " << problem;
    // Set even after failures, so the caller can still compare single fields.
    if (facts != nullptr) *facts = read;
}

void expectImageHolds(const std::filesystem::path& image, const std::map<std::string, std::vector<uint8_t>>& files,
                      HFSImageFacts* facts) {
    expectSoundImage(image, facts);
    HFSUtilsSession hfs(image);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    for (const auto& [path, bytes] : files) EXPECT_EQ(hfs.copyOut(path), bytes) << path << "\n" << hfs.listing();
}

}  // namespace hfs::test
