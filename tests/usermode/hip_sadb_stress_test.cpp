// The database under four reader threads (lookups, counting, sweeps) and
// one writer, against a plain model of what it should hold. The writer's
// operations come from a fixed seed; at each checkpoint the readers pause
// and every lookup is compared with the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "SadbFixture.h"
#include "usermode/hip_sadb.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

using namespace velomar::test;

constexpr int kReaders = 4;
constexpr int kSpis = 48;   // per direction
constexpr int kPeers = 12;  // churned peers 1..12
constexpr int kStable = 4;  // SAs never touched, peers 200..203
#ifdef VELOMAR_TSAN_BUILD
constexpr int kRounds = 12;
#else
constexpr int kRounds = 30;
#endif
constexpr int kOpsPerRound = 300;

uint32_t churnSpi(uint32_t direction, int i) {
  // Sixteen buckets, three SPIs each, so lists have more than one entry.
  return sadbSpi(static_cast<uint8_t>(i % 16), (direction == SADB_DIRECTION_IN ? 1000u : 2000u) + i);
}

uint32_t stableSpi(uint32_t direction, int k) {
  return sadbSpi(static_cast<uint8_t>(k), (direction == SADB_DIRECTION_IN ? 3000u : 4000u) + k);
}

// What the database should hold, kept by the writer alone.
struct Model {
  struct Sa {
    uint32_t gen;
    uint8_t peer;
    uint32_t state;
  };
  std::map<uint32_t, Sa> visible[3];                  // by direction, then SPI
  std::vector<std::pair<uint8_t, uint32_t>> deleted;  // (peer, gen) of outbound SAs awaiting a sweep
  std::map<uint8_t, uint32_t> node;                   // peer -> gen the destination cache points at
  std::map<uint32_t, uint32_t> spiOfGen;
  uint32_t nextGen = 1;

  // Which SA a mark by SPI reaches: inbound first.
  std::pair<uint32_t, Sa*> find(uint32_t spi) {
    for (uint32_t d : {SADB_DIRECTION_IN, SADB_DIRECTION_OUT}) {
      auto it = visible[d].find(spi);
      if (it != visible[d].end()) return {d, &it->second};
    }
    return {0, nullptr};
  }
};

struct Shared {
  std::atomic<bool> done{false};
  std::atomic<int> pauseRound{0};
  std::atomic<int> resumeRound{0};
  std::atomic<int> paused{0};
  std::atomic<uint64_t> stableCounted{0};
  std::atomic<int> failures{0};
  int64_t now = 0;
};

int reapDeleted(sadb_entry* e, void* ctx) REQUIRES(e->lock) {
  auto* visits = static_cast<int*>(ctx);
  const bool reap = e->state == DELETED;
  // Every eighth entry ends the sweep early, so the next one resumes.
  const bool stop = ++*visits % 8 == 0;
  if (reap) return stop ? SADB_SWEEP_DELETE_STOP : SADB_SWEEP_DELETE;
  return stop ? SADB_SWEEP_KEEP_STOP : SADB_SWEEP_KEEP;
}

void reader(Shared& sh, int index) {
  if (hip_sadb_reader_online() != 0) {
    sh.failures++;
    return;
  }
  std::mt19937 rng(0x5adb + index);
  uint32_t resume[2] = {0, 0};
  int visits = 0;
  int seenRound = 0;
  auto fail = [&sh] { sh.failures++; };
  while (!sh.done.load()) {
    const int want = sh.pauseRound.load();
    if (want != seenRound) {
      hip_sadb_reader_quiescent();
      sh.paused++;
      while (sh.resumeRound.load() != want && !sh.done.load()) std::this_thread::yield();
      seenRound = want;
      continue;
    }
    for (int op = 0; op < 32; ++op) {
      const uint32_t dir = rng() % 2 ? SADB_DIRECTION_IN : SADB_DIRECTION_OUT;
      if (sadb_entry* e = hip_sadb_lookup_spi(churnSpi(dir, static_cast<int>(rng() % kSpis)))) {
        // Whatever was found is a whole entry, still in memory.
        {
          qvl::SharedLock lock(e->lock);
          if (e->ifindex == 0 || e->e_key == nullptr || e->e_key[0] != (e->ifindex & 0xff)) fail();
        }
        hip_sadb_inc_bytes(e, 1, 64, true, sh.now);
      }
      const in6_addr peer = sadbHit(static_cast<uint8_t>(1 + rng() % kPeers));
      if (sadb_entry* e = hip_sadb_lookup_addr(&peer)) {
        if (!sameHit(e->dst_hit, peer) || e->direction != SADB_DIRECTION_OUT) fail();
      }
      const int k = static_cast<int>(rng() % kStable);
      sadb_entry* s = hip_sadb_lookup_spi(stableSpi(SADB_DIRECTION_OUT, k));
      const in6_addr stablePeer = sadbHit(static_cast<uint8_t>(200 + k));
      if (!s || hip_sadb_lookup_addr(&stablePeer) != s) {
        fail();
      } else {
        hip_sadb_inc_bytes(s, 1, 100, true, sh.now);
        sh.stableCounted++;
      }
    }
    if (index < 2 && rng() % 4 == 0) {
      const int t = index;  // reader 0 sweeps inbound, reader 1 outbound
      hip_sadb_sweep(reapDeleted, &visits, t == 0 ? 1 : 0, &resume[t]);
    }
    hip_sadb_reader_quiescent();
  }
  hip_sadb_reader_offline();
}

using SadbConcurrency = SadbTest;

TEST_F(SadbConcurrency, ReadersAndOneWriterAgreeWithAModel) {
  // The writer's many expected refusals and state warnings are not the
  // subject here.
  BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_ERROR);
  Model m;
  Shared sh;
  sh.now = clock.monotonicTicks();

  auto add = [&m](uint32_t dir, uint32_t spi, uint8_t peer, uint32_t state) {
    SaBuilder s(dir, spi, peer, state);
    const uint32_t gen = m.nextGen++;
    s.args.ifindex = gen;
    s.e_key[0] = static_cast<uint8_t>(gen & 0xff);
    const int rc = s.add();
    const bool taken = m.visible[dir].count(spi) != 0;
    EXPECT_EQ(rc, taken ? SADB_ADD_ERROR_DUPLICATE : SADB_ADD_OK) << spi;
    if (taken) return;
    m.visible[dir][spi] = {gen, peer, state};
    m.spiOfGen[gen] = spi;
    if (dir == SADB_DIRECTION_OUT) m.node[peer] = gen;
  };

  for (int k = 0; k < kStable; ++k) {
    add(SADB_DIRECTION_OUT, stableSpi(SADB_DIRECTION_OUT, k), static_cast<uint8_t>(200 + k), ACTIVE);
    add(SADB_DIRECTION_IN, stableSpi(SADB_DIRECTION_IN, k), static_cast<uint8_t>(200 + k), ACTIVE);
  }

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader, std::ref(sh), i);

  std::mt19937 rng(0x5adb);
  for (int round = 1; round <= kRounds; ++round) {
    for (int op = 0; op < kOpsPerRound; ++op) {
      const uint32_t dir = rng() % 2 ? SADB_DIRECTION_IN : SADB_DIRECTION_OUT;
      const uint32_t spi = churnSpi(dir, static_cast<int>(rng() % kSpis));
      const uint32_t kind = rng() % 100;
      if (kind < 40) {
        const uint8_t peer = static_cast<uint8_t>(1 + rng() % kPeers);
        add(dir, spi, peer, dir == SADB_DIRECTION_IN && rng() % 2 ? PROPOSED : ACTIVE);
      } else if (kind < 75) {
        const uint32_t grace = kind < 65 ? 0 : 5;
        auto [d, sa] = m.find(spi);
        EXPECT_EQ(hip_sadb_mark_for_deletion(spi, grace, nullptr, nullptr, nullptr), sa ? 0 : -1);
        if (!sa) continue;
        if (grace > 0) {
          sa->state = REPLACED;
        } else {
          if (d == SADB_DIRECTION_OUT) m.deleted.emplace_back(sa->peer, sa->gen);
          m.visible[d].erase(spi);
        }
      } else if (kind < 90) {
        auto it = m.visible[SADB_DIRECTION_IN].find(spi);
        const bool found = it != m.visible[SADB_DIRECTION_IN].end();
        EXPECT_EQ(hip_sadb_mark_active(spi), found ? 0 : -1);
        if (found && it->second.state == PROPOSED) it->second.state = ACTIVE;
      } else {
        const sockaddr_in moved = v4("198.51.100.7", static_cast<uint16_t>(4000 + op));
        auto [d, sa] = m.find(spi);
        EXPECT_EQ(hip_sadb_update_spi_addrs(spi, nullptr, reinterpret_cast<const sockaddr*>(&moved)),
                  sa ? 0 : -1);
      }
    }

    // Checkpoint: the readers stop between batches, the writer sweeps what
    // is deleted, and every lookup must match the model.
    sh.paused = 0;
    sh.pauseRound = round;
    while (sh.paused.load() != kReaders) std::this_thread::yield();
    int visits = 0;
    for (uint8_t inbound = 0; inbound < 2; ++inbound) {
      uint32_t at = 0;
      while (hip_sadb_sweep(reapDeleted, &visits, inbound, &at) == 0) {
      }
    }
    for (auto [peer, gen] : m.deleted) {
      auto it = m.node.find(peer);
      if (it != m.node.end() && it->second == gen) m.node.erase(it);
    }
    m.deleted.clear();

    for (uint32_t dir : {SADB_DIRECTION_IN, SADB_DIRECTION_OUT}) {
      for (int i = 0; i < kSpis; ++i) {
        const uint32_t spi = churnSpi(dir, i);
        sadb_entry* e = hip_sadb_lookup_spi(spi);
        auto it = m.visible[dir].find(spi);
        if (it == m.visible[dir].end()) {
          EXPECT_EQ(e, nullptr) << "round " << round << " spi " << std::hex << spi;
        } else if (e == nullptr) {
          ADD_FAILURE() << "round " << round << " missing spi " << std::hex << spi;
        } else {
          EXPECT_EQ(sadbRead(&sadb_entry::ifindex, e), it->second.gen);
          EXPECT_EQ(sadbRead(&sadb_entry::state, e), it->second.state);
        }
      }
    }
    std::set<uint8_t> activePeers;
    for (auto& [spi, sa] : m.visible[SADB_DIRECTION_OUT])
      if (sa.state == ACTIVE) activePeers.insert(sa.peer);
    for (int p = 1; p <= kPeers; ++p) {
      const in6_addr peer = sadbHit(static_cast<uint8_t>(p));
      sadb_entry* e = hip_sadb_lookup_addr(&peer);
      auto it = m.node.find(static_cast<uint8_t>(p));
      const bool expected = it != m.node.end() &&
                            m.visible[SADB_DIRECTION_OUT].count(m.spiOfGen[it->second]) &&
                            m.visible[SADB_DIRECTION_OUT][m.spiOfGen[it->second]].gen == it->second;
      if (!expected) {
        EXPECT_EQ(e, nullptr) << "round " << round << " peer " << p;
      } else if (e == nullptr) {
        ADD_FAILURE() << "round " << round << " peer " << p << " has no SA";
      } else {
        EXPECT_EQ(sadbRead(&sadb_entry::ifindex, e), it->second);
      }
    }
    in6_addr* hits = nullptr;
    const int n = hip_sadb_get_active_hits(&hits);
    std::set<uint8_t> got;
    for (int i = 0; i < n; ++i) got.insert(hits[i].s6_addr[15]);
    std::free(hits);
    for (int k = 0; k < kStable; ++k) activePeers.insert(static_cast<uint8_t>(200 + k));
    EXPECT_EQ(got, activePeers) << "round " << round;

    sh.resumeRound = round;
  }
  // On two busy cores the rounds can end before a reader was given the
  // processor: they go on until each count below has something to add up.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       sh.stableCounted.load() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  sh.done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(sh.failures.load(), 0);

  // Every count on the stable SAs arrived.
  uint64_t counted = 0;
  for (int k = 0; k < kStable; ++k) counted += hip_sadb_lookup_spi(stableSpi(SADB_DIRECTION_OUT, k))->packets;
  EXPECT_EQ(counted, sh.stableCounted.load());
  EXPECT_GT(counted, 0u);
  // The readers are gone: nothing swept is left waiting.
  EXPECT_EQ(hip_sadb_retired_count(), 0u);
  BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_INFO);
}

}  // namespace
