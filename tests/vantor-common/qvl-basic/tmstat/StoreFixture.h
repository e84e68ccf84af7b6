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

  // Calls fn with the bytes of every row of table `name` in every member of
  // a subscribed view, as a reader sees them; fn returns false to stop.
  template <typename Fn>
  bool forEachRow(tmsegment* view, const char* name, Fn fn) {
    for (uint32_t m = 0; m < tmidx_count(&view->members); ++m) {
      tmsegment* member = static_cast<tmsegment*>(tmidx_get(&view->members, m));
      tmtable* t = tmstat_table(member, name);
      if (!t) continue;
      tmidx slabs;
      tmidx_init(&slabs, &env_);
      tmstat_table_slabs(member, tm_load(t->head), &slabs);
      bool go = true;
      for (uint32_t i = 0; go && i < tmidx_count(&slabs); ++i) {
        const tmslab* slab = static_cast<const tmslab*>(tmidx_get(&slabs, i));
        if (slab->tableid != uint16_t(t->tableid)) continue;
        const uint64_t bitmap = tm_load(&slab->bitmap);
        for (uint32_t k = 0; go && k < tm_slots(4096, slab->units); ++k) {
          if ((bitmap >> k) & 1) go = fn(reinterpret_cast<const char*>(slab) + (slab->units * k + 1) * 64);
        }
      }
      tmidx_free(&slabs);
      if (!go) return false;
    }
    return true;
  }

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
