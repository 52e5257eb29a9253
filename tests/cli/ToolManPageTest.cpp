// The man pages in docs/ against the programs' own --help: every subcommand,
// every option each --help lists, every exit status it names and the version
// appear in the page, so that a new option without its paragraph fails here.
// The lists come from the help output itself, not from a copy of them.
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace hfs::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = FOLDER2HFS_BINARY_DIR "/bin/";
const fs::path kDocs = fs::path(FOLDER2HFS_SOURCE_DIR) / "docs";

std::string readText(const fs::path& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The page as a reader sees it: "\-" is a minus, font changes ("\fB", "\fR",
// "\fP", "\fI") and zero-width "\&" vanish.
std::string plainManText(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\&)"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The lines of the page's section `name` (".SH NAME" up to the next ".SH").
std::string manSection(const std::string& plain, const std::string& name) {
    const std::string heading = ".SH " + name + "\n";
    const size_t start = plain.find(heading);
    if (start == std::string::npos) return {};
    const size_t end = plain.find("\n.SH ", start + heading.size());
    return plain.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool containsWord(const std::string& text, const std::string& word) {
    const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool startsWord = at == 0 || !isWordChar(text[at - 1]);
        const bool endsWord = at + word.size() == text.size() || !isWordChar(text[at + word.size()]);
        if (startsWord && endsWord) return true;
    }
    return false;
}

// The lines of a help section: "Options:" (or "Subcommands:") up to a blank line.
std::vector<std::string> helpSection(const std::string& help, const std::string& heading) {
    std::vector<std::string> lines;
    std::istringstream in(help);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == heading) {
            inside = true;
        } else if (inside && line.empty()) {
            break;
        } else if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Every option an "Options:" section lists: the option column of a line
// ("  -o,--output TEXT   Image to write", "  -h, --help   Print ..."), which
// ends at the first gap of two spaces.
std::set<std::string> helpOptions(const std::string& help) {
    std::set<std::string> options;
    const std::regex option(R"((^|[\s,])(--?[A-Za-z0-9][A-Za-z0-9-]*))");
    for (const std::string& line : helpSection(help, "Options:")) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos || line[indent] != '-') continue;
        const std::string column = line.substr(indent, line.find("  ", indent) - indent);
        for (std::sregex_iterator it(column.begin(), column.end(), option), end; it != end; ++it) {
            options.insert((*it)[2].str());
        }
    }
    return options;
}

// The statuses an "Exit status: 0 success; 1 ...; 128 + N ..." line names.
std::set<std::string> helpExitStatuses(const std::string& help) {
    std::set<std::string> statuses;
    const size_t start = help.find("Exit status:");
    if (start == std::string::npos) return statuses;
    const std::string line = help.substr(start, help.find('\n', start) - start);
    const std::regex status(R"((?:: |; )(\d+(?: \+ N)?) )");
    for (std::sregex_iterator it(line.begin(), line.end(), status), end; it != end; ++it) {
        statuses.insert((*it)[1].str());
    }
    return statuses;
}

// What `help` lists that the page lacks: options missing from its OPTIONS
// section, exit statuses without their ".B N" entry in EXIT STATUS.
std::vector<std::string> missingFromManPage(const std::string& help, const std::string& plainPage) {
    std::vector<std::string> missing;
    const std::string options = manSection(plainPage, "OPTIONS");
    for (const std::string& option : helpOptions(help)) {
        if (!containsWord(options, option)) missing.push_back("option " + option);
    }
    const std::string exitSection = manSection(plainPage, "EXIT STATUS");
    for (const std::string& status : helpExitStatuses(help)) {
        if (exitSection.find("\n.B " + status + "\n") == std::string::npos) missing.push_back("exit status " + status);
    }
    return missing;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The page's title line carries the program's own --version ("folder2hfs 0.1.0").
void expectVersionInTitle(const std::string& plainPage, const std::string& versionOutput) {
    std::string version = versionOutput.substr(0, versionOutput.find('\n'));
    const size_t space = version.rfind(' ');
    ASSERT_NE(space, std::string::npos) << versionOutput;
    version = version.substr(space + 1);
    const std::string title = plainPage.substr(0, plainPage.find('\n'));
    EXPECT_NE(title.find(" " + version + "\""), std::string::npos) << title << " lacks version " << version;
}

// The checker of the helpers above: each kind of omission is reported.
TEST(ManPageTest, ReportsWhatAHelpListsAndThePageLacks) {
    const std::string page =
        ".TH X 1\n.SH OPTIONS\n.TP\n.BR \\-q \", \" \\-\\-quiet\nQuiet.\n.SH EXIT STATUS\n.TP\n.B 0\nFine.\n.SH SEE ALSO\n"
        "\\-\\-gone, 4\n";
    const std::string help = "Usage: x\n\nOptions:\n  -q,--quiet        Quiet\n  --gone TEXT       Not in OPTIONS\n"
                             "  --no-gone Excludes: --quiet\n                    Wrapped\n\n"
                             "Exit status: 0 success; 4 the checker could not run.\n";
    EXPECT_EQ(helpOptions(help), (std::set<std::string>{"-q", "--quiet", "--gone", "--no-gone"}));
    EXPECT_EQ(helpExitStatuses(help), (std::set<std::string>{"0", "4"}));
    EXPECT_EQ(joined(missingFromManPage(help, plainManText(page))), "option --gone, option --no-gone, exit status 4");
    // "--quiet" in the page does not stand for "--qui" in a help.
    EXPECT_EQ(joined(missingFromManPage("Options:\n  --qui   Short\n", plainManText(page))), "option --qui");
}

TEST(ManPageTest, Folder2hfsPageHasEverySubcommandOptionAndExitStatus) {
    const std::string page = plainManText(readText(kDocs / "folder2hfs.1"));
    const CommandResult top = runCommand({kBin + "folder2hfs", "--help"});
    ASSERT_EQ(top.status, 0) << top.output;
    ASSERT_FALSE(helpExitStatuses(top.output).empty()) << top.output;
    EXPECT_EQ(joined(missingFromManPage(top.output, page)), "");

    std::vector<std::string> subcommands;
    for (const std::string& line : helpSection(top.output, "Subcommands:")) {
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
            subcommands.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    ASSERT_GE(subcommands.size(), 10u) << top.output;
    const std::string synopsis = manSection(page, "SYNOPSIS");
    for (const std::string& subcommand : subcommands) {
        EXPECT_NE(synopsis.find(".B folder2hfs " + subcommand + "\n"), std::string::npos)
            << "the synopsis lacks " << subcommand;
        const CommandResult help = runCommand({kBin + "folder2hfs", subcommand, "--help"});
        ASSERT_EQ(help.status, 0) << subcommand << ": " << help.output;
        EXPECT_FALSE(helpOptions(help.output).empty()) << subcommand << ": " << help.output;
        EXPECT_EQ(joined(missingFromManPage(help.output, page)), "") << "folder2hfs " << subcommand;
    }
    expectVersionInTitle(page, runCommand({kBin + "folder2hfs", "--version"}).output);
}

// Each subcommand's help names only the statuses it can end with.
TEST(ManPageTest, EachSubcommandsHelpListsItsOwnExitStatuses) {
    const std::set<std::string> readers{"0", "1", "2"};
    const std::set<std::string> checked{"0", "1", "2", "3", "4", "128 + N"};
    const std::vector<std::pair<std::string, std::set<std::string>>> cases{
        {"ls", readers},   {"info", readers},  {"extract", {"0", "1", "2", "128 + N"}},
        {"check", checked}, {"build", checked}, {"add", checked}, {"rm", checked}};
    for (const auto& [subcommand, statuses] : cases) {
        const CommandResult help = runCommand({kBin + "folder2hfs", subcommand, "--help"});
        ASSERT_EQ(help.status, 0) << help.output;
        EXPECT_EQ(helpExitStatuses(help.output), statuses) << subcommand << ":\n" << help.output;
    }
}

TEST(ManPageTest, HfscheckPrintsItsHelpAndItsPageHasIt) {
    const std::string page = plainManText(readText(kDocs / "hfscheck.1"));
    const CommandResult help = runCommand({kBin + "hfscheck", "--help"});
    ASSERT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find("Usage: hfscheck"), std::string::npos) << help.output;
    EXPECT_EQ(helpOptions(help.output), (std::set<std::string>{"-n", "-h", "--help", "--version"}));
    EXPECT_EQ(helpExitStatuses(help.output), (std::set<std::string>{"0", "4", "8"}));
    EXPECT_EQ(joined(missingFromManPage(help.output, page)), "");
    expectVersionInTitle(page, runCommand({kBin + "hfscheck", "--version"}).output);
    // A wrong command line is still a usage error, with the usage line.
    const CommandResult wrong = runCommand({kBin + "hfscheck", "--bogus"});
    EXPECT_EQ(wrong.status, 8);
    EXPECT_NE(wrong.output.find("Usage: hfscheck"), std::string::npos) << wrong.output;
}

TEST(ManPageTest, AppPageHasTheAppsOptions) {
    if (!FOLDER2HFS_INSTALLS_GUI) GTEST_SKIP() << "the app is not built here";
    const std::string page = plainManText(readText(kDocs / "folder2hfs-gui.1"));
    TempDir home;
    const std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "HOME=" + home.path().string(),
                                       "XDG_RUNTIME_DIR=" + home.path().string()};
    const CommandResult help = runCommand({kBin + "folder2hfs-gui", "--help"}, env);
    ASSERT_EQ(help.status, 0) << help.output;
    EXPECT_TRUE(helpOptions(help.output).contains("--build")) << help.output;
    EXPECT_EQ(joined(missingFromManPage(help.output, page)), "");
    expectVersionInTitle(page, runCommand({kBin + "folder2hfs-gui", "--version"}, env).output);
}

}  // namespace
}  // namespace hfs::test
