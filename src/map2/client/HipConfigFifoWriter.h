// The agent's writer of configuration messages for the daemon's plug-in:
// one operation per message, each a one-line JSON object handed to the
// plug-in's handler thread "plugin-mh" (see HipConfigMsgDirectWriter); the
// configuration goes as a tree, never written out and parsed again.
// Every operation may be called from any agent thread.
//
//   HipConfigFifoWriter::getInstance()->setTransform("AES-128-CBC", true);
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "map2/platform/DeviceMappingInfo.h"
#include "vantor-common/msg/HipConfigMsgDirectWriter.h"
#include "vantor-common/qvl-basic/net/IPTrie.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonArray;
class JsonNode;
class PlatformConfig;
struct M2UserAuth;

class HipConfigFifoWriter : public HipConfigMsgDirectWriter {
 public:
  ~HipConfigFifoWriter() override = default;

  // The process's writer; it exists from static initialisation on.
  static HipConfigFifoWriter* getInstance();

  // "config": type "initial", "full" or "delta"; a null node sends {}.
  // The plug-in is handed a copy of the tree.
  void sendConfig(const JsonNode* config, const std::string& type);
  // The same with the tree itself, for a sender that built it to send.
  void sendConfig(std::unique_ptr<JsonNode> config, const std::string& type);
  void getUnderlayIP();
  void resetConfig();
  void yrdVersion(const std::string& version);
  void setTransform(const std::string& transform, bool reboot);
  void setRelayEnabled(bool enabled);
  void setHAMode(bool active);
  void deactivateHAConfig();
  void setUAuthState(bool enabled);
  // `tokenJson` must be one JSON object; anything else is logged and not sent.
  void updateCurrentUAuthToken(const std::string& tokenJson);
  void sendHipPortChange(int port);
  void configureLsiPrefix(const std::string& prefix);
  void selectUnderlay(const JsonArray& selected);
  void timeDrift(int secs);
  // `portGroup`: the object that describes one overlay port group.
  void bridgeUp(const JsonNode& portGroup);
  // The device map's entries and the platform's default bypass link; null
  // `platform`: no default. The caller passes the configuration it holds:
  // the network manager calls this under its own lock, which comes after
  // the platform feature's.
  void portGroupMapping(const IPTrie<DeviceMappingInfo>& devices, const PlatformConfig* platform);
  void dumpPolicyCache();
  void changeMasterInterface(const std::string& interface);
  void requestLandingPageURI();
  void dhcpPassthrough(const std::vector<std::pair<int, int>>& pairs);
  void dscpPassthrough(bool enabled);
  void resolvedIP(const std::string& name, const std::set<IPAddress>& ips, bool add);
  void checkPerTunnelDNS();
  void reset_dns();
  void reconnect_dirigon();
  void activateBypassGateway(int64_t peerId);

  // The link id of the platform's preferred shared bypass link: the enabled
  // one with the lowest "priority" (the first among equals); -1 when there
  // is none or it has no id.
  static int64_t defaultBypassId(const PlatformConfig& platform);

 private:
  static HipConfigFifoWriter instance;
};
