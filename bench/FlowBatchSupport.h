// The overlay flow benchmarks' batch: 10,000 flows as the flow export fills
// them (addresses, MACs, one VLAN tag, monotonic microseconds), each with
// packets, between devices the model knows.
#pragma once

#include <cstdint>
#include <string>

#include "proto/m2_message_pb.pb.h"

namespace bench_support {

inline constexpr int kBatchFlows = 10000;

inline const OverlayFlows& flowBatch() {
  static const OverlayFlows flows = [] {
    OverlayFlows b;
    for (int i = 0; i < kBatchFlows; ++i) {
      OverlayFlow* f = b.add_flows();
      f->set_created_at(1000000 + i);
      f->set_timestamp(2000000 + i);
      f->set_flow_id(static_cast<uint32_t>(i + 1));
      f->set_state(OverlayFlow_State_TX_HIT);
      f->set_ethertype(2048);
      f->set_src_peer_id(1000 + i % 50);
      f->set_src_device_id(1 + i % 7);
      f->set_src_link_id(1);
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
    return b;
  }();
  return flows;
}

}  // namespace bench_support
