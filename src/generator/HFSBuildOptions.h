// What a caller may ask of a build beyond the source and the image: a
// progress observer, a rename observer and the host-side conversions.
// Every field has a default that needs no setting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace hfs {

struct HFSBuildProgress {
    uint64_t itemsDone = 0;   // folders and files scanned or copied so far
    uint64_t itemsTotal = 0;  // 0 while the scan is still counting
    uint64_t bytesDone = 0;   // fork bytes copied into the image
    uint64_t bytesTotal = 0;  // fork bytes the size estimate found
    std::string currentItem;  // host path of the item being worked on
};

struct HFSBuildOptions {
    // Called on the building thread, at most a few times per item. Empty: no cost.
    std::function<void(const HFSBuildProgress&)> progress;
    // Called once for every entry whose HFS name differs from its host name.
    std::function<void(const std::filesystem::path& source, const std::string& hostName,
                       const std::string& hfsName)>
        renamed;
    // Decode MacBinary, BinHex and AppleSingle files into the Mac files they carry.
    bool decodeMacFiles = true;
    // Extra "extension TYPE CREATOR" lines that add to the built-in type table.
    std::filesystem::path typeMapFile;
    // Convert TEXT files from UTF-8 with LF or CR LF line ends to Mac OS Roman with CR.
    bool convertText = false;
};

}  // namespace hfs
