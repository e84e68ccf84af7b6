// Types that pass through the feature interfaces. Most are owned by other
// parts of the agent and only named here; the interfaces hold them by
// pointer or reference.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/platform/annunciator/AnManager.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonNode;
class JsonHash;
class JsonArray;
class RawJson;
class JsonMessage;
class JsonRpcMessage;
class DNSRR;
class PlatformConfig;
class PortGroup;
class Monitor;
class Monitorable;
class RunConfiguration;
class UnderlayAddressInfo;
class TStats;
class VantorData;
class HealthMessages;
class DeviceDiscoveryInfos;

namespace VLEvent {
class Event;
}

// Traffic classes of an underlay link group, a bit set.
enum LMTrafficClass : uint32_t {
  LM_TRAFFIC_NONE = 0,
  LM_TRAFFIC_HIP = 1,
  LM_TRAFFIC_MAP = 2,
  LM_TRAFFIC_RELAY = 4,
  LM_TRAFFIC_BYPASS = 8,
  LM_TRAFFIC_ANY = 255,
};

struct InterfaceInfo;

// The overlay DHCP client of the port groups. Its lease record is completed
// in map2/platform/DHCPClient.h; this build makes no client.
class DHCPClient {
 public:
  struct Binding;
  using Callback = std::function<void(const Binding&)>;

  // Null here, and the callback is dropped.
  static DHCPClient* makeInstance(Callback callback);

  virtual ~DHCPClient() = default;
  virtual void start(int portGroupId, const std::string& ns, const InterfaceInfo& primary) = 0;
  virtual void stop(int portGroupId) = 0;
  // The current lease of the port group, or an empty one.
  virtual void getBinding(int portGroupId, Binding& out) = 0;
};
