// The texts people read: no exception class, error domain, errno name, code
// number or source name may show through any text of the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "support/FileHandle.h"
#include "support/QWError.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

// Words that belong to the program, not to its user, each with why.
const std::vector<std::pair<std::regex, const char*>> kCodeWords = {
    {std::regex("Exception"), "an exception class"},
    {std::regex("Domain"), "an error domain"},
    {std::regex("errno|strerror"), "a C library name"},
    {std::regex("\\bE[A-Z]{3,}\\b"), "an errno name (ENOSPC, EACCES)"},
    {std::regex("\\bNS[A-Z]|\\bQW[A-Z]|\\bHFS[A-Z][a-z]"), "a class or constant of the source"},
    {std::regex("::|nullptr|\\bstd\\b|\\bnull\\b"), "C++"},
    {std::regex("[Ss]ubclass|[Ss]uperclass"), "the program's class structure"},
    {std::regex("%@|%lu|%x"), "a placeholder of another syntax"},
    {std::regex("\\berror -?[0-9]+|\\bcode -?[0-9]+"), "an error code"},
};

// The debugging listings of the diagnostic log, which are for developers.
const std::set<std::string_view> kDiagnosticKeys = {
    "leaf nodes for BTree ID 0x%x:", "first leaf node: 0x%x last leaf node: 0x%x", "end of leaf nodes"};

// Walks the whole table rather than a list of keys, so a new text is covered without a change
// here.
TEST(QWTextTableMessages, NoTextShowsCodeWords) {
    for (std::string_view key : QWAllTextKeys()) {
        // Skipped by exact key: rewording one of these keys in the table brings its text under the
        // check.
        if (kDiagnosticKeys.count(key) != 0) continue;
        const std::string text(QWTextForKey(key));
        // Goes on after a hit, so one run shows every unwanted word in every text.
        for (const auto& [word, what] : kCodeWords)
            EXPECT_FALSE(std::regex_search(text, word)) << "\"" << key << "\" shows " << what << ": " << text;
    }
}

// Errors without a description read as a sentence too.
TEST(QWTextTableMessages, ErrorsWithoutADescriptionReadAsSentences) {
    // The empty descriptions make QWErrorText build its text from domain and code alone. The last
    // entry has a domain the program doesn't define, for the general fallback.
    const std::vector<Error> errors = {
        {std::string(NSCocoaErrorDomain), NSFileReadCorruptFileError, ""},
        {std::string(NSCocoaErrorDomain), NSFileReadUnsupportedSchemeError, ""},
        {std::string(NSCocoaErrorDomain), NSFileWriteUnknownError, ""},
        {std::string(NSCocoaErrorDomain), NSFileWriteUnsupportedSchemeError, ""},
        {std::string(NSCocoaErrorDomain), NSUserCancelledError, ""},
        {std::string(NSPOSIXErrorDomain), ENOSPC, ""},
        {std::string(QWErrorDomain), QWNodeFullErrorCode, ""},
        {std::string(NSOSStatusErrorDomain), QWUnimplementedErrorCode, ""},
        {"SomeOtherDomain", 17, ""},
    };
    for (const Error& error : errors) {
        const std::string text = QWErrorText(error);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("Domain"), std::string::npos) << text;
        // A plain substring search: for code 17, a text with 170 in it would fail as well.
        EXPECT_EQ(text.find(std::to_string(error.code)), std::string::npos) << text;
    }
    // For POSIX errors the system's own wording is the whole text, with nothing added.
    EXPECT_EQ(QWErrorText({std::string(NSPOSIXErrorDomain), ENOSPC, ""}), std::strerror(ENOSPC));
}

// The operation picks the verb, the path stands in quotes and the errno becomes the system's
// wording: a failed write to /x/out.img on a full disk names all three.
TEST(QWTextTableMessages, AFailedWriteNamesTheFileAndTheReason) {
    Error error;
    QWGenerateFileHandleError(&error, FileHandleException(FileHandleException::Operation::Write, "/x/out.img", ENOSPC));
    // strerror may reuse its buffer on the next call, so its text is copied into a string at once.
    EXPECT_EQ(error.description, "Could not write '/x/out.img': " + std::string(std::strerror(ENOSPC)));
    EXPECT_EQ(error.code, ENOSPC);
    // The slot still holds the write error; the new one must replace its text fully.
    QWGenerateFileHandleError(&error, FileHandleException(FileHandleException::Operation::Read, "/x/in", EIO));
    EXPECT_EQ(error.description, "Could not read '/x/in': " + std::string(std::strerror(EIO)));
}

}  // namespace
}  // namespace hfs
