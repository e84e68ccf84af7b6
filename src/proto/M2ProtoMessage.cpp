/*
 * Turns manager messages into JSON trees and repairs text bound for protobuf string fields. A list
 * message walks its records and hands each to the overload for the record type, so the nesting of
 * the JSON follows that of the messages. The converters keep no state and return a fresh tree that
 * the caller owns. Separately, isValidUtf8 and validUtf8 step through text with the same decoder,
 * sequenceLength, so they agree on what counts as valid.
 */
#include "proto/M2ProtoMessage.h"

#include <cstdint>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

// Length of the well-formed UTF-8 sequence at `i` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
size_t sequenceLength(std::string_view s, size_t i) {
  // Bytes are compared as unsigned: where plain char is signed, 0xC3 would read as a negative
  // number and pass the ASCII test below. Callers keep `i` below the size, since the first read is
  // unchecked.
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // Narrowing the second byte shuts out overlong forms and surrogates: E0 A0 80 is U+0800, the
    // first character that needs three bytes, and ED 9F BF is U+D7FF, the last before the
    // surrogates.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads at i + 1 and beyond. The subtraction cannot wrap while `i` is
  // inside the text, and a sequence cut off by the end counts as invalid.
  if (s.size() - i < len) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return len;
}

std::unique_ptr<JsonArray> emptyArray() {
  return std::make_unique<JsonArray>();
}

}  // namespace

bool M2ProtoMessage::isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = sequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string M2ProtoMessage::validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = sequenceLength(text, i);
    // A failure moves on by one byte only, so decoding resumes at the next possible lead byte. "a"
    // followed by a final E2 82 gives "a" and two replacement characters. Each of them takes three
    // bytes, so the result may outgrow the reserved size.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// RELAYED lies apart from the contiguous run of states and needs its own test. A state added
// outside that run prints as "UNKNOWN" until it is tested for here.
std::string M2ProtoMessage::saStatState(SAStat_State state) {
  const int v = static_cast<int>(state);
  if ((v >= SAStat_State_UNASSOCIATED && v <= SAStat_State_E_FAILED) || v == SAStat_State_RELAYED) {
    return SAStat_State_Name(state);
  }
  return "UNKNOWN";
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const SAStats& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("timestamp", msg.timestamp());
  auto stats = emptyArray();
  for (const SAStat& s : msg.stats()) stats->push_back(jsonNodeFromProto(s));
  obj->add("stats", stats);
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const SAStat& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("state", saStatState(msg.state()));
  obj->add("time_in_state", msg.time_in_state());
  obj->add("peer1_id", msg.peer1_id());
  obj->add("peer2_id", msg.peer2_id());
  obj->add("bytes_in_total", msg.bytes_in_total());
  obj->add("bytes_in_avg_per_sec", msg.bytes_in_avg_per_sec());
  obj->add("bytes_in_95th_per_sec", msg.bytes_in_95th_per_sec());
  obj->add("bytes_out_total", msg.bytes_out_total());
  obj->add("bytes_out_avg_per_sec", msg.bytes_out_avg_per_sec());
  obj->add("bytes_out_95th_per_sec", msg.bytes_out_95th_per_sec());
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const TStats& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("timestamp", msg.timestamp());
  auto stats = emptyArray();
  for (const TStat& s : msg.stats()) stats->push_back(jsonNodeFromProto(s));
  obj->add("stats", stats);
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const TStat& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("iface", msg.iface());
  obj->add("curr_rx_bytes", msg.curr_rx_bytes());
  obj->add("curr_tx_bytes", msg.curr_tx_bytes());
  obj->add("curr_rx_pkts", msg.curr_rx_pkts());
  obj->add("curr_tx_pkts", msg.curr_tx_pkts());
  obj->add("curr_rx_dropped", msg.curr_rx_dropped());
  obj->add("curr_tx_dropped", msg.curr_tx_dropped());
  obj->add("delta_time", msg.delta_time());
  obj->add("delta_rx_bytes", msg.delta_rx_bytes());
  obj->add("delta_tx_bytes", msg.delta_tx_bytes());
  obj->add("delta_rx_pkts", msg.delta_rx_pkts());
  obj->add("delta_tx_pkts", msg.delta_tx_pkts());
  obj->add("delta_rx_dropped", msg.delta_rx_dropped());
  obj->add("delta_tx_dropped", msg.delta_tx_dropped());
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const HealthMessages& msg) {
  auto obj = std::make_unique<JsonHash>();
  auto messages = emptyArray();
  for (const HealthMessage& m : msg.messages()) messages->push_back(jsonNodeFromProto(m));
  obj->add("messages", messages);
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const HealthMessage& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("timestamp", msg.timestamp());
  obj->add("level", msg.level());
  obj->add("key", msg.key());
  obj->add("message", msg.message());
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const VantorData& msg) {
  auto obj = std::make_unique<JsonHash>();
  auto stats = emptyArray();
  for (const VantorDatum& d : msg.stats()) stats->push_back(jsonNodeFromProto(d));
  obj->add("stats", stats);
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const VantorDatum& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("timestamp", msg.timestamp());
  obj->add("up", msg.up());
  obj->add("map", msg.map());
  obj->add("mem", msg.mem());
  obj->add("ip", msg.ip());
  // At most one model block is set, and its keys are written flat beside the common ones. Some
  // names serve two models ("load" for gateway and Windows, "sadb_nlsi" for gateway and Android),
  // so such a key alone does not tell the model. A block without a case adds nothing.
  switch (msg.model_fields_case()) {
    case VantorDatum::kGateway: {
      const VantorDatumGateway& g = msg.gateway();
      obj->add("fds", g.fds());
      obj->add("cpu_hip", g.cpu_hip());
      obj->add("rss_hip", g.rss_hip());
      obj->add("cpu_vnm2", g.cpu_vnm2());
      obj->add("rss_vnm2", g.rss_vnm2());
      obj->add("link_pri", g.link_pri());
      obj->add("sadb_nlsi", g.sadb_nlsi());
      obj->add("sadb_relay", g.sadb_relay());
      obj->add("tmpfs_used", g.tmpfs_used());
      obj->add("svc_restart", g.svc_restart());
      obj->add("load", g.load());
      obj->add("temp", g.temp());
      obj->add("phy_temp", g.phy_temp());
      obj->add("ol_ports", g.ol_ports());
      break;
    }
    case VantorDatum::kAndroid: {
      const VantorDatumAndroid& a = msg.android();
      obj->add("sadb_nlsi", a.sadb_nlsi());
      obj->add("hip_mem", a.hip_mem());
      obj->add("hip_cpu", a.hip_cpu());
      break;
    }
    case VantorDatum::kWindows: {
      const VantorDatumWindows& w = msg.windows();
      obj->add("virtual_free_mem", w.virtual_free_mem());
      obj->add("load", w.load());
      obj->add("our_cpu", w.our_cpu());
      obj->add("fs_free", w.fs_free());
      break;
    }
    case VantorDatum::MODEL_FIELDS_NOT_SET:
      break;
  }
  return obj;
}

std::unique_ptr<JsonString> M2ProtoMessage::jsonNodeFromProto(const ProtoL34Tuple& msg) {
  // The field holds raw address bytes, not text.
  const IPAddress address = IPAddress::fromByteString(msg.ip());
  // Port 0 stands for no port, so the address is printed without ":0".
  if (msg.l4() == 0) return std::make_unique<JsonString>(address.toString());
  SockAddr sock(address, 0);
  // Above 65535 it is no port: the text shows port 0.
  if (msg.l4() <= 65535) sock.setPort(static_cast<int>(msg.l4()));
  return std::make_unique<JsonString>(sock.toString());
}
