// The agent's manager-protocol toolbox: finding the manager's servers, the
// small files that name them, channel names, peers' key files and
// certificate fingerprints. Every operation is static and keeps no state.
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "vantor-common/conn/MapServerInfo.h"

class DNSRR;
class JsonNode;

class M2Utils {
 public:
  static const std::string EMPTY_STRING;
  // Server classes of the keys of a server file, by first matching prefix.
  enum uriPrio { MAP_SHARED = 0, MAP_URI = 1, M2_URI = 2, MAP_MASTER = 3, MAP_STANDBY = 4 };
  static constexpr long kDnsTimeoutUsec = 3000000;
  static constexpr int64_t kMaxPemBytes = 102400;

  virtual ~M2Utils() = default;

  // Discovery and server files.
  static void lookupMapServers(std::list<MapServerInfo>& servers, bool allowDns);
  static void getDefaultDomains(std::vector<std::string>& domains, const std::string& resolverFile);
  static void loadConfig(const std::string& path, std::list<MapServerInfo>& servers);
  static void saveConfig(const std::string& path, const std::string& uri);
  // Appends one entry per usable SRV record; a malformed one is logged and
  // skipped. Returns how many were appended.
  static size_t appendSrvRecords(const std::vector<DNSRR>& records, std::list<MapServerInfo>& servers);

  // Channel names: <type>:<id>:<attribute>.
  static std::string makeChannel(const std::string& type, const std::string& id,
                                 const std::string& attribute);
  static std::string makeChannel(const std::string& type, long id, const std::string& attribute);
  static std::string makeVantorChannel(const std::string& attribute);
  static std::string makePeerAttributesChannel(const std::string& id);
  static std::string makePeerAttributesChannel(int id);
  static std::string makeOverlayAttributesChannel(const std::string& id);
  static std::string makeOverlayAttributesChannel(int id);
  static std::string makeDeviceGroupAttributesChannel(const std::string& id);
  static std::string makeDeviceGroupAttributesChannel(int id);
  static std::string getChannelID(const std::string& name);
  static long parseChannelID(const std::string& name);
  static long parseID(const std::string& text);
  static bool parseChannel(const std::string& name, std::string& type, std::string& id,
                           std::string& attribute);
  static bool parseChannel(const std::string& name, std::string& type, long& id, std::string& attribute);
  static bool match_channel_name(const std::string& name, const std::string& prefix,
                                 const std::string& middle, const std::string& suffix);
  static bool match_channel_name(const std::string& name, const std::string& prefix, long middle,
                                 const std::string& suffix);
  static std::map<std::string, const JsonNode*> queryChannels(const JsonNode& node, const std::string& prefix,
                                                              const std::string& middle,
                                                              const std::string& suffix);
  static std::map<std::string, JsonNode*> queryChannels(JsonNode& node, const std::string& prefix,
                                                        const std::string& middle, const std::string& suffix);

  // Peers and devices.
  static std::string makePeerPublicKeyFilename(const std::string& hit);
  static std::string makePeerPublicKeyPath(const std::string& hit);
  static std::string loadPublicKey(const std::string& hit);
  static std::string getFingerprint(const std::string& pemPath);
  static bool isBypassDevice(const JsonNode* device);
};
