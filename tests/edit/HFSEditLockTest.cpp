// The image lock between our commands, and the refusal of an image that a
// loop device or a mount holds, found in a made-up /sys/block and mount table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "edit/HFSEditJournal.h"
#include "edit/HFSEditLock.h"

namespace hfs {
namespace {

using test::TempDir;
using test::writeFile;

// Fixture holding one image of 4096 x bytes in a temporary folder, and the descriptors opened on
// it. Each party to a conflict gets its own open(), because the lock belongs to the open
// description and not to the process; one test can so play several commands.
class HFSEditLockTest : public ::testing::Test {
protected:
    HFSEditLockTest() : image_(dir_ / "My Disk.img") { writeFile(image_, std::string(4096, 'x')); }
    ~HFSEditLockTest() override {
        // Closing also drops any lock still held. A test that closes a descriptor itself must take
        // it out of fds_ first, or it is closed twice here.
        for (int fd : fds_) ::close(fd);
    }
    // A new open() of the image: a description of its own, as another editor's.
    int openImage() {
        const int fd = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns an
        // int.
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }

    // Must stay declared before image_: members are initialised in declaration order, and the
    // constructor builds image_ from dir_.
    TempDir dir_;
    std::filesystem::path image_;
    std::vector<int> fds_;
};

TEST_F(HFSEditLockTest, TwoEditorsOfOneImageInOneProcessAreKeptApart) {
    const int first = openImage();
    const int second = openImage();
    ASSERT_TRUE(HFSEditLock::lockImage(first, image_, HFSEditLockKind::Exclusive));
    // Locking again through the same open() is no conflict.
    EXPECT_TRUE(HFSEditLock::lockImage(first, image_, HFSEditLockKind::Exclusive));
    // An exclusive holder keeps out both kinds, and the message is the same for each because it
    // tells what the holder does, not what was asked for.
    for (const HFSEditLockKind kind : {HFSEditLockKind::Exclusive, HFSEditLockKind::Shared}) {
        Error error;
        EXPECT_FALSE(HFSEditLock::lockImage(second, image_, kind, &error));
        EXPECT_EQ(error.description,
                  image_.string() + " is being changed by another folder2hfs command; try again when it has finished.");
    }
    // Nor does a commit through the other description begin.
    Error error;
    // The ten bytes of value 1 differ from the x bytes of the image, so the comparison below would
    // show a write that got through.
    EXPECT_FALSE(HFSEditJournal::commitChanges(image_, second, {{0, Bytes(10, 1)}}, &error));
    EXPECT_NE(error.description.find("being changed"), std::string::npos) << error.description;
    EXPECT_EQ(test::readFile(image_), Bytes(4096, 'x'));
    EXPECT_FALSE(std::filesystem::exists(HFSEditJournal::journalPathForImage(image_)));

    // The first descriptor stays open, so it is the unlock alone that lets the second one in.
    HFSEditLock::unlockImage(first);
    EXPECT_TRUE(HFSEditLock::lockImage(second, image_, HFSEditLockKind::Exclusive));
}

TEST_F(HFSEditLockTest, ReadersShareAndKeepAnEditorOut) {
    const int reader = openImage();
    const int otherReader = openImage();
    const int editor = openImage();
    ASSERT_TRUE(HFSEditLock::lockImage(reader, image_, HFSEditLockKind::Shared));
    ASSERT_TRUE(HFSEditLock::lockImage(otherReader, image_, HFSEditLockKind::Shared));
    Error error;
    EXPECT_FALSE(HFSEditLock::lockImage(editor, image_, HFSEditLockKind::Exclusive, &error));
    EXPECT_NE(error.description.find("is being read by another folder2hfs command"), std::string::npos)
        << error.description;
    // Closing the descriptors gives the lock up, as a killed reader's would.
    ::close(reader);
    ::close(otherReader);
    // openImage() appends in call order, so the first two entries are the readers closed just
    // above; the editor's descriptor stays for the destructor.
    fds_.erase(fds_.begin(), fds_.begin() + 2);
    EXPECT_TRUE(HFSEditLock::lockImage(editor, image_, HFSEditLockKind::Exclusive));
}

TEST_F(HFSEditLockTest, ALockThatCannotBeTakenSaysWhy) {
    // Opened here directly because openImage() opens for reading and writing.
    const int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    fds_.push_back(fd);
    Error error;
    // An exclusive lock needs a descriptor open for writing.
    EXPECT_FALSE(HFSEditLock::lockImage(fd, image_, HFSEditLockKind::Exclusive, &error));
    EXPECT_NE(error.description.find("could not be locked against other folder2hfs commands"), std::string::npos)
        << error.description;
}

// A made-up /sys/block and mount table.
class HFSEditAttachmentTest : public HFSEditLockTest {
protected:
    // Sets up what must not count against image_: a disk without a loop folder, a detached loop
    // device, and a mounted loop device whose backing file only shares the image's name.
    HFSEditAttachmentTest() {
        system_.blockDevices = dir_ / "sys" / "block";
        system_.mountTable = dir_ / "mountinfo";
        std::filesystem::create_directories(system_.blockDevices / "sda");
        writeFile(system_.blockDevices / "sda" / "dev", std::string("8:0\n"));
        loopDevice("loop1", "", "7:1");  // detached: no backing file
        std::filesystem::create_directory(dir_ / "elsewhere");
        writeFile(dir_ / "elsewhere" / "My Disk.img", std::string("same name, another file"));
        loopDevice("loop2", (dir_ / "elsewhere" / "My Disk.img").string(), "7:2");
        writeFile(system_.mountTable, std::string(kRootMounts));
    }

    // Lays out a device as its number in dev and its backing path in loop/backing_file, each ended
    // by a newline. An empty backing leaves the loop folder without that file.
    void loopDevice(const std::string& name, const std::string& backing, const std::string& dev) {
        const auto folder = system_.blockDevices / name;
        std::filesystem::create_directories(folder / "loop");
        writeFile(folder / "dev", dev + "\n");
        if (!backing.empty()) writeFile(folder / "loop" / "backing_file", backing + "\n");
    }
    // Rewrites the table from kRootMounts each time, so a second call replaces the line of the
    // first instead of adding to it.
    void addMount(const std::string& line) {
        std::string table = kRootMounts;
        writeFile(system_.mountTable, table + line + "\n");
    }
    // Gives the refusal's message, or an empty string when image_ is accepted.
    std::string refusal() {
        Error error;
        if (HFSEditLock::refuseAttachedImage(image_, system_, &error)) return "";
        return error.description;
    }

    // The last three lines are malformed: no fields, a device number that is not numeric, and a
    // line cut before the " - " separator. The cut one carries 7:0, the number tests give loop0,
    // so reading it as a mount would turn "attached" into "mounted at /mnt/cut".
    static constexpr const char* kRootMounts =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
        "24 22 7:2 / /mnt/elsewhere rw - hfs /dev/loop2 rw\n"
        "garbage\n"
        "25 22 x:y / /mnt/bad rw - hfs /dev/loop9 rw\n"
        "26 22 7:0 / /mnt/cut rw\n";

    HFSEditSystemPaths system_;
};

TEST_F(HFSEditAttachmentTest, AnImageNoDeviceOrMountHoldsIsAccepted) {
    EXPECT_EQ(refusal(), "");
    // The file of the same name behind the mounted loop device is refused:
    // it is told apart by its device and inode, not by its name.
    Error error;
    EXPECT_FALSE(HFSEditLock::refuseAttachedImage(dir_ / "elsewhere" / "My Disk.img", system_, &error));
    EXPECT_NE(error.description.find("mounted at /mnt/elsewhere through the loop device /dev/loop2"), std::string::npos)
        << error.description;
}

TEST_F(HFSEditAttachmentTest, ALoopDeviceBackedByTheImageUnderAnotherNameIsFound) {
    std::filesystem::create_symlink(image_, dir_ / "link.img");
    // The backing path names the symlink, so comparing path strings would miss the image; the link
    // has to be followed to the file.
    loopDevice("loop0", (dir_ / "link.img").string(), "7:0");
    EXPECT_EQ(refusal(), image_.string() + " is attached to the loop device /dev/loop0; detach it (losetup -d) "
                                           "before changing the image.");
}

TEST_F(HFSEditAttachmentTest, AMountOfALoopPartitionIsFound) {
    loopDevice("loop0", image_.string(), "7:0");
    // A partition is a subfolder of its device with a number of its own. The mount shows 259:3,
    // not loop0's 7:0, yet the message must name the whole device, which is what gets detached.
    std::filesystem::create_directory(system_.blockDevices / "loop0" / "loop0p1");
    writeFile(system_.blockDevices / "loop0" / "loop0p1" / "dev", std::string("259:3\n"));
    // \040 is a space in octal (4 * 8 = 32), so the message shows "my disk". The two optional
    // fields before the dash, where other lines have one or none, mean the source can't be found
    // at a fixed position.
    addMount("40 22 259:3 / /mnt/my\\040disk rw,nosuid shared:9 master:2 - hfs /dev/loop0p1 rw");
    EXPECT_EQ(refusal(), image_.string() + " is mounted at /mnt/my disk through the loop device /dev/loop0; unmount "
                                           "it and detach the device before changing the image.");
}

TEST_F(HFSEditAttachmentTest, AMountWhoseSourceIsTheImageItselfIsFound) {
    std::filesystem::create_hard_link(image_, dir_ / "hard link.img");
    const std::string source = (dir_ / "hard link.img").string();
    std::string escaped;
    // Writes spaces as the mount table does: "hard link.img" becomes "hard\040link.img".
    for (char c : source) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    // 0:50 belongs to none of the made-up block devices, so only the source path, a hard link to
    // the same inode, can lead to the image.
    addMount("41 22 0:50 / /media/disk rw,nosuid - fuse.hfsfuse " + escaped + " rw,user_id=0");
    EXPECT_EQ(refusal(), image_.string() + " is mounted at /media/disk; unmount it before changing it.");
}

TEST_F(HFSEditAttachmentTest, WithoutTheSystemsFilesNothingIsRefused) {
    system_.blockDevices = dir_ / "no such folder";
    system_.mountTable = dir_ / "no such file";
    EXPECT_EQ(refusal(), "");
    Error error;
    // Missing system files are tolerated, but a missing image is still an error that names it.
    EXPECT_FALSE(HFSEditLock::refuseAttachedImage(dir_ / "missing.img", system_, &error));
    EXPECT_NE(error.description.find("missing.img"), std::string::npos) << error.description;
}

// On this machine's own /sys and /proc, a fresh file is held by nothing.
TEST_F(HFSEditLockTest, AFreshImageIsHeldByNothingHere) {
    Error error;
    EXPECT_TRUE(HFSEditLock::refuseAttachedImage(image_, &error)) << error.description;
}

}  // namespace
}  // namespace hfs
