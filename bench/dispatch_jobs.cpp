// Jobs posted from four threads and run one at a time on one worker: the
// dispatch thread's runAsync (a JSON message per job, "tag" added) against
// a bare mutex-and-condition-variable queue of std::function, in the same
// run. items_per_second is jobs per second, posted to run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "map2/client/M2MsgHandler.h"

namespace {

constexpr int kProducers = 4;
constexpr int64_t kJobsPerProducer = 25'000;
constexpr int64_t kJobs = kProducers * kJobsPerProducer;

class BareQueue {
 public:
  BareQueue() : worker_([this] { loop(); }) {}
  ~BareQueue() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cond_.notify_one();
    worker_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cond_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread worker_;
};

// Four producers post their share; returns once the worker ran them all.
template <class Post>
void postAll(Post post, std::atomic<int64_t>& done) {
  done = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int64_t i = 0; i < kJobsPerProducer; ++i) post();
    });
  for (auto& t : producers) t.join();
  while (done.load(std::memory_order_acquire) < kJobs) std::this_thread::yield();
}

void BM_RunAsync(benchmark::State& state) {
  M2MsgHandler handler;
  handler.start();
  std::atomic<int64_t> done{0};
  for (auto _ : state) {
    postAll(
        [&] {
          handler.runAsync("bench",
                           [&done](const JsonHash*) { done.fetch_add(1, std::memory_order_release); });
        },
        done);
  }
  handler.stop();
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_RunAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareMutexCondvarQueue(benchmark::State& state) {
  BareQueue queue;
  std::atomic<int64_t> done{0};
  for (auto _ : state) {
    postAll([&] { queue.post([&done] { done.fetch_add(1, std::memory_order_release); }); }, done);
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_BareMutexCondvarQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
