/*
 * Tests the support layer: error and warning reporting, the table of texts by key, buffered file
 * handles and file information. The reporting tests install a log sink that fills local vectors
 * and put the old sink back before they check the results. One table test scans the source tree
 * for calls with a literal key and uses the two counting helpers to compare the arguments passed
 * with those the text takes; another compares keys with their own texts. The file tests work on
 * real files in a temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/FileHandle.h"
#include "support/QWDiagnosticLog.h"
#include "support/QWError.h"
#include "support/QWFileInfo.h"
#include "support/TestSupport.h"

namespace hfs {
namespace {

TEST(QWGenerateError, FillsTheSlotWithTheKeysTextAndArguments) {
    Error error;
    QWGenerateError(&error, QWErrorDomain, -1, "%@: %@", std::string("Name"), "reason");
    EXPECT_EQ(error.domain, QWErrorDomain);
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.description, "Name: reason");

    // The slot still holds the first error, so this call must overwrite its domain and code.
    QWGenerateError(&error, NSCocoaErrorDomain, NSUserCancelledError, "");
    EXPECT_EQ(error.code, 3072);
    EXPECT_TRUE(error.description.empty());
}

TEST(QWGenerateError, WithoutASlotMakesNothing) {
    // Must simply not crash or format anything.
    QWGenerateError(nullptr, QWErrorDomain, -1, "NOT_HFS");
}

TEST(QWTextTable, AMissingKeyOrAWrongArgumentCountStillShowsTheKeyAndArguments) {
    // With no text to format, the key stands in and the argument follows it after a space.
    EXPECT_EQ(QWLocalizedText("NO_SUCH_KEY", 7), "NO_SUCH_KEY 7");
    EXPECT_EQ(QWLocalizedText("CREATE_FAILED %@"), "CREATE_FAILED %@");
}

TEST(QWReportError, GoesToTheLogAndTheThreadsHandler) {
    std::vector<std::string> lines;
    QWLogSink old = QWSetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    std::vector<std::string> reported;
    {
        // The handler lasts until the closing brace, while the sink stays installed. The first
        // report therefore reaches both and the second only the log, which gives two lines but one
        // reported error.
        QWErrorReportScope scope([&](const Error& e) { reported.push_back(e.description); });
        Error e;
        QWGenerateError(&e, QWErrorDomain, -1, "NOT_HFS");
        QWReportError(e);
    }
    Error e2;
    QWGenerateError(&e2, QWErrorDomain, -1, "UNEXPECTED_EOF");
    QWReportError(e2);
    // The sink refers to a local vector, so it is removed before the assertions, which can return
    // from the test early.
    QWSetLogSink(old);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], QWLocalizedText("NOT_HFS"));
}

// Counts the arguments that follow a call's key: the top-level commas up to
// the call's closing parenthesis, skipping string and character literals.
size_t argumentsAfterKey(const std::string& source, size_t at) {
    // Scanning starts just after the key's closing quote. For the rest `, name, f(a, b))` the
    // result is 2, because the comma inside f is at depth 1.
    size_t commas = 0;
    int depth = 0;
    for (size_t i = at; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '"' || c == '\'') {
            for (++i; i < source.size() && source[i] != c; ++i) {
                // Steps over the escaped character, so an escaped quote does not end the literal.
                if (source[i] == '\\') ++i;
            }
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            // The call's own parenthesis was opened before the scan began, so a closing one met at
            // depth 0 ends the call.
            if (depth-- == 0) return commas;
        } else if (c == ',' && depth == 0) {
            ++commas;
        }
    }
    return commas;
}

// Counts opening braces, taking a doubled one as literal text: "{} of {{x}}" gives 1.
size_t placeholdersIn(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            ++i;  // an escaped brace
        } else if (text[i] == '{') {
            ++count;
        }
    }
    return count;
}

TEST(QWLogWarning, GoesToTheLogAndOnlyToItsOwnThreadsHandler) {
    std::vector<std::string> lines, here, elsewhere;
    QWLogSink old = QWSetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    {
        QWWarningScope scope([&](std::string_view l) { here.emplace_back(l); });
        std::thread other([&] {
            QWWarningScope otherScope([&](std::string_view l) { elsewhere.emplace_back(l); });
            QWLogWarning("from the other build");
        });
        // Joining here lets the other thread warn while this thread's handler is active, so a
        // message crossing threads would show up in `here`. It also keeps the two threads from
        // appending to `lines` at once.
        other.join();
        QWLogWarning("from this build");
    }
    QWLogWarning("after the build");
    QWSetLogSink(old);
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(here, std::vector<std::string>{"from this build"});
    EXPECT_EQ(elsewhere, std::vector<std::string>{"from the other build"});
}

// Every key the code raises must have a text, and the text must take exactly
// the arguments the call gives it: scan the sources for the calls that take a
// key and look each literal up.
TEST(QWTextTable, EveryKeyRaisedInTheSourcesHasATextTakingItsArguments) {
    // Group 1 is the call up to its key and group 2 the key without quotes. In QWGenerateError the
    // key comes fourth, so three arguments are passed over first.
    const std::regex call(
        R"re((QWGenerateError\s*\([^,]+,[^,]+,[^,]+,|QWLocalizedText\s*\(|appText\s*\(|QWLogText\s*\(|QWTextForKey\s*\()\s*"((?:[^"\\]|\\.)*)")re");
    // A set reports the same problem in one file only once.
    std::set<std::string> problems;
    size_t seen = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(FOLDER2HFS_SOURCE_DIR) / "src")) {
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        const std::string file = entry.path().filename().string();
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
            const std::string key = (*it)[2];
            ++seen;
            if (key.empty()) continue;
            if (!QWHasTextForKey(key)) {
                problems.insert("no text for key " + key + " (" + file + ")");
                continue;
            }
            // This call asks for the raw text and passes no arguments, so there is nothing to
            // compare.
            if ((*it)[1].str().rfind("QWTextForKey", 0) == 0) continue;
            // The match ends with the key's closing quote, so this is the position just after it.
            const size_t given = argumentsAfterKey(source, static_cast<size_t>(it->position(0) + it->length(0)));
            const size_t taken = placeholdersIn(QWTextForKey(key));
            if (given != taken) {
                problems.insert("key " + key + " (" + file + ") is given " + std::to_string(given) +
                                " arguments, its text takes " + std::to_string(taken));
            }
        }
    }
    // If the scan matched no call at all, the problem list would be empty and the test would pass
    // without checking anything.
    EXPECT_GT(seen, 0u);
    for (const auto& problem : problems) ADD_FAILURE() << problem;
}

// A key that names its placeholders ("CREATE_FAILED %@", "%@ 0x%lx") must
// have a text with exactly as many, or arguments would be dropped.
TEST(QWTextTable, TextsTakeTheArgumentsTheirKeysName) {
    // Matches %@ and x, d or u with an optional l, so "%@ 0x%lx" names two.
    const std::regex keyPlaceholder(R"(%(@|l?[xdu]))");
    const std::regex textPlaceholder(R"(\{[^{}]*\})");
    for (std::string_view key : QWAllTextKeys()) {
        const std::string k(key), text(QWTextForKey(key));
        const auto named = std::distance(std::sregex_iterator(k.begin(), k.end(), keyPlaceholder), std::sregex_iterator());
        if (named == 0) continue;
        const auto taken = std::distance(std::sregex_iterator(text.begin(), text.end(), textPlaceholder), std::sregex_iterator());
        EXPECT_EQ(named, taken) << "key \"" << k << "\" has the text \"" << text << "\"";
    }
}

TEST(FileHandle, BufferedWritesAndReadsSeeEachOther) {
    test::TempDir dir;
    auto path = dir / "f";
    test::writeFile(path, std::string());
    auto fh = FileHandle::fileHandleForUpdating(path);
    ASSERT_TRUE(fh);
    std::vector<uint8_t> big(200000);
    // The cast wraps at 256, and neighbouring bytes differ, so data read from a shifted offset
    // would not match.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    fh->writeData(big);
    fh->seekToFileOffset(10);
    const uint8_t patch[] = {1, 2, 3};
    fh->writeData(patch);
    // The patch lies inside the existing data, so the length must not grow.
    EXPECT_EQ(fh->seekToEndOfFile(), big.size());
    fh->seekToFileOffset(8);
    Bytes got = fh->readDataOfLength(6);
    // Reading from 8 spans both sides of the patch: two old bytes, the three new ones at 10 to 12,
    // then byte 13.
    EXPECT_EQ(got, (Bytes{big[8], big[9], 1, 2, 3, big[13]}));
    fh->seekToFileOffset(big.size() - 2);
    EXPECT_EQ(fh->readDataOfLength(10).size(), 2u);  // short read at end of file
    // Closed before the file is read by its path, so that buffered writes are on disk.
    fh->closeFile();
    auto onDisk = test::readFile(path);
    big[10] = 1, big[11] = 2, big[12] = 3;
    EXPECT_EQ(onDisk, big);
}

TEST(FileHandle, FailuresAreNamedExceptionsOrErrors) {
    test::TempDir dir;
    Error error;
    EXPECT_FALSE(FileHandle::fileHandleForReading(dir / "missing", &error));
    EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
    test::writeFile(dir / "ro", std::string("x"));
    // Opening for reading succeeds; the failure comes as an exception at the write.
    auto fh = FileHandle::fileHandleForReading(dir / "ro");
    ASSERT_TRUE(fh);
    const uint8_t b = 0;
    try {
        fh->writeData(std::span<const uint8_t>(&b, 1));
        FAIL() << "write to a read-only handle must throw";
    } catch (const FileHandleException& e) {
        EXPECT_EQ(e.name(), "FileHandleOperationException");
        EXPECT_FALSE(e.reason().empty());
    }
}

TEST(QWFileInfo, ReportsDatesSizesAndNeutralFinderFields) {
    test::TempDir dir;
    test::writeFile(dir / "f", std::string(1234, 'a'));
    // The link's target need not exist; its text is 12 characters long, the size expected below.
    std::filesystem::create_symlink("../Documents", dir / "link");
    auto info = QWFileInfo::fileInfoWithURL(dir / "f");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->logicalSizeOfDataFork(), 1234);
    EXPECT_EQ(info->logicalSizeOfResourceFork(), 0);
    EXPECT_EQ(info->typeCode(), 0u);
    EXPECT_FALSE(info->isImmutable());
    ASSERT_TRUE(info->modificationDate());
    // The offset turns Unix time into the host date scale, with a minute's tolerance for the
    // clock.
    EXPECT_NEAR(*info->modificationDate(), static_cast<double>(::time(nullptr)) - kHostDateUnixOffset, 60);
    auto link = QWFileInfo::fileInfoWithURL(dir / "link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->logicalSizeOfDataFork(), 12);  // the link's text, not its target
    Error error;
    EXPECT_FALSE(QWFileInfo::fileInfoWithURL(dir / "missing", &error));
    EXPECT_EQ(error.code, ENOENT);
}

}  // namespace
}  // namespace hfs
