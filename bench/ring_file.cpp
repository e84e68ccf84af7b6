// The telemetry ring file against a std::deque<std::string> in the same
// run: one push and one pop of a 200-byte and of a 4 KB record per
// iteration, on a queue that holds a few hundred records already, as a
// ring that buffers during an outage does. The ring lives in a 4 MiB file
// in memory-backed storage where there is some.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>

#include "map2/telemetry/MMappedCircularBuffer.h"

namespace {

constexpr unsigned long kLength = 0x400000;
constexpr int kBacklog = 300;

std::string ringPath() {
  std::string dir = "/dev/shm/velomar-bench-ring-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    dir = "/tmp/velomar-bench-ring-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return "";
  }
  return dir + "/m2pb_queue";
}

void removeRing(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

void BM_RingPushPop(benchmark::State& state) {
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  const std::string path = ringPath();
  {
    MMappedCircularBuffer ring(path, kLength);
    if (!ring.mapped()) {
      state.SkipWithError("no ring file");
      return;
    }
    for (int i = 0; i < kBacklog; ++i) ring.push(record);
    for (auto _ : state) {
      ring.push(record);
      std::string out = ring.pop();
      benchmark::DoNotOptimize(out.data());
    }
  }
  removeRing(path);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingPushPop)->Arg(200)->Arg(4096);

void BM_DequePushPop(benchmark::State& state) {
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  std::deque<std::string> queue;
  for (int i = 0; i < kBacklog; ++i) queue.push_back(record);
  for (auto _ : state) {
    queue.push_back(record);
    std::string out = std::move(queue.front());
    queue.pop_front();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DequePushPop)->Arg(200)->Arg(4096);

}  // namespace
