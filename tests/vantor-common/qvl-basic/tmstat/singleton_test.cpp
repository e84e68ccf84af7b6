// The process's statistics singleton, views of scopes, and query arguments.
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "StoreFixture.h"

namespace {

// Checks the process-wide statistics objects, the views that merge writers' segments, and the
// small owning types for query arguments. The singleton tests share one store for the whole
// process, with a segment per thread, so their table names must not clash; the view tests use the
// fixture's store instead. Writers put counter rows into segments, a subscription view finds those
// segments by scope, and for_each_row hands each row to a callback as a plain struct.
struct CounterSingleton {
  uint32_t id;
  uint32_t pad;
  uint64_t hits;
};

// Offsets follow CounterSingleton: hits starts at byte 8, and the padding at byte 4 has no column.
// The last entry ends the list for callers that pass no count.
const tmcol kCounterColsSingleton[] = {{"id", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                                       {"hits", 8, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
                                       {nullptr, 0, 0, 0, TMCOL_RULE_END}};

using tmtest::onThread;

std::string runtimeError(const std::function<void()>& fn) {
  return tmtest::errorOf<std::runtime_error>(fn);
}

TEST(SingletonTest, EachThreadHasItsOwnPublishedSegment) {
  tmstat::Segment* mine = tmstat::Singleton::getSegment();
  EXPECT_EQ(tmstat::Singleton::getSegment(), mine);
  tmstat::Segment* other = nullptr;
  std::string otherLabel;
  // The label has to be read inside the thread, because the C call returns the segment of
  // whichever thread asks.
  onThread("stats_other", [&] {
    other = tmstat::Singleton::getSegment();
    otherLabel = tmstat_singleton_getsegment()->label;
  });
  EXPECT_NE(other, mine);
  EXPECT_NE(otherLabel.find("_stats_other"), std::string::npos) << otherLabel;
  EXPECT_EQ(tmstat_singleton_getsegment(), mine->getSegment());
  EXPECT_EQ(mine->getSegment()->published, 1u);
  EXPECT_EQ(tmstat_singleton_getenv(), tmstat::Singleton::getEnv());
  EXPECT_EQ(tmstat_singleton_getstore(), tmstat::Singleton::getStore());
  // The environment lies at the very start of the singleton object. The casts to void* allow
  // pointers of unrelated types to be compared.
  EXPECT_EQ(static_cast<void*>(tmstat::Singleton::getInstance()),
            static_cast<void*>(tmstat::Singleton::getEnv()));
}

TEST(SingletonTest, ReadersWalkTheRowsOfEveryWriterRolledUp) {
  // Each thread gets its own segment, so the same table name is declared twice, once per writer,
  // and only a view brings the two together.
  for (const char* name : {"walk_a", "walk_b"}) {
    onThread(name, [&] {
      tmstat::table<CounterSingleton> t(tmstat::Singleton::getSegment(), "walk_counters",
                                        kCounterColsSingleton);
      // Left in the table when the handles go: the segment outlives the thread.
      const CounterSingleton one{1, 0, 10}, two{2, 0, 5};
      tmstat_row_new(t.getTable(), nullptr, &one);
      tmstat_row_new(t.getTable(), nullptr, &two);
    });
  }
  tmstat::SubscriptionSegment view = tmstat::Singleton::getSubscriptionSegment("public");
  // Adding up gives the same totals whether rows arrive merged or one per writer: 10 + 10 for id 1
  // and 5 + 5 for id 2.
  std::map<uint32_t, uint64_t> seen;
  EXPECT_TRUE(view.for_each_row<CounterSingleton>("walk_counters",
                                                  [&](const CounterSingleton& c) { seen[c.id] += c.hits; }));
  EXPECT_EQ(seen, (std::map<uint32_t, uint64_t>{{1, 20}, {2, 10}}));
  int calls = 0;
  // A table that no writer declared is an empty walk, not a failure.
  EXPECT_TRUE(view.for_each_row<CounterSingleton>("walk_nothing", [&](const CounterSingleton&) { ++calls; }));
  EXPECT_EQ(calls, 0);
  // The walk must leave no row handles behind in the view.
  EXPECT_TRUE(tmsegment_idle(view.getSegment()));
}

class ViewTest : public tmtest::StoreTest {};

// Each case gets one step further before it fails: no such path, then a file with no content, then
// a folder that exists but has a 50-character name. The constructor takes names without the
// leading slash, hence the + 1.
TEST_F(ViewTest, SubscriptionFailuresThrowTheirTexts) {
  EXPECT_EQ(runtimeError([&] { tmstat::SubscriptionSegment(store(), "public"); }), "tmstore_status failure");
  tmfile* f;
  ASSERT_EQ(tmstore_mkdir(store(), "/public", 0), 0);
  ASSERT_EQ(tmstore_openfile(store(), &f, "/public/empty", 15), 0);
  tmfile_close(f);
  EXPECT_EQ(runtimeError([&] { tmstat::SubscriptionSegment(store(), "public/empty"); }),
            "tmfile_subscribe failure");
  const std::string deep = "/" + std::string(50, 'd');
  ASSERT_EQ(tmstore_mkdir(store(), deep.c_str(), 0), 0);
  EXPECT_EQ(runtimeError([&] { tmstat::SubscriptionSegment(store(), deep.c_str() + 1); }),
            "tmstore_subscribe failure");
  // The folder still holds the empty file, but that does not count as a member, and a view of no
  // members is valid.
  tmstat::SubscriptionSegment empty(store(), "public");
  EXPECT_EQ(tmidx_count(&empty.getSegment()->members), 0u);
}

// A writer whose row is shorter than the reader's type: the rest reads as zero.
TEST_F(ViewTest, ShortRowsReadAsZeroPadded) {
  tmsegment* w;
  ASSERT_EQ(tmstore_segment(store(), &w, "short"), 0);
  // A count of 1 declares only "id", so the row is 4 bytes long although its slot is a whole unit.
  ASSERT_EQ(tmsegment_newtable(w, nullptr, "c", kCounterColsSingleton, 1, 4), 0);
  ASSERT_EQ(tmsegment_publish(w, "public", nullptr), 0);
  const uint32_t id = 9;
  tmrow* r;
  ASSERT_EQ(tmtable_newrow(tmstat_table(w, "c"), &r, &id), 0);
  // Bytes 4 to 11 are filled, which reaches the first half of hits at byte 8. A reader that copied
  // all 16 bytes of the struct from the slot would see hits other than 0.
  memset(static_cast<char*>(tmrow_data(r)) + 4, 0xff, 8);  // the slot's bytes beyond the row
  tmstat::SubscriptionSegment view(store(), "public");
  std::vector<CounterSingleton> seen;
  EXPECT_TRUE(
      view.for_each_row<CounterSingleton>("c", [&](const CounterSingleton& c) { seen.push_back(c); }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 9u);
  EXPECT_EQ(seen[0].hits, 0u);
  tmrow_drop(r);
  tmsegment_destroy(w);
}

TEST(QueryArgumentsTest, ValuesAndNamesOwnTheirCopies) {
  tmstat::Value v(4);
  ASSERT_NE(static_cast<void*>(v), nullptr);
  EXPECT_EQ(v.length(), 4u);
  // A new value of a given length starts as zero bytes.
  EXPECT_EQ(memcmp(v, "\0\0\0\0", 4), 0);
  memcpy(v, "abcd", 4);
  tmstat::Value copy(v);
  // Different addresses with equal bytes show a deep copy, so either object can go first.
  EXPECT_NE(static_cast<void*>(copy), static_cast<void*>(v));
  EXPECT_EQ(memcmp(copy, "abcd", 4), 0);
  tmstat::Value empty;
  // Copying an empty value has to keep the null pointer and zero length.
  tmstat::Value emptyCopy(empty);
  EXPECT_EQ(static_cast<void*>(emptyCopy), nullptr);
  EXPECT_EQ(emptyCopy.length(), 0u);
  tmstat::Name n("fd");
  tmstat::Name m(n);
  EXPECT_STREQ(m, "fd");
  EXPECT_NE(static_cast<const char*>(m), static_cast<const char*>(n));
}

}  // namespace
