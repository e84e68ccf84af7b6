// Overlay flows: their JSON form and the reader of that form.
#include <climits>
#include <cstdint>
#include <sstream>

#include "proto/M2ProtoMessage.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// A tuple without address bytes leaves its key out, so a reader can tell an unset socket from a
// set one. A port alone does not bring the key in.
void addSocket(JsonHash& obj, const char* key, const ProtoL34Tuple& tuple) {
  if (!tuple.ip().empty()) obj.add(key, M2ProtoMessage::jsonNodeFromProto(tuple));
}

// Bytes that make no valid address add no key, whereas the numeric fields of a flow are written
// even at zero.
void addFlowMac(JsonHash& obj, const char* key, const std::string& raw) {
  const MACAddress mac = MACAddress::fromByteString(raw);
  if (mac.isValid()) obj.add(key, mac.toString());
}

void readSocket(const JsonHash& json, const char* key, ProtoL34Tuple* (OverlayFlow::*field)(),
                OverlayFlow& flow) {
  const SockAddr sock(json.getStringValue(key));
  const IPAddress ip = sock.getIP();
  if (!ip.isValid()) return;
  ProtoL34Tuple* tuple = (flow.*field)();
  tuple->set_ip(ip.toByteString());
  tuple->set_l4(sock.getPort());
}

// Text that is no valid address gives an empty string, the same as an unset field.
std::string readMac(const JsonHash& json, const char* key) {
  const MACAddress mac(json.getStringValue(key));
  return mac.isValid() ? mac.toByteString() : std::string();
}

// A key without a usable number reads as 0, the protobuf default, so callers need no presence
// check.
int64_t readLong(const JsonHash& json, const char* key) {
  return json.getLongValue(key).value_or(0);
}

}  // namespace

std::string M2ProtoMessage::timeText(int64_t usec, char separator) {
  std::string out;
  standard_timestamp(out, static_cast<long>(clampUsec(usec)), false, separator);
  return out;
}

int64_t M2ProtoMessage::clampUsec(int64_t usec) {
  // Four-digit years only: 0000-01-01T00:00:00 to 9999-12-31T23:59:59.
  constexpr int64_t kFirst = -62167219200LL * 1000000;
  constexpr int64_t kLast = 253402300799LL * 1000000;
  return usec < kFirst ? kFirst : usec > kLast ? kLast : usec;
}

// Clamps twice: here, so that the product with 1000 fits 64 bits, and again in timeText to the
// calendar range. INT64_MAX thus ends as the last second of 9999 instead of wrapping to a negative
// time.
std::string M2ProtoMessage::msecText(int64_t msec) {
  // Clamped before the multiplication, which could otherwise overflow.
  constexpr int64_t kBound = INT64_MAX / 1000;
  if (msec > kBound) msec = kBound;
  if (msec < -kBound) msec = -kBound;
  return timeText(msec * 1000, 'T');
}

std::string M2ProtoMessage::overlayFlowState(OverlayFlow_State state) {
  // A protobuf enum field can hold a number that is not declared, so the range is checked before
  // the name is looked up. The check relies on the states being contiguous between these two.
  const int v = static_cast<int>(state);
  if (v >= OverlayFlow_State_DROP && v <= OverlayFlow_State_TX_FLOOD_LOCAL_AND_REMOTE) {
    return OverlayFlow_State_Name(state);
  }
  return "UNKNOWN";
}

OverlayFlow_State M2ProtoMessage::overlayFlowState(const std::string& text) {
  OverlayFlow_State state = OverlayFlow_State_DROP;
  // Unreadable text and "DROP" end alike, so the "UNKNOWN" written for an undeclared state comes
  // back as DROP. Only declared states survive the round trip.
  if (text == "DROP" || !OverlayFlow_State_Parse(text, &state)) return OverlayFlow_State_DROP;
  return state;
}

std::string M2ProtoMessage::overlayFlowUpdateState(OverlayFlowUpdate_State state) {
  switch (static_cast<int>(state)) {
    case OverlayFlowUpdate_State_FLOW:
      return "FLOW";
    case OverlayFlowUpdate_State_EVICTED:
      return "EVICTED";
    default:
      return "UNKNOWN";
  }
}

// Both arrays are added even when empty, and the records keep their order in the message.
std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const OverlayFlows& msg) {
  auto obj = std::make_unique<JsonHash>();
  auto flows = std::make_unique<JsonArray>();
  for (const OverlayFlow& f : msg.flows()) flows->push_back(jsonNodeFromProto(f));
  obj->add("flows", flows);
  auto updates = std::make_unique<JsonArray>();
  for (const OverlayFlowUpdate& u : msg.flow_updates()) updates->push_back(jsonNodeFromProto(u));
  obj->add("flow_updates", updates);
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const OverlayFlow& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("created_at", msecText(msg.created_at()));
  obj->add("timestamp", msecText(msg.timestamp()));
  obj->add("flow_id", msg.flow_id());
  obj->add("state", overlayFlowState(msg.state()));
  // Printed as an unsigned 32-bit pattern: 2048 becomes "0x800" and -1 becomes "0xffffffff".
  // OverlayFlowFromJson reads this with std::hex, which accepts the 0x prefix.
  std::ostringstream ethertype;
  ethertype << "0x" << std::hex << static_cast<uint32_t>(msg.ethertype());
  obj->add("ethertype", ethertype.str());

  obj->add("src_peer_id", msg.src_peer_id());
  obj->add("src_device_id", msg.src_device_id());
  obj->add("src_link_id", msg.src_link_id());
  addSocket(*obj, "src_sock", msg.src_sock());
  addFlowMac(*obj, "src_mac", msg.src_mac());

  obj->add("dst_peer_id", msg.dst_peer_id());
  obj->add("dst_device_id", msg.dst_device_id());
  obj->add("dst_link_id", msg.dst_link_id());
  addSocket(*obj, "dst_sock", msg.dst_sock());
  addFlowMac(*obj, "dst_mac", msg.dst_mac());

  obj->add("bytes", msg.bytes());
  obj->add("pkts", msg.pkts());
  obj->add("ip_proto", msg.ip_proto());
  // Unlike the arrays of the enclosing message, this key is left out when there is nothing to
  // list.
  if (msg.vlan_tags_size() > 0) {
    auto tags = std::make_unique<JsonArray>();
    for (uint32_t tag : msg.vlan_tags()) tags->push_back(new JsonNum(tag));
    obj->add("vlan_tags", tags);
  }
  addSocket(*obj, "nat_in_src_sock", msg.nat_in_src_sock());
  addSocket(*obj, "nat_out_src_sock", msg.nat_out_src_sock());
  addSocket(*obj, "nat_in_dst_sock", msg.nat_in_dst_sock());
  addSocket(*obj, "nat_out_dst_sock", msg.nat_out_dst_sock());
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const OverlayFlowUpdate& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("timestamp", msecText(msg.timestamp()));
  obj->add("flow_id", msg.flow_id());
  obj->add("pkts", msg.pkts());
  obj->add("bytes", msg.bytes());
  obj->add("state", overlayFlowUpdateState(msg.state()));
  return obj;
}

// Mirrors jsonNodeFromProto(OverlayFlow) key by key, so a key renamed or added there needs the
// same change here. The caller gets no sign of which keys were unreadable.
std::unique_ptr<OverlayFlow> M2ProtoMessage::OverlayFlowFromJson(const JsonHash& json) {
  auto flow = std::make_unique<OverlayFlow>();
  // Integers keep their low bits in the field's width.
  flow->set_bytes(static_cast<uint64_t>(readLong(json, "bytes")));
  flow->set_pkts(static_cast<uint64_t>(readLong(json, "pkts")));
  flow->set_flow_id(static_cast<uint32_t>(readLong(json, "flow_id")));
  flow->set_ip_proto(static_cast<uint32_t>(readLong(json, "ip_proto")));
  flow->set_src_peer_id(readLong(json, "src_peer_id"));
  flow->set_dst_peer_id(readLong(json, "dst_peer_id"));
  flow->set_src_device_id(readLong(json, "src_device_id"));
  flow->set_dst_device_id(readLong(json, "dst_device_id"));
  // The step through uint32_t takes the low 32 bits, which are then read as signed: -1 stays -1,
  // and 4294967295 becomes -1 too.
  flow->set_src_link_id(static_cast<int32_t>(static_cast<uint32_t>(readLong(json, "src_link_id"))));
  flow->set_dst_link_id(static_cast<int32_t>(static_cast<uint32_t>(readLong(json, "dst_link_id"))));

  // The parsed time is in microseconds, the unit timeText works in, while the field holds
  // milliseconds, hence the division.
  flow->set_created_at(from_standard_timestamp(json.getStringValue("created_at")) / 1000);
  flow->set_timestamp(from_standard_timestamp(json.getStringValue("timestamp")) / 1000);
  flow->set_state(overlayFlowState(json.getStringValue("state")));

  // Without the key the field is not touched. "0x800" is stored as 2048, and "0xffffffff" as -1.
  if (json.get("ethertype") != nullptr) {
    std::istringstream in(json.getStringValue("ethertype"));
    uint32_t value = 0;
    in >> std::hex >> value;  // 0 without digits, the largest value beyond 32 bits
    flow->set_ethertype(static_cast<int32_t>(value));
  }

  flow->set_src_mac(readMac(json, "src_mac"));
  flow->set_dst_mac(readMac(json, "dst_mac"));

  if (const JsonArray* tags = json.getArrayValue("vlan_tags")) {
    for (const JsonNode* tag : *tags) {
      // An element of another node type is skipped on its own, so one odd entry does not cost the
      // tags around it.
      if (tag->getType() == 4) flow->add_vlan_tags(static_cast<uint32_t>(tag->asInt()));
    }
  }

  readSocket(json, "src_sock", &OverlayFlow::mutable_src_sock, *flow);
  readSocket(json, "dst_sock", &OverlayFlow::mutable_dst_sock, *flow);
  readSocket(json, "nat_in_src_sock", &OverlayFlow::mutable_nat_in_src_sock, *flow);
  readSocket(json, "nat_out_src_sock", &OverlayFlow::mutable_nat_out_src_sock, *flow);
  readSocket(json, "nat_in_dst_sock", &OverlayFlow::mutable_nat_in_dst_sock, *flow);
  readSocket(json, "nat_out_dst_sock", &OverlayFlow::mutable_nat_out_dst_sock, *flow);
  return flow;
}
