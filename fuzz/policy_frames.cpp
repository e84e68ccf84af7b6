// Any frame through the policy engine's classification and the DNS
// snooper, with every byte outside the frame poisoned; then the same frame
// through a whole engine under the verdict the first byte names, from a
// port group or from a peer, with answers built in place.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "PktFuzzSupport.h"
#include "dp/policy_engine.h"
#include "io/sockets-select/io_common.h"
#include "io/sockets-select/pkt_path.h"
#include "usermode/hip_dns.h"

namespace {

worker_rec g_worker;
policy_check_result g_verdict;

int alloc(const dp_context* c, pktbuf_ring* ring, uint32_t n) {
  return worker_alloc_pkts(c->thread, ring, n);
}
int release(const dp_context* c, pktbuf_ring* ring) {
  return worker_release_pkts(c->thread, ring);
}
pkt_buf* copy(const dp_context* c, const pkt_buf* pkt, uint32_t n) {
  return worker_replicate_pkt(c->thread, pkt, n);
}
// What leaves goes straight back to the pool.
int sink(const dp_context* c, pktbuf_ring* ring) {
  return worker_release_pkts(c->thread, ring);
}
policy_check_result check(void*, pkt_buf*, uint64_t) {
  return g_verdict;
}
int twoPeers(in6_addr** out) {
  *out = static_cast<in6_addr*>(std::calloc(2, sizeof(in6_addr)));
  (*out)[0].s6_addr[15] = 1;
  (*out)[1].s6_addr[15] = 2;
  return 2;
}

policy_engine* engine() {
  static policy_engine* e = [] {
    in_addr lsi{};
    inet_pton(AF_INET, "1.2.3.4", &lsi);
    in6_addr hit{};
    inet_pton(AF_INET6, "2001:1a::1", &hit);
    set_lsi_globals(&lsi, &hit);
    // Snooped copies go to a loopback socket of our own, never read.
    const int sink_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (sink_fd >= 0 && bind(sink_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(sink_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      connect_dnssnooper(&a, 1, 0);
    policy_engine* made = init_policy_engine(alloc, release, copy, sink, sink, check, nullptr, 0);
    fuzzRequire(made != nullptr);
    made->active_hits = twoPeers;
    return made;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t choice = data[0];
  policy_engine* e = engine();
  {
    FuzzPkt fuzz(data + 1, size - 1);
    pkt_buf* pkt = fuzz.get();
    policy_classify_frame(pkt);
    pkt_fragment_kind(pkt);
    policy_drop_row key;
    policy_drop_key(pkt, &key);
    int l3 = 0;
    const uint8_t* udp = nullptr;
    if (policy_dns_response(pkt, &l3, &udp)) fuzzRequire(process_dns_pkt(nullptr, pkt, l3, udp) == 1);
  }

  // The whole engine, on a buffer with ordinary headroom.
  pkt_buf* pkt = pkt_alloc();
  size_t len = size - 2;
  if (len > static_cast<size_t>(PKTBUF_MAX_PKT_LEN)) len = PKTBUF_MAX_PKT_LEN;
  std::memcpy(pkt_data(pkt, 0), data + 2, len);
  pkt->len = static_cast<int>(len);
  const bool fromPeer = (data[1] & 0x80) != 0;
  pkt->in.port_group_id = fromPeer ? -1 : 1 + (data[1] & 0x0f);
  if (fromPeer)
    pkt->flags = PKT_FLAG_DECRYPTED | ((data[1] & 0x40) ? uint32_t{PKT_FLAG_KEEPALIVE} : uint32_t{0});
  std::memset(&g_verdict, 0, sizeof g_verdict);
  g_verdict.action = static_cast<policy_check_result_action>(choice % 9);
  g_verdict.cached = (choice & 0x10) != 0;
  if (g_verdict.action == TX_PG || g_verdict.action == TX_PG_ROUTED)
    g_verdict.pg_id = choice >> 4;
  else
    g_verdict.hit.s6_addr[15] = choice;
  const dp_context ctx{nullptr, &g_worker};
  pktbuf_ring in{};
  pktbuf_ring_put(&in, pkt);
  policy_engine_rx_pkts(e, &ctx, &in);
  policy_engine_tick(e, &ctx);
  fuzzRequire(PKTBUF_RING_LEN(&in) == 0);
  return 0;
}
