// UTF-8 for the line editor. Bytes that are not valid UTF-8 are kept as
// code points 0xDC80 to 0xDCFF (the byte plus 0xDC00), so a line with
// invalid bytes comes back exactly as it was typed.
#pragma once

#include <cstddef>
#include <string>

namespace lineedit {

constexpr char32_t kEscapedByteBase = 0xDC00;

inline bool isEscapedByte(char32_t cp) {
  return cp >= kEscapedByteBase + 0x80 && cp <= kEscapedByteBase + 0xFF;
}

// Number of bytes a sequence with this lead byte has; 0 for a byte that
// cannot begin one.
int utf8SequenceLength(unsigned char lead);

// Decodes one sequence of exactly `n` bytes (n from utf8SequenceLength);
// false for overlong forms, surrogates, values past U+10FFFF and bad
// continuation bytes.
bool utf8Decode(const unsigned char* bytes, int n, char32_t& cp);

// Decodes a whole text; invalid bytes become escaped bytes.
std::u32string utf8ToCodePoints(const std::string& text);

// Appends the code point; an escaped byte is appended as that raw byte.
void appendUtf8(std::string& out, char32_t cp);
std::string codePointsToUtf8(const std::u32string& text);

// Columns the code point takes on a terminal: 0 for combining marks, 2 for
// wide East Asian characters and emoji, 1 otherwise. Control characters
// are shown as ^X by the editor and take 2.
int displayWidth(char32_t cp);

// Columns a prompt takes: escape sequences take none and only what follows
// its last line break counts.
int promptWidth(const std::string& prompt);

}  // namespace lineedit
