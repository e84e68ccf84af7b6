// Holds off disconnected mode for as long as a job runs: an offline
// disconnect of the process's manager connection is refused while any
// blocker lives, and the last one to go lets a refused one happen.
//
//   DisconnectBlocker hold("fw_download", "");   // keyed by name and time
//   ... download ...
#pragma once

#include <string>

class DisconnectBlocker {
 public:
  // The key is "name:id", or "name:" and the current UTC time with
  // microseconds when the id is empty.
  DisconnectBlocker(const std::string& name, const std::string& id);
  ~DisconnectBlocker();
  DisconnectBlocker(const DisconnectBlocker&) = delete;
  DisconnectBlocker& operator=(const DisconnectBlocker&) = delete;

  const std::string& key() const { return key_; }

 private:
  std::string key_;
};
