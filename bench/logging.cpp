// Cost of a disabled log statement under concurrency, and of formatted lines
// written to a file, beside a plain fprintf of the same text.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Emitter.h"

namespace {

// Compares the cost of asking whether a debug line would be sent, of building and writing a whole
// warning line, and of a plain fprintf of similar text. The logging benchmarks take their sources
// from one shared LogInput, created on first use and never deleted. Both writing benchmarks use
// the same /dev/null stream, which keeps disk speed out of the figures.
BasicLog::LogInput& input() {
  static auto* in = new BasicLog::LogInput(QVL_LOGLEVEL_INFO);
  return *in;
}

void BM_WouldSendDisabled(benchmark::State& state) {
  // Initialization of a function static runs once even when eight threads arrive together, so they
  // all query one source.
  static auto source = input().make_source("bench_disabled");
  for (auto _ : state) benchmark::DoNotOptimize(source->would_send(QVL_LOGLEVEL_DEBUG, __FILE__, __LINE__));
}
BENCHMARK(BM_WouldSendDisabled)->Threads(1)->Threads(8)->UseRealTime();

FILE* devNull() {
  static FILE* f = std::fopen("/dev/null", "w");
  return f;
}

void BM_LineToFile(benchmark::State& state) {
  static auto source = [] {
    input().set_emitter(new BasicLog::FileEmitter(devNull(), true));
    return input().make_source("bench_lines");
  }();
  long i = 0;
  for (auto _ : state) {
    if (source->would_send(QVL_LOGLEVEL_WARN, __FILE__, __LINE__))
      BasicLog::LogMessageBuilder(source.get(), QVL_LOGLEVEL_WARN, "link down", __FILE__, __func__)
          .add("iface", "eth0")
          .addInt("errno", ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineToFile);

void BM_FprintfBaseline(benchmark::State& state) {
  long i = 0;
  for (auto _ : state)
    std::fprintf(devNull(), "[WARNING 2024-05-01 10:00:00.123456] link down: iface=%s errno=%ld\n", "eth0",
                 ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfBaseline);

}  // namespace
