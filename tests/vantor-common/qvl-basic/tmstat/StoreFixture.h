// An in-memory store on its own environment, with a manual clock installed.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ManualClock.h"
#include "vantor-common/qvl-basic/tmstat/tmstat.h"

namespace tmtest {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(1'000'000'000, 1'797'064'866'000'000), scoped_(clock_) {}

  int err() { return env_.geterrno(&env_); }

  // A copy of a store file's bytes.
  std::vector<uint8_t> fileBytes(const char* path) {
    tmfile* f;
    EXPECT_EQ(tmstore_openfile(store(), &f, path, TMSTORE_READ), 0);
    tmfstat st{};
    tmfile_status(f, &st);
    std::vector<uint8_t> out(st.size);
    for (uint64_t off = 0; off < st.size; off += TMSTORE_MEM_PAGE) {
      void* page;
      EXPECT_EQ(tmfile_map(f, &page, int64_t(off), TMSTORE_MEM_PAGE), TMSTORE_MEM_PAGE);
      memcpy(out.data() + off, page, TMSTORE_MEM_PAGE);
      tmstore_unmap(store(), page, TMSTORE_MEM_PAGE);
    }
    tmfile_close(f);
    return out;
  }

  tmstore* store() { return store_.get(); }

  tmenv env_;
  std::unique_ptr<tmstore_mem> store_ = std::make_unique<tmstore_mem>(&env_);
  velomar::test::ManualClock clock_;
  velomar::test::ScopedClock scoped_;
};

template <typename T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
  T v;
  memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

inline std::string textAt(const std::vector<uint8_t>& bytes, size_t offset, size_t max) {
  const char* p = reinterpret_cast<const char*>(bytes.data() + offset);
  return std::string(p, strnlen(p, max));
}

// Runs fn on a thread of that name: segment labels come from thread names.
template <typename Fn>
void onThread(const char* name, Fn fn) {
  std::thread t([&] {
    pthread_setname_np(pthread_self(), name);
    fn();
  });
  t.join();
}

// The text of the exception of type E that fn throws; empty when none.
template <typename E>
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace tmtest
