#include "map2/client/M2Client.h"

#include <atomic>

#include "map2/cache/M2Cache.h"
#include "map2/client/ClientLog.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

namespace {
std::atomic<M2Client*> installed{nullptr};
}  // namespace

M2Client* M2Client::getInstance() {
  if (M2Client* client = installed.load()) return client;
  // Made once and kept to exit: threads may still ask while the process ends.
  static M2Client* const fallback = new M2Client;
  M2Client* client = installed.load();
  return client != nullptr ? client : fallback;
}

void M2Client::setInstance(M2Client* client) {
  installed.store(client);
}

M2Client::M2Client() : M2Client([](M2Client* self) { return new M2Connection(self); }) {}

M2Client::M2Client(const ConnectionFactory& make) : connection_(make(this)) {}

M2Client::~M2Client() {
  if (installed.load() == this) installed.store(nullptr);
}

void M2Client::connected(const M2Message*, const bool*) {
  if (connection_) connection_->externalizeMapState(true);
}

void M2Client::disconnected() {}

void M2Client::handlePollResponse(M2Message* message) {
  QVL_LOG(m2client_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "M2Client::handlePollResponse(): not handled")
      .add("m2", message != nullptr ? message->log(false) : std::string());
}

void M2Client::handleSubscriptionStatus(const M2Message*, const M2Message*, bool) {}

bool M2Client::cacheBool(const std::string& channel, const std::string& key, bool& value) const {
  const M2::M2Cache* cache = getCache();
  if (cache == nullptr || !cache->keyExists(channel, key)) return false;
  value = cache->getBoolValue(channel, key);
  return true;
}

bool M2Client::cacheString(const std::string& channel, const std::string& key, std::string& value) const {
  const M2::M2Cache* cache = getCache();
  if (cache == nullptr || !cache->keyExists(channel, key)) return false;
  value = cache->getStringValue(channel, key);
  return true;
}
