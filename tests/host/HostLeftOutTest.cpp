// Which entries a folder listing leaves out: the litter of other systems
// (unless includeAll), and what the exclude patterns match, by name or by
// path in the volume.
#include <gtest/gtest.h>

#include "host/HostItem.h"
#include "support/TestSupport.h"

namespace hfs::test {
namespace {

// One row of the table below. Rows are brace-initialised by position, so a field moved or inserted
// here shifts the values in each of them.
struct LeftOutCase {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    // GoogleTest finds this by argument-dependent lookup and prints the label in place of the
    // parameter's raw bytes.
    friend void PrintTo(const LeftOutCase& c, std::ostream* os) { *os << c.label; }
    std::vector<std::string> patterns;
    bool includeAll;
    std::vector<std::string> roots;  // below /src
    std::string folder;              // below /src
    std::string name;
    // std::nullopt means the entry stays in the listing.
    std::optional<HostLeftOutReason> reason;
};

class HostLeftOutTest : public ::testing::TestWithParam<LeftOutCase> {};

TEST_P(HostLeftOutTest, LeavesOutWhatTheOptionsSay) {
    const auto& c = GetParam();
    HostItemOptions options;
    options.excludePatterns = c.patterns;
    options.includeAll = c.includeAll;
    // An empty root gives "/src/", so the source is /src itself; "one" and "two" give two sources,
    // /src/one and /src/two.
    for (const auto& root : c.roots) options.sourceRoots.push_back(std::filesystem::path("/src") / root);
    EXPECT_EQ(hostLeftOutReason(std::filesystem::path("/src") / c.folder, c.name, options), c.reason);
}

using R = HostLeftOutReason;
INSTANTIATE_TEST_SUITE_P(
    Cases, HostLeftOutTest,
    ::testing::Values(LeftOutCase{"Litter", {}, false, {""}, "", ".DS_Store", R::Litter},
                      LeftOutCase{"LitterDeep", {}, false, {""}, "a/b", ".Trashes", R::Litter},
                      LeftOutCase{"VolumeIconStays", {}, false, {""}, "", ".VolumeIcon.icns", std::nullopt},
                      LeftOutCase{"IncludeAll", {}, true, {""}, "", ".fseventsd", std::nullopt},
                      LeftOutCase{"NameGlob", {"*.o"}, false, {""}, "lib", "x.o", R::Excluded},
                      LeftOutCase{"NameGlobMisses", {"*.o"}, false, {""}, "lib", "x.oo", std::nullopt},
                      LeftOutCase{"PathAnchored", {"/build"}, false, {""}, "", "build", R::Excluded},
                      LeftOutCase{"PathAnchoredNotDeeper", {"/build"}, false, {""}, "docs", "build", std::nullopt},
                      LeftOutCase{"PathStarStaysInItsFolder", {"docs/*.html"}, false, {""}, "docs/api", "i.html",
                                  std::nullopt},
                      LeftOutCase{"PathGlob", {"docs/*/i.html"}, false, {""}, "docs/api", "i.html", R::Excluded},
                      LeftOutCase{"SeveralSourcesByName", {"two/tmp"}, false, {"one", "two"}, "two", "tmp",
                                  R::Excluded},
                      LeftOutCase{"SeveralSourcesOtherSource", {"two/tmp"}, false, {"one", "two"}, "one", "tmp",
                                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hfs::test
