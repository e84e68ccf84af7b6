// The statistics rows of a daemon that stops, over and over, all in the
// main thread's segment as in the daemon, each kind under its own caller's
// lock: data-plane workers (SADB readers) count on SAs and make and drop
// rows of their own tables, a protocol-like thread makes and frees
// associations and deletes and sweeps SAs (their rows then go on whichever
// worker reclaims them), an agent-like thread records descriptors and reads
// the published SA rows as the plug-in does. The teardown runs in the
// daemon's order: the protocol-like thread ends, the workers drain and go
// offline, then the database is released while the agent still runs. After
// each round every table lists only slabs of its own and holds no row.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SadbFixture.h"
#include "dp/decrypt_engine.h"
#include "dp/encrypt_engine.h"
#include "dp/policy_engine.h"
#include "hip/hip_assoc.h"
#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/pkt_path.h"
#include "usermode/hip_sadb.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/tmstat/tmstat.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

using namespace velomar::test;

constexpr int kWorkers = 3;
constexpr int kSas = 24;  // per direction
#ifdef VELOMAR_TSAN_BUILD
constexpr int kRoundsStatisticsTeardownStress = 40;
#else
constexpr int kRoundsStatisticsTeardownStress = 100;
#endif

// The tables a worker keeps rows in while it runs (its engines, its path,
// its channels), each with rows of a different size.
hip_tmdecl* const kWorkerTables[] = {&decrypt_engine_decl, &policy_engine_decl, &encrypt_engine_decl,
                                     &pkt_path_decl,       &io_channel_decl,    &io_worker_decl};

uint32_t saSpi(uint32_t direction, int i) {
  return sadbSpi(static_cast<uint8_t>(i % 16), (direction == SADB_DIRECTION_IN ? 5000u : 6000u) + i);
}

int reapDeletedStatisticsTeardownStress(sadb_entry* e, void*) REQUIRES(e->lock) {
  return e->state == DELETED ? SADB_SWEEP_DELETE : SADB_SWEEP_KEEP;
}

struct Round {
  std::atomic<bool> sweeping{true};
  std::atomic<bool> working{true};
  std::atomic<bool> agent{true};
  std::atomic<int> passes{0};
  std::atomic<int> sweeps{0};
  std::atomic<int> reads{0};
  std::atomic<int> failures{0};
};

void worker(Round& r, int index, int64_t now) {
  if (hip_sadb_reader_online() != 0) {
    r.failures++;
    return;
  }
  std::mt19937 rng(0x7e4d + index);
  std::vector<std::pair<hip_tmdecl*, tmrow*>> rows;
  while (r.working.load()) {
    hip_sadb_reader_quiescent();
    for (int op = 0; op < 16; ++op) {
      const uint32_t dir = rng() % 2 ? SADB_DIRECTION_IN : SADB_DIRECTION_OUT;
      if (sadb_entry* e = hip_sadb_lookup_spi(saSpi(dir, static_cast<int>(rng() % kSas))))
        hip_sadb_inc_bytes(e, 1, 64, true, now);
    }
    // Per-peer rows come and go with the traffic, more than a slab holds:
    // slabs and the chains that list them are made and emptied meanwhile.
    hip_tmdecl* decl = kWorkerTables[rng() % std::size(kWorkerTables)];
    for (int k = 0; k < 8; ++k) {
      tmrow* row = nullptr;
      hip_tmdecl_new(decl, &row, nullptr);
      rows.emplace_back(decl, row);
    }
    if (rows.size() > 160) {
      for (size_t k = 0; k < 8; ++k) hip_tmdecl_drop(rows[k].first, rows[k].second);
      rows.erase(rows.begin(), rows.begin() + 8);
    }
    r.passes++;
  }
  // The drain: the path and its rows go, then the worker leaves the readers
  // (what it still held of the swept SAs is freed here) and drops its own.
  for (auto& [decl, row] : rows) hip_tmdecl_drop(decl, row);
  hip_sadb_reader_offline();
}

void sweeper(Round& r, tmsegment* segment) {
  std::mt19937 rng(0x5eed);
  uint32_t resume[2] = {0, 0};
  hip_assoc_table assocs(0, segment);
  const in6_addr local = sadbHit(1);
  while (r.sweeping.load()) {
    const in6_addr peer = sadbHit(static_cast<uint8_t>(2 + rng() % 200));
    if (_hip_assoc* a = assocs.find(&local, &peer))
      assocs.free_assoc(a);
    else if (_hip_assoc* fresh = assocs.find_or_init(&local, &peer))
      set_state(fresh, I1_SENT);  // its row changes while the agent queries the table
    const uint32_t dir = rng() % 2 ? SADB_DIRECTION_IN : SADB_DIRECTION_OUT;
    const uint32_t spi = saSpi(dir, static_cast<int>(rng() % kSas));
    if (hip_sadb_mark_for_deletion(spi, 0, nullptr, nullptr, nullptr) == 0) {
      for (uint8_t inbound = 0; inbound < 2; ++inbound)
        hip_sadb_sweep(reapDeletedStatisticsTeardownStress, nullptr, inbound, &resume[inbound]);
      SaBuilder again(dir, spi, static_cast<uint8_t>(1 + rng() % 8));
      if (again.add() != SADB_ADD_OK) r.failures++;
      r.sweeps++;
    }
  }
}

// Descriptors opened and closed, the published SA rows read while the
// workers count on them (the plug-in's question whether any tunnel is up)
// and the associations queried while they change state, as the agent's
// threads do until the process ends.
void agent(Round& r, int fd) {
  std::unique_ptr<tmstat::SubscriptionSegment> view;
  while (r.agent.load()) {
    tmstat_record_fd(fd, "teardown test");
    tmstat_record_fd_close(fd);
    if (!view)
      view =
          std::make_unique<tmstat::SubscriptionSegment>(tmstat::Singleton::getSubscriptionSegment("public"));
    tmsegment_refresh(view->getSegment(), 1);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    if (!view->for_each_row<sadb_encrypt_row>("encrypt_sadb", [&](const sadb_encrypt_row& row) {
          // A row is zeroed as its SA goes; read whole words, never torn.
          if (row.pid != pid && row.pid != 0) r.failures++;
        }))
      r.failures++;
    // A statistics query over the associations, as the daemon's RPC thread
    // answers one.
    unsigned count = 0;
    if (tmstat_query(view->getSegment(), "hip_assoc", 0, nullptr, nullptr, nullptr, &count) < 0) r.failures++;
    r.reads++;
  }
}

// Each table's chain lists slabs of that table only; none holds a row.
void expectTablesWhole(tmsegment* segment) {
  for (uint32_t i = 0; i < tmidx_count(&segment->tables); ++i) {
    const tmtable* table = static_cast<const tmtable*>(tmidx_get(&segment->tables, i));
    tmidx slabs;
    tmidx_init(&slabs, segment->env);
    EXPECT_EQ(tmstat_table_slabs(segment, tm_load(table->head), &slabs), 0) << table->name;
    for (uint32_t s = 0; s < tmidx_count(&slabs); ++s) {
      const tmslab* slab = static_cast<const tmslab*>(tmidx_get(&slabs, s));
      EXPECT_EQ(slab->tableid, uint16_t(table->tableid)) << table->name;
    }
    tmidx_free(&slabs);
  }
}

using StatisticsTeardown = SadbTest;

// The process-wide log level, lowered for the case's own noise and given
// back whatever way the case ends: later suites capture lower levels.
class QuietLogStatisticsTeardown {
 public:
  QuietLogStatisticsTeardown() : saved_(input().getLogLevel()) { input().setLogLevel(QVL_LOGLEVEL_ERROR); }
  ~QuietLogStatisticsTeardown() { input().setLogLevel(saved_); }
  QuietLogStatisticsTeardown(const QuietLogStatisticsTeardown&) = delete;
  QuietLogStatisticsTeardown& operator=(const QuietLogStatisticsTeardown&) = delete;

 private:
  static BasicLog::LogInput& input() { return BasicLog::LoggerGlobals::getInstance().input_side(); }
  qvl_loglevel saved_;
};

TEST_F(StatisticsTeardown, RowsOfWorkersSweepsAndTheDatabaseGoInTheDaemonsOrder) {
  QuietLogStatisticsTeardown quiet;
  const int64_t now = clock.monotonicTicks();
  tmsegment* segment = encrypt_sadb_decl.table->segment;
  // The descriptor table goes where the first descriptor is recorded: here
  // the main thread's segment, as in the daemon. The associations' table is
  // declared before any reader maps the segment.
  tmstat_record_fd(901, "teardown test");
  {
    hip_assoc_table declare(0, segment);
    const in6_addr local = sadbHit(1), peer = sadbHit(2);
    declare.free_assoc(declare.find_or_init(&local, &peer));
  }
  for (int round = 0; round < kRoundsStatisticsTeardownStress; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (uint32_t dir : {SADB_DIRECTION_IN, SADB_DIRECTION_OUT})
      for (int i = 0; i < kSas; ++i) {
        SaBuilder sa(dir, saSpi(dir, i), static_cast<uint8_t>(1 + i % 8));
        ASSERT_EQ(sa.add(), SADB_ADD_OK);
      }
    Round r;
    std::thread agentThread(agent, std::ref(r), 900);
    std::thread sweepThread(sweeper, std::ref(r), segment);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back(worker, std::ref(r), w, now);
    // Until every thread is well under way.
    while (r.passes.load() < 50 * kWorkers || r.sweeps.load() < 10 || r.reads.load() < 3)
      std::this_thread::yield();

    r.sweeping = false;
    sweepThread.join();
    r.working = false;
    for (auto& t : workers) t.join();
    hip_sadb_deinit();
    r.agent = false;
    agentThread.join();
    // The next round, or the fixture's own release, starts from an empty database.
    hip_sadb_init();

    EXPECT_EQ(r.failures.load(), 0);
    EXPECT_EQ(hip_sadb_retired_count(), 0u);
    for (hip_tmdecl* decl : kWorkerTables) EXPECT_EQ(tm_load(&decl->table->row->rows), 0u) << decl->name;
    EXPECT_EQ(tm_load(&encrypt_sadb_decl.table->row->rows), 0u);
    EXPECT_EQ(tm_load(&decrypt_sadb_decl.table->row->rows), 0u);
    if (const tmtable* assocTable = tmstat_table(segment, "hip_assoc"))
      EXPECT_EQ(tm_load(&assocTable->row->rows), 0u);
    expectTablesWhole(segment);
    if (HasFailure()) break;
  }
  tmstat_record_fd_close(901);
}

}  // namespace
