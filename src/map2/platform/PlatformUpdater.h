// The process-wide updater of "platform.json": writes a first one from the
// host's interfaces when a device starts without it, reconciles it with the
// ports file, changes the IP settings of one port group, and applies it.
//
// The updater holds no state and no lock; every operation works on its own
// copy of the file. Objects the builders make belong to the configuration's
// JSON arrays from the moment they are appended.
#pragma once

#include <map>
#include <string>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/platform/PlatformConfig.h"

class PlatformUpdater {
 public:
  // Made on first use, never destroyed; never null.
  static PlatformUpdater* getInstance();

  virtual ~PlatformUpdater();
  virtual bool generatePlatformConfig();
  virtual bool applyPlatform(bool force);
  virtual bool updatePlatform(bool force);
  // Ports keyed by label (their order decides the link ids).
  virtual bool doWritePorts(std::map<std::string, Port>& ports, PlatformConfig& config);
  virtual bool configureIP(const JsonHash* request, std::string& error);
  virtual bool nodeToPort(PlatformConfig& config, const JsonNode* link, Port& port);
};

class PlatformUpdaterNS : public PlatformUpdater {
 public:
  bool generatePlatformConfig() override;
  bool applyPlatform(bool force) override;
  bool updatePlatform(bool force) override;
  bool doWritePorts(std::map<std::string, Port>& ports, PlatformConfig& config) override;
  bool configureIP(const JsonHash* request, std::string& error) override;
  bool nodeToPort(PlatformConfig& config, const JsonNode* link, Port& port) override;

  // Each appends one object to the configuration's "ports" or "links" and
  // returns it (owned by the configuration).
  JsonHash* addPort(PlatformConfig& config, const Port& port);
  // groupId: the link-manager group of a shared link.
  JsonHash* addLink(PlatformConfig& config, const Port& port, int groupId);
  // Null, and nothing appended, unless the port is a shared Wi-Fi or cellular port.
  JsonHash* addWirelessLink(PlatformConfig& config, const Port& port);
  // The agent's own tunnel, with the address the manager assigned when it has.
  JsonHash* addLinkAgentTunnel(PlatformConfig& config);
  bool looksLikeVLAN(const std::string& name);
};

extern "C" {
// Writes "platform.json" from the discovered interfaces when there is none,
// applies it and has the platform feature rebuild and publish; 1 when it
// existed or was made, 0 on failure. The argument is not used.
int vn_platform_file(const char* name);
int doGeneratePlatformConfig(const char* name);
}
