/*
 * Turns telemetry from the daemon and from other parts of the agent into M2MessagePB envelopes
 * stamped with the local peer ID, and hands them to publishOrBufferProtobuf, which the derived
 * feature implements. Overlay flows take a longer way: they are collected in flowTable, and
 * publishFlowsLocked picks what is due, in full reports at an interval and at once for a newly
 * active device. The table, its counters and the reporting settings are shared under flowMutex.
 * Notifications arrive in static JSON-RPC handlers, which reach the feature object through its
 * wrapper.
 */
#include "map2/features/Map2ProtoBufFeatureCommon.h"

#include <netinet/in.h>

#include <memory>
#include <sstream>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/feature/DelayedFunction.h"
#include "map2/feature/VLEvent.h"
#include "proto/M2ProtoMessage.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

BasicLog::Source* map2ProtoBufFeatureCommonLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// Clock values and flow stamps are in microseconds here; the reporting interval is in seconds.
constexpr int64_t kSecond = 1'000'000;

// The message in json's "data" (base64 of its wire form); null when "data"
// is empty (silently) or does not decode (logged).
template <class T>
std::unique_ptr<T> fromJson(const JsonHash& json) {
  const std::string& text = json.getStringValue("data");
  if (text.empty()) return nullptr;
  std::vector<unsigned char> raw;
  if (CryptoUtils::qvl_base64Decode(text.data(), text.size(), raw) == 0 || raw.empty()) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_NOTICE, "Invalid base64")
        .add("msg", json.toString());
    return nullptr;
  }
  auto message = std::make_unique<T>();
  // ParseFromArray takes an int length, so a larger buffer is refused before the cast could make
  // it negative.
  if (raw.size() > static_cast<size_t>(INT32_MAX) ||
      !message->ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_NOTICE, "Invalid protobuf message")
        .add("msg", json.toString());
    return nullptr;
  }
  return message;
}

}  // namespace

// The daemon half's notifications; they run on "jrpcsvr" and reply nothing.
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_overlay_flows(
    "overlay_flows", Map2ProtoBufFeatureCommon::handleOverlayFlowsJRPC);
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_sa_stats(
    "sa_stats", Map2ProtoBufFeatureCommon::handleSAStatsReportJRPC);
JsonRpcDispatcher::Binding __jsonRpcStaticBinding_velomar_event(
    "velomar_event", Map2ProtoBufFeatureCommon::handleVelomarEventJRPC);

Map2ProtoBufFeatureCommon::FlowInfo::FlowInfo(OverlayFlow* f) : flow(f) {}
Map2ProtoBufFeatureCommon::FlowInfo::FlowInfo(FlowInfo&&) noexcept = default;
Map2ProtoBufFeatureCommon::FlowInfo& Map2ProtoBufFeatureCommon::FlowInfo::operator=(FlowInfo&&) noexcept =
    default;
Map2ProtoBufFeatureCommon::FlowInfo::~FlowInfo() = default;

Map2ProtoBufFeatureCommon::Map2ProtoBufFeatureCommon() = default;
Map2ProtoBufFeatureCommon::~Map2ProtoBufFeatureCommon() = default;

// Only the exact text "true" turns the flow dump on; a missing setting turns it off again.
void Map2ProtoBufFeatureCommon::initialize(const std::map<std::string, std::string>& settings,
                                           const PlatformConfig*) {
  const auto it = settings.find("pb_flow_debug");
  qvl::ScopedLock lock(flowMutex);
  flowDebug = it != settings.end() && it->second == "true";
}

// Only a positive ID counts as known. While the cache gives 0, each call looks again, so the ID is
// picked up as soon as it is there; callers treat 0 as unknown and do not publish.
int64_t Map2ProtoBufFeatureCommon::getLocalPeerID() {
  const int64_t cached = localPeerId.load();
  if (cached > 0) return cached;
  M2Client* client = M2Client::getInstance();
  const int64_t id = client != nullptr ? client->getCache()->getLocalPeerID() : 0;
  localPeerId.store(id);
  return id;
}

// Returned as raw bytes rather than text, because handleOverlayFlows compares it with the MAC
// fields of a flow. Empty without a client, in which case the comparison changes nothing.
std::string Map2ProtoBufFeatureCommon::getQVLMAC() {
  M2Client* client = M2Client::getInstance();
  if (client == nullptr) return {};
  return IPUtils::QVLMAC(IPAddress(client->getCache()->getLocalLSI(AF_INET))).toByteString();
}

// Whether a flow shows one known device talking to another. The state test is a numeric range with
// both ends included, so it depends on the order of the enum's values: a state added between the
// two ends would count as activity.
bool Map2ProtoBufFeatureCommon::deviceActivityFlow(const OverlayFlow& flow) {
  return flow.pkts() != 0 && flow.src_device_id() > 0 && flow.dst_device_id() > 0 &&
         flow.state() >= OverlayFlow_State_TX_HIT &&
         flow.state() <= OverlayFlow_State_TX_FLOOD_LOCAL_AND_REMOTE;
}

// An empty or missing level leaves the current one unchanged. "system" follows the syslog setting
// in the cache, with TRACE when that is absent; other text is parsed as a level.
void Map2ProtoBufFeatureCommon::configureOverlayActivityLogging(const JsonHash& settings) {
  const std::string level = settings.getStringValue("overlay_activity_level");
  qvl::ScopedLock lock(flowMutex);
  if (level == "system") {
    std::unique_ptr<JsonNode> system;
    if (M2Client* client = M2Client::getInstance())
      system.reset(client->getCache()->get("system::attributes", "syslog", "overlay_activity_level"));
    activity.flowLogLevel = system ? parse_loglevel(system->getValue().c_str()) : QVL_LOGLEVEL_TRACE;
  } else if (!level.empty()) {
    activity.flowLogLevel = parse_loglevel(level.c_str());
  }
  QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_TRACE, "Configure overlay device flows")
      .add("log_level", loglevel_fullname(activity.flowLogLevel));
}

// An interval of 0 means off, and handleOverlayFlows then ignores what arrives. Disabled, an
// invalid number and an explicit 0 seconds all end there. Flows already in the table are kept.
void Map2ProtoBufFeatureCommon::configureActivityReporting(const JsonHash& settings) {
  uint32_t interval = 0;
  if (settings.getBoolValue("enabled")) {
    // A missing, non-number or negative interval would wrap to 2^32-1
    // seconds: the table would fill and never be reported.
    const std::optional<long> seconds = settings.getLongValue("seconds");
    if (seconds && *seconds >= 0) {
      interval = static_cast<uint32_t>(*seconds);
    } else {
      const JsonNode* given = settings.get("seconds");
      QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_NOTICE,
              "Invalid overlay device flows interval, reporting off")
          .add("seconds", given != nullptr ? given->toString() : std::string());
    }
  }
  qvl::ScopedLock lock(flowMutex);
  activity.reportInterval = interval;
  QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_TRACE, "Configure overlay device flows")
      .add("time", interval);
}

void Map2ProtoBufFeatureCommon::handleOverlayFlows(const JsonHash& params) {
  {
    qvl::ScopedLock lock(flowMutex);
    // A first look spares the decoding when reporting is off. The lock is released meanwhile, so a
    // large batch does not hold up other users of the table.
    if (activity.reportInterval == 0) return;
  }
  std::unique_ptr<OverlayFlows> batch = fromJson<OverlayFlows>(params);
  if (!batch) return;
  qvl::ScopedLock lock(flowMutex);
  // Turned off while the batch was decoded.
  if (activity.reportInterval == 0) return;
  if (flowDebug) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_TRACE, "Received ProtoBuf flows")
        .add("flows", M2ProtoMessage::jsonNodeFromProto(*batch)->toString());
  }
  const std::string mac = getQVLMAC();
  const long now = get_monotonic_time();
  const int64_t peer = getLocalPeerID();
  for (const OverlayFlow& flow : batch->flows()) {
    // IDs are expected to grow slowly. After 1000, ID 66536 is still accepted (a difference of
    // 65536), while 66537 clears the table. With unsigned IDs a step backwards wraps to a huge
    // difference and clears it too, so a batch has to list its flows in rising order.
    if (flow.flow_id() - lastFlowId > 0x10000u) {
      QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_NOTICE,
              "Map2ProtoBufFeatureCommon::handleOverlayFlows flow id reset, clearing flow table")
          .add("flow_count", flowTable.size())
          .add("last_flow_id", lastFlowId)
          .add("flow_id", flow.flow_id());
      flowTable.clear();
    }
    lastFlowId = flow.flow_id();
    // A flow sent again keeps its entry, and with it the record of what has been reported.
    if (flowTable.count(flow.flow_id()) != 0) continue;
    auto copy = std::make_unique<OverlayFlow>(flow);
    // The device's own MAC is left out, and a peer ID of 0 is filled in with the local one, so the
    // stored flow names this device by its peer ID.
    if (copy->src_mac() == mac) copy->clear_src_mac();
    if (copy->dst_mac() == mac) copy->clear_dst_mac();
    if (copy->src_peer_id() == 0) copy->set_src_peer_id(peer);
    if (copy->dst_peer_id() == 0) copy->set_dst_peer_id(peer);
    flowTable.emplace(flow.flow_id(), FlowInfo(copy.release()));
  }
  // Updates come after the flows, so one may refer to a flow that arrived in the same batch.
  for (const OverlayFlowUpdate& update : batch->flow_updates()) {
    const auto it = flowTable.find(update.flow_id());
    if (it == flowTable.end()) {
      QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_NOTICE,
              "Map2ProtoBufFeatureCommon::handleOverlayFlows ignoring unknown flow update")
          .add("flow_id", update.flow_id());
      continue;
    }
    // The counters are running totals and overwrite the stored ones, so a flow not yet sent goes
    // out with its latest numbers. Only the newest update is kept for each flow.
    OverlayFlow& stored = *it->second.flow;
    stored.set_bytes(update.bytes());
    stored.set_pkts(update.pkts());
    stored.set_timestamp(update.timestamp());
    it->second.update = std::make_unique<OverlayFlowUpdate>(update);
  }
  publishFlowsLocked(now);
}

void Map2ProtoBufFeatureCommon::doPublishOverlayFlows() {
  QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_TRACE,
          "Map2ProtoBufFeatureCommon::doPublishOverlayFlows");
  qvl::ScopedLock lock(flowMutex);
  // Cleared before publishing, so that publishFlowsLocked can schedule a new timer if the full
  // report is still not due.
  reportScheduled = false;
  publishFlowsLocked(get_monotonic_time());
}

// For callers that do not hold flowMutex; those that do must use publishFlowsLocked.
void Map2ProtoBufFeatureCommon::publishFlows(long now) {
  qvl::ScopedLock lock(flowMutex);
  publishFlowsLocked(now);
}

// Needs flowMutex held and `now` from the monotonic clock. Walks the table once: a full report
// takes every unsent flow that has packets and every update with news, any other pass takes just
// the first flow of a newly active device. Evicted entries are removed once their eviction is in a
// report.
void Map2ProtoBufFeatureCommon::publishFlowsLocked(long now) {
  const int64_t peer = getLocalPeerID();
  // Returns before anything is marked as sent, so the table stays as it is and its flows can still
  // go out in a later call.
  if (peer == 0) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_WARN,
            "publishFlows peer ID is not yet known, dropping update");
    return;
  }
  // Flow stamps are monotonic, but the report carries wall-clock milliseconds. With `now` at
  // 5,000,000 and the wall clock at 1,700,000,000,000,000, a stamp of 4,000,000 becomes
  // 1,699,999,999,000,000 microseconds and is sent as 1,699,999,999,000.
  const int64_t offset = current_time_usec1970() - now;
  // A stamp beyond any clock's range (from a broken sender) stops at its end.
  const auto wall = [offset](int64_t t) {
    int64_t sum = 0;
    if (__builtin_add_overflow(t, offset, &sum)) sum = t < 0 ? INT64_MIN : INT64_MAX;
    return sum / 1000;
  };
  auto report = std::make_unique<OverlayFlows>();
  const int64_t due = activity.lastFullReport + static_cast<int64_t>(activity.reportInterval) * kSecond;
  // A report less than five seconds early counts as full. With the last one at 100 s and an
  // interval of 60, the next is due at 160 s: a call at 155 s is not full, one a microsecond later
  // is. An interval below 5 therefore makes every call full.
  const bool full = now + 4'999'999 >= due;
  if (full) {
    activity.lastFullReport = now;
  } else if (!reportScheduled) {
    reportScheduled = true;
    // At least five seconds remain here, so the difference is positive. Rounding down makes the
    // timer fire slightly early, as in 7.8 s giving 7, and the five-second margin above lets that
    // call still count as full.
    const unsigned delay = static_cast<unsigned>((due - now) / kSecond);
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_TRACE,
            "deviceActivityFlow - scheduling overlay flow activity")
        .add("send_time_s", delay);
    // doPublishOverlayFlows takes flowMutex itself, so it has to run later and not inside this
    // call. The lambdas hold `this`, so the object must outlive the timer.
    M2MsgHandler::getInstance()->runAsync("schedulePublishFlows", [this, delay](const JsonHash*) {
      DelayedFunction::schedule([this] { doPublishOverlayFlows(); }, delay);
    });
  }
  for (auto it = flowTable.begin(); it != flowTable.end();) {
    FlowInfo& e = it->second;
    OverlayFlow& f = *e.flow;
    // An entry gives at most one item per pass, the flow before its update. A flow that is evicted
    // before it was ever sent thus goes out first, and its eviction follows in the next full
    // report.
    if (!e.sent && f.pkts() != 0) {
      bool newDevice = false;
      // Raised once per flow: the count is the device's live activity flows.
      if (!e.counted && deviceActivityFlow(f)) {
        e.counted = true;
        // Example: the first active flow from device 7 raises its count to 1 and is sent at once;
        // a second one raises it to 2 and waits for the full report. When the count has dropped
        // back to 0, the next flow is news again.
        newDevice = ++deviceActivity[f.src_device_id()] == 1;
      }
      if (full || newDevice) {
        OverlayFlow* out = report->add_flows();
        *out = f;
        // The stamps are converted in the copy only. The table keeps monotonic ones, which logFlow
        // needs for the age.
        out->set_created_at(wall(f.created_at()));
        out->set_timestamp(wall(f.timestamp()));
        e.sent = true;
        // The mark that later updates are measured against: after 10 reported packets an update
        // with 10 is skipped, while one with 25 is sent and moves the mark to 25. An eviction is
        // sent even without new packets.
        e.reportedPackets = f.pkts();
        logFlow(f, false, now);
      }
    } else if (e.update && full &&
               (e.update->pkts() > e.reportedPackets ||
                e.update->state() == OverlayFlowUpdate_State_EVICTED)) {
      const bool evicted = e.update->state() == OverlayFlowUpdate_State_EVICTED;
      OverlayFlowUpdate* out = report->add_flow_updates();
      *out = *e.update;
      out->set_timestamp(wall(e.update->timestamp()));
      e.evicted = evicted;
      e.reportedPackets = e.update->pkts();
      logFlow(f, evicted, now);
    }
    if (e.evicted && e.update && e.update->state() == OverlayFlowUpdate_State_EVICTED) {
      QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_TRACE, "Deleting evicted overlay flow")
          .add("flow_id", e.update->flow_id());
      // Only a flow that raised the device's count may lower it; otherwise the device would look
      // new while other flows of it are still live.
      if (e.counted) {
        const auto count = deviceActivity.find(f.src_device_id());
        if (count != deviceActivity.end() && count->second > 0) --count->second;
      }
      // `e` and `f` refer into the erased entry and must not be used after this.
      it = flowTable.erase(it);
      continue;
    }
    ++it;
  }
  // lastFullReport has already moved, so a full report with nothing in it still starts a new
  // interval.
  if (report->flows_size() == 0 && report->flow_updates_size() == 0) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_TRACE, "Skip sending empty overlay flows");
    return;
  }
  auto envelope = std::make_unique<M2MessagePB>();
  envelope->set_id(static_cast<uint64_t>(peer));
  envelope->set_allocated_overlay_flows(report.release());
  // flowMutex is still held, and the derived class takes its ring lock inside this call. The order
  // is flowMutex first, then the ring's, so code holding the ring lock must not call in here.
  publishOrBufferProtobuf(envelope.release());
}

// Needs flowMutex, since it reads the configured level. It checks first whether the line would be
// logged, because building the key formats several addresses.
void Map2ProtoBufFeatureCommon::logFlow(OverlayFlow& flow, bool evicted, long now) {
  if (!map2ProtoBufFeatureCommonLog()->would_send(activity.flowLogLevel, __FILE__, __LINE__)) return;
  std::ostringstream key;
  key << "[" << flow.src_link_id() << ", " << flow.src_peer_id() << ", "
      << MACAddress::fromByteString(flow.src_mac()).toString() << ", "
      << MACAddress::fromByteString(flow.dst_mac()).toString() << ", "
      << (flow.vlan_tags_size() > 0 ? flow.vlan_tags(0) : 0u) << ", 0x" << std::hex
      << static_cast<uint32_t>(flow.ethertype()) << std::dec << ", "
      << IPAddress::fromByteString(flow.src_sock().ip()).toString() << ", "
      << IPAddress::fromByteString(flow.dst_sock().ip()).toString() << "]";
  const std::string action = evicted ? "EVICTED" : M2ProtoMessage::overlayFlowState(flow.state());
  QVL_LOG(map2ProtoBufFeatureCommonLog(), activity.flowLogLevel, "FLOWLOG")
      .add("flow_key", key.str())
      .add("action", action)
      .add("age", static_cast<int64_t>((now - flow.created_at()) / kSecond))
      .add("packets", flow.pkts())
      .add("bytes", flow.bytes());
}

// Takes ownership of the event, which is freed on each early return. An event is dropped, not
// buffered, when the manager lacks the capability or the peer ID is unknown.
void Map2ProtoBufFeatureCommon::handleVelomarEvent(VLEvent::Event* event) {
  std::unique_ptr<VLEvent::Event> record(event);
  if (!record || !record->event) return;
  if (map2ProtoBufFeatureCommonLog()->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__)) {
    std::unique_ptr<JsonHash> json(record->asJson());
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_TRACE,
            "Map2ProtoBufFeatureCommon::handleVelomarEvent")
        .add("vlEvent", json ? json->toString() : std::string());
  }
  M2Client* client = M2Client::getInstance();
  if (!client->hasDirigonCapability("yrd_publish/m2pb/velomar_events")) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_DEBUG,
            "handleVelomarEvent will not send because dirigon does not support velomar_events");
    return;
  }
  const int64_t peer = getLocalPeerID();
  if (peer == 0) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_WARN,
            "handleVelomarEvent peer ID is not yet known, dropping event")
        .add("subtype", record->subtype());
    return;
  }
  auto envelope = std::make_unique<M2MessagePB>();
  envelope->set_id(static_cast<uint64_t>(peer));
  // The message moves from the record into the envelope; what is left of the record is freed
  // before publishing.
  envelope->set_allocated_velomar_event(record->event.release());
  record.reset();
  publishOrBufferProtobuf(envelope.release());
}

void Map2ProtoBufFeatureCommon::handleVelomarEventJson(const JsonHash& json) {
  std::unique_ptr<VelomarEvent> event = fromJson<VelomarEvent>(json);
  // fromJson is silent about an empty "data", so this is the message that reports that case.
  if (!event) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_ERROR,
            "handleVelomarEventJson error parsing protobuf")
        .add("message", json.toString());
    return;
  }
  handleVelomarEvent(new VLEvent::Event(event.release()));
}

void Map2ProtoBufFeatureCommon::handleSAStatsReport(const JsonHash& params) {
  if (!M2Client::getInstance()->hasDirigonCapability("yrd_publish/m2pb/sa_stats")) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_DEBUG,
            "handleSAStatsReport will not send because dirigon does not receive protobufs");
    return;
  }
  // publishItem makes the same check, but asking here avoids decoding a report that would be
  // dropped.
  const int64_t peer = getLocalPeerID();
  if (peer == 0) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_WARN,
            "handleSAStatsReport peer ID is not yet known, dropping SA stats update");
    return;
  }
  std::unique_ptr<SAStats> stats = fromJson<SAStats>(params);
  if (!stats) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_ERROR, "handleSAStatsReport error parsing protobuf")
        .add("message", params.toString());
    return;
  }
  // Counted in a statement of its own: the order in which arguments are evaluated is not fixed, so
  // counting within the call could read a pointer already moved from.
  const int count = stats->stats_size();
  publishItem(std::move(stats), count, &M2MessagePB::set_allocated_sa_stats,
              "handleSAStatsReport peer ID is not yet known, dropping SA stats update",
              "Not sending empty SA stats");
}

// Common end of the handlers for counted reports: wraps the item in an envelope through the setter
// given as `member`, which takes ownership. A null item is ignored silently; an unknown peer ID or
// a count of 0 is logged with the caller's text, and the item is freed.
template <class T>
void Map2ProtoBufFeatureCommon::publishItem(std::unique_ptr<T> item, int count,
                                            void (M2MessagePB::*member)(T*), const char* unknownPeer,
                                            const char* empty) {
  if (!item) return;
  const int64_t peer = getLocalPeerID();
  if (peer == 0) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_WARN, unknownPeer);
    return;
  }
  if (count == 0) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_DEBUG, empty);
    return;
  }
  auto envelope = std::make_unique<M2MessagePB>();
  envelope->set_id(static_cast<uint64_t>(peer));
  (envelope.get()->*member)(item.release());
  publishOrBufferProtobuf(envelope.release());
}

// Takes ownership of the argument, as do the handlers that follow for data, health and device
// infos. A null pointer gives a count of 0 and ends silently in publishItem. Unlike SA stats,
// these are not checked against a capability of the manager.
void Map2ProtoBufFeatureCommon::handleTrafficStats(TStats* stats) {
  std::unique_ptr<TStats> owned(stats);
  const int count = owned ? owned->stats_size() : 0;
  publishItem(std::move(owned), count, &M2MessagePB::set_allocated_traffic_stats,
              "handleTrafficStats peer ID is not yet known, dropping traffic stats update",
              "Not sending empty traffic stats");
}

void Map2ProtoBufFeatureCommon::handleVantorData(VantorData* data) {
  std::unique_ptr<VantorData> owned(data);
  const int count = owned ? owned->stats_size() : 0;
  publishItem(std::move(owned), count, &M2MessagePB::set_allocated_vantor_data,
              "handleVantorData peer ID is not yet known, dropping vantor data update",
              "Not sending empty vantor data");
}

void Map2ProtoBufFeatureCommon::handleHealthMessages(HealthMessages* messages) {
  std::unique_ptr<HealthMessages> owned(messages);
  const int count = owned ? owned->messages_size() : 0;
  publishItem(std::move(owned), count, &M2MessagePB::set_allocated_health_messages,
              "handleHealthMessages peer ID is not yet known, dropping health messages update",
              "Not sending empty health messages");
}

void Map2ProtoBufFeatureCommon::handleDeviceDiscoveryInfos(DeviceDiscoveryInfos* infos) {
  std::unique_ptr<DeviceDiscoveryInfos> owned(infos);
  const int count = owned ? owned->infos_size() : 0;
  publishItem(std::move(owned), count, &M2MessagePB::set_allocated_device_infos,
              "handleDeviceDiscoveryInfos peer ID is not yet known, dropping device infos update",
              "Not sending empty device infos");
}

namespace {

// The request's params object; null, logged, when it has none.
const JsonHash* notificationParams(JsonRpcMessage* request, const char* missing) {
  // The result still belongs to the request, so callers must not free it. A null request is
  // treated like one without params.
  const JsonHash* params = request != nullptr ? request->getObjectValue("params") : nullptr;
  if (params == nullptr) QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_ERROR, missing);
  return params;
}

}  // namespace

// Static, as the dispatcher binding has no object to call on; the wrapper passes the call to the
// registered feature.
void Map2ProtoBufFeatureCommon::handleOverlayFlowsJRPC(JsonRpcMessage* request) {
  const JsonHash* params =
      notificationParams(request, "handleOverlayFlowsJRPC: missing params of overlay_flows message");
  if (params == nullptr) return;
  PluggableFeature<Map2ProtoBufFeatureInterface>::getWrapper (
      &Map2ProtoBufFeatureInterface::handleOverlayFlows)(*params);
}

void Map2ProtoBufFeatureCommon::handleSAStatsReportJRPC(JsonRpcMessage* request) {
  const JsonHash* params =
      notificationParams(request, "handleSAStatsReportJRPC: missing params of sa_stats message");
  if (params == nullptr) return;
  PluggableFeature<Map2ProtoBufFeatureInterface>::getWrapper (
      &Map2ProtoBufFeatureInterface::handleSAStatsReport)(*params);
}

void Map2ProtoBufFeatureCommon::handleVelomarEventJRPC(JsonRpcMessage* request) {
  const JsonHash* params =
      notificationParams(request, "handleVelomarEventJRPC: missing params of velomar_event message");
  if (params == nullptr) return;
  // Decoded here and not through handleVelomarEventJson, so that an error can log the whole
  // request. The request cannot be null at this point, because params came from it.
  std::unique_ptr<VelomarEvent> event = fromJson<VelomarEvent>(*params);
  if (!event) {
    QVL_LOG(map2ProtoBufFeatureCommonLog(), QVL_LOGLEVEL_ERROR,
            "handleVelomarEventJRPC: error parsing protobuf")
        .add("message", request->toString());
    return;
  }
  // The record goes with the call: freed here when no feature takes it.
  auto record = std::make_unique<VLEvent::Event>(event.release());
  auto handOver = PluggableFeature<Map2ProtoBufFeatureInterface>::getWrapper(
      &Map2ProtoBufFeatureInterface::handleVelomarEvent);
  // The binding is checked before release(), as a released record would have no owner if nothing
  // took the call.
  if (!handOver.bound()) return;
  handOver(record.release());
}
