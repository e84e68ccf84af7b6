// qvl::RwLock: the preference it is made with decides whether a reader
// arriving while a writer waits goes first, and lock() reports what pthread
// refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"

namespace {

using namespace std::chrono_literals;

// Who took the lock, in order: a reader holds it while a writer comes to
// wait for it, then a second reader comes.
std::vector<std::string> orderWithAWaitingWriter(qvl::RwLock& lock) {
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto record = [&](const char* who) {
    std::lock_guard<std::mutex> guard(orderMutex);
    order.emplace_back(who);
  };
  lock.lock_shared();
  std::thread writer([&] {
    qvl::ScopedLock held(lock);
    record("writer");
  });
  std::this_thread::sleep_for(200ms);  // the writer waits by now
  std::thread reader([&] {
    qvl::SharedLock held(lock);
    record("reader");
  });
  std::this_thread::sleep_for(200ms);
  lock.unlock_shared();
  writer.join();
  reader.join();
  return order;
}

TEST(RwLock, PreferenceDecidesWhoPassesAWaitingWriter) {
  struct Case {
    qvl::RwLock::Prefer prefer;
    std::vector<std::string> order;
  } cases[] = {
      {qvl::RwLock::Prefer::writers, {"writer", "reader"}},
      {qvl::RwLock::Prefer::readers, {"reader", "writer"}},
  };
  for (const Case& c : cases) {
    qvl::RwLock lock(c.prefer);
    EXPECT_EQ(orderWithAWaitingWriter(lock), c.order);
  }
}

// Takes the lock again on purpose: the analysis would refuse it.
void relock(qvl::RwLock& lock, bool shared) NO_THREAD_SAFETY_ANALYSIS {
  if (shared)
    lock.lock_shared();
  else
    lock.lock();
}

TEST(RwLock, LockThrowsWhatPthreadRefuses) {
  for (bool shared : {false, true}) {
    qvl::RwLock lock;
    qvl::ScopedLock held(lock);
    try {
      relock(lock, shared);
      ADD_FAILURE() << "relocked, shared " << shared;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EDEADLK);
    }
  }
}

}  // namespace
