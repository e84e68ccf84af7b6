#include "ThreadRecord.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/single_threaded.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELOMAR_SANITIZER_THREADS 1
#endif
#endif

namespace {
std::atomic<unsigned long> started{0};
}  // namespace

// Counts the threads the program starts, then starts them as before: the
// sanitizer runtime's own pthread_create is weak, so this one, in the
// program, takes the calls and hands them on to it.
#ifdef VELOMAR_SANITIZER_THREADS
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
#endif
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  started.fetch_add(1, std::memory_order_relaxed);
#ifdef VELOMAR_SANITIZER_THREADS
  return __interceptor_pthread_create(thread, attr, start, arg);
#else
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attr, start, arg);
#endif
}

namespace velomar::test {

unsigned long threadsStarted() {
  return started.load(std::memory_order_relaxed);
}

void recordThreadedSuite(const std::string& suite) {
  const char* folder = std::getenv("VELOMAR_THREAD_RECORD");
  if (folder == nullptr || *folder == '\0' || suite.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A parameterised suite's name holds a '/', never a '.'.
  std::string file = suite;
  std::replace(file.begin(), file.end(), '/', '.');
  // The files its cases are written in: the ThreadSanitizer tree compiles
  // only the files that hold a recorded suite.
  std::set<std::string> sources;
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const ::testing::TestSuite* s = unit->GetTestSuite(i);
    if (suite != s->name()) continue;
    for (int j = 0; j < s->total_test_count(); ++j)
      if (const char* source = s->GetTestInfo(j)->file(); source != nullptr && *source != '\0')
        sources.insert(source);
  }
  std::ofstream out(std::string(folder) + "/" + file);
  for (const std::string& source : sources) out << source << '\n';
}

void recordThreadsOfChild() {
  if (__libc_single_threaded) return;
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info())
    recordThreadedSuite(info->test_suite_name());
}

}  // namespace velomar::test
