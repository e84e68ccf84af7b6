/*
 * Checks the text a container summary streams out: the elements up to a limit, a count of those
 * left over, and an optional marked element.
 */
#include "vantor-common/qvl-basic/log/Summarize.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <typename S>
std::string textSummarize(const S& s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

// A marked element within the limit gets a star in place; one beyond it is appended as "it=". With
// limit 3 and mark 3, d is the fourth of five, so the text ends in "... (2 more), it=d".
TEST(Summarize, LimitCountAndMark) {
  const std::vector<std::string> v{"a", "b", "c", "d", "e"};
  const std::string more = "more";
  const struct {
    unsigned limit;
    int marked;  // -1: none
    const char* text;
  } cases[] = {
      {3, -1, "a, b, c, ... (2 more)"}, {3, 3, "a, b, c, ... (2 more), it=d"},
      {3, 1, "a, *b, c, ... (2 more)"}, {5, -1, "a, b, c, d, e"},
      {9, 1, "a, *b, c, d, e"},         {0, -1, "... (5 more)"},
      {0, 4, "... (5 more), it=e"},
  };
  for (const auto& c : cases) {
    auto s = c.marked < 0 ? BasicLog::Summarize(v, more, c.limit)
                          : BasicLog::Summarize(v, v.begin() + c.marked, more, c.limit);
    EXPECT_EQ(textSummarize(s), c.text) << c.limit << " " << c.marked;
  }
}

TEST(Summarize, OtherContainersInTheirOwnOrder) {
  const std::string noun = "addresses";
  const std::vector<std::string> empty;
  EXPECT_EQ(textSummarize(BasicLog::Summarize(empty, noun, 0)), "");
  EXPECT_EQ(textSummarize(BasicLog::Summarize(empty, noun, 3)), "");
  const std::set<int> s{3, 1, 2, 9};
  // The set iterates as 1, 2, 3, 9, so a limit of 2 leaves two uncounted elements for the tail. A
  // container that just fits, as below, gets no tail.
  EXPECT_EQ(textSummarize(BasicLog::Summarize(s, noun, 2)), "1, 2, ... (2 addresses)");
  const std::vector<long> longs{-1, 2};
  EXPECT_EQ(textSummarize(BasicLog::Summarize(longs, noun, 2)), "-1, 2");
}

}  // namespace
