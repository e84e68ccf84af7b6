// The large overlay model of the benchmarks: a manager's channels for 2,000
// peers and 20,000 devices (nine in each peer's device group, 2,009 local
// devices of this gateway, peer 1, a policy from the local group to each
// peer's group, bypass members through peer 2, relay rules).
#pragma once

#include <sstream>
#include <string>

#include "BenchSupport.h"

namespace overlay_bench {

inline constexpr int kPeers = 2000;
inline constexpr int kDevicesPerPeer = 9;  // with the local devices: 20,000 in all
inline constexpr int kLocalDevices = 2009;
inline constexpr const char* kUid = "QTF@61937#BENCH1";

inline std::string v4(int a, int b, int c) {
  return "10." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// Peers 1 to `peers`, each with its HIT and LSI; peer 1 is this gateway.
inline void writePeerChannels(std::ostream& o, int peers, const char* uid) {
  for (int p = 1; p <= peers; ++p) {
    o << "\"peer:" << p << ":attributes\":{\"name\":\"gw-" << p << "\",\"vantor_uid\":\""
      << (p == 1 ? std::string(uid) : "QTF@61937#P" + std::to_string(p))
      << "\",\"enabled\":true,\"hit\":\"2001:10::" << std::hex << p << std::dec << "\",\"lsi\":\"1.0."
      << p / 256 << "." << p % 256 << "\"},";
  }
}

inline const std::string& channelText() {
  static const std::string text = [] {
    std::ostringstream o;
    o << "{\"vantor:" << kUid << ":attributes\":{\"peer_id\":1,\"relay\":true},";
    o << "\"system::attributes\":{\"m2_over_hip\":false},";
    o << "\"local::attributes\":{\"bypass_gateway\":2},";
    writePeerChannels(o, kPeers, kUid);
    o << "\"overlay:1:attributes\":{\"name\":\"corp\",\"enabled\":true},";
    o << "\"vantor:" << kUid << ":devices\":{";
    for (int d = 1; d <= kLocalDevices; ++d) {
      o << (d > 1 ? "," : "") << "\"" << d << "\":{\"name\":\"dev-" << d << "\",\"ip\":\""
        << v4(1, d / 250, d % 250 + 1) << "\",\"port_group\":1,\"dg\":[1]}";
    }
    o << "},";
    for (int p = 2; p <= kPeers; ++p) {
      o << "\"device_group:" << p << ":attributes\":{";
      for (int d = 0; d < kDevicesPerPeer; ++d) {
        o << (d > 0 ? "," : "") << "\"" << p * 100 + d << "\":{\"peer_id\":" << p << ",\"name\":\"d" << d
          << "\",\"ip\":\"" << v4(100 + p / 250, p % 250, d) << "\"}";
      }
      o << "},";
    }
    o << "\"device_group:9999:attributes\":{\"1\":{\"ip\":\"203.0.113.0/"
         "24\"},\"2\":{\"hostname\":\"updates.example\"}},";
    o << "\"vantor:" << kUid << ":policy\":{";
    for (int p = 2; p <= kPeers; ++p)
      o << (p > 2 ? "," : "") << "\"pol-" << p << "\":{\"device_groups\":[1," << p << "],\"overlay\":1}";
    o << ",\"bypass\":{\"device_groups\":[1,9999],\"overlay\":1}},";
    for (int r = 0; r < 20; ++r) {
      o << "\"relay:" << r + 1 << ":attributes\":{\"group1\":[1";
      for (int p = 2 + r * 50; p < 2 + (r + 1) * 50; ++p) o << "," << p;
      o << "],\"group2\":[" << 1500 + r << "],\"relays\":[" << 1900 + r << "]},";
    }
    o << "\"l4_rules:1:attributes\":{\"rules\":[{\"proto\":\"tcp\",\"port\":443}]}}";
    return o.str();
  }();
  return text;
}

using bench_support::Quiet;

inline void quiet() {
  static const bool once = [] {
    BasicLog::set_emitter(new Quiet);
    return true;
  }();
  (void)once;
}

}  // namespace overlay_bench
