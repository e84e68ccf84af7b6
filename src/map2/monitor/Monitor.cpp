#include "map2/monitor/Monitor.h"

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

Monitor::Monitor(const std::string& type, const JsonNode* definition) : type_(type) {
  const auto* hash = dynamic_cast<const JsonHash*>(definition);
  config_.reset(hash != nullptr ? hash->clone() : new JsonHash);
  id_ = config_->getStringValue("ident");
  internal_ = config_->getBoolValue("internal");
  if (config_->get("enabled") != nullptr) enabled_ = config_->getBoolValue("enabled");
  if (const JsonHash* params = config_->getObjectValue("params"); params != nullptr) {
    frequencySecs_ = params->getLongValue("freq_s").value_or(0);
    eventSecs_ = params->getLongValue("event_s").value_or(0);
  }
}

Monitor::~Monitor() = default;
