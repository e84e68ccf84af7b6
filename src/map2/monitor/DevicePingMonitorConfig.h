// Pings of overlay devices from the port groups that reach them, with a
// round-trip limit. No feature registers these types; one that wants them
// registers the factories under type names of its own.
//
// DevicePingMonitorConfig pings one address (a managed device's "ip_priv",
// or a configured address from the overlay or underlay) and reports
// "no_route", "timed_out", "rtt_exceeded" and "repaired" through the base
// event bookkeeping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "map2/monitor/RunConfiguration.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace device_ping {

// A host prefix (/32, /128 or a plain address) from outside text.
bool hostPrefix(const std::string& text, IPCidr& out);

// Round-trip times of the targets that answered, in seconds, pinging
// through `iface` (both families) in the calling thread's namespace with one
// time-out of `timeoutSeconds`.
std::map<IPAddress, double> pingTargets(const std::string& iface, const std::vector<IPAddress>& targets,
                                        double timeoutSeconds);
// Seconds to whole milliseconds, rounded to the nearest.
int32_t roundedMillis(double seconds);
// A definition's "params/max_rtt_ms": the value of a JSON number, its
// fraction dropped, from 0 to INT32_MAX milliseconds. Empty when absent,
// not a number, negative or larger.
std::optional<int32_t> maxRttMillis(const JsonNode& definition);

}  // namespace device_ping

class DevicePingMonitorConfig : public RunConfiguration {
 public:
  explicit DevicePingMonitorConfig(Monitor* monitor);

  void exec() override;
  // The base behaviour; an event built gets "rtt" when a reply was timed.
  void update(Monitor* monitor) override;
  // Replies over all sources.
  int doPing();

  const std::string& getPingAddress() const { return pingAddress_; }
  const std::multimap<std::string, std::string>& getPingSources() const { return sources_; }
  uint32_t getRtt() const { return rtt_; }

 private:
  std::string pingAddress_;
  std::multimap<std::string, std::string> sources_;  // namespace -> interface
  uint32_t maxRtt_ = 0;
  uint32_t rtt_ = 0;
  std::string lastStatus_;
  bool messageSent_ = false;
};
