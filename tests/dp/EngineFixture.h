// A worker for the encryption and decryption engines: a real buffer pool,
// an empty SADB with a stepped clock, and the rings the engines hand on
// (underlay, policy engine, protocol thread) collected for the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../usermode/SadbFixture.h"
#include "DpHarness.h"
#include "dp/bex_requests.h"
#include "io/sockets-select/pkt_path.h"
#include "usermode/hip_sadb.h"

namespace velomar::test::dp {

struct EngineSinks {
  static EngineSinks*& current() {
    static EngineSinks* s = nullptr;
    return s;
  }
  EngineSinks() { current() = this; }
  ~EngineSinks() {
    for (auto* v : {&underlay, &policy, &protocol})
      for (pkt_buf* p : *v) std::free(p);
    current() = nullptr;
  }
  std::vector<pkt_buf*> underlay;
  std::vector<pkt_buf*> policy;
  std::vector<pkt_buf*> protocol;

  static int take(std::vector<pkt_buf*>& to, pktbuf_ring* ring) {
    int n = 0;
    for (; PKTBUF_RING_LEN(ring) > 0; ++n) to.push_back(pktbuf_ring_get(ring));
    return n;
  }
  static int toUnderlay(const dp_context*, pktbuf_ring* r) { return take(current()->underlay, r); }
  static int toPolicy(const dp_context*, pktbuf_ring* r) { return take(current()->policy, r); }
  static int toProtocol(const dp_context*, pktbuf_ring* r) { return take(current()->protocol, r); }
};

// The engine message fields: SPI, local HIT, peer HIT, type, reason.
struct EngineMsg {
  uint32_t spi;
  in6_addr local;
  in6_addr peer;
  uint32_t type;
  int reason;  // -1: none
};

inline EngineMsg engineMsg(const pkt_buf* p) {
  EngineMsg m{};
  const uint8_t* d = pkt_cdata(p, 0);
  std::memcpy(&m.spi, d, 4);
  std::memcpy(&m.local, d + 12, 16);
  std::memcpy(&m.peer, d + 28, 16);
  std::memcpy(&m.type, d + 44, 4);
  m.reason = p->len == ENGINE_MSG_LEN_WITH_REASON ? d[48] : -1;
  return m;
}

// Another worker counting on an SA without its lock, as hip_sadb.h allows,
// while the test sweeps. It has counted before the constructor returns and
// counts again after everything before finish(); nothing orders its stores
// and the sweeps' loads in between, so ThreadSanitizer fails the test on any
// plain access of a sweep to a field the count stores or loads.
class CountingWorker {
 public:
  CountingWorker(sadb_entry* sa, int64_t now)
      : thread_([this, sa, now] {
          while (!done_.load()) {
            hip_sadb_inc_bytes(sa, 1, 100, true, now);
            counted_.fetch_add(1);
          }
        }) {
    countedPast(0);
  }
  ~CountingWorker() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  CountingWorker(const CountingWorker&) = delete;
  CountingWorker& operator=(const CountingWorker&) = delete;

  // The packets it counted, once it has stopped.
  uint64_t finish() {
    countedPast(counted_.load());
    done_.store(true);
    thread_.join();
    return counted_.load();
  }

 private:
  void countedPast(uint64_t n) const {
    while (counted_.load() <= n) std::this_thread::yield();
  }

  std::atomic<bool> done_{false};
  std::atomic<uint64_t> counted_{0};
  std::thread thread_;  // last: it runs on the members above
};

class EngineTest : public SadbTest {
 protected:
  void SetUp() override {
    SadbTest::SetUp();
    ensureDaemonTables();
    useLocalIdentity();
    bex_requests_clear();
  }
  void TearDown() override {
    bex_requests_clear();
    SadbTest::TearDown();
  }

  static void ring(pktbuf_ring* r, std::initializer_list<pkt_buf*> pkts) {
    for (pkt_buf* p : pkts) pktbuf_ring_put(r, p);
  }
  static void freeRing(pktbuf_ring* r) {
    while (PKTBUF_RING_LEN(r) > 0) std::free(pktbuf_ring_get(r));
  }

  DpHarness h;
  EngineSinks sinks;
};

}  // namespace velomar::test::dp
