// One scheduled check of the monitor feature: its type and the definition
// it was made from. The scheduler and its results come with the monitor
// feature; this is what the manager connection's monitor factory needs.
#pragma once

#include <memory>
#include <string>

class JsonHash;
class JsonNode;

class Monitor {
 public:
  // The definition's members "ident", "internal", "enabled" (true when
  // absent) and "params" with "freq_s" and "event_s"; a definition that is
  // not an object gives an empty one.
  Monitor(const std::string& type, const JsonNode* definition);
  virtual ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  const std::string& getType() const { return type_; }
  const std::string& getId() const { return id_; }
  bool isInternal() const { return internal_; }
  bool isEnabled() const { return enabled_; }
  long getFrequencySecs() const { return frequencySecs_; }
  long getEventSecs() const { return eventSecs_; }
  // The definition as given (a copy owned by the monitor).
  const JsonHash& getConfig() const { return *config_; }

 private:
  std::string type_;
  std::string id_;
  bool internal_ = false;
  bool enabled_ = true;
  long frequencySecs_ = 0;
  long eventSecs_ = 0;
  std::unique_ptr<JsonHash> config_;
};
