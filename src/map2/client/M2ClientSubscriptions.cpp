// The subscription road; built next.
#include "map2/client/ClientLog.h"
#include "map2/client/M2Client.h"
#include "map2/conn/M2Message.h"

void M2Client::subscribeAll() {}
void M2Client::subscribeAll(const std::set<std::string>&) {}
void M2Client::resubscribe(const std::string&) {}
void M2Client::clearSubscriptions() {
  subscriptionTracker.reset();
}
void M2Client::updateDynamicSubscriptions() {}
void M2Client::handleSubscriptionStatus(const M2Message*, const M2Message*, bool) {}
void M2Client::handlePollResponse(M2Message* message) {
  QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "M2Client::handlePollResponse(): not handled")
      .add("m2", message != nullptr ? message->log(false) : std::string());
}
void M2Client::handleUpdate(const JsonNode*) {}
void M2Client::processChanges(const std::string&, const JsonHash&, int, bool) {}
void M2Client::sendConfigUpdates(int updateTypes) {
  cache.scheduleConfigUpdate(updateTypes, false);
}
void M2Client::subscribeChannel(const std::string&) {}
