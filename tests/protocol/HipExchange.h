// Two HIP hosts for tests of the protocol engine: identities with RSA keys,
// associations in a protocol thread whose outbound packets are carried over
// a datagram socket pair and parsed with the daemon's own header check and
// parameter walk.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HipTestData.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cache.h"
#include "hip/hip_funcs.h"
#include "hip/hip_keymat.h"
#include "io/ovs/protocol_thread.h"
#include "pktbuf.h"
#include "util/hip_conf.h"
#include "util/hip_util_log.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace velomar::test {

// A local host identity with a fresh RSA key and the HIT of that key.
struct HipHost {
  _hi_node* id = create_new_hi_node();

  explicit HipHost(const char* name = "", unsigned bits = 1024) {
    id->key = testRsaKey(bits);
    hi_to_hit(id->key, &id->hit);
    id->algorithm = HI_ALG_RSA;
    id->name_len = static_cast<int32_t>(strlen(name));
    memcpy(id->name, name, static_cast<size_t>(id->name_len));
  }
  ~HipHost() { free_hi_node(id); }
  HipHost(const HipHost&) = delete;
  HipHost& operator=(const HipHost&) = delete;
};

inline sockaddr_in6 sockaddr_of(const char* text, uint16_t port) {
  sockaddr_in6 out{};
  if (inet_pton(AF_INET6, text, &out.sin6_addr) == 1) {
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    inet_pton(AF_INET, text, &v4->sin_addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  }
  return out;
}

inline const sockaddr* sa(const sockaddr_in6& a) {
  return reinterpret_cast<const sockaddr*>(&a);
}

// One received HIP packet: aligned as packet buffers hold it, with its
// parameters as the walk hands them out.
struct HipParsed {
  alignas(8) uint8_t bytes[PKTBUF_DATA_SIZE] = {};
  int length = 0;
  const hiphdr* hdr = nullptr;
  std::vector<const tlv_head*> params;
  bool malformed = false;

  const tlv_head* find(uint16_t type) const {
    for (const tlv_head* t : params)
      if (tlv_type(t) == type) return t;
    return nullptr;
  }
  std::vector<uint16_t> types() const {
    std::vector<uint16_t> out;
    for (const tlv_head* t : params) out.push_back(tlv_type(t));
    return out;
  }
  template <typename T>
  const T* get(uint16_t type) const {
    return reinterpret_cast<const T*>(find(type));
  }
};

// What came out of the socket pair for one queued packet.
struct HipArrival {
  std::vector<uint8_t> payload;
  sockaddr_in6 src{};
  sockaddr_in6 dst{};
  int ifindex = 0;
};

// A protocol thread whose outbound packets go to a writer queue (and to a
// websocket queue for HIT destinations) and from there over a socket pair.
class HipWire {
 public:
  HipWire() {
    thread_.set_stats(&stats);
    writer_ = alloc_pkt_queue("writer", 0, true);
    ws_ = alloc_pkt_queue("wsclient", 0, true);
    thread_.addEncryptThreadQueue(writer_);
    ws_for_test() = ws_;
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0);
  }
  ~HipWire() {
    carry();
    release_pkt_queue(writer_);
    release_pkt_queue(ws_);
    close(fds_[0]);
    close(fds_[1]);
  }
  HipWire(const HipWire&) = delete;
  HipWire& operator=(const HipWire&) = delete;

  hip_proto_threadinfo* pt() { return thread_.threadinfo(); }

  // Every queued packet's UDP payload sent through the pair and read back.
  std::vector<HipArrival> carry() {
    std::vector<HipArrival> out;
    for (pkt_queue* q : {writer_, ws_}) {
      pkt_buf* batch[PKT_QUEUE_SLOTS];
      const uint32_t n = pkt_queue_dequeue_batch(q, batch, PKT_QUEUE_SLOTS);
      for (uint32_t i = 0; i < n; ++i) {
        pkt_buf* p = batch[i];
        HipArrival a;
        a.src = p->src_addr;
        a.dst = p->dst_addr;
        a.ifindex = p->out.ifindex;
        EXPECT_EQ(send(fds_[0], pkt_cdata(p, 0), static_cast<size_t>(p->len), 0), p->len);
        std::vector<uint8_t> buf(PKTBUF_DATA_SIZE);
        const ssize_t got = recv(fds_[1], buf.data(), buf.size(), 0);
        EXPECT_EQ(got, p->len);
        buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
        a.payload = std::move(buf);
        free(p);
        out.push_back(std::move(a));
      }
    }
    return out;
  }

  hip_proto_stats stats{};

 private:
  static pkt_queue*& ws_for_test() {
    static pkt_queue* q = nullptr;
    return q;
  }
  // The daemon's operations, but HIT destinations go to the test's queue.
  static protocol_thread_ops wire_ops() {
    protocol_thread_ops ops = daemon_protocol_thread_ops();
    ops.start_wsclient = [](pkt_queue*, bool) { return ws_for_test(); };
    return ops;
  }
  protocol_thread thread_{0, wire_ops()};
  pkt_queue* writer_ = nullptr;
  pkt_queue* ws_ = nullptr;
  int fds_[2] = {-1, -1};
};

// Parses a UDP payload as the receiver does: four zero bytes, the header
// check, then the parameter walk.
inline bool hip_parse(const std::vector<uint8_t>& payload, HipParsed& out) {
  if (payload.size() < HIP_UDP_ZERO_BYTES + HIP_HDR_SIZE || payload.size() > sizeof out.bytes) return false;
  for (int i = 0; i < HIP_UDP_ZERO_BYTES; ++i)
    if (payload[static_cast<size_t>(i)] != 0) return false;
  out.length = static_cast<int>(payload.size()) - HIP_UDP_ZERO_BYTES;
  memcpy(out.bytes, payload.data() + HIP_UDP_ZERO_BYTES, static_cast<size_t>(out.length));
  const sockaddr_in6 src = sockaddr_of("192.0.2.1", 10500);
  if (hip_parse_hdr(out.bytes, out.length, sa(src), sa(src), &out.hdr) != 0) return false;
  const tlv_head* t = nullptr;
  while (hip_next_tlv(out.hdr, &t, "test", &out.malformed)) out.params.push_back(t);
  return !out.malformed;
}

// Makes both ends share a Diffie-Hellman secret the way the exchange does
// (each side loads the other's DIFFIE_HELLMAN parameter), then draws the
// HIP keys from the same puzzle I and J.
inline void key_pair(_hip_assoc* a, _hip_assoc* b, uint16_t hip_suite, uint16_t esp_suite,
                     uint8_t group = 3) {
  for (_hip_assoc* x : {a, b}) {
    EVP_PKEY_free(x->dh);
    x->dh = new_dh_parameters(group);
    ASSERT_NE(x->dh, nullptr);
    x->dh_group_id = group;
    x->hip_transform = hip_suite;
    x->esp_transform = esp_suite;
    x->puzzle = hip_puzzle{10, 39, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    x->solution_j = 0x1122334455667788ull;
  }
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    alignas(8) uint8_t tlv[1100] = {};
    ASSERT_GT(build_tlv_dh(tlv, group, from->dh), 0);
    uint8_t got = 0;
    ASSERT_EQ(handle_dh(reinterpret_cast<const tlv_diffie_hellman*>(tlv), &got, &to->peer_dh), 0);
    ASSERT_EQ(got, group);
  }
  derive_hip_secret(a, "test");
  derive_hip_secret(b, "test");
  ASSERT_EQ(compute_keys(a), 0);
  ASSERT_EQ(compute_keys(b), 0);
}

// The transforms both hosts offer and accept.
inline void set_transforms(std::initializer_list<uint16_t> hip, std::initializer_list<uint16_t> esp) {
  memset(HCNF.hip_transforms, 0, sizeof HCNF.hip_transforms);
  memset(HCNF.esp_transforms, 0, sizeof HCNF.esp_transforms);
  int i = 0;
  for (uint16_t t : hip) HCNF.hip_transforms[i++] = t;
  i = 0;
  for (uint16_t t : esp) HCNF.esp_transforms[i++] = t;
}

}  // namespace velomar::test
