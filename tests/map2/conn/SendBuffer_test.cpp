// The send buffer: growth by doubling, contents kept across growth, and
// shrinking back when cleared.
#include "map2/conn/SendBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "map2/conn/ConnTestSupport.h"

namespace {

// Capacity starts at 4096 and doubles until the contents fit. An exact fit does not grow it, while
// 10000 bytes go past 8192 to 16384, and 1 + 4095 + 4096 + 1 = 8193 needs 16384 for a single byte.
TEST(SendBufferTest, GrowsByDoublingAndKeepsTheBytesInOrder) {
  struct Case {
    std::vector<size_t> appends;
    uint64_t capacity;
  };
  const Case cases[] = {
      {{}, 4096},  {{4096}, 4096}, {{4096, 1}, 8192}, {{10000}, 16384}, {{1, 4095, 4096, 1}, 16384},
      {{0}, 4096},
  };
  for (const Case& c : cases) {
    SendBuffer buffer;
    std::string expected;
    char next = 'a';
    for (size_t n : c.appends) {
      std::string chunk(n, next);
      // Each append gets its own letter, so bytes lost or swapped while growing show up in the
      // comparison.
      next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      buffer.append(chunk.data(), chunk.size());
      expected += chunk;
    }
    EXPECT_EQ(buffer.capacity, c.capacity) << expected.size();
    ASSERT_EQ(buffer.length, expected.size());
    EXPECT_EQ(std::string(buffer.data, buffer.length), expected);
  }
}

TEST(SendBufferTest, StreamsStringsWithoutTerminator) {
  SendBuffer buffer;
  // The explicit length keeps the NUL inside the last string: 12 + 0 + 3 gives the 15 bytes
  // expected below.
  buffer << std::string("status 7 {}\n") << std::string() << std::string("a\0b", 3);
  EXPECT_EQ(std::string(buffer.data, buffer.length), std::string("status 7 {}\na\0b", 15));
}

TEST(SendBufferTest, ClearEmptiesAndShrinksToTheInitialBlock) {
  SendBuffer grown;
  std::string big(10000, 'x');
  grown.append(big.data(), big.size());
  ASSERT_EQ(grown.capacity, 16384u);
  grown.clear();
  EXPECT_EQ(grown.capacity, 4096u);
  EXPECT_EQ(grown.length, 0u);
  // Usable again after shrinking.
  grown << std::string("again");
  EXPECT_EQ(std::string(grown.data, grown.length), "again");

  SendBuffer small;
  small << std::string(4096, 'y');
  // Exactly full but never grown, so clear() has nothing to shrink and must keep this block.
  const char* block = small.data;
  small.clear();
  EXPECT_EQ(small.capacity, 4096u);
  EXPECT_EQ(small.length, 0u);
  EXPECT_EQ(small.data, block);  // no reallocation at the initial size
}

TEST(SendBufferTest, ALengthPastMemoryAddsNothingAndKeepsTheContents) {
  conntest::LogLines log;
  SendBuffer buffer;
  buffer << std::string("keep");
  const char byte = 'x';
  // 4 + ULONG_MAX wraps round to 3, which would pass a plain check against 4096; the one real byte
  // behind the pointer must not be read past.
  buffer.append(&byte, ULONG_MAX);  // length + count wraps: never copied
  EXPECT_EQ(std::string(buffer.data, buffer.length), "keep");
  EXPECT_EQ(buffer.capacity, 4096u);
  EXPECT_EQ(log.line("SendBuffer::append(): out of memory!"),
            "SendBuffer::append(): out of memory!: capacity=4096");
}

}  // namespace
