// The names the dispatch thread performs, in the order they are tested.
#include <array>
#include <exception>
#include <memory>
#include <string_view>

#include "map2/cache/M2Cache.h"
#include "map2/client/ClientLog.h"
#include "map2/client/M2Client.h"
#include "map2/client/M2MsgHandler.h"
#include "map2/client/MsgHandlerDetail.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/SecretMask.h"
#include "map2/conn/UnderlayIPs.h"
#include "map2/feature/FeatureInterfaces.h"
#include "map2/feature/PBEventBuilder.h"
#include "map2/service/HipService.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

using m2client_detail::call;
using m2client_detail::logsrc;
using m2client_detail::nowMicros;

// The message's text with every secret value masked, for log lines.
std::string maskedText(const JsonMessage& message) {
  // Masking changes the tree it is given, so it works on a copy; the handlers still need the real
  // keys in the original. If cloning yields nothing, the log gets an empty text instead of the
  // unmasked one.
  std::unique_ptr<JsonNode> copy(message.clone());
  if (!copy) return std::string();
  m2mask::maskSecrets(*copy);
  return copy->toString();
}

// Shared by reconnect and disconnect. True does not mean that a connection exists, because "force"
// is enough by itself, so both callers still test the pointer.
bool connectedOrForced(const JsonMessage& m) {
  M2Connection* conn = M2Client::currentConnection();
  return m.getBoolValue("force") || (conn != nullptr && conn->isConnectedWithSession());
}

// An initial configuration is applied twice over the same node, first as a whole with the flag set
// and then as a delta. A full one takes the first step alone, with the flag false. Other types
// fall through without a log line.
void runConfig(M2MsgHandler& h, JsonMessage& m) {
  const std::string type = m.getStringValue("type");
  const JsonNode* config = m.get("config");
  if (type == "initial") {
    h.handleConfig(config, true);
    h.handleDeltaConfig(config);
  } else if (type == "delta") {
    h.handleDeltaConfig(config);
  } else if (type == "wifi") {
    call<WifiFeatureInterface> (&WifiFeatureInterface::handleConfig)(config);
  } else if (type == "full") {
    h.handleConfig(config, false);
  }
}

void underlayIps(M2MsgHandler&, JsonMessage& m) {
  UnderlayIPs ips(m.getArrayValue("ips"));
  // Invalid data is logged and goes no further, so publishUnderlayIPs sees only lists that passed
  // valid().
  if (!ips.valid()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "got underlay_ips with invalid data: ").add("msg", m.toString());
    return;
  }
  M2Client::getInstance()->publishUnderlayIPs(ips);
}

void selectUnderlay(M2MsgHandler&, JsonMessage& m) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "received msg").add("msg", m.toString());
  const JsonArray* selected = m.getArrayValue("selected");
  // Needed before the dereference in the next call. A message without a usable array stops here,
  // so neither the proxy nor the connection is told.
  if (selected == nullptr) return;
  call<WebsocketMapProxyFeatureInterface> (&WebsocketMapProxyFeatureInterface::selectUnderlay)(*selected);
  // The proxy feature has already been told by now; having no connection leaves out just this
  // second step.
  if (M2Connection* conn = M2Client::currentConnection()) conn->selectUnderlay(selected);
}

void vantorReboot(M2MsgHandler&, JsonMessage& m) {
  // Status and event both come before the reboot call, since work placed after it might not get
  // done. The event builder is a temporary and is destroyed at the end of its own statement, so it
  // is finished by then as well.
  call<SystemStatusFeatureInterface> (&SystemStatusFeatureInterface::setStatus)(AnManager::rebooting, true);
  {
    PBEventBuilder(VelomarEvent_Type_system, "reboot", VelomarEvent_Severity_info, nowMicros())
        .set(VLEvent::misc, "requested_from=dirigon");
  }
  const std::string reason = m.getStringValue("reason");
  // A message without a reason is recorded as "dirigon_reboot", so the reboot call does not get an
  // empty one.
  OSUtils::reboot(reason.empty() ? "dirigon_reboot" : reason);
}

void flushCaches(M2MsgHandler&, JsonMessage&) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "flushed cached configuration files");
  call<DhcpFeatureInterface> (&DhcpFeatureInterface::clearDhcpConfig)();
  call<DiagnosticModeFeatureInterface> (&DiagnosticModeFeatureInterface::clearCaches)();
  // The first two caches are cleared in any case. HIP is restarted only if this call returns true.
  if (call<FactoryResetFeatureInterface>(&FactoryResetFeatureInterface::flushDirigonSourcedConfig)()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "Flushing caches. HIP will be restarted");
    call<HipConfigFeatureInterface> (&HipConfigFeatureInterface::restartHIP)();
  }
}

void hello(M2MsgHandler&, JsonMessage& m) {
  // Greetings from any other source are ignored. For "hip" the link manager and the platform are
  // notified first, then the start is reported, and the policy configuration in the cache is
  // initialized last.
  if (m.getValue("source") != "hip") return;
  call<LinkManagerFeatureInterface> (&LinkManagerFeatureInterface::notify)("hip");
  call<PlatformFeatureInterface> (&PlatformFeatureInterface::notify)("hip");
  call<HipDirigonFeatureInterface> (&HipDirigonFeatureInterface::hipStarted)();
  M2Client::getInstance()->getCache()->initializePolicyConfig();
}

// Builds an event from fixed sample values and reads nothing from the message, so repeated tests
// differ only in their time.
void testEvent(M2MsgHandler&, JsonMessage&) {
  PBEventBuilder(VelomarEvent_Type_security, "ssh", VelomarEvent_Severity_info, nowMicros())
      .set(VLEvent::src_ip, "192.168.1.23")
      .set(VLEvent::src_mac, "bc:d0:74:6d:d8:96")
      .set(VLEvent::src_l4port, 1234)
      .set(VLEvent::src_pg, 1);
}

using Action = void (*)(M2MsgHandler&, JsonMessage&);
// The name is a view, so it must refer to text that outlives the table, as string literals do. The
// action is a plain function pointer: a lambda fits only without captures and has to get all it
// needs from the handler and the message.
struct TableEntry {
  std::string_view name;
  Action action;
};

// Tested in this order; the first whole, case-sensitive match is performed.
const std::array kHandlerTable = {
    TableEntry{"run_async", [](M2MsgHandler&, JsonMessage& m) { m.run(); }},
    TableEntry{"config", runConfig},
    TableEntry{"underlay_ips", underlayIps},
    TableEntry{"select_underlay", selectUnderlay},
    TableEntry{"get_underlay_info",
          [](M2MsgHandler&, JsonMessage& m) {
            // The same notification that hello sends for "hip", here for the client the message
            // names.
            call<LinkManagerFeatureInterface>(&LinkManagerFeatureInterface::notify)(m.getStringValue("client"));
          }},
    TableEntry{"reconnect",
          [](M2MsgHandler&, JsonMessage& m) {
            // The pointer is fetched and tested again because a forced request passes the first
            // check even when there is no connection.
            if (connectedOrForced(m))
              if (M2Connection* conn = M2Client::currentConnection()) conn->reConnect(1);
          }},
    TableEntry{"disconnect",
          [](M2MsgHandler&, JsonMessage& m) {
            // Follows the same rule as reconnect: without a session the request is ignored unless
            // it is forced, and a forced one still needs a connection to act on.
            if (connectedOrForced(m))
              if (M2Connection* conn = M2Client::currentConnection()) conn->disconnect(1);
          }},
    TableEntry{"user_auth",
          [](M2MsgHandler&, JsonMessage& m) {
            call<UAuthFeatureInterface>(&UAuthFeatureInterface::configureUserAuth)(
                m.getBoolValue("enabled"), m.getArrayValue("providers"), m.getBoolValue("storage"));
          }},
    TableEntry{"health_data",
          [](M2MsgHandler&, JsonMessage& m) {
            const JsonHash* data = m.getObjectValue("data");
            if (data == nullptr) return;
            // Here "force" is read as text, and just the exact value "true" sets it. A message
            // without a data object has already been dropped.
            call<HealthReportingFeatureInterface>(&HealthReportingFeatureInterface::reportHealthData)(
                data, m.getStringValue("force") == "true");
          }},
    TableEntry{"traffic_stats",
          [](M2MsgHandler&, JsonMessage&) {
            call<StatsReportingFeatureInterface>(&StatsReportingFeatureInterface::runNow)();
          }},
    TableEntry{"support",
          [](M2MsgHandler&, JsonMessage& m) {
            // Publishes a status for the key and does not start an operation; the operations are
            // chosen in M2MsgHandler::handleSupportRequest.
            M2Client::getInstance()->publishSupportRequestStatus(m.getStringValue("key"),
                                                                 m.getObjectValue("options"), 3);
          }},
    TableEntry{"report_vantor_info", [](M2MsgHandler&, JsonMessage&) { M2Client::getInstance()->publishVantorInfo(); }},
    TableEntry{"fwinstall",
          [](M2MsgHandler&, JsonMessage&) {
            // Only the displayed status changes here; the entry itself starts no installation.
            call<SystemStatusFeatureInterface>(&SystemStatusFeatureInterface::setStatus)(
                AnManager::updatingFirmware, true);
          }},
    TableEntry{"diag mode",
          [](M2MsgHandler&, JsonMessage&) {
            // -99 is the count that handleBlinkRequest uses for "forever", so the green pattern
            // has no end of its own. It is started before diagnostic mode is entered.
            call<SystemStatusFeatureInterface>(&SystemStatusFeatureInterface::blinkPattern)("green", -99);
            call<DiagnosticModeFeatureInterface>(&DiagnosticModeFeatureInterface::diagnosticMode)();
          }},
    TableEntry{"update_run_mode",
          [](M2MsgHandler&, JsonMessage&) {
            // Only the first step depends on the service; routesUp() is called with or without it.
            if (HipService* service = HipService::getInstance()) service->updateRunMode();
            call<DevicesBasicFeatureInterface>(&DevicesBasicFeatureInterface::routesUp)();
          }},
    TableEntry{"flush_caches", flushCaches},
    TableEntry{"vantor_states",
          [](M2MsgHandler&, JsonMessage& m) {
            // The service may be absent, here and in the other entries that test it; the message
            // then counts as handled and no error is logged.
            if (HipService* service = HipService::getInstance()) service->sendVantorStates(&m);
          }},
    TableEntry{"blink request",
          [](M2MsgHandler& h, JsonMessage& m) {
            // The values are passed as raw strings, since handleBlinkRequest itself parses them
            // and fills in defaults for missing or unreadable ones.
            h.handleBlinkRequest(m.getStringValue("duration"), m.getStringValue("color"),
                                 m.getStringValue("times"));
          }},
    TableEntry{"vantor_reboot", vantorReboot},
    TableEntry{"lastboot",
          [](M2MsgHandler&, JsonMessage& m) {
            call<PlatformFeatureInterface>(&PlatformFeatureInterface::publishLastboot)(m);
          }},
    TableEntry{"status", [](M2MsgHandler& h, JsonMessage& m) { h.handleStatusUpdate(m); }},
    TableEntry{"restart_hip",
          [](M2MsgHandler&, JsonMessage&) {
            QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "restarting HIP");
            call<HipConfigFeatureInterface>(&HipConfigFeatureInterface::restartHIP)();
          }},
    TableEntry{"bridge_up",
          [](M2MsgHandler&, JsonMessage&) {
            if (HipService* service = HipService::getInstance()) service->bridgeUp();
          }},
    TableEntry{"shutdown",
          [](M2MsgHandler&, JsonMessage&) {
            call<SystemFeatureInterface>(&SystemFeatureInterface::handlePoweroffRequest)();
          }},
    TableEntry{"managed", [](M2MsgHandler&, JsonMessage&) {}},
    TableEntry{"unmanaged",
          [](M2MsgHandler&, JsonMessage&) {
            // Its counterpart "managed" above is deliberately listed with an empty action: without
            // an entry the name would be logged as unsupported. The same holds for "time_drift".
            call<SystemStatusFeatureInterface>(&SystemStatusFeatureInterface::unmanaged)();
          }},
    TableEntry{"hello", hello},
    TableEntry{"cloud_attributes", [](M2MsgHandler& h, JsonMessage& m) { h.handleCloudAttributes(&m); }},
    TableEntry{"wifi_configure", [](M2MsgHandler& h, JsonMessage& m) { h.configureWifiCommand(m); }},
    TableEntry{"wifi_scan", [](M2MsgHandler& h, JsonMessage& m) { h.handleWifiScan(&m); }},
    TableEntry{"underlay_configure",
          [](M2MsgHandler&, JsonMessage& m) {
            call<PlatformFeatureInterface>(&PlatformFeatureInterface::updateUnderlayIP)(&m);
          }},
    TableEntry{"reload_config",
          [](M2MsgHandler&, JsonMessage& m) {
            QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "configuration reload request received");
            if (HipService* service = HipService::getInstance()) service->reload(m.getStringValue("feature"));
          }},
    TableEntry{"posix_signal",
          [](M2MsgHandler&, JsonMessage& m) {
            if (HipService* service = HipService::getInstance()) service->handleSignal(m.getIntValue("signum"));
          }},
    TableEntry{"ifdump",
          [](M2MsgHandler&, JsonMessage& m) {
            call<SupportFeatureInterface>(&SupportFeatureInterface::ifdumpToFile)(&m);
          }},
    TableEntry{"time_drift", [](M2MsgHandler&, JsonMessage&) {}},
    TableEntry{"platform_teardown",
          [](M2MsgHandler&, JsonMessage&) {
            call<PlatformFeatureInterface>(&PlatformFeatureInterface::tearDownPortGroups)();
          }},
    TableEntry{"velomar_event",
          [](M2MsgHandler&, JsonMessage& m) {
            call<Map2ProtoBufFeatureInterface>(&Map2ProtoBufFeatureInterface::handleVelomarEventJson)(m);
          }},
    TableEntry{"factory_reset",
          [](M2MsgHandler&, JsonMessage& m) {
            // Identity and networking are cleared by separate flags, so a reset can be asked for
            // with either, both or neither.
            call<FactoryResetFeatureInterface>(&FactoryResetFeatureInterface::doFactoryReset)(
                m.getBoolValue("clear_identity"), m.getStringValue("keystore"), m.getBoolValue("clear_networking"));
          }},
    TableEntry{"reconnect_dirigon",
          [](M2MsgHandler&, JsonMessage&) {
            QVL_LOG(logsrc(), QVL_LOGLEVEL_INFO, "reconnect dirigon request received");
            // Goes through the client feature's connect() and, unlike "reconnect", asks neither
            // for a session nor for "force".
            call<M2ClientFeatureInterface>(&M2ClientFeatureInterface::connect)();
          }},
    TableEntry{"test", testEvent},
};

}  // namespace

// Performs one message. The pointer must not be null, and the message is not deleted here, so it
// stays with the caller. Exceptions from an action end up in the log, which means the caller
// cannot tell a failed message from a successful one.
void M2MsgHandler::handle(JsonMessage* message) {
  // A copy taken before the action runs, so the error lines below can name the message even if the
  // action has changed it.
  const std::string name = message->getMessageName();
  // Shared keys, Wi-Fi keys, challenges and signatures stay out of the log.
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "M2MsgHandler received message").add("text", maskedText(*message));
  // A throw from a job or handler must neither end the thread nor hide
  // which message it came from.
  try {
    for (const TableEntry& entry : kHandlerTable) {
      // A name that differs in case, such as "Config", matches no entry and reaches the error line
      // after the loop.
      if (entry.name != name) continue;
      entry.action(*this, *message);
      return;
    }
    // Reached only when no entry matched, because a match returns from inside the loop. The text
    // is masked again, as an unknown message may carry secrets too.
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "M2MsgHandler() received unsupported message")
        .add("name", name)
        .add("msg", maskedText(*message));
  } catch (const std::exception& e) {
    // Logs the tag and not the message text, so a failure line does not need masking.
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "M2MsgHandler: message failed")
        .add("name", name)
        .add("tag", message->getStringValue("tag"))
        .add("error", e.what());
  } catch (...) {
    // Catches thrown values that do not derive from std::exception and so have no what() to
    // report. Without this branch they would leave the method and could end the dispatch thread.
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "M2MsgHandler: message failed")
        .add("name", name)
        .add("tag", message->getStringValue("tag"))
        .add("error", "unknown exception");
  }
}
