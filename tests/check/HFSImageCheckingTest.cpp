// The checking path's own parts: which lines of a checker's transcript are
// findings. (How the volumes are found is tested in tests/diskimage/.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/HFSImageChecking.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

// Feeds whole checker transcripts to HFSCheckerFindingLines and compares the lines it returns, in
// order, with an expected list. Each table row becomes one named test, so another transcript shape
// needs only another row. Lines starting with '*' and closing verdicts are expected to vanish, and
// kept lines come back without their indentation or line end.
struct TranscriptCase {
    const char* name;
    const char* transcript;
    std::vector<std::string> findings;
};

class HFSCheckerFindingLinesTest : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(HFSCheckerFindingLinesTest, KeepsTheFindingsNotTheBannerOrThePhases) {
    EXPECT_EQ(HFSCheckerFindingLines(GetParam().transcript), GetParam().findings);
}

// Indentation separates the rows: OurChecker drops its unindented closing sentence beside an
// indented finding, while NothingIndented keeps the unindented 'bad extent', less its carriage
// return and the blank line after it.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, HFSCheckerFindingLinesTest,
    ::testing::Values(
        TranscriptCase{"PlatformChecker",
                       "** /img/\xE6\x97\xA5.img (NO WRITE)\nExecuting fsck_hfs (version 540.1-Linux).\n"
                       "** Checking HFS volume.\n** Checking catalog file.\n   Invalid leaf record count\n"
                       "   (It should be 5 instead of 6)\n** The volume needs repair.\n",
                       {"Invalid leaf record count", "(It should be 5 instead of 6)"}},
        TranscriptCase{"OurChecker",
                       "* Volume geometry\n* Catalog tree\n  catalog node 3: keys out of order\n"
                       "The volume Disk has 1 problem.\n",
                       {"catalog node 3: keys out of order"}},
        TranscriptCase{"NothingIndented", "** Checking HFS volume.\nbad extent\r\n\n", {"bad extent"}},
        TranscriptCase{"OnlyPhases", "** Checking HFS volume.\n** The volume appears to be OK.", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hfs::test
