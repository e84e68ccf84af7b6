// Events, discovered devices and the envelope: their JSON forms, and the
// batching of buffered events.
#include <string>
#include <utility>

#include "proto/M2ProtoMessage.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

// An empty text leaves the key out, so a reader has to take a missing key as empty.
void addText(JsonHash& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj.add(key, text);
}

// Zero counts as not set: the key is left out, and the JSON does not tell an explicit zero from an
// absent value.
template <class T>
void addNonZero(JsonHash& obj, const char* key, T value) {
  if (value != 0) obj.add(key, value);
}

// The field holds the address as raw bytes; bytes that do not form a valid address leave the key
// out instead of failing the whole object.
void addIp(JsonHash& obj, const char* key, const std::string& raw) {
  const IPAddress ip = IPAddress::fromByteString(raw);
  if (ip.isValid()) obj.add(key, ip.toString());
}

void addEventMac(JsonHash& obj, const char* key, const std::string& raw) {
  const MACAddress mac = MACAddress::fromByteString(raw);
  if (mac.isValid()) obj.add(key, mac.toString());
}

}  // namespace

// The number is the index into the table, so the order of the texts matters: 3 gives "ERROR", and
// 8 or a negative value gives an empty text.
std::string M2ProtoMessage::eventSeverityText(VelomarEvent_Severity severity) {
  static const char* const kTexts[] = {"EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG"};
  const int v = static_cast<int>(severity);
  return v >= 0 && v <= 7 ? kTexts[v] : "";
}

// The check relies on tunnel and config being the lowest and highest accepted types. A type
// numbered outside them gives an empty text until the bounds are moved.
std::string M2ProtoMessage::eventTypeText(VelomarEvent_Type type) {
  const int v = static_cast<int>(type);
  if (v < VelomarEvent_Type_tunnel || v > VelomarEvent_Type_config) return "";
  return VelomarEvent_Type_Name(type);
}

// Timestamp, severity and type are written for every event, the latter two as empty text when out
// of range. The other keys appear only when their field holds something, so readers must expect
// them to be missing.
std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const VelomarEvent& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("timestamp", timeText(msg.timestamp(), ' '));
  obj->add("severity", eventSeverityText(msg.severity()));
  obj->add("type", eventTypeText(msg.type()));
  addText(*obj, "subtype", msg.subtype());
  addNonZero(*obj, "src_peer", msg.src_peer());
  addNonZero(*obj, "dst_peer", msg.dst_peer());
  addNonZero(*obj, "relay_peer", msg.relay_peer());
  addIp(*obj, "src_hit", msg.src_hit());
  addIp(*obj, "dst_hit", msg.dst_hit());
  addIp(*obj, "relay_hit", msg.relay_hit());
  addIp(*obj, "src_ip", msg.src_ip());
  addIp(*obj, "dst_ip", msg.dst_ip());
  addIp(*obj, "nat_ip", msg.nat_ip());
  addNonZero(*obj, "src_device", msg.src_device());
  addNonZero(*obj, "dst_device", msg.dst_device());
  addText(*obj, "user", msg.user());
  addText(*obj, "trg_user", msg.trg_user());
  addText(*obj, "hostname", msg.hostname());
  // Passed on as text like its neighbours; the content is not parsed or checked here.
  addText(*obj, "json", msg.json());
  addText(*obj, "misc", msg.misc());
  addNonZero(*obj, "src_l4port", msg.src_l4port());
  addNonZero(*obj, "dst_l4port", msg.dst_l4port());
  addEventMac(*obj, "src_mac", msg.src_mac());
  addEventMac(*obj, "dst_mac", msg.dst_mac());
  addNonZero(*obj, "src_pg", msg.src_pg());
  addNonZero(*obj, "dst_pg", msg.dst_pg());
  return obj;
}

// One element per event, in message order; a message without events gives an empty array, not
// null.
std::unique_ptr<JsonArray> M2ProtoMessage::jsonNodeFromProto(const VelomarEvents& msg) {
  auto events = std::make_unique<JsonArray>();
  for (const VelomarEvent& e : msg.events()) events->push_back(jsonNodeFromProto(e));
  return events;
}

// Unlike in an event, the timestamp is passed on as the message holds it, without timeText().
// "infos" is present even when the list is empty.
std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const DeviceDiscoveryInfos& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("timestamp", msg.timestamp());
  auto infos = std::make_unique<JsonArray>();
  for (const DeviceDiscoveryInfo& i : msg.infos()) infos->push_back(jsonNodeFromProto(i));
  obj->add("infos", infos);
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const DeviceDiscoveryInfo& msg) {
  auto obj = std::make_unique<JsonHash>();
  addNonZero(*obj, "device_id", msg.device_id());
  addIp(*obj, "ip", msg.ip());
  addEventMac(*obj, "mac", msg.mac());
  addText(*obj, "ident", msg.ident());
  addNonZero(*obj, "port_group", msg.port_group());
  // Both kinds share the key "metadata", so a reader tells them apart by the keys inside, such as
  // "iface" or "docker_id". With neither kind set, the key is missing.
  if (msg.has_local()) {
    obj->add("metadata", jsonNodeFromProto(msg.local()));
  } else if (msg.has_docker()) {
    obj->add("metadata", jsonNodeFromProto(msg.docker()));
  }
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const DeviceDiscoveryInfoLocal& msg) {
  auto obj = std::make_unique<JsonHash>();
  addText(*obj, "iface", msg.iface());
  addText(*obj, "physdev", msg.physdev());
  return obj;
}

// Here the keys are written even when their fields are empty, unlike in the local form, and
// "labels" is an object even without entries.
std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const DeviceDiscoveryInfoDocker& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("docker_id", msg.id());
  obj->add("created_at", msg.created_at());
  obj->add("image", msg.image());
  auto labels = std::make_unique<JsonHash>();
  for (const auto& [key, value] : msg.labels()) labels->add(key, value);
  obj->add("labels", labels);
  return obj;
}

std::unique_ptr<JsonHash> M2ProtoMessage::jsonNodeFromProto(const M2MessagePB& msg) {
  auto obj = std::make_unique<JsonHash>();
  obj->add("id", msg.id());
  obj->add("silent_publish", msg.silent_publish());
  // The payload is a oneof, so at most one payload key joins "id" and "silent_publish", and its
  // name tells the reader which kind it is. There is no default branch: a kind added to the
  // message needs its own case here to show up in the JSON.
  switch (msg.data_case()) {
    case M2MessagePB::kSaStats:
      obj->add("sa_stats", jsonNodeFromProto(msg.sa_stats()));
      break;
    case M2MessagePB::kTrafficStats:
      obj->add("traffic_stats", jsonNodeFromProto(msg.traffic_stats()));
      break;
    case M2MessagePB::kHealthMessages:
      obj->add("health_messages", jsonNodeFromProto(msg.health_messages()));
      break;
    case M2MessagePB::kVantorData:
      obj->add("vantor_data", jsonNodeFromProto(msg.vantor_data()));
      break;
    case M2MessagePB::kDeviceInfos:
      obj->add("device_infos", jsonNodeFromProto(msg.device_infos()));
      break;
    case M2MessagePB::kOverlayFlows:
      obj->add("overlay_flows", jsonNodeFromProto(msg.overlay_flows()));
      break;
    case M2MessagePB::kVelomarEvent:
      obj->add("velomar_event", jsonNodeFromProto(msg.velomar_event()));
      break;
    case M2MessagePB::kVelomarEvents:
      obj->add("velomar_events", jsonNodeFromProto(msg.velomar_events()));
      break;
    case M2MessagePB::DATA_NOT_SET:
      break;
  }
  return obj;
}

// Sorts the records into one batch of events and a list of other envelopes, keeping the order
// within each. The index lists tie the results back to `records`: for an event, an unparsable
// record, a health message and another event, eventsAt is {0, 3}, othersAt is {2} and dropped is
// 1.
M2ProtoMessage::BufferedReports M2ProtoMessage::batchBufferedEvents(const std::vector<std::string>& records,
                                                                    uint64_t localPeerId) {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  BufferedReports out;
  VelomarEvents* events = nullptr;
  for (size_t at = 0; at < records.size(); ++at) {
    const std::string& record = records[at];
    auto envelope = std::make_unique<M2MessagePB>();
    // A record that does not parse is counted and skipped; its index goes into neither list, and
    // the records after it are still handled.
    if (!envelope->ParseFromString(record)) {
      ++out.dropped;
      QVL_LOG(src.get(), QVL_LOGLEVEL_ERROR, "buffered report does not parse, dropped")
          .add("bytes", record.size());
      continue;
    }
    // Only an envelope with a single event is unpacked. One that already carries a velomar_events
    // batch goes to `others` whole.
    if (!envelope->has_velomar_event()) {
      // Both lists grow together, so othersAt[i] is the record index of others[i].
      out.others.push_back(std::move(envelope));
      out.othersAt.push_back(at);
      continue;
    }
    // Created at the first event, so `batch` stays null when there is none. The batch gets the
    // local peer's id and is published silently; the id and silent_publish of the single envelopes
    // are not carried over.
    if (events == nullptr) {
      out.batch = std::make_unique<M2MessagePB>();
      out.batch->set_id(localPeerId);
      out.batch->set_silent_publish(true);
      events = out.batch->mutable_velomar_events();
    }
    // A deep copy, since the parsed envelope is destroyed at the end of this pass. The event's
    // position in the batch matches its entry in eventsAt.
    events->add_events()->CopyFrom(envelope->velomar_event());
    out.eventsAt.push_back(at);
  }
  return out;
}
