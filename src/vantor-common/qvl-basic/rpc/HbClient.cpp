/*
 * Builds the monitor's text datagrams and sends them through one static socket. init() comes
 * first: it stores the service name that path() puts before the thread, and a non-empty name is
 * all isConfigured() tests. configure() then registers the thread, which fills key and lastSent,
 * and repeated heartBeat() calls resend key as it falls due. tearDown() drops the whole service
 * and clears the name, after which heartBeat() sends nothing.
 */
#include "vantor-common/qvl-basic/rpc/HbClient.h"

#include <sys/socket.h>

#include <ctime>
#include <sstream>

#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"

std::string HbClient::service;
UdpClient HbClient::udpSock{SockAddr(AF_UNIX, 0)};

namespace {

int64_t nowSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

std::string HbClient::path() const {
  return service + "/" + thread;
}

void HbClient::configure(const std::string& name, int newRate) {
  thread = name;
  rate = newRate;
  registerClient();
}

void HbClient::registerClient() {
  if (service.empty())
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR,
            "HbClient::registerClient() called with undefined service");
  // Built once here so that heartBeat() only has to send it; service "a", thread "b" and rate 10
  // give "a/b 10".
  key = path() + " " + std::to_string(rate);
  // Written as JSON strings, so a name holding a quote cannot change the
  // message's structure.
  std::ostringstream text;
  text << "register\n{\"service\":";
  JsonUtil::encodeString(service, text, true);
  text << ",\"thread\":";
  JsonUtil::encodeString(thread, text, true);
  text << ",\"rate\":\"" << rate << "\"}";
  if (udpSock.send(text.str()) < 0)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "HbClient::registerClient() send failed");
  lastSent = nowSeconds();
}

void HbClient::unregisterClient() {
  if (udpSock.send("unregister\n" + path() + "\n") < 0)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "HbClient::unregisterClient() send failed");
}

void HbClient::suspendHeartbeats() {
  if (udpSock.send("suspend\n" + path() + "\n") < 0)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "HbClient::suspendHeartbeats() send failed");
}

void HbClient::resumeHeartbeats() {
  if (udpSock.send("resume\n" + path() + "\n") < 0)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "HbClient::resumeHeartbeats() send failed");
}

bool HbClient::heartBeat() {
  // A rate of -1, the default, means no heartbeats; this counts as success, not as a failed send.
  if (!isConfigured() || rate == -1) return true;
  const int64_t now = nowSeconds();
  // Due after three quarters of the rate, or at once when the clock went back.
  const bool due = now < lastSent || 4 * (now - lastSent) > 3 * static_cast<int64_t>(rate);
  // With a rate of 10, 7 seconds give 28 against 30 and are not due, while 8 give 32 and are.
  // lastSent moves only after a successful send, so a failed one is tried again on the next call.
  if (due && udpSock.send(key) > 0) {
    lastSent = now;
    return true;
  }
  return false;
}

bool HbClient::init(const std::string& name, const SockAddr& destination) {
  service = name;
  udpSock.setAddr(destination);
  // Works only because service was set above: unregisterService() refuses while that name is
  // empty.
  return unregisterService(name);
}

void HbClient::tearDown() {
  if (!isConfigured()) return;
  udpSock.send("unregister\n" + service + "/*\n");
  service.clear();
}

bool HbClient::unregisterService(const std::string& name) {
  if (!isConfigured()) return false;
  const int sent = udpSock.send("unregister\n" + name + "/*\n");
  if (sent > 0) return true;
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "HbClient::unregisterService() send failed")
      .add("service", name);
  return false;
}
