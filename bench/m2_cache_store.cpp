// The channel store with 10,000 peer channels: updates that change a member,
// updates that change nothing, and whole saves of the cache file, beside
// encoding the same data with the JSON encoder alone (to a string, and to a
// file written at once) in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "map2/cache/M2MetadataStore.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

namespace {

// Times updates and whole saves of a store with 10,000 channels, and the JSON encoder alone on
// equal data. One static Fixture keeps the store and two versions of every peer's data, and it
// outlives the single benchmarks, so a benchmark starts from whatever content the one before it
// left. The encoder benchmarks serialize a separate static object, though the one that writes a
// file borrows the fixture's folder.
constexpr int kPeers = 10000;

std::string peerChannel(int i) {
  return "peer:" + std::to_string(i) + ":attributes";
}

// A peer's attributes as the manager sends them: a dozen members, one array.
std::unique_ptr<JsonHash> peerData(int i, int version) {
  auto data = std::make_unique<JsonHash>();
  data->add("peer_id", i);
  data->add("name", "gateway-" + std::to_string(i));
  data->add("hit", "2001:10:7f3a:" + std::to_string(i % 9999) + "::" + std::to_string(version));
  // Splits the index over two octets so that addresses stay distinct: peer 9999 gets 1.0.39.15.
  data->add("lsi", "1.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  // Versions 1 and 2 differ here as well as in "hit" and "version", so swapping them changes three
  // members of a channel.
  data->add("state", version % 2 == 0 ? "up" : "down");
  data->add("vantor_uid", "a7c3e1f0-" + std::to_string(i));
  data->add("relay", false);
  data->add("device_group_id", i % 17);
  data->add("overlay_id", 3);
  data->add("version", version);
  auto* addresses = new JsonArray;
  addresses->push_back("192.0.2." + std::to_string(i % 250));
  addresses->push_back("2001:db8::" + std::to_string(i));
  data->add("underlay", addresses);
  return data;
}

struct Folder {
  Folder() : path(bench_support::scratchFolder("m2cache")) {
    // With an empty path the store's file would become "/m2_cache", in the root folder.
    if (path.empty()) std::abort();
  }
  std::string path;
};

struct Fixture {
  Fixture() : store(folder.path + "/m2_cache") {
    store.setInstanceId("5f2a-bench");
    for (int i = 0; i < kPeers; ++i) {
      updates.push_back(peerData(i, 1));
      updates2.push_back(peerData(i, 2));
      // The store is given a plain pointer while the vector keeps ownership, so the same data can
      // be sent again in later rounds.
      store.update(peerChannel(i), updates.back().get(), "1", false);
    }
  }
  // Has to be declared before store: members are initialized in this order, and the store's path
  // is built from folder.path.
  Folder folder;
  M2::M2MetadataStore store;
  std::vector<std::unique_ptr<JsonHash>> updates, updates2;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_UpdateChanged(benchmark::State& state) {
  Fixture& f = fixture();
  int round = 0;
  for (auto _ : state) {
    // Odd rounds send version 2 and even rounds version 1, so two rounds in a row never carry the
    // same data.
    auto& data = (++round % 2) ? f.updates2 : f.updates;
    for (int i = 0; i < kPeers; ++i)
      benchmark::DoNotOptimize(f.store.update(peerChannel(i), data[i].get(), "2", false));
  }
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_UpdateChanged)->Unit(benchmark::kMillisecond);

void BM_UpdateUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  // An untimed pass puts version 1 back, since BM_UpdateChanged may have left version 2. Without
  // it the first timed pass could include real changes.
  for (int i = 0; i < kPeers; ++i) f.store.update(peerChannel(i), f.updates[i].get(), "1", false);
  for (auto _ : state) {
    for (int i = 0; i < kPeers; ++i)
      benchmark::DoNotOptimize(f.store.update(peerChannel(i), f.updates[i].get(), "1", false));
  }
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_UpdateUnchanged)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  int round = 0;
  for (auto _ : state) {
    // A changed id makes the next save write the whole file.
    f.store.setInstanceId(++round % 2 ? "5f2a-a" : "5f2a-b");
    f.store.save();
  }
  if (f.store.needSave()) state.SkipWithError("the save failed");
  // Opening at the end makes tellg() the file size. The two ids are equally long, so the last
  // file's size can stand for every round.
  std::ifstream in(f.store.getPath(), std::ios::binary | std::ios::ate);
  const int64_t bytes = static_cast<int64_t>(in.tellg());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// The same channels as one object {name: data}, as the encoder alone writes it.
JsonHash& sameDataAsOneObject() {
  static JsonHash all = [] {
    JsonHash h;
    for (int i = 0; i < kPeers; ++i) h.add(peerChannel(i), peerData(i, 1).release());
    return h;
  }();
  return all;
}

void BM_EncoderAloneToString(benchmark::State& state) {
  JsonHash& all = sameDataAsOneObject();
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    all.serialize(out);
    // str() copies the whole text, and that copy is part of the measured time.
    bytes = out.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_EncoderAloneToString)->Unit(benchmark::kMillisecond);

void BM_EncoderAloneToFile(benchmark::State& state) {
  JsonHash& all = sameDataAsOneObject();
  // The first call to fixture() fills the whole store, so it is made before the timed loop.
  const std::string path = fixture().folder.path + "/encoded";
  for (auto _ : state) {
    // The stream is closed at the end of each round, so flushing its buffer to the file is timed
    // too.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    all.serialize(out);
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.tellg()));
  state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_EncoderAloneToFile)->Unit(benchmark::kMillisecond);

}  // namespace
