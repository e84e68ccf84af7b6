// The text view, the owning string list and the free string functions.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/QVSTR.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/StringVector.h"

namespace {

// Copies by pointer and length instead of relying on the terminator, so a wrong length shows up.
// The copy is made while a temporary view passed in is still alive.
std::string viewed(const QVSTR& v) {
  return std::string(v.ptr(), v.length());
}

// Text is viewed where it lies, whereas numbers, booleans and single characters are rendered to
// text first. Doubles get six decimals, so 2.5 becomes "2.500000".
TEST(QVSTRTest, BuildsFromEachKind) {
  std::string standard = "std text";
  // A typed null pointer selects the character pointer constructor, the case meant here.
  const char* nul = nullptr;
  EXPECT_EQ(viewed(QVSTR("abc")), "abc");
  EXPECT_EQ(QVSTR(standard).ptr(), standard.c_str());  // points at the caller's characters
  EXPECT_EQ(QVSTR(standard).length(), 8);
  EXPECT_EQ(viewed(QVSTR(-42)), "-42");
  EXPECT_EQ(viewed(QVSTR(2.5)), "2.500000");
  EXPECT_EQ(viewed(QVSTR(true)), "true");
  EXPECT_EQ(viewed(QVSTR(false)), "false");
  EXPECT_EQ(viewed(QVSTR('x')), "x");

  QVSTR fromNull(nul);
  // A null pointer becomes an empty view whose ptr() can still be read, so code using the view
  // needs no null check of its own.
  ASSERT_NE(fromNull.ptr(), nullptr);
  EXPECT_STREQ(fromNull.ptr(), "");
  EXPECT_TRUE(fromNull.is_empty());
  EXPECT_FALSE(fromNull.has_text());

  QVSTR nulChar('\0');
  // A view made from a character has length 1 even for NUL. Having text is decided by the length,
  // not by what the character is.
  EXPECT_EQ(nulChar.length(), 1);
  EXPECT_TRUE(string_hastext(nulChar));
}

// Written out in full, 1e300 has 301 digits before the point and six decimals after it, 308
// characters in all. Only the first 99 are kept, and strlen() giving the same 99 shows that the
// cut text is terminated.
TEST(QVSTRTest, LongDoubleIsCutToTheBuffer) {
  QVSTR v(1e300);
  EXPECT_EQ(v.length(), 99);
  EXPECT_EQ(std::strlen(v.ptr()), 99u);
  EXPECT_EQ(std::string(v.ptr(), 3), "100");
}

// finish() makes an existing view point at other text and updates the length with it; null gives
// the same empty state as in the constructor.
TEST(QVSTRTest, FinishRepointsAndSharedEmptyIsEmpty) {
  QVSTR v("first");
  v.finish("second one");
  EXPECT_EQ(viewed(v), "second one");
  v.finish(nullptr);
  EXPECT_EQ(v.length(), 0);
  EXPECT_STREQ(v.ptr(), "");
  // Equal addresses show that empty() hands out one shared object and not a new one per call.
  EXPECT_EQ(&QVSTR::empty(), &QVSTR::empty());
  EXPECT_TRUE(QVSTR::empty().is_empty());
}

// With two entries the valid indexes are 0 and 1. Both -1 and size() give an empty string instead
// of reading outside the list, so a caller cannot tell a missing entry from an empty one by
// fetch() alone.
TEST(StringVectorTest, FetchOutOfRangeGivesEmptyFallback) {
  StringVector list;
  list.append("a");
  list.append(std::string("b"));
  EXPECT_EQ(list.fetch(1), "b");
  EXPECT_EQ(list.fetch(-1), "");
  EXPECT_EQ(list.fetch(list.size()), "");
  EXPECT_FALSE(list.verify(2));
  EXPECT_TRUE(list.bounds(0));
}

TEST(StringVectorTest, StoreRemoveAndFind) {
  StringVector list;
  for (const char* s : {"zero", "One", "two", ""}) list.append(s);
  list.store(1, "ONE");
  // Storing past the end is ignored and does not lengthen the list; the size check further down
  // depends on that.
  list.store(9, "ignored");
  EXPECT_EQ(list.fetch(1), "ONE");
  EXPECT_EQ(list.cased_find("one"), -1);
  EXPECT_EQ(list.find_nocase("one"), 1);
  // An empty view never matches, even an empty entry.
  EXPECT_EQ(list.cased_find(""), -1);
  EXPECT_EQ(list.find_nocase(""), -1);
  list.remove(0);
  // Four entries less the one removed at index 0 leaves three; index 7 does not exist, so this
  // call changes nothing.
  list.remove(7);
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list.fetch(0), "ONE");
  EXPECT_EQ(list.fetch(1), "two");
  list.clear();
  EXPECT_EQ(list.size(), 0);
}

// Sorting by keys moves the values along, so a pair stays at one index. The digit in each value is
// its order among equal keys: a1 before a2 shows that equal keys are not swapped.
TEST(StringVectorTest, SortIsStableAndKeepsPairedValues) {
  StringVector keys;
  StringVector values;
  const char* k[] = {"b", "a", "c", "a", "b"};
  const char* v[] = {"b1", "a1", "c1", "a2", "b2"};
  for (int i = 0; i < 5; ++i) {
    keys.append(k[i]);
    values.append(v[i]);
  }
  StringVector::sort_strings(keys, values);
  std::vector<std::string> got;
  for (int i = 0; i < values.size(); ++i) got.push_back(keys.fetch(i) + "=" + values.fetch(i));
  EXPECT_EQ(got, (std::vector<std::string>{"a=a1", "a=a2", "b=b1", "b=b2", "c=c1"}));

  StringVector single;
  for (const char* s : {"B", "a", "A"}) single.append(s);
  // Order is by byte value, not by alphabet: 'A' is 0x41, 'B' is 0x42 and 'a' is 0x61, so capitals
  // come before small letters.
  single.sort_strings();
  EXPECT_EQ(single.fetch(0), "A");
  EXPECT_EQ(single.fetch(1), "B");
  EXPECT_EQ(single.fetch(2), "a");
}

// Compare functions give a negative, zero or positive number and the equals functions a bool. The
// limited forms look at the first n characters only: "abcX" and "abcY" are equal for 3 and differ
// for 4.
TEST(StringFunctionsTest, Comparisons) {
  EXPECT_TRUE(cased_equals("abc", std::string("abc")));
  EXPECT_FALSE(cased_equals("abc", "abd"));
  EXPECT_LT(cased_compare("abc", "abd"), 0);
  // Bytes compare unsigned: 0xE9 sorts after 'z'.
  EXPECT_GT(cased_compare("\xE9", "z"), 0);
  EXPECT_TRUE(limited_cased_equals("abcX", "abcY", 3));
  EXPECT_FALSE(limited_cased_equals("abcX", "abcY", 4));
  EXPECT_TRUE(equals_nocase("HeLLo", "hello"));
  EXPECT_EQ(compare_nocase("ABC", "abc"), 0);
  EXPECT_TRUE(limited_equals_nocase("ABCx", "abcy", 3));
  EXPECT_LT(limited_compare_nocase("abc", "ABD", 3), 0);
}

TEST(StringFunctionsTest, SearchAndAffixes) {
  EXPECT_EQ(string_findchar("a/b/c", '/'), 1);
  EXPECT_EQ(string_reversefind("a/b/c", '/'), 3);
  EXPECT_EQ(string_findchar("abc", 'x'), -1);
  // The search includes the terminator of a text that is not empty, so NUL is found at the index
  // equal to the length, here 3. The next view consists of a NUL itself, found at 0.
  EXPECT_EQ(string_findchar("abc", '\0'), 3);
  EXPECT_EQ(string_findchar('\0', '\0'), 0);
  EXPECT_EQ(string_findchar("", '\0'), -1);
  EXPECT_EQ(string_reversefind("", 'a'), -1);
  EXPECT_TRUE(string_starts_with("prefix-rest", "prefix"));
  EXPECT_TRUE(string_starts_with("abc", ""));
  // A text shorter than the affix cannot match; the length has to be compared before the
  // characters.
  EXPECT_FALSE(string_starts_with("ab", "abc"));
  EXPECT_TRUE(string_ends_with("file.conf", ".conf"));
  EXPECT_FALSE(string_ends_with("conf", "x.conf"));
  // Gives the smaller of the text's length and the limit.
  EXPECT_EQ(limited_string_length("abcdef", 3), 3);
  EXPECT_EQ(limited_string_length("ab", 3), 2);
}

// These overloads edit the caller's string and return it. The six blanks are space, tab, vertical
// tab, form feed, carriage return and line feed, and the first input has them all at its ends; the
// blanks around "=" are inside and stay.
TEST(StringFunctionsTest, InPlaceTrimsUseTheSixBlanks) {
  std::string s = " \t\v\fkey = value\r\n";
  EXPECT_EQ(string_trim(s), "key = value");
  std::string l = "  x  ";
  EXPECT_EQ(string_ltrim(l), "x  ");
  std::string r = "  x  ";
  EXPECT_EQ(string_rtrim(r), "  x");
  // The ends are UTF-8 bytes above 0x7F. They must stay, which a signed comparison with the space
  // character would get wrong.
  std::string high = "\xC3\xA9x\xC3\xA9";
  EXPECT_EQ(string_trim(high), "\xC3\xA9x\xC3\xA9");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_FALSE(is_blank(" a "));
}

// The overload that writes to a separate string cuts more than the in-place one: a UTF-8 letter at
// either end is lost, as in the first input where only "x" remains. Pick the overload with that in
// mind for text that is not ASCII.
TEST(StringFunctionsTest, ViewTrimTreatsControlDelAndHighBytesAsBlank) {
  std::string out = "stale";
  string_trim(out, "\t \xC3\xA9 x \x7F");
  EXPECT_EQ(out, "x");
  string_trim(out, "\x01\x7F\xFF");
  EXPECT_EQ(out, "");
  string_trim(out, " a b ");
  EXPECT_EQ(out, "a b");
}

// Each escaped byte becomes "\x" and two lower-case hex digits, so a newline, 0x0a, turns into
// "\x0a". A C1 control takes two bytes in UTF-8 and both are escaped.
TEST(StringFunctionsTest, ControlCharactersAreEscapedForViews) {
  struct Case {
    // A std::string carries its own length, which the row with an inner NUL needs: its six bytes
    // would end at the fifth if read as a C string.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain.example", "plain.example"},
      {"", ""},
      {std::string("a\nb\r\0c", 6), "a\\x0ab\\x0d\\x00c"},
      {"\x1b[2J\x7f\t", "\\x1b[2J\\x7f\\x09"},
      // The edges: 0x1f is the last C0 control, 0x20 and 0x7e are text.
      {"\x1f\x20\x7e", "\\x1f ~"},
      // U+0080 and U+009F are the C1 controls' edges; U+007F's byte after
      // 0xc2 is escaped alone, U+00A0 stands.
      {"\xc2\x80|\xc2\x9f|\xc2\xa0", "\\xc2\\x80|\\xc2\\x9f|\xc2\xa0"},
      {"\xc2\x7f", "\xc2\\x7f"},
      // C1 controls in UTF-8 (U+009B, CSI); other UTF-8 text stands.
      {"a\xc2\x9b"
       "b",
       "a\\xc2\\x9bb"},
      {"B\xc3\xbcro \xc2\xa0\xc2", "B\xc3\xbcro \xc2\xa0\xc2"},
      // A backslash stays: escaping twice changes nothing.
      {"x\\x0ay", "x\\x0ay"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_control_characters(c.in), c.out) << c.in;
    // Escaped output goes in again and must come out unchanged, so text that passes through two
    // layers is not escaped twice.
    EXPECT_EQ(escape_control_characters(c.out), c.out) << c.in;
    EXPECT_FALSE(has_control_character(escape_control_characters(c.in))) << c.in;
  }
}

// Only A to Z and a to z change. The two bytes of the accented letter pass through as they are, so
// UTF-8 text is not damaged.
TEST(StringFunctionsTest, CaseConversionIsAsciiOnly) {
  std::string s = "MiXeD-\xC3\x89";
  EXPECT_EQ(upcased(s), "MIXED-\xC3\x89");
  EXPECT_EQ(downcased(s), "mixed-\xC3\x89");
  std::string out;
  EXPECT_EQ(string_toupper(out, "abc"), "ABC");
  EXPECT_EQ(string_tolower(out, "ABC"), "abc");
  EXPECT_EQ(char_toupper('q'), 'Q');
  EXPECT_EQ(char_tolower('1'), '1');
}

// The size argument counts the terminator, and the result is the number of characters copied
// without it. Size 4 therefore takes "abc" from "abcdef" and returns 3.
TEST(StringFunctionsTest, CopiesIntoCallerBuffers) {
  char buf[8];
  std::memset(buf, 'z', sizeof(buf));
  EXPECT_EQ(string_copy(buf, 1, "abc"), 0);
  EXPECT_EQ(buf[0], '\0');
  // The fill character is still there, so a size of 1 writes the terminator and nothing after it.
  EXPECT_EQ(buf[1], 'z');
  EXPECT_EQ(string_copy(buf, 0, "abc"), 0);
  EXPECT_EQ(string_copy(buf, 4, "abcdef"), 3);
  EXPECT_STREQ(buf, "abc");
  // The last argument limits the characters taken from the source, apart from the room in the
  // buffer: 8 bytes are free, but only 2 characters are copied.
  EXPECT_EQ(limited_string_copy(buf, 8, "abcdef", 2), 2);
  EXPECT_STREQ(buf, "ab");
}

// Shared by the two split tests below, whose overloads differ in what they do with an empty field
// at the end.
struct LineSplitCase {
  std::string in;
  std::vector<std::string> fields;
};

// A separator at the very end closes the last field and opens no new one, so "a,b," has two fields
// and "," has one empty field. Empty fields in the middle are kept.
TEST(StringFunctionsTest, LineSplitDropsTrailingEmptyField) {
  const LineSplitCase cases[] = {
      {"a,b", {"a", "b"}}, {"a,b,", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {"", {}}, {",", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_string(c.in, ','), c.fields) << c.in;
  }
  std::vector<std::string> appended{"keep"};
  // With a vector to fill, the fields are added after what it already holds.
  split_string("x;y", ';', appended);
  EXPECT_EQ(appended, (std::vector<std::string>{"keep", "x", "y"}));
}

// Here n separators give n + 1 fields: "a,,b," has three commas and four fields, the last one
// empty. Unlike the vector overload, this one empties the list before filling it, so "stale" must
// not show up.
TEST(StringFunctionsTest, CuttingSplitKeepsEveryField) {
  const LineSplitCase cases[] = {
      {"a,b", {"a", "b"}},
      {"a,b,", {"a", "b", ""}},
      {"a,,b,", {"a", "", "b", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    StringVector out;
    out.append("stale");
    split_string(out, c.in, ',');
    std::vector<std::string> got(out.size());
    for (int i = 0; i < out.size(); ++i) got[i] = out.fetch(i);
    EXPECT_EQ(got, c.fields) << c.in;
  }
  // Separators of 128 and above never match a byte.
  StringVector out;
  split_string(out,
               "a\xE9"
               "b",
               0xE9);
  EXPECT_EQ(out.size(), 1);
}

// The text is cut at the first separator only, so the tail may contain further ones. If the
// separator is missing, the result is false and head and tail keep their old values.
TEST(StringFunctionsTest, SplitAtSeparatorStringAndPair) {
  std::string head = "h", tail = "t";
  EXPECT_FALSE(split_string("abc", head, tail, "::"));
  EXPECT_EQ(head, "h");
  EXPECT_EQ(tail, "t");
  EXPECT_TRUE(split_string("a::b::c", head, tail, "::"));
  EXPECT_EQ(head, "a");
  EXPECT_EQ(tail, "b::c");
  // An empty separator is found at the very start, so the head is empty and the tail is the whole
  // text.
  EXPECT_TRUE(split_string("abc", head, tail, ""));
  EXPECT_EQ(head, "");
  EXPECT_EQ(tail, "abc");

  // Unlike the call above, the pair form writes its outputs even without a separator: the whole
  // text becomes the head and the tail is emptied.
  EXPECT_FALSE(split_string_pair(head, tail, "key", '='));
  EXPECT_EQ(head, "key");
  EXPECT_EQ(tail, "");
  EXPECT_TRUE(split_string_pair(head, tail, "k=v=w", '='));
  EXPECT_EQ(head, "k");
  EXPECT_EQ(tail, "v=w");

  std::vector<std::string> words{"first"};
  // A run of blanks counts as one separator and blanks at the ends make no empty words. The words
  // are added after those already in the vector.
  split_string_by_ws("  one \t two\nthree  ", words);
  EXPECT_EQ(words, (std::vector<std::string>{"first", "one", "two", "three"}));
}

// Separators stand between items only, so one item comes out bare. The forms given an output
// string replace its old content.
TEST(StringFunctionsTest, Joins) {
  std::string out = "stale";
  EXPECT_EQ(join_string(out, ',', {}), "");
  EXPECT_EQ(join_string(out, ',', {"only"}), "only");
  EXPECT_EQ(join_string(':', {"a", "b", "c"}), "a:b:c");
  std::set<std::string> sorted{"b", "a"};
  EXPECT_EQ(join_string(sorted.begin(), sorted.end(), ' '), "a b");
  std::string name = "eth";
  // Without a separator the pieces are simply put together, each turned into text by its kind: 0
  // adds "0", the empty string adds nothing and true adds "true".
  EXPECT_EQ(join_string(out, "/sys/", name, 0, '/', "", true), "/sys/eth0/true");
}

}  // namespace
