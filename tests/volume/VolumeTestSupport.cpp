/*
 * Gives the volume tests their images and the means to damage and judge them. HFSUtilsImage
 * creates a zero-filled file, formats and mounts it, and runs later commands with the same private
 * HOME, where the mount is remembered. volumeLayout finds the B-trees through readBE, and patches
 * then change bytes there with writeBE.
 */
#include <regex>

#include "volume/VolumeTestSupport.h"

#include <fstream>

namespace hfs::test {

bool descriptionMatchesKey(const Error& error, std::string_view key) {
    std::string_view text = QWTextForKey(key);
    if (text.empty()) {
        return false;
    }
    // The whole text, each placeholder standing for any run of characters.
    std::string pattern;
    for (size_t i = 0; i < text.size(); ++i) {
        // Turns "node {} (bad)" into "node .* \(bad\)": placeholders become wildcards and special
        // characters are escaped.
        if (text.compare(i, 2, "{}") == 0) {
            pattern += ".*";
            ++i;
        } else if (std::string_view("\\^$.|?*+()[]{}").find(text[i]) != std::string_view::npos) {
            pattern += '\\';
            pattern += text[i];
        } else {
            pattern += text[i];
        }
    }
    return std::regex_match(error.description, std::regex(pattern));
}

bool hfsutilsAvailable() { return commandExists("hformat") && commandExists("hmount"); }

HFSUtilsImage::HFSUtilsImage(const std::filesystem::path& image, uint64_t kilobytes, const std::string& volumeName)
    : image_(image) {
    {
        std::ofstream out(image_, std::ios::binary | std::ios::trunc);
    }
    std::filesystem::resize_file(image_, kilobytes * 1024);
    if (run({"hformat", "-l", volumeName, image_.string()}).status != 0) {
        return;
    }
    // ok_ stays false if formatting or mounting fails, so callers have to check ok() first.
    mounted_ = run({"hmount", image_.string()}).status == 0;
    ok_ = mounted_;
}

HFSUtilsImage::~HFSUtilsImage() { unmount(); }

CommandResult HFSUtilsImage::run(const std::vector<std::string>& argv) const {
    return runCommand(argv, {"HOME=" + home_.path().string()});
}

bool HFSUtilsImage::mkdir(const std::string& hfsPath) const { return run({"hmkdir", hfsPath}).status == 0; }

bool HFSUtilsImage::copyIn(const std::filesystem::path& hostFile, const std::string& hfsPath) const {
    return run({"hcopy", "-r", hostFile.string(), hfsPath}).status == 0;
}

void HFSUtilsImage::unmount() {
    if (mounted_) {
        // Needs home_, which still exists when the destructor calls this, as members are destroyed
        // after its body.
        run({"humount"});
        mounted_ = false;
    }
}

uint32_t readBE(const Bytes& bytes, uint64_t offset, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value = (value << 8) | bytes.at(offset + i);
    }
    return value;
}

void writeBE(Bytes& bytes, uint64_t offset, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width; ++i) {
        // The lowest byte goes last: 0x482B in two bytes becomes 48 2B. at() throws beyond the
        // end.
        bytes.at(offset + width - 1 - i) = static_cast<uint8_t>(value >> (8 * i));
    }
}

VolumeLayout volumeLayout(const Bytes& image) {
    constexpr uint64_t mdb = 1024;
    VolumeLayout layout;
    layout.blockSize = readBE(image, mdb + 20, 4);
    layout.allocationStart = uint64_t{readBE(image, mdb + 28, 2)} * 512;
    layout.extentsHeaderNode = layout.allocationStart + layout.blockSize * readBE(image, mdb + 134, 2);
    layout.catalogHeaderNode = layout.allocationStart + layout.blockSize * readBE(image, mdb + 150, 2);
    // Has to come after catalogHeaderNode, because the node size is read from that node.
    layout.catalogNodeSize = static_cast<uint16_t>(readBE(image, layout.catalogHeaderNode + 14 + 18, 2));
    return layout;
}

}  // namespace hfs::test
