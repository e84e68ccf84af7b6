// The environment hooks and the labels they make for threads' segments.
#include "vantor-common/qvl-basic/tmstat/tmenv.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "ManualClock.h"

namespace {

// Calls the hooks of a tmenv directly, passing the object itself as first argument, and checks its
// errno mapping, warnings, time, locks, memory and abort. The label tests go through labelOn,
// which runs mkname on a freshly named thread because that thread's name becomes part of the
// label. nsDigits supplies the part that varies between machines: a link reading
// "net:[4026531840]" gives "_4026531840", and an unreadable one gives an empty string without the
// underscore.
std::string nsDigits() {
  char link[64] = {};
  if (readlink("/proc/self/ns/net", link, sizeof link - 1) <= 0) return "";
  std::string digits;
  for (const char* p = link; *p; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  return "_" + digits;
}

// The label `mkname` makes on a thread of that name, with a buffer of `len`.
std::string labelOn(const char* thread, size_t len = 48) {
  std::string out;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), thread);
    tmenv env;
    char buf[64];
    // Filling with 'x' shows that mkname writes the zero at buf[len - 1] itself, even for a label
    // that ends earlier.
    memset(buf, 'x', sizeof buf);
    env.mkname(&env, buf, len);
    EXPECT_EQ(buf[len - 1], 0);
    out = buf;
  });
  t.join();
  return out;
}

TEST(Env, ErrorCodesMapBothWays) {
  tmenv env;
  struct {
    int err, code;
  } codes[] = {{0, 0},      {EEXIST, 1}, {EINVAL, 2}, {ENAMETOOLONG, 3},
               {ENOENT, 4}, {ENOMEM, 5}, {EINTR, 38}, {EACCES, 38}};
  for (const auto& c : codes) {
    errno = c.err;
    EXPECT_EQ(env.geterrno(&env), c.code) << c.err;
  }
  // A code without an errno of its own, such as 7, comes back as ENOSYS, just like 38.
  struct {
    int code, err;
  } back[] = {{0, 0},      {1, EEXIST}, {2, EINVAL}, {3, ENAMETOOLONG},
              {4, ENOENT}, {5, ENOMEM}, {7, ENOSYS}, {38, ENOSYS}};
  for (const auto& c : back) {
    env.seterrno(&env, c.code);
    EXPECT_EQ(errno, c.err) << c.code;
  }
}

TEST(Env, WarningsGoToStandardErrorWithThePrefix) {
  tmenv env;
  testing::internal::CaptureStderr();
  // Set after the capture starts, since its system calls may change errno, which warn reads for
  // its text and number.
  errno = ENOENT;
  env.warn(&env, "%s: open", "thing");
  env.warnx(&env, "plain %d", 5);
  // Of these 300 characters 255 are printed, and the newline still follows the cut.
  const std::string long300(300, 'z');
  env.warnx(&env, "%s", long300.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tmstat: thing: open: " + std::string(strerror(ENOENT)) +
                " (2)\ntmstat: plain 5\ntmstat: " + std::string(255, 'z') + "\n");
}

TEST(Env, TimeFollowsTheInstalledClock) {
  // The clock counts microseconds, so this is half a second past 1700000000; the hook drops the
  // fraction.
  velomar::test::ManualClock clock(1, 1'700'000'000'500'000);
  velomar::test::ScopedClock scoped(clock);
  tmenv env;
  time_t t = 0;
  EXPECT_EQ(env.time(&env, &t), 1700000000);
  EXPECT_EQ(t, 1700000000);
  char buf[26];
  const time_t fixed = 0;
  EXPECT_EQ(env.ctime(&env, &fixed, buf), buf);
  EXPECT_EQ(std::string(buf).back(), '\n');
}

TEST(Env, LocksAndMemory) {
  tmenv env;
  tmlock* lock = nullptr;
  ASSERT_EQ(env.newlock(&env, &lock), 0);
  EXPECT_EQ(tmlock_obtain(lock), 0);
  EXPECT_EQ(tmlock_release(lock), 0);
  tmlock_destroy(lock);
  char* s = env.strdup(&env, "abc", "t", 1);
  EXPECT_STREQ(s, "abc");
  s = static_cast<char*>(env.realloc(&env, s, 100, "t", 2));
  EXPECT_STREQ(s, "abc");
  env.free(&env, s);
  int* z = static_cast<int*>(env.calloc(&env, 4, sizeof(int), "t", 3));
  EXPECT_EQ(z[3], 0);
  env.free(&env, z);
  env.free(&env, nullptr);
  EXPECT_GT(env.gettid(&env), 0);
  // The nonzero seed makes the check below notice a hook that clears cols but leaves rows
  // unwritten.
  uint32_t cols = 9, rows = 9;
  env.status(&env, &cols, &rows);
  if (cols == 0) {
    EXPECT_EQ(rows, 0u);
  }
}

TEST(Env, AbortEndsTheProcessAtOnce) {
  tmenv env;
  EXPECT_EXIT(env.abort(&env), testing::KilledBySignal(SIGILL), "");
}

TEST(Env, LabelsNameProgramThreadAndNamespace) {
  const std::string ns = nsDigits();
  struct {
    const char* thread;
    std::string label;
  } cases[] = {
      {"jrpcsvr", "linux_qvlbasic_tests_jrpcsvr" + ns + ".tmstat"},
      {"MiXed.Name-1", "linux_qvlbasic_tests_mixed.name-1" + ns + ".tmstat"},
      {"has space", "linux_qvlbasic_tests_has space" + ns + ".tmstat"},
  };
  // With a ten-digit namespace the "jrpcsvr" label has 46 characters and fits whole, while "has
  // space" makes 48 and loses its last letter.
  for (const auto& c : cases) EXPECT_EQ(labelOn(c.thread), c.label.substr(0, 47)) << c.thread;
}

TEST(Env, LongLabelsAreCut) {
  const std::string full = "linux_qvlbasic_tests_fifteen_chars" + nsDigits() + ".tmstat";
  // Without namespace digits the label would have only 41 characters and nothing would be cut.
  ASSERT_GT(full.size(), 47u);
  EXPECT_EQ(labelOn("fifteen_chars"), full.substr(0, 47));
  EXPECT_EQ(labelOn("t", 7), "linux_");
  EXPECT_EQ(labelOn("t", 6), "linux") << "no separator without room for it";
}

}  // namespace
