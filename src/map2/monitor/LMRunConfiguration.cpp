/*
 * Stores the link manager's callback for a run and calls it from sendEvent, unless it is empty.
 */
#include "map2/monitor/LMRunConfiguration.h"

LMRunConfiguration::LMRunConfiguration(std::string monitorId, Callback callback)
    : RunConfiguration(std::move(monitorId)), callback_(std::move(callback)) {}

LMRunConfiguration::~LMRunConfiguration() {
  callback_ = nullptr;
}

void LMRunConfiguration::sendEvent(Monitor* monitor) {
  if (callback_) callback_(this, monitor);
}
