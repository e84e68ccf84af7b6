// What reaches the protocol thread from outside its own code: UDP error
// reports (the quoted datagram and the error record behind it, anywhere in
// the buffer) and the plug-in's JSON requests.
//
// Byte 0, bit 0 clear: an error report. Byte 0 also picks the association's
// state, whether the report's addresses are the association's and whether
// the quoted datagram starts with its outbound SPI; byte 1 is the buffer's
// offset, bytes 2 and 3 its length (bounded by the data area), and the rest
// fills the data area from that offset on, error record included.
// Bit 0 set: the rest is one request's JSON text, queued and executed.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HipBexFuzzSupport.h"
#include "PktFuzzSupport.h"
#include "io/ovs/protocol_thread.h"
#include "pktbuf.h"
#include "protocol/hip_main_engine.h"
#include "util/cfg-qvl/HipdRequestQueue.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

sockaddr_in6 v4(const char* text) {
  sockaddr_in6 out{};
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(10500);
  inet_pton(AF_INET, text, &a->sin_addr);
  return out;
}

void error_report(BexFuzz& f, const uint8_t* data, size_t size) {
  if (size < 4) return;
  const int32_t states[] = {ESTABLISHED, I2_SENT, R2_SENT, CLOSING, I1_SENT, FAILED, CLOSED, UNASSOCIATED};
  _hip_assoc* a = f.association(states[(data[0] >> 1) & 7], false);
  a->hi->addrs.addr = v4("10.9.0.1");
  a->peer_hi->addrs.addr = v4("10.9.0.2");
  a->spi_out = htonl(0x1234);
  a->path_mtu = 1500;
  pkt_buf* p = pkt_alloc();
  fuzzRequire(p != nullptr);
  p->flags = PKT_FLAG_UDP_ERR;
  p->offset = data[1];
  const int room = PKTBUF_DATA_SIZE - p->offset;
  p->len = ((data[2] << 8) | data[3]) % room;
  const size_t fill = std::min(size - 4, static_cast<size_t>(room));
  std::memcpy(p->data + p->offset, data + 4, fill);
  if ((data[0] & 0x10) && p->len >= 4) std::memcpy(p->data + p->offset, &a->spi_out, 4);
  if (data[0] & 0x20) {
    p->src_addr = a->peer_hi->addrs.addr;
    p->dst_addr = a->hi->addrs.addr;
  }
  udp_err_report report;
  if (parse_udp_err_report(p, &report)) {
    const int reason = sock_ee_reason(&report.ee);
    fuzzRequire(reason >= HIP_PATH_ERR_NET && reason <= HIP_PATH_ERR_OTHER);
  }
  hip_handle_engine_pkt(f.pt(), p);
  if (_hip_assoc* left = find_hip_association_by_hit(f.pt(), &f.local->hit, &f.peer_hit)) {
    // A path MTU only ever goes down, and never out of range.
    fuzzRequire(left->path_mtu == 1500 || (left->path_mtu >= 1280 && left->path_mtu < 1500));
  }
}

void request(BexFuzz& f, const uint8_t* data, size_t size) {
  JsonHash parsed;
  if (!JsonUtil::parse(std::string(reinterpret_cast<const char*>(data), size), parsed)) return;
  HipdRequestQueue* queue = hipcfg_getHipdRequestQueue();
  auto item = std::make_unique<JsonHash>(parsed);
  fuzzRequire(queue->enqueue(item));
  f.association(ESTABLISHED, false);
  hip_handle_cfg_requests(f.pt(), 1);
  fuzzRequire(queue->size() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BexFuzz& f = bex_fuzz();
  if (data[0] & 1)
    request(f, data + 1, size - 1);
  else
    error_report(f, data, size);
  f.thread.free_hip_associations();
  return 0;
}
