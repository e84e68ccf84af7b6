#include "map2/features/EventLoggingFeature.h"

#include <memory>

#include "map2/client/M2MsgHandler.h"
#include "map2/feature/VLEvent.h"
#include "map2/feature/interfaces/Map2ProtoBufFeature.h"

EventLoggingFeaturePluggableImpl EventLoggingFeaturePluggableImpl_ementation;

void EventLoggingFeaturePluggableImpl::addEvent(VLEvent::Event* event) {
  if (event == nullptr) return;
  // Owned by the job until the telemetry feature takes it; freed with the
  // job when nobody does or the job never runs.
  auto record = std::make_shared<std::unique_ptr<VLEvent::Event>>(event);
  M2MsgHandler::getInstance()->runAsync("velomar_event", [record](const JsonHash*) {
    const auto handOver = PluggableFeature<Map2ProtoBufFeatureInterface>::getWrapper(
        &Map2ProtoBufFeatureInterface::handleVelomarEvent);
    if (handOver.bound()) handOver(record->release());
  });
}
