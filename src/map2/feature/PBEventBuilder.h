// Raises an event: the record is filled in a chain and handed to the
// event-logging feature when the builder goes out of scope.
//
//   PBEventBuilder(VelomarEvent_Type_map, "connected", VelomarEvent_Severity_info, now)
//       .set(VLEvent::hostname, name);
#pragma once

#include <string>
#include <type_traits>

#include "map2/feature/VLEvent.h"

class PBEventBuilder {
 public:
  PBEventBuilder(VelomarEvent_Type type, const std::string& subtype, VelomarEvent_Severity severity,
                 long timestamp);
  // Hands the record over; when no enabled feature takes it, it is freed.
  ~PBEventBuilder();
  PBEventBuilder(const PBEventBuilder&) = delete;
  PBEventBuilder& operator=(const PBEventBuilder&) = delete;

  // Texts (string literals too) and integers.
  template <class T>
  PBEventBuilder& set(VLEvent::Column column, const T& value) {
    if constexpr (std::is_integral_v<T>) {
      event->set(column, static_cast<long>(value));
    } else {
      static_assert(std::is_convertible_v<const T&, std::string>, "a text or an integer");
      event->set(column, std::string(value));
    }
    return *this;
  }

  VLEvent::Event* event;
};
