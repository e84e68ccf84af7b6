/*
 * Collects traffic figures per security association into a protobuf message and sends it as a JSON
 * notification. Each append translates the two HITs into peer ids through the map given at
 * construction, and finalize encodes what has been gathered. The message is not emptied by
 * sending, so a second finalize would send the same entries again.
 */
#include "util/cfg-qvl/SAStats.h"

#include <sstream>
#include <utility>

#include "usermode/hip_bw.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using plugin_detail::logsrc;

}  // namespace

SAStatsReport::SAStatsReport(uint64_t timestamp, HitToPeerIdMap map) : hitToPeerId_(std::move(map)) {
  message_.set_timestamp(timestamp);
}

// Values without a case, 0 among them, become UNASSOCIATED, so an unknown daemon state still gives
// a valid enum value. For example, 4 becomes ESTABLISHED and 0xffff RELAYED.
SAStat_State SAStatsReport::mapState(int32_t state) {
  switch (state) {
    case 1:
      return SAStat_State_I1_SENT;
    case 2:
      return SAStat_State_I2_SENT;
    case 3:
      return SAStat_State_R2_SENT;
    case 4:
      return SAStat_State_ESTABLISHED;
    case 5:
      return SAStat_State_CLOSING;
    case 6:
      return SAStat_State_CLOSED;
    case 7:
      return SAStat_State_E_FAILED;
    case 0xffff:
      return SAStat_State_RELAYED;
    default:
      return SAStat_State_UNASSOCIATED;
  }
}

int SAStatsReport::appendSA(const in6_addr& local_hit, const in6_addr& peer_hit, int32_t state,
                            uint32_t seconds_in_state, const _hip_bw_stats& in, const _hip_bw_stats& out) {
  long ids[2] = {0, 0};
  const in6_addr* hits[2] = {&local_hit, &peer_hit};
  // Both ids are resolved before an entry is added; an unknown HIT therefore leaves no half-filled
  // entry in the message.
  for (int i = 0; i < 2; ++i) {
    auto it = hitToPeerId_.find(*hits[i]);
    if (it == hitToPeerId_.end()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "SAStatsReport::append unknown HIT")
          .add("addr", IPAddress(*hits[i]));
      return 0;
    }
    ids[i] = it->second;
  }
  SAStat* stat = message_.add_stats();
  stat->set_state(mapState(state));
  stat->set_time_in_state(seconds_in_state);
  // Peer 1 is the local side and peer 2 the remote one, following the order of `hits`.
  stat->set_peer1_id(static_cast<uint64_t>(ids[0]));
  stat->set_peer2_id(static_cast<uint64_t>(ids[1]));
  stat->set_bytes_in_total(in.total);
  stat->set_bytes_in_avg_per_sec(in.avg);
  stat->set_bytes_in_95th_per_sec(in.pct_95);
  stat->set_bytes_out_total(out.total);
  stat->set_bytes_out_avg_per_sec(out.avg);
  stat->set_bytes_out_95th_per_sec(out.pct_95);
  return 1;
}

// Protobuf bytes are binary and cannot stand in a JSON string as they are. The Base64 alphabet has
// no quote or backslash, so the encoded text needs no escaping.
std::string SAStatsReport::notificationText(const std::string& bytes) {
  std::ostringstream params;
  params << "{\"data\": \"";
  CryptoUtils::qvl_base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), params);
  params << "\"}";
  return params.str();
}

// False covers both a failed encoding and a failed hand-over; the log level tells them apart.
bool SAStatsReport::finalize() {
  std::string bytes;
  if (!message_.SerializeToString(&bytes)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "SAStatsReport::finalize failed to serialize protobuf");
    return false;
  }
  if (!HipConfigPlugin::sendVnm2Notification("sa_stats", notificationText(bytes))) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "JRPC sendNotification failed for sa_stats");
    return false;
  }
  return true;
}
