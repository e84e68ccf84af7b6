// A batch of 10,000 overlay flows: serialised, parsed and rendered as JSON,
// beside the bare serialise and parse of the same batch in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "proto/M2ProtoMessage.h"

namespace {

constexpr int kFlows = 10000;

// Flows as the flow export fills them: addresses, MACs, one VLAN tag.
const OverlayFlows& batch() {
  static const OverlayFlows flows = [] {
    OverlayFlows b;
    for (int i = 0; i < kFlows; ++i) {
      OverlayFlow* f = b.add_flows();
      f->set_created_at(1700000000000 + i);
      f->set_timestamp(1700000060000 + i);
      f->set_flow_id(static_cast<uint32_t>(i));
      f->set_state(OverlayFlow_State_TX_HIT);
      f->set_ethertype(2048);
      f->set_src_peer_id(1000 + i % 50);
      f->set_src_device_id(i % 7);
      f->set_src_link_id(1);
      const char src[4] = {10, 0, static_cast<char>(i >> 8), static_cast<char>(i)};
      f->mutable_src_sock()->set_ip(std::string(src, 4));
      f->set_src_mac(std::string("\x02\x00\x00\x00\x00\x01", 6));
      f->set_dst_peer_id(2000 + i % 50);
      f->set_dst_device_id(i % 5);
      f->mutable_dst_sock()->set_ip(std::string("\xc0\x00\x02\x07", 4));
      f->set_dst_mac(std::string("\x02\x00\x00\x00\x00\x02", 6));
      f->set_bytes(1500ull * i);
      f->set_pkts(i);
      f->add_vlan_tags(100);
    }
    return b;
  }();
  return flows;
}

void BM_SerialiseParse(benchmark::State& state) {
  const OverlayFlows& flows = batch();
  for (auto _ : state) {
    std::string wire = flows.SerializeAsString();
    OverlayFlows back;
    if (!back.ParseFromString(wire)) std::abort();
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * kFlows);
}
BENCHMARK(BM_SerialiseParse)->Unit(benchmark::kMillisecond);

void BM_SerialiseParseRenderJson(benchmark::State& state) {
  const OverlayFlows& flows = batch();
  for (auto _ : state) {
    std::string wire = flows.SerializeAsString();
    OverlayFlows back;
    if (!back.ParseFromString(wire)) std::abort();
    std::string text = M2ProtoMessage::jsonNodeFromProto(back)->toString();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kFlows);
}
BENCHMARK(BM_SerialiseParseRenderJson)->Unit(benchmark::kMillisecond);

}  // namespace
