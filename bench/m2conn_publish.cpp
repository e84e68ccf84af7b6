// Tracked 1 KB publishes through the manager connection, from four threads,
// to the test manager over TLS: publishes/s counted from the send to the
// manager's status reply. Beside it, the same wire bytes written straight
// to a TLS socket and their replies read back on one thread, the floor the
// connection's buffering and tracking cost is measured against.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "map2/client/M2Client.h"
#include "map2/conn/DirigonConnection.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Emitter.h"

namespace {

// Both benchmarks share one World, which world() builds on its first call, ahead of the timed
// loops. The tracked one has four threads publish through the World's connection, joins them, then
// spins until the connection holds no more status handlers, so an iteration spans both the sending
// and the replies. The raw one takes only the listener's port from it, opens a TLS connection of
// its own, writes a ready-made batch and reads until one reply line per message has come back.
constexpr int kThreads = 4;
constexpr int kBatch = 1000;  // publishes per iteration, over all threads
const std::string kPayload(1024, 'p');

class BenchConnection : public M2Connection {
 public:
  using M2Connection::M2Connection;
  // Reads the size of the handler table under the connection's own lock. Zero marks the end of a
  // batch only when no thread is still publishing, so the senders are joined before this is
  // polled.
  size_t waiting() {
    qvl::ScopedLock lock(stateMutex);
    return statusHandlers.size();
  }
};

// A device folder, the test manager and a connected client, made once.
struct World {
  World() {
    BasicLog::set_emitter(new bench_support::Quiet);
    dir = bench_support::scratchFolder("m2conn");
    std::filesystem::create_directories(dir / "state");
    setenv("QVL_CONFIG_DIR", dir.c_str(), 1);
    setenv("QVL_STATE_DIR", (dir / "state").c_str(), 1);
    setenv("QVL_RUN_DIR", dir.c_str(), 1);
    DeviceUtils::resetCachedVars();
    velomar::testmgr::writeFileOrThrow((dir / "device_id").string(), "B3NCH1\n");
    velomar::testmgr::TestPki::shared().installDevice(dir.string(), "bench pass phrase");
    // The port is known only once the listener is up, so the map_uri file is written after this
    // and before the client is made.
    listener = &manager.listen({});
    velomar::testmgr::writeFileOrThrow(
        (dir / "mapconfig.static").string(),
        "map_uri=https://127.0.0.1:" + std::to_string(listener->port()) + "\n");
    client = std::make_unique<M2Client>([](M2Client* self) { return new BenchConnection(self); });
    M2Client::setInstance(client.get());
    // The cast holds because the factory given to the client above makes nothing but
    // BenchConnection.
    conn = static_cast<BenchConnection*>(client->getConnection());
    conn->connect();
    // At most 3000 waits of 10 ms, so 30 seconds. Running out raises no error here; the tracked
    // benchmark tests for the session itself and skips.
    for (int i = 0; i < 3000 && !conn->isConnectedWithSession(); ++i) usleep(10000);
  }
  ~World() {
    conn->disconnect(0);
    M2Client::setInstance(nullptr);
  }

  std::filesystem::path dir;
  // Members are destroyed in reverse order, so the client, declared below, goes before the manager
  // it talks to.
  velomar::testmgr::TestManager manager;
  velomar::testmgr::Listener* listener = nullptr;
  std::unique_ptr<M2Client> client;
  BenchConnection* conn = nullptr;
};

World& world() {
  static World w;
  return w;
}

JsonHash* payload() {
  auto* data = new JsonHash;
  data->add("p", kPayload);
  return data;
}

void BM_TrackedPublishFourThreads(benchmark::State& state) {
  World& w = world();
  if (!w.conn->isConnectedWithSession()) {
    state.SkipWithError("no session with the test manager");
    return;
  }
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([&] {
        // 1000 / 4 gives 250 publishes a thread. kBatch must stay a multiple of kThreads, or the
        // items reported would exceed those sent.
        for (int i = 0; i < kBatch / kThreads; ++i)
          if (!w.conn->publish("vantor:B3NCH1:publish", payload(), QVL_M2_TRACK_REPLY)) ++failed;
      });
    for (auto& s : senders) s.join();
    while (w.conn->waiting() != 0) std::this_thread::yield();
  }
  if (failed.load() != 0) state.SkipWithError("a publish was refused");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TrackedPublishFourThreads)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SameBytesStraightToTls(benchmark::State& state) {
  World& w = world();
  std::atomic<size_t> replies{0};
  // Counting newlines rather than reads keeps the tally right when one read brings several replies
  // or only part of one.
  DirigonConnection raw([&](char* data, unsigned n, void*) {
    for (unsigned i = 0; i < n; ++i) replies += data[i] == '\n';
  });
  if (raw.connect("127.0.0.1", w.listener->port(), true) < 0) {
    state.SkipWithError("no TLS connection to the test manager");
    return;
  }
  std::string batch;
  // The batch is serialised once, untimed, so the loop pays for the socket, TLS and counting
  // alone.
  for (int i = 0; i < kBatch; ++i) {
    auto* body = new JsonHash;
    body->add("channel", "vantor:B3NCH1:publish");
    body->add("data", payload());
    batch += M2Message(M2_PUBLISH, "sess", body, M2_SUCCESS).toString("");
  }
  for (auto _ : state) {
    // Taken before the write, so a reply read during the write still counts. With 3000 replies
    // seen so far, the loop below ends at 4000.
    const size_t want = replies.load() + kBatch;
    if (!raw.writeAll(batch.data(), static_cast<unsigned>(batch.size()))) {
      state.SkipWithError("write failed");
      break;
    }
    while (replies.load() < want) {
      DirigonConnection::PollState wait = 0;
      if ((raw.pollSocketIO(OSUtils::kPollRead, 1) & OSUtils::kPollRead) != 0 && !raw.read(wait)) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  raw.close();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SameBytesStraightToTls)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
