/*
 * Gathers new flows and flow updates into a protobuf batch and sends it as base64 text inside a
 * JSON notification. addFlow fills the batch, send swaps it for an empty one, and updatePeers
 * rebuilds the table that turns a HIT into a peer id when a new flow is described. One mutex
 * guards the batch, the table and the id counter. The time of the last periodic send is atomic
 * because addFlow reads it before taking that mutex.
 */
#include "util/cfg-qvl/FlowExporter.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "proto/m2_message_pb.pb.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using plugin_detail::logsrc;

std::string rawAddress(const IPAddress& a) {
  return std::string(reinterpret_cast<const char*>(a.bytes()), a.addrLength());
}

std::string rawMac(const MACAddress& m) {
  return std::string(reinterpret_cast<const char*>(m.bytes()), 6);
}

class FlowExporterImpl final : public FlowExporter {
 public:
  explicit FlowExporterImpl(Notifier notify) : notify_(std::move(notify)) { peer_ids.max_load_factor(1); }

  // export_count tells whether a flow was reported before. The first call assigns an id and adds a
  // full record, even when `evicted` is true; later calls add a short update with that id and the
  // entry's current counters. With a last send at 5000, a known flow last seen at 4000 is skipped,
  // while one seen at 5000 is reported.
  void addFlow(std::pair<const PolicyKey, PolicyEntry>& element, bool evicted) override {
    const PolicyKey& key = element.first;
    PolicyEntry& entry = element.second;
    // A known flow without a packet since the last periodic send, and not
    // ending, has nothing new to report.
    if (entry.export_count != 0 && !evicted && entry.last_seen.load() < last_send.load()) return;
    qvl::ScopedLock guard(mutex);
    if (entry.export_count == 0) {
      entry.export_count = 1;
      entry.flow_id = next_flow_id++;
      fillFlow(*batch->add_flows(), key, entry);
      return;
    }
    ++entry.export_count;
    OverlayFlowUpdate& update = *batch->add_flow_updates();
    update.set_timestamp(entry.last_seen.load());
    update.set_flow_id(static_cast<uint32_t>(entry.flow_id));
    update.set_pkts(entry.pkts.load());
    update.set_bytes(entry.bytes.load());
    update.set_state(evicted ? OverlayFlowUpdate::EVICTED : OverlayFlowUpdate::FLOW);
  }

  void send(bool periodic) override {
    std::unique_ptr<OverlayFlows> out;
    {
      qvl::ScopedLock guard(mutex);
      // An empty batch returns before the send time is touched, so that time moves only with a
      // periodic send that carries something.
      if (batch->flows_size() == 0 && batch->flow_updates_size() == 0) return;
      if (periodic) last_send.exchange(get_monotonic_time());
      // A fresh batch goes in under the same lock, which keeps `batch` non-null; addFlow
      // dereferences it unchecked.
      out = std::exchange(batch, std::make_unique<OverlayFlows>());
    }
    // Serialising and sending happen outside the mutex: the cache's
    // listener waits for it inside the cache's exclusive lock.
    const std::string wire = out->SerializeAsString();
    std::ostringstream params;
    params << "{\"data\": \"";
    // Base64 uses no quotes or backslashes, so the text needs no JSON escaping. The bytes 01 02 03
    // give {"data": "AQID"}.
    CryptoUtils::qvl_base64Encode(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), params);
    params << "\"}";
    if (!notify_("overlay_flows", params.str()))
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "JRPC sendNotification failed for overlay_flows");
  }

  // Rebuilds the table from nothing, so peers that left the model disappear. A null configuration
  // leaves it empty, and new flows then carry no peer ids.
  void updatePeers(const std::shared_ptr<M2OverlayConfig>& config) override {
    qvl::ScopedLock guard(mutex);
    peer_ids.clear();
    if (!config) return;
    // The first peer entered keeps a HIT: the local peer, then the lowest id.
    auto enter = [&](const M2Peer& peer) REQUIRES(mutex) {
      // A peer whose active HIT cannot be copied out is left out. emplace does not overwrite: if
      // local peer 9 and peer 4 share a HIT, it stays mapped to 9.
      in6_addr hit{};
      if (peer.getActiveHit().copyTo(hit)) peer_ids.emplace(hit, peer.id);
    };
    if (config->localPeer) enter(*config->localPeer);
    for (const auto& [id, peer] : config->peersById)
      if (peer) enter(*peer);
  }

 private:
  // A peer id for `hit`, when the model has one.
  bool peerId(const in6_addr& hit, int64_t& id) const REQUIRES(mutex) {
    // On a miss `id` keeps its old value, so callers may use it only after a true result.
    auto it = peer_ids.find(hit);
    if (it == peer_ids.end()) return false;
    id = it->second;
    return true;
  }

  void fillFlow(OverlayFlow& flow, const PolicyKey& key, const PolicyEntry& entry) const REQUIRES(mutex) {
    flow.set_created_at(entry.created_at);
    flow.set_timestamp(entry.last_seen.load());
    flow.set_flow_id(static_cast<uint32_t>(entry.flow_id));
    const int32_t action = entry.action;
    // The range is checked before the cast: actions 1 to 7 become the state of the same number,
    // and others, such as 0 or 9, are reported as DROP.
    flow.set_state(action >= 1 && action <= 7 ? static_cast<OverlayFlow::State>(action) : OverlayFlow::DROP);
    flow.set_ethertype(ntohs(key.ethertype));
    int64_t id = 0;
    // A pg_id of -1 means the source is a peer, looked up by HIT; any other value is itself the
    // source link id.
    if (key.pg_id == -1) {
      if (peerId(key.hit, id)) flow.set_src_peer_id(id);
    } else {
      flow.set_src_link_id(key.pg_id);
    }
    flow.set_src_device_id(entry.src_device_id);
    // The source address decides for both ends, so a flow without a valid one gets neither socket.
    if (key.ip_src.isValid()) {
      flow.mutable_src_sock()->set_ip(rawAddress(key.ip_src));
      flow.mutable_dst_sock()->set_ip(rawAddress(key.ip_dst));
    }
    flow.set_src_mac(rawMac(key.mac_src));
    // The action selects the kind of destination: 2 looks up a peer by the entry's HIT, 4 sets the
    // entry's pg_id as link id, and 6 sets neither.
    if (action >= 1 && action <= 3 && peerId(entry.hit, id)) flow.set_dst_peer_id(id);
    flow.set_dst_device_id(entry.dst_device_id);
    if (action == 4 || action == 5) flow.set_dst_link_id(entry.pg_id);
    flow.set_dst_mac(rawMac(key.mac_dst));
    flow.set_bytes(entry.bytes.load());
    flow.set_pkts(entry.pkts.load());
    if (key.vlan_id != 0) flow.add_vlan_tags(key.vlan_id);
  }

  // Monotonic microseconds of the last periodic send that had content.
  std::atomic<int64_t> last_send{0};
  qvl::Mutex mutex;
  // Ids start at 0, so an id of 0 does not mean unreported; export_count decides that.
  int32_t next_flow_id GUARDED_BY(mutex) = 0;
  std::unordered_map<in6_addr, int64_t, In6AddrHash, In6AddrEqual> peer_ids GUARDED_BY(mutex);
  std::unique_ptr<OverlayFlows> batch GUARDED_BY(mutex) = std::make_unique<OverlayFlows>();
  const Notifier notify_;
};

}  // namespace

FlowExporter* FlowExporter::make() {
  return make(&HipConfigPlugin::sendVnm2Notification);
}

FlowExporter* FlowExporter::make(Notifier notify) {
  return new FlowExporterImpl(std::move(notify));
}
