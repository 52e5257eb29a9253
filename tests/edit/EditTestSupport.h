// Volumes to edit and what the tests read back from them: our checker, the
// library's reading side and hfsutils.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "edit/HFSVolumeEditor.h"
#include "support/HFSImageDifference.h"
#include "generator/HFSBuildOptions.h"
#include "support/TestSupport.h"

namespace hfs::test {

// What a volume should hold: every folder (host path "/a/b") and every file
// with its data fork, type and Finder flags.
struct EditModel {
    struct File {
        std::vector<uint8_t> data;
        std::vector<uint8_t> rsrc;
        uint32_t type = 0, creator = 0;
        uint16_t flags = 0;
    };
    std::map<std::string, File> files;
    std::set<std::string> folders;
};

// Builds a volume of `bytes` from `source` (an empty folder when it has no entries).
std::filesystem::path buildEditImage(const TempDir& dir, const std::string& name, uint64_t bytes,
                                     const HFSBuildOptions& base = {});
// Opens, runs `edit`, commits; failures fail the test.
void editImage(const std::filesystem::path& image, const std::function<bool(HFSVolumeEditor&, Error*)>& edit,
               const HFSEditOpenOptions& options = {});
// Our checker must find the volume at [offset, offset + length) valid (the whole file when length is 0).
void expectValid(const std::filesystem::path& image, uint64_t offset = 0, uint64_t length = 0);
// The volume as the library's reading side lists it.
EditModel volumeModel(const std::filesystem::path& image);
// The volume as the library's reading side lists it, compared with the model (names, both forks, codes, flags).
void expectVolumeMatches(const std::filesystem::path& image, const EditModel& model);
// hfsutils mounts the image, and copies out each file named with the bytes given ("Vol:a:b" paths).
void expectHFSUtilsReads(const std::filesystem::path& image, const std::map<std::string, std::vector<uint8_t>>& files);
// The catalog (4) or extents (3) tree's header record, read with the codec.
// The same for many files at once (a few hcopy runs of many files each): their last names must differ
// (spaces apart: hcopy makes them '_').
void expectHFSUtilsReadsAll(const std::filesystem::path& image, const std::map<std::string, std::vector<uint8_t>>& files);
// The model's files as hfsutils names them ("Vol:a:b").
std::map<std::string, std::vector<uint8_t>> hfsUtilsPaths(const EditModel& model, const std::string& volumeName);
BTHeaderRec treeHeader(const std::filesystem::path& image, uint32_t treeID);
HFSMasterDirectoryBlock readMDB(const std::filesystem::path& image, uint64_t volumeOffset = 0);
// The image is `before` but for blocks free in `before`'s bitmap.
bool sameOutsideFreeBlocks(const std::filesystem::path& image, const std::vector<uint8_t>& before);

}  // namespace hfs::test
