/*
 * Converts text between UTF-8 bytes and code points without losing a byte, and counts the terminal
 * columns that text takes. Decoding goes through the sequence length of the lead byte and then a
 * strict check of the whole sequence; a byte that fails is kept as an escaped code point, which
 * encoding turns back into that byte. The width functions work on the decoded code points, so a
 * prompt is stripped of escape sequences first, then decoded and summed. No state is shared
 * between calls.
 */
#include "velsh/lineedit/Utf8.h"

#include <iterator>

namespace lineedit {

int utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only values past U+10FFFF,
  // so both fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool utf8Decode(const unsigned char* bytes, int n, char32_t& cp) {
  if (n == 1) {
    if (bytes[0] >= 0x80) return false;
    cp = bytes[0];
    return true;
  }
  if (n < 2 || n > 4 || utf8SequenceLength(bytes[0]) != n) return false;
  // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  char32_t value = bytes[0] & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return false;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  static const char32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  // The lead byte alone doesn't rule these out: E0 80 80 would give 0, below the minimum 0x800.
  // Refusing surrogates also keeps decoded text apart from the escaped bytes.
  if (value < kMinimum[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  return true;
}

std::u32string utf8ToCodePoints(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    int n = utf8SequenceLength(bytes[i]);
    char32_t cp = 0;
    // The length test must come first, because utf8Decode reads all n bytes.
    if (n > 0 && i + static_cast<size_t>(n) <= text.size() && utf8Decode(bytes + i, n, cp)) {
      out.push_back(cp);
      i += static_cast<size_t>(n);
    } else {
      // Only one byte is given up, so decoding resumes at the next: E2 82 41 becomes 0xDCE2,
      // 0xDC82, 'A'.
      out.push_back(kEscapedByteBase + bytes[i]);
      ++i;
    }
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  // Tested first, as 0xDC80 to 0xDCFF would otherwise be encoded as three bytes.
  if (isEscapedByte(cp)) {
    out.push_back(static_cast<char>(cp - kEscapedByteBase));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string codePointsToUtf8(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) appendUtf8(out, cp);
  return out;
}

namespace {

struct Range {
  char32_t first, last;
};

bool inRanges(char32_t cp, const Range* ranges, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (cp >= ranges[i].first && cp <= ranges[i].last) return true;
  return false;
}

constexpr Range kCombining[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
                                {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                                {0xFE20, 0xFE2F}};
constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},  {0x3400, 0x4DBF},
                           {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},  {0xF900, 0xFAFF},
                           {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F},
                           {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

}  // namespace

int displayWidth(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return 2;
  // Both tables start at 0x300 or above; a range added below that would have no effect here.
  if (cp < 0x300) return 1;
  if (inRanges(cp, kCombining, std::size(kCombining))) return 0;
  if (inRanges(cp, kWide, std::size(kWide))) return 2;
  return 1;
}

int promptWidth(const std::string& prompt) {
  std::string visible;
  for (size_t i = 0; i < prompt.size(); ++i) {
    char c = prompt[i];
    if (c == '\x1b') {
      // CSI: parameters up to the final byte; any other escape: one byte.
      if (i + 1 < prompt.size() && prompt[i + 1] == '[') {
        // '[' itself lies in the final-byte range, so it is stepped over before the search. The
        // loop's own ++i then passes the final byte.
        i += 2;
        while (i < prompt.size() && !(prompt[i] >= 0x40 && prompt[i] <= 0x7E)) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\n' || c == '\r') {
      visible.clear();
      continue;
    }
    visible.push_back(c);
  }
  int width = 0;
  // Control characters count 0 here, unlike the 2 of displayWidth.
  for (char32_t cp : utf8ToCodePoints(visible)) width += (cp < 0x20 || cp == 0x7F) ? 0 : displayWidth(cp);
  return width;
}

}  // namespace lineedit
