// When freed heap is given back: from what the process holds resident beside
// the heap in use, with the readings and the give-back of a test probe
// (sanitizer builds have an allocator of their own).
#include "vantor-common/qvl-basic/os/HeapTrim.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "support/ManualClock.h"

namespace {

constexpr size_t kMiB = 1u << 20;
// Resident memory that is not heap: code, stacks.
constexpr size_t kOther = 6 * kMiB;

// The process as the probe shows it: the heap in use and its freed pages
// still resident.
struct Process {
  size_t inUse = 30 * kMiB;
  size_t freedResident = 0;
  int giveBacks = 0;

  void take(size_t bytes) {
    // The allocator reuses its free blocks first: their pages are resident
    // already, or become so again.
    inUse += bytes;
    freedResident = bytes > freedResident ? 0 : freedResident - bytes;
  }
  void release(size_t bytes) {
    inUse -= bytes;
    freedResident += bytes;
  }
};
Process process;

qvl::HeapReading read() {
  return {process.inUse + process.freedResident + kOther, process.inUse};
}

void giveBack() {
  ++process.giveBacks;
  process.freedResident = 0;
}

class HeapTrim : public ::testing::Test {
 protected:
  void SetUp() override {
    process = Process();
    qvl::setHeapProbe(read, giveBack);
  }
  void TearDown() override { qvl::setHeapProbe(nullptr, nullptr); }
};

TEST_F(HeapTrim, EachLargeUpdateIsGivenBackNotOnlyTheFirst) {
  EXPECT_FALSE(qvl::giveBackFreeHeapNow());
  for (int update = 1; update <= 3; ++update) {
    SCOPED_TRACE(update);
    // A large update's copies made and freed between two looks: the same
    // free blocks each time, so the allocator's count of free bytes is the
    // same after each one.
    process.take(100 * kMiB);
    process.release(100 * kMiB);
    EXPECT_TRUE(qvl::giveBackFreeHeapNow());
    EXPECT_EQ(process.giveBacks, update);
  }
  EXPECT_FALSE(qvl::giveBackFreeHeapNow()) << "nothing freed since";
}

TEST_F(HeapTrim, LittleFreedIsKeptAndAGrowingHeapIsNoReason) {
  EXPECT_FALSE(qvl::giveBackFreeHeapNow());
  process.release(10 * kMiB);
  EXPECT_FALSE(qvl::giveBackFreeHeapNow()) << "within the threshold";
  process.take(200 * kMiB);
  EXPECT_FALSE(qvl::giveBackFreeHeapNow());
  process.release(17 * kMiB);
  EXPECT_TRUE(qvl::giveBackFreeHeapNow());
  EXPECT_EQ(process.giveBacks, 1);
}

TEST_F(HeapTrim, AnIdleWorkerLooksAtMostOnceASecond) {
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock installed(clock);
  EXPECT_FALSE(qvl::giveBackFreeHeap());
  process.take(50 * kMiB);
  process.release(50 * kMiB);
  EXPECT_FALSE(qvl::giveBackFreeHeap()) << "within the second of the last look";
  clock.sleepMicros(1'000'000);
  EXPECT_TRUE(qvl::giveBackFreeHeap());
  EXPECT_EQ(process.giveBacks, 1);
}

}  // namespace
