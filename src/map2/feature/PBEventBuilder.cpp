/*
 * Allocates the event record on construction and settles who frees it on destruction.
 */
#include "map2/feature/PBEventBuilder.h"

#include "map2/feature/interfaces/EventLoggingFeature.h"

PBEventBuilder::PBEventBuilder(VelomarEvent_Type type, const std::string& subtype,
                               VelomarEvent_Severity severity, long timestamp)
    : event(new VLEvent::Event(type, subtype, severity, timestamp)) {}

PBEventBuilder::~PBEventBuilder() {
  const auto addEvent =
      PluggableFeature<EventLoggingFeatureInterface>::getWrapper(&EventLoggingFeatureInterface::addEvent);
  // An unbound wrapper's call does nothing, so calling it unchecked would leak the record.
  if (addEvent.bound()) {
    addEvent(event);
  } else {
    delete event;
  }
}
