// Two engines whose received packets go through the protocol thread's own
// entry for the data plane's buffers, with helpers that build those buffers:
// control packets, engine messages and UDP error reports.
#pragma once

#include <time.h>
// After <time.h>: the header uses struct timespec.
#include <linux/errqueue.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HipEngines.h"
#include "io/ovs/protocol_thread.h"
#include "io/sockets-select/pkt_path.h"
#include "pktbuf.h"
#include "protocol/hip_main_engine.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {

inline bool logged(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

inline int count_logged(const std::vector<CapturedLine>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) ++n;
  return n;
}

// A buffer as a reader fills it: the payload at the default offset.
inline pkt_buf* data_plane_buffer(const std::vector<uint8_t>& payload, const sockaddr_in6& src,
                                  const sockaddr_in6& dst, uint32_t flags = 0) {
  pkt_buf* p = pkt_alloc();
  EXPECT_NE(p, nullptr);
  if (!p) return nullptr;
  p->src_addr = src;
  p->dst_addr = dst;
  p->in.ifindex = 1;
  p->in.port_group_id = -1;
  p->flags = flags;
  p->len = static_cast<int>(payload.size());
  if (!payload.empty()) memcpy(pkt_data(p, 0), payload.data(), payload.size());
  return p;
}

// A UDP error report: the quoted datagram as data (`peer` the datagram's
// destination, `local` its source), and behind it at the next multiple of
// 8 the error record and the offender's address.
inline pkt_buf* udp_error_report(const std::vector<uint8_t>& quoted, const sockaddr_in6& peer,
                                 const sockaddr_in6& local, const sock_extended_err& ee,
                                 const sockaddr_in6* offender = nullptr) {
  pkt_buf* p = data_plane_buffer(quoted, peer, local, PKT_FLAG_UDP_ERR);
  if (!p) return nullptr;
  const int at = (p->offset + p->len + 7) & ~7;
  memcpy(p->data + at, &ee, sizeof ee);
  const size_t size = !offender                          ? 0
                      : offender->sin6_family == AF_INET ? sizeof(sockaddr_in)
                                                         : sizeof(sockaddr_in6);
  if (size) memcpy(p->data + at + sizeof ee, offender, size);
  return p;
}

inline sock_extended_err extended_error(uint32_t error, uint8_t origin, uint8_t type = 0, uint8_t code = 0,
                                        uint32_t info = 0) {
  sock_extended_err ee{};
  ee.ee_errno = error;
  ee.ee_origin = origin;
  ee.ee_type = type;
  ee.ee_code = code;
  ee.ee_info = info;
  return ee;
}

// The first bytes of an ESP datagram: its SPI as on the wire.
inline std::vector<uint8_t> quoted_esp(uint32_t spi_network_order) {
  std::vector<uint8_t> out(64, 0xab);
  memcpy(out.data(), &spi_network_order, 4);
  return out;
}

// An engine message as the data plane builds it; `reason` < 0: none.
inline pkt_buf* engine_message(uint32_t type, uint32_t spi, const in6_addr& local, const in6_addr& peer,
                               int reason = -1) {
  pkt_buf* p = pkt_alloc();
  EXPECT_NE(p, nullptr);
  if (p) build_engine_msg(p, type, spi, &local, &peer, reason);
  return p;
}

inline std::vector<uint8_t> types_of(const std::vector<EnginePacket>& packets) {
  std::vector<uint8_t> out;
  for (const EnginePacket& p : packets) out.push_back(p.type);
  return out;
}

// The QVL_REASON of a CLOSE, or 0.
inline uint32_t close_reason(const EnginePacket& p) {
  HipParsed parsed;
  if (!hip_parse(p.arrival.payload, parsed)) return 0;
  const tlv_head* r = parsed.find(PARAM_QVL_REASON);
  if (!r || tlv_len(r) != 4) return 0;
  uint32_t v;
  memcpy(&v, tlv_value(r), 4);
  return ntohl(v);
}

class EngineInput : public TwoEngines {
 protected:
  void SetUp() override {
    TwoEngines::SetUp();
    level_ = BasicLog::LoggerGlobals::getInstance().input_side().getLogLevel();
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(QVL_LOGLEVEL_TRACE);
  }
  void TearDown() override {
    BasicLog::LoggerGlobals::getInstance().input_side().setLogLevel(level_);
    TwoEngines::TearDown();
  }

  // One buffer handed to the engine's protocol thread.
  void hand(HipEngine& to, pkt_buf* p) {
    to.use();
    hip_handle_engine_pkt(to.pt(), p);
  }
  void deliver(HipEngine& to, const EnginePacket& p) {
    hand(to, data_plane_buffer(p.arrival.payload, p.arrival.src, p.arrival.dst));
  }

  // Carries what both engines send, through the dispatcher, until quiet.
  std::vector<uint8_t> exchange(int limit = 10) {
    std::vector<uint8_t> carried;
    for (int round = 0; round < limit; ++round) {
      bool any = false;
      for (auto [from, to] : {std::pair{&a(), &b()}, std::pair{&b(), &a()}}) {
        for (const EnginePacket& p : from->outbound()) {
          any = true;
          carried.push_back(p.type);
          deliver(*to, p);
        }
      }
      if (!any) break;
    }
    return carried;
  }

  // A whole base exchange through the dispatcher: alpha ESTABLISHED, beta
  // R2_SENT.
  void establish() {
    make();
    ASSERT_NE(a().begin(b()), nullptr);
    exchange();
    ASSERT_NE(a().association(b()), nullptr);
    ASSERT_NE(b().association(a()), nullptr);
    ASSERT_EQ(a().association(b())->state, ESTABLISHED);
    ASSERT_EQ(b().association(a())->state, R2_SENT);
  }

  static uint32_t released(HipEngine& e) { return e.pt()->stats->pkts_released; }

 private:
  qvl_loglevel level_ = QVL_LOGLEVEL_INFO;
};

}  // namespace velomar::test
