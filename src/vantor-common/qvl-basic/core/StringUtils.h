// Free functions over text: comparison, search, trimming, case, copying into
// caller buffers, splitting and joining. None of them throws or logs.
#pragma once

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/QVSTR.h"
#include "vantor-common/qvl-basic/core/StringVector.h"

// Comparisons stop at the first NUL of either text and compare bytes unsigned.
bool cased_equals(const QVSTR& a, const QVSTR& b);
int cased_compare(const QVSTR& a, const QVSTR& b);
bool limited_cased_equals(const QVSTR& a, const QVSTR& b, int n);
int limited_cased_compare(const QVSTR& a, const QVSTR& b, int n);
bool equals_nocase(const QVSTR& a, const QVSTR& b);
int compare_nocase(const QVSTR& a, const QVSTR& b);
bool limited_equals_nocase(const QVSTR& a, const QVSTR& b, int n);
int limited_compare_nocase(const QVSTR& a, const QVSTR& b, int n);

int limited_string_length(const QVSTR& v, int n);
int string_findchar(const QVSTR& v, char c);
int string_reversefind(const QVSTR& v, char c);
bool string_starts_with(const QVSTR& v, const QVSTR& prefix);
bool string_ends_with(const QVSTR& v, const QVSTR& suffix);
bool is_blank(const std::string& s);
// A C0 control character or DEL: text that must stay on one line of a file.
bool has_control_character(const std::string& s);
// Outside text (names from DNS answers, the manager's labels) for a view
// an operator reads: C0 controls, DEL and the C1 controls in their UTF-8
// form become \xNN per byte, so the text cannot break lines or drive the
// terminal. Everything else stands as it is, so escaping twice changes
// nothing.
std::string escape_control_characters(const std::string& s);

// In place; white space is the six C-locale blanks only.
std::string& string_ltrim(std::string& s);
std::string& string_rtrim(std::string& s);
std::string& string_trim(std::string& s);
// Wider set: every byte up to 0x20, 0x7F and every byte with the high bit set.
std::string& string_trim(std::string& out, const QVSTR& in);

char char_toupper(char c);
char char_tolower(char c);
std::string& string_toupper(std::string& s);
std::string& string_tolower(std::string& s);
std::string& string_toupper(std::string& out, const QVSTR& in);
std::string& string_tolower(std::string& out, const QVSTR& in);
std::string upcased(const std::string& s);
std::string downcased(const std::string& s);

// Both return the number of bytes copied and always NUL-terminate when
// capacity > 0.
int string_copy(char* dst, int capacity, const QVSTR& v);
int limited_string_copy(char* dst, int capacity, const QVSTR& v, int limit);

bool split_string(const std::string& in, std::string& head, std::string& tail, const std::string& separator);
// Reads fields as lines ended by the separator: a trailing separator adds no
// empty field.
void split_string(const std::string& in, char separator, std::vector<std::string>& out);
std::vector<std::string> split_string(const std::string& in, char separator);
void split_string_by_ws(const std::string& in, std::vector<std::string>& out);
// Cuts at every separator: a trailing separator adds an empty field.
void split_string(StringVector& out, const QVSTR& in, int separator);
bool split_string_pair(std::string& head, std::string& tail, const QVSTR& in, int separator);

std::string& join_string(std::string& out, char separator, const std::vector<std::string>& items);
std::string join_string(char separator, const std::vector<std::string>& items);

template <std::input_iterator It>
std::string join_string(It first, It last, char separator) {
  std::ostringstream os;
  for (It it = first; it != last; ++it) {
    if (it != first) os << separator;
    os << *it;
  }
  return os.str();
}

std::string& join_string(std::string& out, const QVSTR& a1, const QVSTR& a2 = QVSTR::empty(),
                         const QVSTR& a3 = QVSTR::empty(), const QVSTR& a4 = QVSTR::empty(),
                         const QVSTR& a5 = QVSTR::empty(), const QVSTR& a6 = QVSTR::empty(),
                         const QVSTR& a7 = QVSTR::empty(), const QVSTR& a8 = QVSTR::empty(),
                         const QVSTR& a9 = QVSTR::empty(), const QVSTR& a10 = QVSTR::empty());
