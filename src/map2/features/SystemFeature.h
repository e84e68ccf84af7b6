// The agent's "System" feature: the host name, the platform configuration
// for the device description, the host's name servers, and the log level,
// set through the local method "set_log_level" or the manager's support
// request "log_level". Firmware, power-off, time and firewall operations
// keep the registry's defaults, and so does the cellular configuration:
// this system has no cellular links to describe.
#pragma once

#include <string>
#include <vector>

#include "map2/feature/interfaces/SystemFeature.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

class JsonRpcMessage;

class SystemFeaturePluggableImpl : public SystemFeaturePluggable {
 public:
  SystemFeaturePluggableImpl();

  // SystemFeatureInterface
  std::string getHostName() override;
  void getPortConfiguration(JsonHash& out) override;
  void getDNSServers(std::vector<IPAddress>& servers) override;
  // The manager's "log_level" request: `key` is the request's key, the
  // options those of "set_log_level".
  void setLogLevel(const std::string& key, const JsonHash* options) override;

  // The handler of "set_log_level".
  void handleSetLogLevel(JsonRpcMessage* request);

  // Stores the level for the log name and makes it the process's level;
  // the reply text on success, else false with the error text.
  static bool applyLogLevel(const JsonHash* params, std::string& text);
  // The key of "vantor.conf" and the level a request names, or the error.
  static bool checkLogLevelParams(const JsonHash* params, std::string& key, std::string& level,
                                  std::string& error);
  // The "nameserver " lines of a resolver file that hold an address.
  static void readNameServers(const std::string& path, std::vector<IPAddress>& servers);

 private:
  JsonRpcDispatcher::Binding setLogLevelBinding_;
};

// The feature object, registered under "System" before main.
extern SystemFeaturePluggableImpl SystemFeaturePluggableImpl_ementation;
