// An edit stopped part-way through writing the image (as a kill or a power
// cut stops it) leaves its journal beside the image; the next `ls`, `extract`
// or `check` plays it back before it reads anything, and says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit/EditTestSupport.h"
#include "edit/HFSEditFaults.h"
#include "edit/HFSEditJournal.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

struct RecoveryCase {
    const char* name;
    std::vector<std::string> command;  // the image's path follows
};

class ToolRecoversAnInterruptedEdit : public ::testing::TestWithParam<RecoveryCase> {};

// Stops the commit of an added file at its image writes, one after the other,
// until one leaves the image changed with the journal still there.
bool leaveAHalfWrittenEdit(const fs::path& image, const fs::path& file, const std::vector<uint8_t>& before) {
    for (uint64_t at = 1; at <= 200; ++at) {
        {
            Error error;
            auto editor = HFSVolumeEditor::editorForImage(image, {}, &error);
            if (!editor || !editor->addItems({file}, "/", {}, &error)) return false;
            HFSEditFaultPlan plan;
            plan.action = HFSEditFaultAction::Stop;
            plan.at = at;
            HFSEditFaultScope scope(plan);
            if (editor->commit(&error)) return false;  // every write done: no stop left to try
        }
        if (fs::exists(HFSEditJournal::journalPathForImage(image)) && !sameOutsideFreeBlocks(image, before)) return true;
        // Stopped before the image was touched: the next open clears the journal.
        bool rolledBack = false;
        if (!HFSEditJournal::recoverImage(image, &rolledBack)) return false;
    }
    return false;
}

TEST_P(ToolRecoversAnInterruptedEdit, PlaysTheJournalBackBeforeReading) {
    TempDir dir;
    const fs::path image = buildEditImage(dir, "stopped", 2 << 20);
    const std::vector<uint8_t> before = readFile(image);
    writeFile(dir / "new file", patterned(300000, 7));
    ASSERT_TRUE(leaveAHalfWrittenEdit(image, dir / "new file", before));

    std::vector<std::string> args = GetParam().command;
    for (std::string& arg : args) {
        if (arg == "OUT") arg = (dir / "out").string();
    }
    args.push_back(image.string());
    const CommandResult result = tool(args);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("was rolled back"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("new file"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(HFSEditJournal::journalPathForImage(image)));
    EXPECT_TRUE(sameOutsideFreeBlocks(image, before));
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolRecoversAnInterruptedEdit,
                         ::testing::Values(RecoveryCase{"ls", {"ls", "-R"}},
                                           RecoveryCase{"extract", {"extract", "-o", "OUT"}},
                                           RecoveryCase{"check", {"check"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
