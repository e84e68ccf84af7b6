/*
 * Compares, searches, trims, case-folds, copies, splits and joins text one byte at a time, without
 * decoding UTF-8. The functions built on the C string calls read up to the first NUL, while
 * prefix, suffix, splitting and case conversion go by length(). Value-returning forms make a local
 * string and hand it to the form that works in place or through an output argument. Most output
 * arguments are overwritten, but the splitters that fill a std::vector append to it.
 */
#include "vantor-common/qvl-basic/core/StringUtils.h"

#include <strings.h>

#include <cstring>

namespace {

// Bytes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. The direct range
// test works for negative char values, which isspace does not accept.
bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Signed comparison on purpose: every byte with the high bit set is blank.
bool isWideBlank(char c) {
  // The cast fixes the result on platforms where plain char is unsigned. Byte 0xC3 becomes -61,
  // which is below 0x21, so a trim with this test also strips UTF-8 letters outside ASCII from
  // both ends.
  signed char s = static_cast<signed char>(c);
  return s < 0x21 || s == 0x7F;
}

}  // namespace

bool cased_equals(const QVSTR& a, const QVSTR& b) {
  // The length test keeps "ab" from equalling a longer text that has a NUL after "ab", where
  // strcmp alone would stop and report a match.
  return a.length() == b.length() && std::strcmp(a.ptr(), b.ptr()) == 0;
}
int cased_compare(const QVSTR& a, const QVSTR& b) {
  return std::strcmp(a.ptr(), b.ptr());
}
bool limited_cased_equals(const QVSTR& a, const QVSTR& b, int n) {
  // strncmp takes an unsigned count, so without the guard a negative n would turn into a huge
  // limit.
  return n <= 0 || std::strncmp(a.ptr(), b.ptr(), n) == 0;
}
int limited_cased_compare(const QVSTR& a, const QVSTR& b, int n) {
  return n <= 0 ? 0 : std::strncmp(a.ptr(), b.ptr(), n);
}
bool equals_nocase(const QVSTR& a, const QVSTR& b) {
  return strcasecmp(a.ptr(), b.ptr()) == 0;
}
int compare_nocase(const QVSTR& a, const QVSTR& b) {
  return strcasecmp(a.ptr(), b.ptr());
}
bool limited_equals_nocase(const QVSTR& a, const QVSTR& b, int n) {
  return n <= 0 || strncasecmp(a.ptr(), b.ptr(), n) == 0;
}
int limited_compare_nocase(const QVSTR& a, const QVSTR& b, int n) {
  return n <= 0 ? 0 : strncasecmp(a.ptr(), b.ptr(), n);
}

int limited_string_length(const QVSTR& v, int n) {
  return n < v.length() ? n : v.length();
}

int string_findchar(const QVSTR& v, char c) {
  if (v.is_empty()) return -1;
  // strchr also matches the terminator: searching a non-empty text for '\0' gives the index of its
  // first NUL, not -1.
  const char* p = std::strchr(v.ptr(), c);
  return p == nullptr ? -1 : static_cast<int>(p - v.ptr());
}

int string_reversefind(const QVSTR& v, char c) {
  if (v.is_empty()) return -1;
  const char* p = std::strrchr(v.ptr(), c);
  return p == nullptr ? -1 : static_cast<int>(p - v.ptr());
}

bool string_starts_with(const QVSTR& v, const QVSTR& prefix) {
  // Keeps memcmp inside v. An empty prefix passes and matches every text.
  if (prefix.length() > v.length()) return false;
  return std::memcmp(v.ptr(), prefix.ptr(), prefix.length()) == 0;
}

bool string_ends_with(const QVSTR& v, const QVSTR& suffix) {
  if (suffix.length() > v.length()) return false;
  // Compares the last suffix.length() bytes: for "report.txt" and ".txt" the start is 10 - 4 = 6.
  return std::memcmp(v.ptr() + (v.length() - suffix.length()), suffix.ptr(), suffix.length()) == 0;
}

bool has_control_character(const std::string& s) {
  // Iterating as unsigned char matters: as signed values, bytes from 0x80 up would be negative and
  // pass the test below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string escape_control_characters(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  // Writes one byte as two hex digits, high half first: 0x1b gives \x1b.
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The 0 stands for the end of the text, so a final lone 0xc2 falls outside the C1 range and is
    // copied as it is.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // U+0085 arrives as the bytes c2 85 and leaves as \xc2\x85. The extra step of i below keeps
      // the second byte from being copied raw as well.
      escape(c);
      escape(next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_blank(const std::string& s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  // The empty text counts as blank.
  return true;
}

std::string& string_ltrim(std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  s.erase(0, i);
  return s;
}

std::string& string_rtrim(std::string& s) {
  size_t n = s.size();
  while (n > 0 && isSpace(s[n - 1])) --n;
  s.resize(n);
  return s;
}

std::string& string_trim(std::string& s) {
  // Trimming the right end first leaves fewer bytes for the erase at the front to move.
  return string_ltrim(string_rtrim(s));
}

std::string& string_trim(std::string& out, const QVSTR& in) {
  const char* p = in.ptr();
  int begin = 0;
  // end is one past the last kept byte. Both loops stop when the two marks meet, so a text of
  // blanks alone gives an empty result.
  int end = in.length();
  while (begin < end && isWideBlank(p[begin])) ++begin;
  while (end > begin && isWideBlank(p[end - 1])) --end;
  out.assign(p + begin, end - begin);
  return out;
}

char char_toupper(char c) {
  // Changes ASCII letters only, independent of the locale, so the bytes of UTF-8 sequences stay
  // intact.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char char_tolower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string& string_toupper(std::string& s) {
  for (char& c : s) c = char_toupper(c);
  return s;
}

std::string& string_tolower(std::string& s) {
  for (char& c : s) c = char_tolower(c);
  return s;
}

std::string& string_toupper(std::string& out, const QVSTR& in) {
  out.assign(in.ptr(), in.length());
  return string_toupper(out);
}

std::string& string_tolower(std::string& out, const QVSTR& in) {
  out.assign(in.ptr(), in.length());
  return string_tolower(out);
}

std::string upcased(const std::string& s) {
  std::string r = s;
  return string_toupper(r);
}

std::string downcased(const std::string& s) {
  std::string r = s;
  return string_tolower(r);
}

int string_copy(char* dst, int capacity, const QVSTR& v) {
  return limited_string_copy(dst, capacity, v, v.length());
}

int limited_string_copy(char* dst, int capacity, const QVSTR& v, int limit) {
  // With no room even for the terminator, dst is not touched.
  if (capacity <= 0) return 0;
  int n = v.length();
  // The smallest bound wins: capacity 4, text "abcdef" and limit 10 take n from 6 to 3, so dst
  // holds "abc" and its NUL. A negative limit ends as 0 and gives an empty string.
  if (n > capacity - 1) n = capacity - 1;
  if (n > limit) n = limit;
  if (n < 0) n = 0;
  std::memcpy(dst, v.ptr(), n);
  dst[n] = '\0';
  return n;
}

bool split_string(const std::string& in, std::string& head, std::string& tail, const std::string& separator) {
  // Cuts at the first occurrence. Without one, head and tail keep their old contents. in must not
  // be the same string as head, which is overwritten before tail is cut.
  size_t at = in.find(separator);
  if (at == std::string::npos) return false;
  head = in.substr(0, at);
  tail = in.substr(at + separator.size());
  return true;
}

void split_string(const std::string& in, char separator, std::vector<std::string>& out) {
  size_t start = 0;
  // "a,,b," yields "a", "" and "b": the last start equals in.size() and ends the loop. Empty input
  // yields nothing.
  while (start < in.size()) {
    size_t at = in.find(separator, start);
    if (at == std::string::npos) {
      out.push_back(in.substr(start));
      return;
    }
    out.push_back(in.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> split_string(const std::string& in, char separator) {
  std::vector<std::string> out;
  split_string(in, separator, out);
  return out;
}

void split_string_by_ws(const std::string& in, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < in.size()) {
    while (i < in.size() && isSpace(in[i])) ++i;
    size_t start = i;
    while (i < in.size() && !isSpace(in[i])) ++i;
    // Trailing white space leaves i equal to start, and this test drops the empty field that would
    // follow.
    if (i > start) out.push_back(in.substr(start, i - start));
  }
}

void split_string(StringVector& out, const QVSTR& in, int separator) {
  out.clear();
  const char* p = in.ptr();
  std::string field;
  for (int i = 0; i < in.length(); ++i) {
    // The byte is compared as a signed value, so a separator with the high bit set must be passed
    // as a negative number: byte 0xA7 matches -89, not 167.
    if (static_cast<signed char>(p[i]) == separator) {
      out.append(field);
      field.clear();
    } else {
      field += p[i];
    }
  }
  // Runs even when nothing was read, so empty input gives one empty field.
  out.append(field);
}

bool split_string_pair(std::string& head, std::string& tail, const QVSTR& in, int separator) {
  const char* p = in.ptr();
  for (int i = 0; i < in.length(); ++i) {
    if (static_cast<signed char>(p[i]) == separator) {
      head.assign(p, i);
      tail.assign(p + i + 1, in.length() - i - 1);
      return true;
    }
  }
  // Without a separator the whole text goes to head and tail is emptied, unlike the std::string
  // form, which leaves both alone.
  head.assign(p, in.length());
  tail.clear();
  return false;
}

std::string& join_string(std::string& out, char separator, const std::vector<std::string>& items) {
  out.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    // Goes by position, not by content, so empty items still get their separators.
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string join_string(char separator, const std::vector<std::string>& items) {
  std::string out;
  return join_string(out, separator, items);
}

std::string& join_string(std::string& out, const QVSTR& a1, const QVSTR& a2, const QVSTR& a3, const QVSTR& a4,
                         const QVSTR& a5, const QVSTR& a6, const QVSTR& a7, const QVSTR& a8, const QVSTR& a9,
                         const QVSTR& a10) {
  out.clear();
  for (const QVSTR* v : {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9, &a10}) {
    // The pieces follow one another with nothing between them, each read up to its first NUL.
    if (v->has_text()) out += v->ptr();
  }
  return out;
}
