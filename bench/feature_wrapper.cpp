// Calls through the feature wrapper: every call looks the feature up by
// name anew, so its cost beside a direct virtual call is the price callers
// pay for never holding a feature pointer. items_per_second is calls per
// second.
#include <benchmark/benchmark.h>

#include "map2/feature/PluggableFeature.h"

namespace {

class CounterFeatureInterface {
 public:
  static const char* getName() { return "BenchCounter"; }
  virtual long add(long n) = 0;
};

class CounterFeaturePluggable : public CounterFeatureInterface,
                                public PluggableFeature<CounterFeaturePluggable> {
 public:
  long add(long n) override { return total += n; }
  long total = 0;
};

CounterFeaturePluggable counter;

// Shares the enabled feature's operations; nothing registers its name.
class AbsentCounterFeatureInterface : public CounterFeatureInterface {
 public:
  static const char* getName() { return "BenchAbsentCounter"; }
};

void BM_WrapperEnabled(benchmark::State& state) {
  counter.setRegistred();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        PluggableFeature<CounterFeatureInterface>::getWrapper(&CounterFeatureInterface::add)(1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrapperEnabled);

void BM_WrapperAbsent(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(PluggableFeature<AbsentCounterFeatureInterface>::getWrapper(
        static_cast<long (AbsentCounterFeatureInterface::*)(long)>(&CounterFeatureInterface::add))(1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrapperAbsent);

// Baseline: a virtual call on a pointer the caller keeps.
void BM_DirectVirtualCall(benchmark::State& state) {
  CounterFeatureInterface* feature = &counter;
  benchmark::DoNotOptimize(feature);
  for (auto _ : state) {
    benchmark::DoNotOptimize(feature->add(1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectVirtualCall);

}  // namespace
