// Preloaded into a `hip` run: as the process ends, after the daemon's
// start-up has set the allocator up, frees a block large enough to raise the
// allocator's own bar for mapped blocks, then has a new thread (an arena of
// its own) make 2 MiB blocks resident and free them. Writes
// "<bytes the blocks made resident> <bytes still resident after the free>"
// to the file VELOMAR_HEAP_PROBE_OUT names. Built without the sanitizers:
// it measures glibc's allocator, in a program that uses it.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kRaiser = 16 * kMiB;
constexpr size_t kBlock = 2 * kMiB;
constexpr int kBlocks = 8;

long residentBytes() {
  long size = 0, resident = -1;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
  }
  return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE);
}

// Keeps the compiler from dropping a block that is only written and freed.
void touch(void* p, size_t bytes) {
  std::memset(p, 1, bytes);
  asm volatile("" : : "r"(p) : "memory");
}

struct Seen {
  long grown = -1;
  long kept = -1;
};

void* worker(void* arg) {
  Seen& seen = *static_cast<Seen*>(arg);
  void* blocks[kBlocks];
  const long before = residentBytes();
  for (void*& b : blocks) {
    b = std::malloc(kBlock);
    if (b == nullptr) return nullptr;
    touch(b, kBlock);
  }
  const long full = residentBytes();
  for (void* b : blocks) std::free(b);
  const long after = residentBytes();
  seen.grown = full - before;
  seen.kept = after - before;
  return nullptr;
}

__attribute__((destructor)) void probe() {
  const char* out = std::getenv("VELOMAR_HEAP_PROBE_OUT");
  if (out == nullptr) return;
  void* raiser = std::malloc(kRaiser);
  if (raiser == nullptr) return;
  touch(raiser, kRaiser);
  std::free(raiser);
  Seen seen;
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, worker, &seen) != 0) return;
  ::pthread_join(thread, nullptr);
  if (FILE* f = std::fopen(out, "w")) {
    std::fprintf(f, "%ld %ld\n", seen.grown, seen.kept);
    std::fclose(f);
  }
}

}  // namespace
