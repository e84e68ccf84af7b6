// Raises one of the plug-in's events: the record is made where the event
// happens, columns are set on it, and it goes to the agent as a
// "velomar_event" notification when the builder goes out of scope.
//
//   HipEventBuilder(VelomarEvent_Type_policy, "policy_injected", VelomarEvent_Severity_info, now)
//       .set(VLEvent::hostname, name)
//       .set(VLEvent::src_ip, address);
#pragma once

#include <string>

#include "map2/feature/VLEvent.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class HipEventBuilder {
 public:
  HipEventBuilder(VelomarEvent_Type type, const std::string& subtype, VelomarEvent_Severity severity,
                  long timestamp);
  // Sends the record through the plug-in and frees it; a failed send is
  // logged there and the event is lost.
  ~HipEventBuilder();
  HipEventBuilder(const HipEventBuilder&) = delete;
  HipEventBuilder& operator=(const HipEventBuilder&) = delete;

  HipEventBuilder& set(VLEvent::Column column, const std::string& value) {
    event->set(column, value);
    return *this;
  }
  HipEventBuilder& set(VLEvent::Column column, const IPAddress& value) {
    event->set(column, value);
    return *this;
  }

  // Owned; never null.
  VLEvent::Event* event;
};
