// A batch of 10,000 overlay flows from the daemon through the flow table and
// a full report, beside decoding the same batch alone in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/features/Map2ProtoBufFeatureCommon.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

constexpr int kFlows = 10000;

class Flows : public Map2ProtoBufFeatureCommon {
 public:
  Flows() {
    JsonHash settings;
    settings.add("enabled", true);
    settings.add("seconds", 1);  // every pass a full report
    configureActivityReporting(settings);
  }
  void publishOrBufferProtobuf(M2MessagePB* message) override {
    std::unique_ptr<M2MessagePB> owned(message);
    reported += owned->overlay_flows().flows_size();
  }
  int reported = 0;
};

// The notification's params: the batch in base64 under "data".
const JsonHash& params() {
  static const JsonHash made = [] {
    OverlayFlows b;
    for (int i = 0; i < kFlows; ++i) {
      OverlayFlow* f = b.add_flows();
      f->set_created_at(1000000 + i);
      f->set_timestamp(2000000 + i);
      f->set_flow_id(static_cast<uint32_t>(i + 1));
      f->set_state(OverlayFlow_State_TX_HIT);
      f->set_ethertype(2048);
      f->set_src_peer_id(1000 + i % 50);
      f->set_src_device_id(1 + i % 7);
      const char src[4] = {10, 0, static_cast<char>(i >> 8), static_cast<char>(i)};
      f->mutable_src_sock()->set_ip(std::string(src, 4));
      f->set_src_mac(std::string("\x02\x00\x00\x00\x00\x01", 6));
      f->set_dst_peer_id(2000 + i % 50);
      f->set_dst_device_id(1 + i % 5);
      f->mutable_dst_sock()->set_ip(std::string("\xc0\x00\x02\x07", 4));
      f->set_dst_mac(std::string("\x02\x00\x00\x00\x00\x02", 6));
      f->set_bytes(1500ull * i);
      f->set_pkts(1 + i);
      f->add_vlan_tags(100);
    }
    const std::string wire = b.SerializeAsString();
    std::ostringstream text;
    CryptoUtils::qvl_base64Encode(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), text);
    JsonHash p;
    p.add("data", text.str());
    return p;
  }();
  return made;
}

void setUpAgent() {
  static const bool done = [] {
    char dir[] = "/tmp/velomar-bench-flows-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    ::setenv("QVL_CONFIG_DIR", dir, 1);
    ::setenv("QVL_STATE_DIR", dir, 1);
    DeviceUtils::resetPaths();
    auto* client = new M2Client(M2Client::ConnectionFactory());  // lives to exit
    M2Client::setInstance(client);
    client->getCache()->setLocalPeerID(17);
    return true;
  }();
  (void)done;
}

// The baseline: what the handler's decoding alone costs.
void BM_DecodeBatch(benchmark::State& state) {
  const std::string& text = params().getStringValue("data");
  for (auto _ : state) {
    std::vector<unsigned char> raw;
    CryptoUtils::qvl_base64Decode(text.data(), text.size(), raw);
    OverlayFlows batch;
    if (!batch.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) std::abort();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kFlows);
}
BENCHMARK(BM_DecodeBatch)->Unit(benchmark::kMillisecond);

// Decoding, the table and one full report of every flow, into an empty table.
void BM_HandleBatchAndFullReport(benchmark::State& state) {
  setUpAgent();
  for (auto _ : state) {
    state.PauseTiming();
    auto flows = std::make_unique<Flows>();
    state.ResumeTiming();
    flows->handleOverlayFlows(params());
    state.PauseTiming();
    if (flows->reported != kFlows) std::abort();
    flows.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFlows);
}
BENCHMARK(BM_HandleBatchAndFullReport)->Unit(benchmark::kMillisecond);

}  // namespace
