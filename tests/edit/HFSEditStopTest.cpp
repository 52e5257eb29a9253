// An edit stopped before it is whole: cancelled through the editor's flag,
// stopped or failed by the fault hook at each of its writes, or the command
// line killed with SIGKILL at several moments. Afterwards the image is byte
// for byte the old one (but for blocks the old bitmap marks free, where forks
// are written ahead of the commit) or the complete new one, and no journal
// stays once the next editor has opened it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "edit/EditTestSupport.h"
#include "edit/HFSEditFaults.h"
#include "edit/HFSEditJournal.h"
#include "generator/GeneratorTestSupport.h"

namespace hfs::test {
namespace {

bool journalExists(const std::filesystem::path& image) {
    std::error_code ec;
    return std::filesystem::exists(HFSEditJournal::journalPathForImage(image), ec);
}

// The flag is raised by the progress handler halfway through an add of many
// files: the add fails as cancelled, nothing can be committed, and the image
// is as it was but for the forks written ahead into free blocks, with no
// journal beside it.
TEST(HFSEditStop, ACancelledAddLeavesTheImageUnchanged) {
    TempDir dir;
    const auto image = buildEditImage(dir, "cancel", 8 << 20);
    std::filesystem::create_directories(dir / "src/Many");
    for (int i = 0; i < 400; ++i) writeFile(dir / "src/Many" / ("f" + std::to_string(i)), patterned(8000, i));
    const std::vector<uint8_t> before = readFile(image);
    std::atomic<bool> cancel{false};
    Error error;
    auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
    ASSERT_TRUE(editor) << error.description;
    uint64_t seen = 0;
    editor->setCancelFlag(&cancel);
    editor->setProgressHandler([&](const HFSEditProgress& progress) {
        seen = progress.itemsDone;
        if (progress.itemsDone == 200) cancel = true;
    });
    EXPECT_FALSE(editor->addItems({dir / "src/Many"}, "/", {}, &error));
    EXPECT_NE(error.description.find("cancelled"), std::string::npos) << error.description;
    EXPECT_EQ(seen, 200u);
    EXPECT_FALSE(editor->commit(&error));
    editor.reset();
    const ImageDifference difference = imageDifference(before, readFile(image));
    // How many forks the writer's thread had written by then depends on the machine.
    EXPECT_EQ(difference.otherBytes, 0u);
    EXPECT_FALSE(journalExists(image));
    expectValid(image);
    EXPECT_TRUE(volumeModel(image).files.empty());
}

// The fault hook stops (as a kill would) or fails the Nth write or sync of an
// add, for every N: the forks written ahead, the journal, the image. The next editor finds the old volume (its free blocks aside) or the
// complete new one.
TEST(HFSEditStop, AnAddStoppedAtAnyWriteLosesNothing) {
    TempDir dir;
    const auto image = buildEditImage(dir, "stops", 8 << 20);
    EditModel model;
    std::map<std::string, std::vector<uint8_t>> hfsutils;
    std::filesystem::create_directories(dir / "src/Three");
    for (int i = 0; i < 3; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::vector<uint8_t> bytes = patterned(700000, 40 + i);
        writeFile(dir / "src/Three" / name, bytes);
        model.files["/Three/" + name] = {bytes, {}, 0, 0, 0};
        hfsutils["Edited:Three:" + name] = bytes;
    }
    model.folders.insert("/Three");
    const std::vector<uint8_t> before = readFile(image);
    const std::pair<HFSEditFaultAction, HFSEditOperation> kinds[] = {
        {HFSEditFaultAction::Stop, HFSEditOperation::Write}, {HFSEditFaultAction::Fail, HFSEditOperation::Write},
        {HFSEditFaultAction::Stop, HFSEditOperation::Sync}, {HFSEditFaultAction::Fail, HFSEditOperation::Sync}};
    for (const auto& [action, operation] : kinds) {
        uint64_t aheadStops = 0, n = 1;
        for (;; ++n) {
            SCOPED_TRACE(std::to_string(static_cast<int>(action)) + "/" + std::to_string(static_cast<int>(operation)) +
                         " at " + std::to_string(n));
            writeFile(image, before);
            bool fired = false, committed = false;
            {
                HFSEditFaultPlan plan;
                plan.action = action;
                plan.operation = operation;
                plan.at = n;
                HFSEditFaultScope scope(plan);
                Error error;
                auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
                ASSERT_TRUE(editor) << error.description;
                committed = editor->addItems({dir / "src/Three"}, "/", {}, &error) && editor->commit(&error);
                fired = scope.fired();
                // Stopped while writing ahead: the journal does not exist yet.
                if (fired && !committed && !journalExists(image)) ++aheadStops;
            }
            Error error;
            auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
            ASSERT_TRUE(editor) << error.description;
            editor.reset();
            EXPECT_FALSE(journalExists(image));
            if (!fired) {
                EXPECT_TRUE(committed);
                break;
            }
            if (sameOutsideFreeBlocks(image, before)) continue;
            EXPECT_EQ(operation, HFSEditOperation::Sync) << "only the journal's removal, then a sync, may fail after the commit";
            expectVolumeMatches(image, model);
        }
        EXPECT_GT(n, 4u);
        // 2.1 MB of forks take three writes of at most 1 MiB, before the journal
        // exists; the journal's sync of the image makes them durable.
        if (operation == HFSEditOperation::Write) {
            EXPECT_GE(aheadStops, 3u) << "too few stops met the forks written ahead";
        }
    }
    expectValid(image);
    expectVolumeMatches(image, model);
    expectHFSUtilsReads(image, hfsutils);
}

pid_t spawnTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {FOLDER2HFS_BINARY_DIR "/bin/folder2hfs"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = ::fork();
    if (child != 0) return child;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
}

// `folder2hfs add` of a 64 MiB file killed before its commit (while its fork
// is written ahead), and at several delays after its journal appears. The
// next editor rolls a hot journal back; the image is then the old one (its
// free blocks aside), or (the commit finished) the new one, which holds the
// file whole.
TEST(HFSEditStop, AnAddKilledWithSIGKILLLeavesTheOldImageOrTheNewOne) {
#ifdef FOLDER2HFS_SANITIZED
    GTEST_SKIP() << "64 MiB edits take too long under the sanitizers";
#endif
    TempDir dir;
    const auto image = buildEditImage(dir, "killed", 80 << 20);
    const std::vector<uint8_t> big = patterned(64 << 20, 9);
    writeFile(dir / "big", big);
    const std::vector<uint8_t> before = readFile(image);
    // Each kill comes so many milliseconds after a moment: the start (while
    // the editor gathers the change), the journal's appearance (while it is
    // written), or the image's first change (while the image is written).
    enum class Moment { Start, Journal, ImageWrite };
    const std::pair<Moment, int> kills[] = {{Moment::Start, 50},     {Moment::Journal, 0},  {Moment::Journal, 60},
                                            {Moment::ImageWrite, 0}, {Moment::ImageWrite, 5}, {Moment::ImageWrite, 40}};
    int untouched = 0, rolledBack = 0, finished = 0;
    for (const auto& [moment, delay] : kills) {
        SCOPED_TRACE("moment " + std::to_string(static_cast<int>(moment)) + " + " + std::to_string(delay) + " ms");
        writeFile(image, before);
        const auto written = std::filesystem::last_write_time(image);
        const pid_t child = spawnTool({"add", "--no-check", "-q", image.string(), (dir / "big").string()});
        ASSERT_GT(child, 0);
        int status = 0;
        auto waitFor = [&](const std::function<bool()>& ready) {
            while (!ready() && ::waitpid(child, &status, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        };
        if (moment != Moment::Start) waitFor([&] { return journalExists(image); });
        if (moment == Moment::ImageWrite) waitFor([&] { return std::filesystem::last_write_time(image) != written; });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);

        Error error;
        auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
        ASSERT_TRUE(editor) << error.description;
        const bool played = !editor->notes().empty();  // the journal was hot
        editor.reset();
        EXPECT_FALSE(journalExists(image));
        const std::vector<uint8_t> after = readFile(image);
        if (imageDifference(before, after).otherBytes == 0) {
            ++(played ? rolledBack : untouched);
            continue;
        }
        EXPECT_FALSE(played);
        ++finished;
        expectValid(image);
        EditModel model;
        model.files["/big"] = {big, {}, 0, 0, 0};
        expectVolumeMatches(image, model);
        expectHFSUtilsReads(image, {{"Edited:big", big}});
    }
    // Which moments the kills met depends on the machine.
    std::cout << "killed edits: " << untouched << " before the commit, " << rolledBack << " rolled back, " << finished
              << " finished\n";
}

}  // namespace
}  // namespace hfs::test
