/*
 * Checks the health of the ranked bypass gateways in one monitor run and asks the feature to
 * switch when a better one works or the active one fails. exec drives the run over the feature's
 * shared probe list: getTunnelStats loads the last receive times, setQueryStatus turns them into
 * Up, NeedsProbe or NeedsPing, and runProbesAndPings settles the pending ones as Up or Failed.
 * That order matters, since each step reads what the one before stored in the list. The list is
 * walked in rank order, so the first Up entry decides.
 */
#include "map2/features/BypassProbes.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "map2/feature/interfaces/SupportFeature.h"
#include "map2/features/BypassFeature.h"
#include "map2/monitor/Monitor.h"
#include "vantor-common/hipstats/sadb_rows.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

BasicLog::Source* bypassProbesLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

int64_t now() {
  return qvl::currentClock().monotonicTicks();
}

}  // namespace

namespace bypass {

// A default-constructed address means no answer, and sendProbes drops it. A notification without a
// state is taken as an answer.
IPAddress probeAnswer(const JsonRpcMessage& notification) {
  const JsonHash* params = notification.getObjectValue("params");
  if (params == nullptr || params->getStringValue("command") != "probe") return IPAddress();
  // A peer the daemon already has an association with is reported at once
  // with that association's state: one still calling the peer, or failed,
  // heard nothing from it.
  if (const JsonNode* state = params->get("state")) {
    const std::string text = state->getValue();
    if (text != "AVAILABLE" && text != "ESTABLISHED") return IPAddress();
  }
  return IPAddress(params->getStringValue("peer_hit"));
}

}  // namespace bypass

BypassGatewayRunConfiguration::BypassGatewayRunConfiguration(Monitor* monitor,
                                                             BypassFeaturePluggableImpl* feature)
    : RunConfiguration(monitor->getId()),
      feature_(feature),
      stats_(tmstat::Singleton::getSubscriptionSegment("public")) {}

BypassGatewayRunConfiguration::~BypassGatewayRunConfiguration() = default;

void BypassGatewayRunConfiguration::exec() {
  std::unique_ptr<JsonRpcClient> client(JsonRpcClient::getConnectedHipInstance(3));
  if (!client) return;
  if (feature_->haveLocalBypass()) return;

  // Held for the whole run: configure may replace the feature's list meanwhile, and
  // activateGateway tells an outdated list by its address, which must not be reused before the run
  // ends.
  const std::shared_ptr<List> probes = feature_->getProbes();
  if (!probes || probes->empty()) {
    QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_WARN, "Bypass monitor: Empty probes vector");
    return;
  }
  List& list = *probes;

  if (list.size() == 1) {
    const gw_status& only = list.front();
    if (only.peer_id == feature_->getActiveGateway()) {
      QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_WARN,
              "Single bypass gateway configuration - nothing to do here")
          .add("gw_id", static_cast<long>(only.peer_id));
    } else {
      QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_WARN,
              "Single bypass gateway configuration - activating gateway")
          .add("gw_id", static_cast<long>(only.peer_id));
      feature_->activateGateway(only.peer_id, &list, "use_preferred");
    }
    return;
  }

  // The times are cleared as well, so a tunnel that has left decrypt_sadb since the last run does
  // not look recently used.
  clearStatus(list);
  const int64_t active = feature_->getActiveGateway();
  const gw_status* preferred = &list.front();
  const gw_status* activeEntry = findActiveGateway(list, active);
  if (activeEntry == nullptr)
    QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_WARN, "Active gateway not included in probes")
        .add("active_gw_peer_id", static_cast<long>(active));

  // First pass: the gateways up to the active one.
  getTunnelStats(list);
  // With ranking 3, 7, 9 and 7 active, only 3 and 7 are queried; 9 stays Unknown and costs no
  // traffic. If the active gateway is not in the list, the loop reaches the end and queries them
  // all.
  for (gw_status& entry : list) {
    setQueryStatus(entry);
    if (&entry == activeEntry) break;
  }
  if (!runProbesAndPings(*client, list)) return;
  // The first Up entry wins: if 3 is Up the run switches to it, and if 3 failed but 7 is Up the
  // active gateway stays.
  for (gw_status& entry : list) {
    if (entry.status.load() != gw_status::Up) continue;
    if (&entry == activeEntry) return;
    activate(entry, list, "use_preferred",
             &entry == preferred ? "Changing bypass gateway (use preferred)"
                                 : "Changing bypass gateway to higher ranked");
    return;
  }

  QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_TRACE,
          "Initial probe for preferred/active gateway(s) failed. Will try to find alternatives");
  // Now the whole list is queried, up to two times, with the statuses set anew in each pass, so a
  // gateway that missed one pass can still be found in the next.
  for (int pass = 0; pass < 2; ++pass) {
    getTunnelStats(list);
    for (gw_status& entry : list) setQueryStatus(entry);
    if (!runProbesAndPings(*client, list)) return;
    // Becomes true only when the failed active gateway ranks above the entry found. With 3, 7, 9
    // and 7 active, 9 as the first Up is a failover; with 9 active, 7 as the first Up is a move to
    // a higher rank.
    bool activeDown = false;
    for (gw_status& entry : list) {
      if (entry.status.load() != gw_status::Up) {
        if (&entry == activeEntry) activeDown = true;
        continue;
      }
      if (&entry == activeEntry) return;
      if (&entry == preferred)
        activate(entry, list, "use_preferred", "Changing bypass gateway (use preferred)");
      else if (activeDown)
        activate(entry, list, "failover", "Changing bypass gateway (fail-over)");
      else
        activate(entry, list, "use_preferred", "Changing bypass gateway to higher ranked");
      return;
    }
  }
  QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_WARN,
          "No viable bypass gateway found - Will keep using active gateway")
      .add("active", static_cast<long>(active));
}

void BypassGatewayRunConfiguration::activate(const gw_status& entry, List& list, const char* reason,
                                             const char* line) {
  QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_INFO, line)
      .add("peer_id", static_cast<long>(entry.peer_id))
      .add("hit", entry.hit.toString());
  feature_->activateGateway(entry.peer_id, &list, reason);
}

void BypassGatewayRunConfiguration::clearStatus(List& list) {
  for (gw_status& entry : list) {
    entry.status.store(gw_status::Unknown);
    entry.last_data.store(0);
  }
}

BypassGatewayRunConfiguration::gw_status* BypassGatewayRunConfiguration::findActiveGateway(List& list,
                                                                                           int64_t id) {
  for (gw_status& entry : list)
    if (entry.peer_id == id) return &entry;
  return nullptr;
}

// An entry without a matching row keeps its earlier time, which is 0 after clearStatus and leads
// to a probe.
void BypassGatewayRunConfiguration::getTunnelStats(List& list) {
  stats_.for_each_row<sadb_decrypt_row>("decrypt_sadb", [&](const sadb_decrypt_row& row) {
    const IPAddress hit(row.hit);
    for (gw_status& entry : list)
      if (entry.hit == hit) entry.last_data.store(row.last_data);
  });
}

// A gateway without a receive time is probed through the daemon, and one idle longer than
// kRecentMicros is pinged. An idle time of exactly kRecentMicros or less counts as Up without
// sending anything.
void BypassGatewayRunConfiguration::setQueryStatus(gw_status& entry) {
  const int64_t last = entry.last_data.load();
  if (last <= 0) {
    entry.status.store(gw_status::NeedsProbe);
    return;
  }
  const int64_t idle = now() - last;
  if (idle > kRecentMicros) {
    entry.status.store(gw_status::NeedsPing);
    return;
  }
  entry.status.store(gw_status::Up);
  QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_TRACE, "Tunnel was recently used - assuming healthy")
      .add("last_used (secs)", static_cast<long>(idle / 1'000'000))
      .add("hit", entry.hit.toString());
}

bool BypassGatewayRunConfiguration::runProbesAndPings(JsonRpcClient& client, List& list) {
  // A failed probe request skips the pings and makes exec end the run without a switch.
  return sendProbes(client, list) && sendPings(list);
}

// False means that the request itself failed; gateways that stay silent give true and end as
// Failed.
bool BypassGatewayRunConfiguration::sendProbes(JsonRpcClient& client, List& list) {
  auto hits = std::make_unique<JsonArray>();
  size_t sent = 0;
  for (const gw_status& entry : list)
    if (entry.status.load() == gw_status::NeedsProbe) {
      hits->push_back(entry.hit.toString());
      ++sent;
    }
  if (sent == 0) return true;

  const std::string hitsText = hits->toString();
  JsonHash params;
  params.add("command", "probe");
  params.add("peer_hits", hits.release());
  const std::string request = params.toString();
  QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_TRACE, "Sending tunnel probes").add("peer_hits", hitsText);

  // The answer window starts before the request, so time spent waiting for the reply shortens the
  // time left for answers.
  const int64_t start = now();
  const int id = client.sendRequest("tunnel", request);
  if (id > 0) {
    std::unique_ptr<JsonRpcMessage> reply(client.receiveResult(id, kResultWaitMicros));
    if (!reply || reply->get("error") != nullptr) {
      QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_WARN, "Tunnel probe RPC request failed")
          .add("request", request)
          .add("error", reply ? reply->toString() : std::string("(null)"));
      updateFailed(list, gw_status::NeedsProbe);
      return false;
    }
  }

  const int64_t deadline = start + kAnswerWindowMicros;
  size_t answered = 0;
  while (answered < sent && now() < deadline) {
    // Near the deadline the wait does not drop below kMinNotificationWait, so the loop can run
    // past the deadline by about that much.
    const long wait = std::max(static_cast<long>(deadline - now()), kMinNotificationWait);
    std::unique_ptr<JsonRpcMessage> note(client.receiveNotification("tunnel", wait));
    if (!note) continue;
    QVL_LOG(bypassProbesLog(), QVL_LOGLEVEL_TRACE, "Received tunnel probe response")
        .add("notif_msg", note->toString());
    const IPAddress hit = bypass::probeAnswer(*note);
    if (!hit.isValid()) continue;
    for (gw_status& entry : list) {
      if (entry.hit != hit) continue;
      // A repeated answer is no answer of another gateway.
      if (entry.status.exchange(gw_status::Up) == gw_status::NeedsProbe) ++answered;
      break;
    }
  }
  updateFailed(list, gw_status::NeedsProbe);
  return true;
}

bool BypassGatewayRunConfiguration::sendPings(List& list) {
  std::vector<std::pair<IPAddress, bool>> targets;
  for (const gw_status& entry : list)
    if (entry.status.load() == gw_status::NeedsPing) targets.emplace_back(entry.hit, false);
  if (targets.empty()) return true;
  // The result comes back in the bool of each pair, which starts as false, so a target not marked
  // up counts as down.
  PluggableFeature<SupportFeatureInterface>::getWrapper (&SupportFeatureInterface::pingLSI)(targets, 10, 5);
  for (const auto& [hit, up] : targets)
    for (gw_status& entry : list)
      if (entry.hit == hit && entry.status.load() == gw_status::NeedsPing) {
        entry.status.store(up ? gw_status::Up : gw_status::Failed);
        break;
      }
  updateFailed(list, gw_status::NeedsPing);
  return true;
}

// Closes a round: entries still waiting in the given state got no answer.
void BypassGatewayRunConfiguration::updateFailed(List& list, gw_status::Status status) {
  for (gw_status& entry : list)
    if (entry.status.load() == status) entry.status.store(gw_status::Failed);
}
