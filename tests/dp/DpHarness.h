// A worker as the data-plane engines see it: a real buffer pool behind the
// context, transmit rings that the test reads, a policy check whose
// verdict the test sets, and the local LSI 1.2.3.4 with its HIT and MAC.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../util/PacketFrames.h"
#include "dp/policy_engine.h"
#include "io/sockets-select/io_common.h"
#include "io/sockets-select/pkt_path.h"
#include "util/hip_conf.h"
#include "util/tmstat.h"

// Its own namespace: other test headers name their HITs alike.
namespace velomar::test::dp {

// What `write` puts into a FILE, as text (a state dump, for example).
template <class Write>
std::string written_text(Write write) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  write(f);
  std::fclose(f);
  std::string out(text, size);
  std::free(text);
  return out;
}

inline in6_addr hitOf(uint8_t last) {
  in6_addr a{};
  const uint8_t prefix[4] = {0x20, 0x01, 0x00, 0x1a};
  std::memcpy(&a, prefix, 4);
  a.s6_addr[15] = last;
  return a;
}

inline const in6_addr kLocalHit = hitOf(0x01);
inline const in6_addr kPeerHit = hitOf(0x22);

inline void useLocalIdentity() {
  in_addr lsi{};
  inet_pton(AF_INET, "1.2.3.4", &lsi);
  set_lsi_globals(&lsi, &kLocalHit);
}

inline void ensureDaemonTables() {
  if (policy_engine_decl.ctx == nullptr) {
    ASSERT_EQ(hip_tmctx_init(&hip_tmctx_singleton), 0);
  }
}

class DpHarness {
 public:
  static DpHarness*& current() {
    static DpHarness* h = nullptr;
    return h;
  }

  DpHarness() {
    current() = this;
    worker.pool.counters = &counters;
  }
  ~DpHarness() {
    for (pkt_buf* p : encrypted) std::free(p);
    for (pkt_buf* p : overlay) std::free(p);
    dp_pool_release(&worker.pool, &worker.pool.free_pkts);
    current() = nullptr;
  }

  dp_pool_counters counters{};
  worker_rec worker{};
  dp_context ctx{nullptr, &worker};
  std::vector<pkt_buf*> encrypted;  // what reached the encryption engine, owned
  std::vector<pkt_buf*> overlay;    // what reached the TAP writer, owned
  bool encryptStuck = false;        // the encryption side takes nothing
  policy_check_result verdict{};
  int checks = 0;
  std::vector<in6_addr> active;  // peers with an active SA

  static int alloc(const dp_context* c, pktbuf_ring* ring, uint32_t n) {
    return c->thread ? worker_alloc_pkts(c->thread, ring, n) : 0;
  }
  static int release(const dp_context* c, pktbuf_ring* ring) {
    return c->thread ? worker_release_pkts(c->thread, ring) : 0;
  }
  static pkt_buf* copy(const dp_context* c, const pkt_buf* pkt, uint32_t n) {
    return c->thread ? worker_replicate_pkt(c->thread, pkt, n) : nullptr;
  }
  static int toOverlay(const dp_context*, pktbuf_ring* ring) {
    int n = 0;
    for (; PKTBUF_RING_LEN(ring) > 0; ++n) current()->overlay.push_back(pktbuf_ring_get(ring));
    return n;
  }
  static int toEncrypt(const dp_context*, pktbuf_ring* ring) {
    if (current()->encryptStuck) return 0;
    int n = 0;
    for (; PKTBUF_RING_LEN(ring) > 0; ++n) current()->encrypted.push_back(pktbuf_ring_get(ring));
    return n;
  }
  static policy_check_result check(void* plugin, pkt_buf*, uint64_t) {
    auto* h = static_cast<DpHarness*>(plugin);
    h->checks++;
    return h->verdict;
  }
  static int activeHits(in6_addr** out) {
    const auto& a = current()->active;
    *out = static_cast<in6_addr*>(std::malloc((a.size() + 1) * sizeof(in6_addr)));
    if (!a.empty()) std::memcpy(*out, a.data(), a.size() * sizeof(in6_addr));
    return static_cast<int>(a.size());
  }
};

// An IPv4 UDP frame between two hosts with `payload` behind the header.
inline Bytes udp4Frame(uint16_t sport, uint16_t dport, const Bytes& payload = {}) {
  Bytes u = udp(sport, dport);
  const auto len = static_cast<uint16_t>(8 + payload.size());
  u[4] = static_cast<uint8_t>(len >> 8);
  u[5] = static_cast<uint8_t>(len);
  return cat({ethernet(0x0800), ipv4(17, 0, 5, len), u, payload});
}

inline Bytes udp6Frame(uint16_t sport, uint16_t dport, const Bytes& payload = {}) {
  Bytes u = udp(sport, dport);
  const auto len = static_cast<uint16_t>(8 + payload.size());
  u[4] = static_cast<uint8_t>(len >> 8);
  u[5] = static_cast<uint8_t>(len);
  return cat({ethernet(0x86dd), ipv6(17, len), u, payload});
}

// A DNS header with the given flags and one question's worth of bytes.
inline Bytes dnsMessage(uint16_t flags) {
  Bytes d{0x12, 0x34};
  put16(d, flags);
  d.insert(d.end(), {0, 1, 0, 1, 0, 0, 0, 0});
  d.insert(d.end(), {3, 'w', 'w', 'w', 0, 0, 1, 0, 1});
  return d;
}

// A frame in a fresh buffer, as entering from port group `pg` (-1: from a
// peer, with `kPeerHit`).
inline pkt_buf* framePkt(const Bytes& frame, int pg) {
  pkt_buf* p = pkt_alloc();
  load(p, frame);
  p->in.port_group_id = pg;
  if (pg < 0) {
    p->peer_hit = kPeerHit;
    p->flags = PKT_FLAG_DECRYPTED;
  }
  return p;
}

}  // namespace velomar::test::dp
