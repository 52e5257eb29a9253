// Host text (UTF-8) made Mac OS Roman, for names and for the contents of
// TEXT files.
//
// The text is put into NFC, so that a letter with a combining accent becomes
// the precomposed letter Mac OS Roman holds; every run of characters Mac OS
// Roman lacks is transliterated to Latin ("Any-Latin; Latin-ASCII": 日本語
// becomes "ri ben yu"), and whatever is still without a byte becomes '_'.
// ':' stays ':' here (HFS names store it as '/'; the name mapping does that).
// Invalid UTF-8 decodes with replacement characters, which become '_'.
// "Mac OS Roman" is the thread's name encoding (codec/HFSNameEncoding.h):
// under a Japanese scope 日本語 keeps its Shift-JIS bytes and only what Mac
// Japanese lacks is transliterated.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hfs {

using Bytes = std::vector<uint8_t>;

// The Mac OS Roman bytes of a UTF-8 text; empty only for an empty text.
Bytes MacRomanFromUTF8(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUTF8(std::span<const uint8_t> bytes);

// Converts a UTF-8 text file into Mac OS Roman text as it streams by: LF and
// CR LF become CR, a leading byte order mark is dropped, the characters are
// converted as above. The text is converted in pieces of at most 16 KiB cut
// at line ends (a longer line at a normalisation boundary), chosen by the
// contents alone, so the same input gives the same output however it is fed.
class MacRomanTextConverter {
public:
    // Converts what can be converted of `input` so far, appending to `output`.
    void add(std::span<const uint8_t> input, Bytes& output);
    // Converts the rest; call once at the end of the input.
    void finish(Bytes& output);
    // False once any of the input was not well-formed UTF-8.
    bool inputWasValidUTF8() const { return valid_; }

private:
    void convertReady(Bytes& output, bool atEnd);
    void convertPiece(size_t length, Bytes& output);

    Bytes pending_;          // input not converted yet
    size_t consumed_ = 0;    // bytes of pending_ already handled
    bool started_ = false;   // past the place of a byte order mark
    bool afterCR_ = false;   // the last line ended with CR: an LF right after it is part of that line end
    bool valid_ = true;
};

}  // namespace hfs
