// Batches of 32 packets from one thread to another: the lock-free packet
// queue against a plain mutex-and-deque queue, in the same run. Both sides
// move fake buffer pointers, so the figures are the queues' own cost;
// items_per_second is packets per second through the queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "util/pkt_queue.h"

namespace {

constexpr uint32_t kBatch = 32;
constexpr int64_t kPackets = 1 << 22;

pkt_buf* fake(uintptr_t n) {
  return reinterpret_cast<pkt_buf*>((n + 1) << 4);
}

class MutexDequeQueue {
 public:
  uint32_t enqueue(pkt_buf* const* pkts, uint32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same bound as the packet queue.
    if (deque_.size() + n > 255) n = static_cast<uint32_t>(255 - deque_.size());
    deque_.insert(deque_.end(), pkts, pkts + n);
    return n;
  }
  uint32_t dequeue(pkt_buf** out, uint32_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t n = 0;
    while (n < max && !deque_.empty()) {
      out[n++] = deque_.front();
      deque_.pop_front();
    }
    return n;
  }

 private:
  std::mutex mutex_;
  std::deque<pkt_buf*> deque_;
};

// One producer thread queues kPackets in batches of 32 while the calling
// thread dequeues batches of 32 until all have arrived.
template <class Enqueue, class Dequeue>
void moveAll(Enqueue enqueue, Dequeue dequeue) {
  std::thread producer([&] {
    pkt_buf* batch[kBatch];
    for (int64_t sent = 0; sent < kPackets;) {
      for (uint32_t k = 0; k < kBatch; ++k) batch[k] = fake(static_cast<uintptr_t>(sent + k));
      uint32_t done = 0;
      while (done < kBatch) {
        const uint32_t n = enqueue(batch + done, kBatch - done);
        if (n == 0) std::this_thread::yield();
        done += n;
      }
      sent += kBatch;
    }
  });
  pkt_buf* out[kBatch];
  uintptr_t sum = 0;
  for (int64_t got = 0; got < kPackets;) {
    const uint32_t n = dequeue(out, kBatch);
    if (n == 0) std::this_thread::yield();
    for (uint32_t k = 0; k < n; ++k) sum += reinterpret_cast<uintptr_t>(out[k]);
    got += n;
  }
  producer.join();
  benchmark::DoNotOptimize(sum);
}

void BM_PktQueue(benchmark::State& state) {
  pkt_queue* q = alloc_pkt_queue("bench", 0, false);
  for (auto _ : state) {
    moveAll([q](pkt_buf* const* p, uint32_t n) { return pkt_queue_enqueue_batch(q, p, n); },
            [q](pkt_buf** o, uint32_t m) { return pkt_queue_dequeue_batch(q, o, m); });
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
  release_pkt_queue(q);
}
BENCHMARK(BM_PktQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutexDeque(benchmark::State& state) {
  MutexDequeQueue q;
  for (auto _ : state) {
    moveAll([&q](pkt_buf* const* p, uint32_t n) { return q.enqueue(p, n); },
            [&q](pkt_buf** o, uint32_t m) { return q.dequeue(o, m); });
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_MutexDeque)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
