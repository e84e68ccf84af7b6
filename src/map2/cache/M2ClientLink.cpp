/*
 * Supplies the fallback answers of the link interface and holds the process-wide pointer to the
 * link in force. Until a link is installed, callers get a static object that refuses every
 * request.
 */
#include "map2/cache/M2ClientLink.h"

#include <atomic>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace M2 {

void ClientLink::reload(const std::map<std::string, std::string>&) {}
// The record is taken by value, so it is freed here even though nothing is sent.
bool ClientLink::publish(const std::string&, std::unique_ptr<JsonHash>) {
  return false;
}
bool ClientLink::doFactoryReset(bool) {
  return false;
}
void ClientLink::setDeviceManaged(bool) {}
bool ClientLink::publishVantorAlert(std::unique_ptr<JsonHash>) {
  return false;
}
bool ClientLink::isConnected() const {
  return hasSession();
}
void ClientLink::reConnect() {
  setConnectionError();
}

namespace {

class UnwiredLink final : public ClientLink {
 public:
  bool isDeviceManaged() const override { return false; }
  bool isDynamicChannel(const std::string&, bool) const override { return false; }
  bool subscribe(const std::string&, const std::string&) override { return false; }
  bool hasSession() const override { return false; }
  void setConnectionError() override {}
};

UnwiredLink unwired;
std::atomic<ClientLink*> installed{nullptr};

}  // namespace

ClientLink& clientLink() {
  ClientLink* link = installed.load(std::memory_order_acquire);
  return link != nullptr ? *link : unwired;
}

void setClientLink(ClientLink* link) {
  // Release pairs with the acquire in clientLink(): a thread that sees the pointer also sees the
  // link fully built.
  installed.store(link, std::memory_order_release);
}

}  // namespace M2
