// The websocket transport's receive side on any sequence of message chunks:
// chunks are put together into whole messages, a message that fits a packet
// buffer is handed on with exactly its bytes, anything else is dropped, and
// the choice of consumer always names a registered queue.
//
// Input: one byte of layout (bits 0-1: data-plane queues, bit 2: the
// protocol thread's queue), then chunks of [2 bytes: bit 15 ends the
// message, bits 0-14 the length][bytes].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PktFuzzSupport.h"
#include "io/sockets-select/wsclient.h"
#include "util/pkt_queue.h"

namespace {

struct Harness {
  wsclient client;
  wsclient::Session* session;
  pkt_queue* proto = alloc_pkt_queue("fuzz_ws_proto", 0, false);
  pkt_queue* dataplane[3] = {alloc_pkt_queue("fuzz_ws_dp", 0, false), alloc_pkt_queue("fuzz_ws_dp", 1, false),
                             alloc_pkt_queue("fuzz_ws_dp", 2, false)};
  Harness() {
    in6_addr hit{};
    hit.s6_addr[0] = 0x20;
    hit.s6_addr[1] = 0x01;
    hit.s6_addr[2] = 0x00;
    hit.s6_addr[3] = 0x10;
    session = new wsclient::Session(&client, hit, WebSocketPeerInfo(), client.next_session_stats());
  }
};

// Every packet waiting in the queues, checked and freed; how many.
int collect(Harness& h, const std::string& expected) {
  int n = 0;
  pkt_queue* all[4] = {h.proto, h.dataplane[0], h.dataplane[1], h.dataplane[2]};
  for (pkt_queue* q : all) {
    pkt_buf* p = nullptr;
    while (pkt_queue_dequeue_batch(q, &p, 1) == 1) {
      fuzzRequire(p->len >= 4 && p->len <= PKTBUF_MAX_PKT_LEN);
      fuzzRequire(std::string(reinterpret_cast<const char*>(pkt_cdata(p, 0)), static_cast<size_t>(p->len)) ==
                  expected);
      fuzzRequire(q != h.proto || (p->data[p->offset] | p->data[p->offset + 1] | p->data[p->offset + 2] |
                                   p->data[p->offset + 3]) == 0);
      free(p);
      ++n;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness;
  if (size < 1) return 0;
  const uint32_t queues = data[0] & 3;
  const bool proto = (data[0] & 4) != 0;
  for (uint32_t i = 0; i < queues; ++i) h->client.connect_pkt_queue(h->dataplane[i], false);
  if (proto) h->client.connect_pkt_queue(h->proto, true);
  std::string message;
  size_t at = 1;
  while (at + 2 <= size) {
    const uint16_t head = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    const bool final = (head & 0x8000) != 0;
    const size_t len = std::min<size_t>(head & 0x7FFF, size - at);
    h->session->owner->rx_chunk(h->session, data + at, len, final);
    message.append(reinterpret_cast<const char*>(data + at), len);
    at += len;
    if (!final) continue;
    const int got = collect(*h, message);
    const bool fits = message.size() >= 4 && message.size() <= static_cast<size_t>(PKTBUF_MAX_PKT_LEN);
    const bool zero = message.size() >= 4 && message.compare(0, 4, std::string(4, '\0')) == 0;
    const bool consumer = queues > 0 || (proto && zero);
    fuzzRequire(got == (fits && consumer ? 1 : 0));
    message.clear();
  }
  // An unfinished message is finished by the next input's first chunk;
  // end it here so each input stands alone.
  h->session->owner->rx_chunk(h->session, nullptr, 0, true);
  collect(*h, message);
  if (proto) h->client.disconnect_pkt_queue(h->proto);
  for (uint32_t i = 0; i < queues; ++i) h->client.disconnect_pkt_queue(h->dataplane[i]);
  return 0;
}
