/*
 * Builds HFS volumes for the edit tests, runs edits on them and compares the outcome with an
 * EditModel, the contents a test expects. The volume is read back by two routes: HFSDiskImage
 * walks the catalog into a second EditModel, and hfsutils copies files out for a byte comparison.
 * Model paths start with a slash and have no volume name, so they go through hfsUtilsPaths before
 * hfsutils sees them. An edit reaches these readers only after its commit, since each helper opens
 * the image file anew.
 */
#include "edit/EditTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "check/CheckerTestImages.h"
#include "generator/GeneratorTestSupport.h"
#include "btree/HFSCatalogNode.h"
#include "check/HFSChecker.h"
#include "codec/HFSSerialization.h"
#include "records/HFSCatalogFileRecord.h"
#include "records/HFSCatalogLeafRecord.h"
#include "volume/HFSDiskImage.h"
#include "volume/HFSPartition.h"
#include "volume/HFSVolumeItem.h"

namespace hfs::test {

// The volume holds whatever is already in the folder name + "-source" under dir, so a test can
// fill that folder first; otherwise the volume starts empty. The bytes argument replaces any
// volumeSize in base, while a volume name in base is kept.
std::filesystem::path buildEditImage(const TempDir& dir, const std::string& name, uint64_t bytes,
                                     const HFSBuildOptions& base) {
    const std::filesystem::path source = dir / (name + "-source");
    std::filesystem::create_directories(source);
    HFSBuildOptions options = base;
    options.volumeSize = bytes;
    if (options.volumeName.empty()) options.volumeName = "Edited";
    const std::filesystem::path image = dir / (name + ".img");
    Error error;
    EXPECT_TRUE(buildImage(source, image, &error, options)) << error.description;
    return image;
}

// Commits only when the edit callback returns true. A failed ASSERT leaves this helper but not the
// calling test, which runs on with its next statement.
void editImage(const std::filesystem::path& image, const std::function<bool(HFSVolumeEditor&, Error*)>& edit,
               const HFSEditOpenOptions& options) {
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, options, &error);
    ASSERT_TRUE(editor) << error.description;
    ASSERT_TRUE(edit(*editor, &error)) << error.description;
    ASSERT_TRUE(editor->commit(&error)) << error.description;
}

// A length of 0 checks the whole image and ignores offset; any other length checks just that range
// as one volume. The checker's lines are gathered so that they show only when the verdict is
// wrong.
void expectValid(const std::filesystem::path& image, uint64_t offset, uint64_t length) {
    std::string report;
    auto output = [&](std::string_view line) { (report += line) += '\n'; };
    const HFSCheckResult result = length == 0 ? HFSCheckImage(image, output) : HFSCheckVolume(image, offset, length, output);
    EXPECT_EQ(result.verdict, HFSCheckVerdict::valid) << image << ":\n" << report;
}

namespace {

// A failed read is recorded without stopping, and the bytes received up to then are returned.
std::vector<uint8_t> forkBytes(const HFSPartition& partition, const HFSCatalogFileRecord& file, HFSForkType fork) {
    std::vector<uint8_t> bytes;
    Error error;
    EXPECT_TRUE(partition.readFork(file, fork, [&](std::span<const uint8_t> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
    }, &error)) << error.description;
    return bytes;
}

// Depth-first walk that adds to found. The root is passed with an empty path, so its child Notes
// becomes "/Notes" and a file in that becomes "/Notes/ReadMe", the form the tests' models use.
void listFolder(const HFSPartition& partition, uint32_t cnid, const std::string& path, EditModel& found) {
    Error error;
    auto children = partition.rootCatalogNode()->childrenOfDirectoryWithID(cnid, &error);
    ASSERT_TRUE(children) << error.description;
    for (const auto& record : *children) {
        const HFSVolumeItem item = HFSVolumeItem::itemForRecord(*record);
        // Records without an ID are not items. Past this point whatever is not a folder must be a
        // file record, or the cast below fails the test.
        if (item.cnid == 0) continue;
        const std::string itemPath = path + "/" + item.name;
        if (item.isFolder) {
            found.folders.insert(itemPath);
            listFolder(partition, item.cnid, itemPath, found);
            continue;
        }
        auto file = std::dynamic_pointer_cast<HFSCatalogFileRecord>(record);
        ASSERT_TRUE(file);
        EditModel::File& entry = found.files[itemPath];
        entry.data = forkBytes(partition, *file, HFSForkType::Data);
        entry.rsrc = forkBytes(partition, *file, HFSForkType::Resource);
        entry.type = item.typeCode;
        entry.creator = item.creatorCode;
        entry.flags = item.finderFlags;
    }
}

}  // namespace

// Reads the first partition only. An image that cannot be opened records a failure and gives an
// empty model.
EditModel volumeModel(const std::filesystem::path& image) {
    Error error;
    auto disk = HFSDiskImage::diskImageWithURL(image, &error);
    EXPECT_TRUE(disk) << error.description;
    EditModel found;
    if (disk) listFolder(*disk->partitions().front(), kHFSRootFolderID, "", found);
    return found;
}

void expectVolumeMatches(const std::filesystem::path& image, const EditModel& model) {
    const EditModel found = volumeModel(image);
    EXPECT_EQ(found.folders, model.folders);
    std::vector<std::string> names, expectedNames;
    for (const auto& [path, file] : found.files) names.push_back(path);
    for (const auto& [path, file] : model.files) expectedNames.push_back(path);
    EXPECT_EQ(names, expectedNames);
    // This loop visits expected files only; an unexpected file is caught by the name lists above.
    // One that is missing was reported there too, so it is skipped here.
    for (const auto& [path, file] : model.files) {
        auto it = found.files.find(path);
        if (it == found.files.end()) continue;
        EXPECT_EQ(it->second.data, file.data) << path;
        EXPECT_EQ(it->second.rsrc, file.rsrc) << path;
        EXPECT_EQ(it->second.type, file.type) << path;
        EXPECT_EQ(it->second.creator, file.creator) << path;
        EXPECT_EQ(it->second.flags, file.flags) << path;
    }
}

void expectHFSUtilsReads(const std::filesystem::path& image, const std::map<std::string, std::vector<uint8_t>>& files) {
    HFSUtilsSession hfs(image);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    for (const auto& [path, bytes] : files) EXPECT_EQ(hfs.copyOut(path), bytes) << path << "\n" << hfs.listing();
}

// Does the work of expectHFSUtilsReads with one hcopy run for up to 200 files: 450 files take
// three runs, of 200, 200 and 50.
void expectHFSUtilsReadsAll(const std::filesystem::path& image, const std::map<std::string, std::vector<uint8_t>>& files) {
    constexpr size_t kFilesPerCopy = 200;
    HFSUtilsSession hfs(image);
    ASSERT_TRUE(hfs.mounted()) << hfs.mountOutput();
    // hfsutils keeps its record of the mounted volume under HOME, so hcopy must run with the
    // session's own.
    const std::vector<std::string> env = {"HOME=" + hfs.home().string()};
    std::vector<std::pair<std::string, const std::vector<uint8_t>*>> all;
    for (const auto& [path, bytes] : files) all.emplace_back(path, &bytes);
    for (size_t at = 0; at < all.size(); at += kFilesPerCopy) {
        // A new folder for each batch keeps equal file names in different batches apart. Within a
        // batch the last path components must differ, even after spaces become underscores.
        TempDir out;
        std::vector<std::string> argv = {"hcopy", "-r"};
        const size_t end = std::min(all.size(), at + kFilesPerCopy);
        for (size_t i = at; i < end; ++i) argv.push_back(all[i].first);
        argv.push_back(out.path().string() + "/");
        const CommandResult copied = runCommand(argv, env);
        EXPECT_EQ(copied.status, 0) << copied.output;
        for (size_t i = at; i < end; ++i) {
            // hcopy names its copy in a folder after the HFS name, a space made '_'.
            std::string name = all[i].first.substr(all[i].first.rfind(':') + 1);
            // "Edited:Letters:letter 7" is cut to "letter 7" and looked for as "letter_7".
            std::replace(name.begin(), name.end(), ' ', '_');
            const std::filesystem::path copy = out / name;
            ASSERT_TRUE(std::filesystem::exists(copy)) << all[i].first << "\n" << hfs.listing();
            EXPECT_EQ(readFile(copy), *all[i].second) << all[i].first;
        }
    }
}

// With the volume name "Edited", "/Letters/letter 0" becomes "Edited:Letters:letter 0". Only data
// forks are carried over; folders, resource forks and Finder fields are left out.
std::map<std::string, std::vector<uint8_t>> hfsUtilsPaths(const EditModel& model, const std::string& volumeName) {
    std::map<std::string, std::vector<uint8_t>> paths;
    for (const auto& [path, file] : model.files) {
        std::string hfsPath = volumeName + path;
        std::replace(hfsPath.begin(), hfsPath.end(), '/', ':');
        paths[hfsPath] = file.data;
    }
    return paths;
}

HFSMasterDirectoryBlock readMDB(const std::filesystem::path& image, uint64_t volumeOffset) {
    const std::vector<uint8_t> bytes = readFile(image);
    HFSMasterDirectoryBlock mdb{};
    // The block starts 1024 bytes into the volume and takes 162, so the image must hold at least
    // volumeOffset + 1186 bytes for the subspan to be valid.
    EXPECT_TRUE(HFSSerialization::loadMDB(mdb, std::span<const uint8_t>(bytes).subspan(volumeOffset + 1024, 162)));
    return mdb;
}

// Gives a zeroed header, with a failure recorded, when the image cannot be opened.
BTHeaderRec treeHeader(const std::filesystem::path& image, uint32_t treeID) {
    Error error;
    auto disk = HFSDiskImage::diskImageWithURL(image, &error);
    EXPECT_TRUE(disk) << error.description;
    BTHeaderRec header{};
    if (disk) {
        EXPECT_TRUE(disk->partitions().front()->getBTreeHeader(header, treeID, &error)) << error.description;
    }
    return header;
}

// The before bytes must be read ahead of the edit under test.
bool sameOutsideFreeBlocks(const std::filesystem::path& image, const std::vector<uint8_t>& before) {
    return imageDifference(before, readFile(image)).otherBytes == 0;
}

}  // namespace hfs::test
