// The telemetry ring file against a std::deque<std::string> in the same
// run: one push and one pop of a 200-byte and of a 4 KB record per
// iteration, on a queue that holds a few hundred records already, as a
// ring that buffers during an outage does. The ring lives in a 4 MiB file
// in memory-backed storage where there is some.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "BenchSupport.h"
#include "map2/telemetry/MMappedCircularBuffer.h"

namespace {

constexpr unsigned long kLength = 0x400000;
constexpr int kBacklog = 300;

// Each run makes the ring file anew in the process's folder.
std::string ringPath() {
  static const std::string dir = [] {
    std::string made = bench_support::scratchFolder("ring", "/dev/shm");
    return made.empty() ? bench_support::scratchFolder("ring") : made;
  }();
  return dir.empty() ? dir : dir + "/m2pb_queue";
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
  ::unlink(path.c_str());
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
