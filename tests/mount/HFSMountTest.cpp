// folder2hfs mount through a real FUSE mount: file operations read back after
// the unmount by hfscheck, the library's reading side and hfsutils.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "edit/EditTestSupport.h"
#include "generator/GeneratorTestSupport.h"
#include "macfiles/AppleDouble.h"
#include "mount/MountTestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

// Writes `bytes` at `offset` of the file at `path` (made when `flags` say so); the errno of a failure.
int writeAt(const fs::path& path, const std::vector<uint8_t>& bytes, off_t offset, int flags = O_WRONLY) {
    // With the default flags a missing file gives ENOENT, and the bytes around the written range
    // stay. Cases that need a new file pass O_EXCL, so a leftover of the same name fails them.
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    int result = 0;
    // Empty `bytes` are no failure: nothing is written and 0 is what is expected, so `{}` with
    // O_CREAT makes an empty file and with O_TRUNC empties one.
    if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) result = errno;
    if (::close(fd) != 0 && result == 0) result = errno;
    return result;
}

// The `._NAME` bytes of a file with this type, creator and resource fork.
std::vector<uint8_t> sidecar(const std::string& type, const std::string& creator, const std::vector<uint8_t>& rsrc) {
    // The type takes bytes 0 to 3 of the Finder information and the creator bytes 4 to 7, so both
    // must be four characters long. The container is made from the fork's size alone and the
    // fork's bytes are appended after it, which works because the resource fork comes last in it.
    MacItemInfo info;
    std::copy(type.begin(), type.end(), info.finderInfo.begin());
    std::copy(creator.begin(), creator.end(), info.finderInfo.begin() + 4);
    auto bytes = AppleDouble::containerBytes(AppleDouble::entriesForItem(info, rsrc.size())).value();
    bytes.insert(bytes.end(), rsrc.begin(), rsrc.end());
    return bytes;
}

// Packs four characters with the first in the top byte: "TEXT" gives 0x54455854. The casts to
// uint8_t keep a character above 0x7F from spreading its sign over the other bytes. `text` must
// have at least four characters.
uint32_t code(const char* text) { return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 | uint8_t(text[3]); }

// The volume every case starts from.
fs::path sourceImage(const TempDir& dir, uint64_t size = 8 << 20) {
    const fs::path source = dir / "source";
    fs::create_directories(source / "full");
    fs::create_directories(source / "empty");
    // The cases count on these names, sizes and seeds: `keep.bin` is long enough for a patch at
    // 2000 and grows to 9000, `old.dat` is cut from 300 to 7, and `full` must hold something so
    // that its removal is refused. A change here has to be followed in the table and in the tests
    // below it.
    writeFile(source / "keep.bin", patterned(5000, 1));
    writeFile(source / "old.dat", patterned(300, 2));
    writeFile(source / "full" / "inner.dat", patterned(10, 3));
    HFSBuildOptions options;
    options.volumeSize = size;
    options.volumeName = "Mounted";
    const fs::path image = dir / "disk.img";
    Error error;
    EXPECT_TRUE(buildImage(source, image, &error, options)) << error.description;
    return image;
}

// One row of the table. `act` works on the mounted folder; `expect` runs after the unmount and
// turns the model read before the mount into what the image should hold. What `expect` leaves
// alone is thereby expected unchanged. It gets the image for results that cannot be known
// beforehand, as when the volume is filled.
struct MountCase {
    // Becomes part of the test's name, so it must be unique in the table and made of characters
    // googletest allows there: letters and digits, no spaces.
    const char* name;
    std::function<void(const fs::path& mount)> act;
    std::function<void(EditModel& model, const fs::path& image)> expect;
};

const std::vector<MountCase>& mountCases() {
    // Made at the first call, which comes when the tests are registered, and kept for the whole
    // run.
    static const std::vector<MountCase> cases = {
        {"EmptyOneByteAndFiveMiBFiles",
         [](const fs::path& m) {
             EXPECT_EQ(writeAt(m / "zero", {}, 0, O_WRONLY | O_CREAT | O_EXCL), 0);
             EXPECT_EQ(writeAt(m / "one", {0x42}, 0, O_WRONLY | O_CREAT | O_EXCL), 0);
             EXPECT_EQ(writeAt(m / "full" / "five", patterned(5 << 20, 4), 0, O_WRONLY | O_CREAT | O_EXCL), 0);
             // Read by a new open while still mounted; the image itself is compared after the
             // unmount.
             EXPECT_EQ(readFile(m / "full" / "five"), patterned(5 << 20, 4));
         },
         [](EditModel& model, const fs::path&) {
             model.files["/zero"] = {};
             model.files["/one"].data = {0x42};
             model.files["/full/five"].data = patterned(5 << 20, 4);
         }},
        {"OverwriteInTheMiddle",
         [](const fs::path& m) { EXPECT_EQ(writeAt(m / "keep.bin", patterned(100, 5), 2000), 0); },
         [](EditModel& model, const fs::path&) {
             // Only bytes 2000 to 2099 change, and the file stays 5000 bytes long.
             auto& data = model.files["/keep.bin"].data;
             const auto patch = patterned(100, 5);
             std::copy(patch.begin(), patch.end(), data.begin() + 2000);
         }},
        {"TruncateUpAndDown",
         [](const fs::path& m) {
             EXPECT_EQ(::truncate((m / "keep.bin").c_str(), 9000), 0);
             EXPECT_EQ(fs::file_size(m / "keep.bin"), 9000u);
             EXPECT_EQ(::truncate((m / "old.dat").c_str(), 7), 0);
         },
         [](EditModel& model, const fs::path&) {
             // Bytes 5000 to 8999, which were never written, must read as zeros.
             model.files["/keep.bin"].data.resize(9000, 0);
             model.files["/old.dat"].data.resize(7);
         }},
        {"RenameOverAnExistingFile",
         [](const fs::path& m) { EXPECT_EQ(::rename((m / "old.dat").c_str(), (m / "full" / "inner.dat").c_str()), 0); },
         [](EditModel& model, const fs::path&) {
             // The whole record moves, codes and resource fork included, not the data alone. It is
             // copied before the old path is erased.
             model.files["/full/inner.dat"] = model.files["/old.dat"];
             model.files.erase("/old.dat");
         }},
        // A safe save: new bytes in a new file, renamed over the old one.
        {"SavedOverKeepsTheOldFilesCodesForkAndCreationDate",
         [](const fs::path& m) {
             // Gives `keep.bin` codes and a fork first, so that there is something for the save to
             // lose.
             EXPECT_EQ(writeAt(m / "._keep.bin", sidecar("APPL", "Kepr", patterned(3000, 9)), 0,
                               O_WRONLY | O_CREAT | O_TRUNC), 0);
             // Reads the creation date the mount shows in a sidecar. A sidecar that does not parse
             // and one without a date both give nullopt.
             const auto createdOf = [&m](const char* name) {
                 AppleDoubleProblem problem = AppleDoubleProblem::None;
                 const auto record = AppleDouble::parseBytes(readFile(m / name), name, &problem, nullptr);
                 return record ? record->creationDate : std::nullopt;
             };
             const auto created = createdOf("._keep.bin");
             // Two missing dates would compare equal further down, so there must be one to begin
             // with.
             ASSERT_TRUE(created);
             // The new file has no sidecar of its own. After the rename it is expected to have its
             // own data but the codes, resource fork and creation date of the file it replaced.
             EXPECT_EQ(writeAt(m / ".keep.bin.saving", patterned(700, 10), 0, O_WRONLY | O_CREAT | O_EXCL), 0);
             EXPECT_EQ(::rename((m / ".keep.bin.saving").c_str(), (m / "keep.bin").c_str()), 0);
             EXPECT_EQ(createdOf("._keep.bin"), created);
             // A file that brings codes of its own keeps them.
             EXPECT_EQ(writeAt(m / "typed", {7}, 0, O_WRONLY | O_CREAT | O_EXCL), 0);
             EXPECT_EQ(writeAt(m / "._typed", sidecar("TEXT", "ttxt", {}), 0, O_WRONLY | O_CREAT | O_TRUNC), 0);
             EXPECT_EQ(writeAt(m / "._old.dat", sidecar("PICT", "ttxt", {1, 2}), 0, O_WRONLY | O_CREAT | O_TRUNC),
                       0);
             // Here both files have codes. Those of `typed` must win over the PICT of `old.dat`.
             EXPECT_EQ(::rename((m / "typed").c_str(), (m / "old.dat").c_str()), 0);
         },
         [](EditModel& model, const fs::path&) {
             auto& kept = model.files["/keep.bin"];
             kept.data = patterned(700, 10);
             kept.rsrc = patterned(3000, 9);
             kept.type = code("APPL");
             kept.creator = code("Kepr");
             auto& typed = model.files["/old.dat"];
             typed.data = {7};
             // The two-byte fork of the replaced `old.dat` is not handed on to a file that came
             // with its own codes.
             typed.rsrc.clear();
             typed.type = code("TEXT");
             typed.creator = code("ttxt");
         }},
        {"FolderRemovedWhenEmptyOnly",
         [](const fs::path& m) {
             EXPECT_EQ(::rmdir((m / "empty").c_str()), 0);
             // `full` still holds `inner.dat`. errno is read on the very next line, before another
             // call can change it, and the model keeps the folder, so a removal that reported
             // failure yet took effect would show.
             EXPECT_EQ(::rmdir((m / "full").c_str()), -1);
             EXPECT_EQ(errno, ENOTEMPTY);
         },
         [](EditModel& model, const fs::path&) { model.folders.erase("/empty"); }},
        {"ResourceForkOf200KiBAndCodesThroughAppleDouble",
         [](const fs::path& m) {
             EXPECT_EQ(writeAt(m / "._keep.bin", sidecar("APPL", "Kepr", patterned(200 << 10, 6)), 0,
                               O_WRONLY | O_CREAT | O_TRUNC), 0);
             // Made again from the catalog, the sidecar ends with the fork.
             const auto back = readFile(m / "._keep.bin"), fork = patterned(200 << 10, 6);
             // The sidecar is longer than the fork by the AppleDouble header and its other
             // entries, so only its tail is compared. This check also keeps `back.end()` minus the
             // fork's size from pointing before the start.
             ASSERT_GT(back.size(), fork.size());
             EXPECT_TRUE(std::equal(fork.begin(), fork.end(), back.end() - static_cast<ptrdiff_t>(fork.size())));
         },
         [](EditModel& model, const fs::path&) {
             auto& file = model.files["/keep.bin"];
             file.rsrc = patterned(200 << 10, 6);
             file.type = code("APPL");
             file.creator = code("Kepr");
         }},
        {"EmptiedSidecarsClearFinderInfoAndFork",
         [](const fs::path& m) {
             // Both files get codes and a fork first, so that clearing them can be seen in the
             // image.
             EXPECT_EQ(writeAt(m / "._keep.bin", sidecar("APPL", "Kepr", patterned(3000, 8)), 0, O_WRONLY | O_CREAT), 0);
             EXPECT_EQ(writeAt(m / "._old.dat", sidecar("TEXT", "ttxt", {4, 5}), 0, O_WRONLY | O_CREAT), 0);
             ASSERT_TRUE(fs::exists(m / "._keep.bin"));
             // Truncated to 0 by path, and opened with O_TRUNC then closed unwritten.
             EXPECT_EQ(::truncate((m / "._keep.bin").c_str(), 0), 0);
             // After the truncate the sidecar still shows, with size 0, and can be unlinked. For
             // `old.dat` the close after O_TRUNC is enough to make it go.
             EXPECT_EQ(fs::file_size(m / "._keep.bin"), 0u);
             EXPECT_EQ(::unlink((m / "._keep.bin").c_str()), 0);
             EXPECT_EQ(writeAt(m / "._old.dat", {}, 0, O_WRONLY | O_TRUNC), 0);
             EXPECT_FALSE(fs::exists(m / "._keep.bin"));
             EXPECT_FALSE(fs::exists(m / "._old.dat"));
         },
         [](EditModel& model, const fs::path&) {
             // Only the resource fork and the Finder information are cleared; the data forks are
             // expected as they were.
             for (const char* name : {"/keep.bin", "/old.dat"}) {
                 auto& file = model.files[name];
                 file.rsrc.clear();
                 file.type = file.creator = 0;
                 file.flags = 0;
             }
         }},
        {"SidecarBeforeItsFile",
         [](const fs::path& m) {
             // The file it belongs to does not exist yet. The O_EXCL on the next line shows that
             // writing the sidecar did not make `later` appear, and `later` must then take up the
             // codes and fork that were waiting for it.
             EXPECT_EQ(writeAt(m / "._later", sidecar("TEXT", "ttxt", {1, 2, 3}), 0, O_WRONLY | O_CREAT), 0);
             EXPECT_EQ(writeAt(m / "later", {9, 9}, 0, O_WRONLY | O_CREAT | O_EXCL), 0);
         },
         [](EditModel& model, const fs::path&) {
             auto& file = model.files["/later"];
             file.data = {9, 9};
             file.rsrc = {1, 2, 3};
             file.type = code("TEXT");
             file.creator = code("ttxt");
         }},
        {"NamesTooLongOrOutsideTheEncoding",
         [](const fs::path& m) {
             // One byte over the 31 an HFS file name can have.
             EXPECT_EQ(writeAt(m / std::string(32, 'n'), {1}, 0, O_WRONLY | O_CREAT), ENAMETOOLONG);
             // Two Japanese characters in UTF-8, which the encoding this mount uses by default
             // does not have. The refusal is EILSEQ, not a name with replaced characters.
             EXPECT_EQ(writeAt(m / "\xE6\x97\xA5\xE6\x9C\xAC", {1}, 0, O_WRONLY | O_CREAT), EILSEQ);
             // mkdir returns -1 and sets errno, unlike `writeAt`, which returns the errno itself.
             // The case expects no change to the model, so none of the refused names may leave an
             // entry behind.
             EXPECT_EQ(::mkdir((m / std::string(40, 'd')).c_str(), 0755), -1);
             EXPECT_EQ(errno, ENAMETOOLONG);
         },
         [](EditModel&, const fs::path&) {}},
        {"VolumeFilledToENOSPC",
         [](const fs::path& m) {
             struct statvfs before {};
             ASSERT_EQ(::statvfs(m.c_str(), &before), 0);
             const int fd = ::open((m / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
             ASSERT_GE(fd, 0);
             const auto piece = patterned(64 << 10, 7);
             int failure = 0;
             // Offers up to 1000 pieces of 64 KiB, 62.5 MiB in all, to a volume of 8 MiB. The loop
             // should therefore end through a failing write.
             for (int i = 0; i < 1000 && failure == 0; ++i)
                 if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) failure = errno;
             EXPECT_EQ(failure, ENOSPC);
             // The lack of room is told by the write that met it. The close then succeeds, since
             // the pieces accepted before must still be stored.
             EXPECT_EQ(::close(fd), 0);
             // Shows that the loop offered more than was free, so ENOSPC was due however much
             // metadata the volume has.
             EXPECT_LT(before.f_bfree * before.f_bsize, uint64_t{1000} * piece.size());
         },
         [](EditModel& model, const fs::path& image) {
             // The filler holds the pieces written before the volume was full, whole.
             const EditModel found = volumeModel(image);
             // `at` below would throw for a missing file; this ends the case with a plain failure
             // instead.
             ASSERT_TRUE(found.files.count("/filler"));
             const auto& data = found.files.at("/filler").data;
             const auto piece = patterned(64 << 10, 7);
             EXPECT_GT(data.size(), 0u);
             // A remainder would mean that part of the refused piece was stored.
             ASSERT_EQ(data.size() % piece.size(), 0u);
             for (size_t at = 0; at < data.size(); at += piece.size())
                 ASSERT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + static_cast<ptrdiff_t>(at)));
             // How many pieces fit depends on the free space, so the length is taken from the
             // image, after its contents were checked piece by piece.
             model.files["/filler"].data = data;
         }},
    };
    return cases;
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// `MountCase`. Without it a failure would show the struct as raw bytes.
void PrintTo(const MountCase& mountCase, std::ostream* out) { *out << mountCase.name; }

class MountOperation : public testing::TestWithParam<MountCase> {};

// Runs one row: the model is read from the image before the mount, `act` changes the mounted
// folder, and `expect` changes the model to match. A failed ASSERT inside `act` leaves only that
// function, so the unmount and the comparison still run.
TEST_P(MountOperation, ReadsBackAfterUnmount) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = sourceImage(dir);
    EditModel model = volumeModel(image);
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        GetParam().act(mount.folder());
        // The image is read directly below, so the mount must have let go of it first.
        mount.unmount();
    }
    GetParam().expect(model, image);
    expectImageHolds(image, model);
}

// Names each test after its row, as in
// `Table/MountOperation.ReadsBackAfterUnmount/OverwriteInTheMiddle`, so a single case can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, MountOperation, testing::ValuesIn(mountCases()),
                         [](const testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

TEST(Mount, ShowsNamesSizesModesSidecarsAndFreeSpace) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = sourceImage(dir);
    // Edited before the mount. The lock has to show up as a mode without write bits, the type code
    // in the sidecar.
    editImage(image, [](HFSVolumeEditor& editor, Error* error) {
        HFSEditInfo info;
        info.typeCode = code("TEXT");
        info.locked = true;
        return editor.makeFolder("/a:b", false, error) && editor.setInfo("/old.dat", info, error);
    });
    TestMount mount(image, dir / "mnt", {"--read-only"});
    ASSERT_TRUE(mount.isMounted());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mount.folder())) names.push_back(entry.path().filename());
    // A directory lists its entries in no promised order. Folders are expected without sidecars,
    // and `inner.dat` is missing because the listing does not go into `full`.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"._keep.bin", "._old.dat", "a:b", "empty", "full", "keep.bin", "old.dat"}));
    EXPECT_EQ(fs::file_size(mount / "keep.bin"), 5000u);
    EXPECT_EQ(readFile(mount / "keep.bin"), patterned(5000, 1));
    // A read-only mount keeps no handle per open file: a sync and a close still succeed.
    const int reading = ::open((mount / "keep.bin").c_str(), O_RDONLY);
    ASSERT_GE(reading, 0);
    EXPECT_EQ(::fsync(reading), 0) << std::strerror(errno);
    EXPECT_EQ(::close(reading), 0) << std::strerror(errno);
    struct stat status {};
    ASSERT_EQ(::stat((mount / "old.dat").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0444u);  // locked
    // The sidecar parses back to the file's Finder information.
    const auto bytes = readFile(mount / "._old.dat");
    AppleDoubleProblem problem{};
    auto record = AppleDouble::parseBytes(bytes, "._old.dat", &problem, nullptr);
    ASSERT_TRUE(record && record->finderInfo);
    EXPECT_EQ(std::string(record->finderInfo->begin(), record->finderInfo->begin() + 4), "TEXT");
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(mount.folder().c_str(), &volume), 0);
    // The division drops the rest, so any size from 7 MiB to just under 8 MiB gives 7. Widening to
    // uint64_t first keeps the product from overflowing where the field is narrower.
    EXPECT_EQ(uint64_t{volume.f_blocks} * volume.f_bsize / (1 << 20), 7u);  // an 8 MiB image, less its metadata
    EXPECT_GT(volume.f_bfree, 0u);
    // The open itself is refused, as it would have to create the file.
    EXPECT_EQ(writeAt(mount / "new", {1}, 0, O_WRONLY | O_CREAT), EROFS);
    mount.unmount();
}

// With `--forks xattr` the Finder information and resource fork are attributes of the file itself,
// and no `._NAME` files are shown. The test sets them through one mount, puts in a fork too large
// for an attribute by the editor, and mounts again to see it refused. The image must hold both
// forks in the end.
TEST(Mount, ExtendedAttributesCarryFinderInfoAndSmallForks) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = sourceImage(dir);
    EditModel model = volumeModel(image);
    {
        TestMount mount(image, dir / "mnt", {"--forks", "xattr"});
        ASSERT_TRUE(mount.isMounted());
        std::array<uint8_t, 32> finderInfo{};
        // Type in bytes 0 to 3, creator in 4 to 7; the other 24 bytes stay zero.
        std::copy_n("BINAdddd", 8, finderInfo.begin());
        // Kept as strings because `old` is used again under the second mount, which sits at the
        // same folder.
        const std::string keep = (mount / "keep.bin").string(), old = (mount / "old.dat").string();
        EXPECT_EQ(::setxattr(keep.c_str(), "user.com.apple.FinderInfo", finderInfo.data(), 32, 0), 0);
        const auto small = patterned(1000, 8), large = patterned(100 << 10, 9);
        EXPECT_EQ(::setxattr(keep.c_str(), "user.com.apple.ResourceFork", small.data(), small.size(), 0), 0);
        std::vector<uint8_t> back(2000);
        // The buffer is larger than the value, so the 1000 returned is the fork's length and not
        // the buffer's. It is then cut to that length, or its zeros at the end would make the
        // comparison fail.
        EXPECT_EQ(::getxattr(keep.c_str(), "user.com.apple.ResourceFork", back.data(), back.size()), 1000);
        back.resize(1000);
        EXPECT_EQ(back, small);
        EXPECT_FALSE(fs::exists(mount / "._keep.bin"));
        // A fork over the kernel's 64 KiB, set through the editor, cannot come back as an attribute.
        mount.unmount();
        // 0xFF names the resource fork, as the model's `rsrc` below shows. The editor works on the
        // image only after the unmount.
        editImage(image, [&](HFSVolumeEditor& editor, Error* error) { return editor.writeFork("/old.dat", 0xFF, large, error); });
        TestMount again(image, dir / "mnt", {"--forks", "xattr"});
        ASSERT_TRUE(again.isMounted());
        // Room for more than 64 KiB matters: with a small buffer the kernel answers ERANGE, and
        // the test would say nothing about the fork's size.
        std::vector<uint8_t> buffer(200 << 10);
        EXPECT_EQ(::getxattr(old.c_str(), "user.com.apple.ResourceFork", buffer.data(), buffer.size()), -1);
        EXPECT_EQ(errno, E2BIG);
        again.unmount();
        model.files["/keep.bin"].rsrc = small;
        model.files["/keep.bin"].type = code("BINA");
        model.files["/keep.bin"].creator = code("dddd");
        model.files["/old.dat"].rsrc = large;
    }
    expectImageHolds(image, model);
}

TEST(Mount, RefusesAnImageAlreadyMounted) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = sourceImage(dir);
    TestMount mount(image, dir / "mnt");
    ASSERT_TRUE(mount.isMounted());
    fs::create_directories(dir / "second");
    // Another folder is used, so the refusal concerns the image and not a mount point already
    // taken.
    const CommandResult second = tool({"mount", image.string(), (dir / "second").string()});
    EXPECT_EQ(second.status, 1) << second.output;
    // Commands that edit the image directly are refused as well while it is mounted.
    const CommandResult edit = tool({"mkdir", image.string(), "x"});
    EXPECT_EQ(edit.status, 1) << edit.output;
    mount.unmount();
    // The refused mount must have left nothing at `second`, so unmounting it fails with a message
    // that says why.
    const CommandResult notMounted = tool({"unmount", (dir / "second").string()});
    EXPECT_EQ(notMounted.status, 1);
    EXPECT_NE(notMounted.output.find("no folder an image is mounted at"), std::string::npos) << notMounted.output;
}

// Partitioned disks and DiskCopy 4.2 floppies mount as bare volumes do; the
// DiskCopy checksum follows the change (our checker verifies it).
TEST(Mount, PartitionedAndDiskCopyImagesMountAndChange) {
    SKIP_WITHOUT_FUSE();
    for (const auto kind : {HFSBuildOptions::ImageKind::PartitionedDisk, HFSBuildOptions::ImageKind::DiskCopy}) {
        // A new folder for each kind, so the second round does not meet the image or mount point
        // of the first.
        TempDir dir;
        fs::create_directories(dir / "source");
        writeFile(dir / "source" / "first", patterned(3000, 20));
        HFSBuildOptions options;
        options.imageKind = kind;
        options.volumeName = "Mounted";
        // Only the partitioned disk is given a size; the DiskCopy image keeps what the builder
        // chooses.
        if (kind == HFSBuildOptions::ImageKind::PartitionedDisk) options.volumeSize = 4 << 20;
        const fs::path image = dir / "disk.img";
        Error error;
        ASSERT_TRUE(buildImage(dir / "source", image, &error, options)) << error.description;
        {
            TestMount mount(image, dir / "mnt");
            ASSERT_TRUE(mount.isMounted());
            EXPECT_EQ(readFile(mount / "first"), patterned(3000, 20));
            EXPECT_EQ(writeAt(mount / "second", patterned(200 << 10, 21), 0, O_WRONLY | O_CREAT), 0);
            mount.unmount();
        }
        // `folder2hfs check` finds the volume behind the map or the DiskCopy header.
        const CommandResult check = tool({"check", image.string()});
        EXPECT_EQ(check.status, 0) << check.output;
        const EditModel found = volumeModel(image);
        ASSERT_TRUE(found.files.count("/second"));
        // `second` was written through the mount and `first` by the build. Checking both shows
        // that the change landed inside the volume and did not disturb its neighbour.
        EXPECT_TRUE(found.files.at("/second").data == patterned(200 << 10, 21));
        EXPECT_TRUE(found.files.at("/first").data == patterned(3000, 20));
    }
}

// What `cp -a` takes out of the mount builds the same files again: data,
// resource forks and codes through the `._NAME` files.
TEST(Mount, CopiedOutFolderBuildsTheSameFiles) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = sourceImage(dir);
    // The fork and codes are put on a file in a subfolder, so the copy has to bring along a
    // sidecar below the top level too.
    editImage(image, [](HFSVolumeEditor& editor, Error* error) {
        HFSEditInfo info;
        info.typeCode = code("TEXT");
        info.creatorCode = code("ttxt");
        return editor.writeFork("/full/inner.dat", 0xFF, patterned(5000, 22), error) &&
               editor.setInfo("/full/inner.dat", info, error);
    });
    const EditModel model = volumeModel(image);
    {
        TestMount mount(image, dir / "mnt", {"--read-only"});
        ASSERT_TRUE(mount.isMounted());
        // The "/." copies what is in the mounted folder, not the folder itself, so `copy` has the
        // layout the build expects of its source.
        const CommandResult copy = runCommand({"cp", "-a", (mount.folder() / ".").string(), (dir / "copy").string()});
        EXPECT_EQ(copy.status, 0) << copy.output;
        mount.unmount();
    }
    HFSBuildOptions options;
    options.volumeName = "Mounted";
    options.volumeSize = 8 << 20;
    Error error;
    ASSERT_TRUE(buildImage(dir / "copy", dir / "again.img", &error, options)) << error.description;
    // The model comes from the first image and knows no `._NAME` files. A sidecar built as a file
    // of its own would show as a difference.
    expectVolumeMatches(dir / "again.img", model);
}

// What `ls -l` shows of a folder's entries: their names and attributes.
using Listing = std::map<std::string, std::string>;

// Puts the compared fields of lstat into one string, so that two listings can be compared as maps
// and a mismatch prints readably. A missing name gives "error 2". Inode number and times are
// included, so they too must be the same from one mount to the next.
std::string attributes(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "error " + std::to_string(errno);
    return std::to_string(status.st_ino) + " " + std::to_string(status.st_mode) + " " +
           std::to_string(status.st_nlink) + " " + std::to_string(status.st_size) + " " +
           std::to_string(status.st_blocks) + " " + std::to_string(status.st_mtime) + " " +
           std::to_string(status.st_ctime) + " " + std::to_string(status.st_atime);
}

// Each entry as the listing gives it (the kernel keeps what readdirplus brought).
Listing listed(const fs::path& folder) {
    Listing listing;
    for (const auto& entry : fs::directory_iterator(folder))
        listing[entry.path().filename()] = attributes(entry.path());
    return listing;
}

// Each name asked about alone, in a mount that has listed nothing (getattr's answers).
Listing statted(const fs::path& folder, const Listing& names) {
    Listing listing;
    // Takes only the names from the other listing; its attributes are not looked at.
    for (const auto& [name, status] : names) listing[name] = attributes(folder / name);
    return listing;
}

// The attributes a folder's listing brings are getattr's, `._NAME` files
// included, right after a resource fork changed through its `._NAME`.
TEST(Mount, ListingGivesTheAttributesOfEachName) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = sourceImage(dir);
    EditModel model = volumeModel(image);
    // Each listing is checked against single lookups in a later mount of the same kind:
    // `afterRemount` and `inner` against a read-only one, `afterChange` against a writable one.
    // Mixing the kinds would fail on the mode.
    Listing afterChange, afterRemount;
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        ASSERT_EQ(writeAt(mount / "._keep.bin", sidecar("TEXT", "ttxt", patterned(3000, 40)), 0,
                          O_WRONLY | O_CREAT | O_TRUNC), 0);
        ASSERT_EQ(writeAt(mount / "full" / "more.dat", patterned(70, 41), 0, O_WRONLY | O_CREAT), 0);
        afterChange = listed(mount.folder());
        mount.unmount();
    }
    {
        TestMount mount(image, dir / "mnt", {"--read-only"});
        ASSERT_TRUE(mount.isMounted());
        afterRemount = listed(mount.folder());
        const Listing inner = listed(mount / "full");
        // Unmounted first, because the kernel may still hold attributes the listing brought. Only
        // a new mount has to answer each lookup itself.
        mount.unmount();
        TestMount fresh(image, dir / "mnt", {"--read-only"});
        ASSERT_TRUE(fresh.isMounted());
        EXPECT_EQ(afterRemount, statted(fresh.folder(), afterRemount));
        EXPECT_EQ(inner, statted(fresh / "full", inner));
        // `inner.dat` and `more.dat`, neither with a sidecar.
        EXPECT_EQ(inner.size(), 2u);
        fresh.unmount();
    }
    EXPECT_TRUE(afterRemount.count("._keep.bin"));
    // Only the counts are compared, as the modes differ between the two mounts.
    EXPECT_EQ(afterRemount.size(), afterChange.size());
    // Read-write and read-only differ only in the owner's write bit.
    TestMount writable(image, dir / "mnt");
    ASSERT_TRUE(writable.isMounted());
    EXPECT_EQ(afterChange, statted(writable.folder(), afterChange));
    writable.unmount();
    auto& file = model.files["/keep.bin"];
    file.rsrc = patterned(3000, 40);
    file.type = code("TEXT");
    file.creator = code("ttxt");
    model.files["/full/more.dat"].data = patterned(70, 41);
    expectImageHolds(image, model);
}

// A program that removes each entry as it reads it, a few at a time (as
// `rm -r` may), misses none: the kernel comes back for the rest of the
// listing at an offset, which must still mean the same entry.
TEST(Mount, RemovingWhatIsListedMissesNothing) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const fs::path image = sourceImage(dir);
    EditModel model = volumeModel(image);
    // The file that was in `full` is deleted with the 60 made below, so the folder itself is
    // expected to stay, empty.
    model.files.erase("/full/inner.dat");
    {
        TestMount mount(image, dir / "mnt");
        ASSERT_TRUE(mount.isMounted());
        for (int i = 0; i < 60; ++i)
            ASSERT_EQ(writeAt(mount / "full" / ("file " + std::to_string(i)), {uint8_t(i)}, 0, O_WRONLY | O_CREAT), 0);
        // One descriptor serves for listing and removing, so the read position carries on across
        // the removals.
        const int folder = ::open((mount / "full").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(folder, 0);
        // A buffer of a few entries: the kernel asks the mount again and again.
        alignas(8) char buffer[256];
        // The system call is made directly because readdir would use a larger buffer of its own.
        // An entry for a name like "file 12" takes 32 bytes, so about eight fit in 256 and the 60
        // files need many calls. An error ends the loop like the end of the listing does, and the
        // check for an empty folder then catches what was left.
        for (long got; (got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer)) > 0;) {
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                // Moved on before the `continue` below, or "." would be read for ever.
                at += entry->d_reclen;
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                EXPECT_EQ(::unlinkat(folder, name.c_str(), 0), 0) << name;
            }
        }
        ::close(folder);
        EXPECT_TRUE(fs::is_empty(mount / "full"));
        mount.unmount();
    }
    expectImageHolds(image, model);
}

// Names in the volume's encoding: a Japanese volume mounted with
// --encoding Japanese lists and takes its names as UTF-8.
TEST(Mount, NamesInTheVolumesEncoding) {
    SKIP_WITHOUT_FUSE();
    TempDir dir;
    const std::string name = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
    fs::create_directories(dir / "source");
    writeFile(dir / "source" / name, patterned(100, 30));
    HFSBuildOptions options;
    options.volumeName = "Mounted";
    // The build stores the name in this encoding, so the mount has to be given the same one to
    // show it as UTF-8 again.
    options.nameEncoding = "Japanese";
    const fs::path image = dir / "disk.img";
    Error error;
    ASSERT_TRUE(buildImage(dir / "source", image, &error, options)) << error.description;
    {
        TestMount mount(image, dir / "mnt", {"--encoding", "Japanese"});
        ASSERT_TRUE(mount.isMounted());
        EXPECT_EQ(readFile(mount / name), patterned(100, 30));
        // The other direction: a name that comes in as UTF-8 has to be stored in the volume's
        // encoding, where `ls` finds it below.
        EXPECT_EQ(writeAt(mount / (name + "2"), {7}, 0, O_WRONLY | O_CREAT), 0);
        mount.unmount();
    }
    const CommandResult ls = tool({"ls", "--encoding", "Japanese", image.string()});
    EXPECT_EQ(ls.status, 0) << ls.output;
    EXPECT_NE(ls.output.find(name + "2"), std::string::npos) << ls.output;
    // In Roman the same bytes are other characters: the name is not there.
    TestMount roman(image, dir / "mnt", {"--read-only"});
    // Needed before the next check: in a folder where nothing is mounted the name would be missing
    // as well.
    ASSERT_TRUE(roman.isMounted());
    EXPECT_FALSE(fs::exists(roman / name));
    roman.unmount();
}

}  // namespace
}  // namespace hfs::test
