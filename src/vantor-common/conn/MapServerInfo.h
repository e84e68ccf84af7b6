// One candidate manager server: a URI from which host, port and protocol are
// taken on first use.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

enum M2Proto : int32_t {
  M2PROTO_UNKNOWN = 0,
  M2PROTO_TLS = 1,
  M2PROTO_HIP = 2,
  M2PROTO_UNIX = 3,
  M2PROTO_WSS = 4,
};

class MapServerInfo {
 public:
  MapServerInfo() = default;
  MapServerInfo(const std::string& name, int port, int priority);
  MapServerInfo(const MapServerInfo&) = default;
  MapServerInfo& operator=(const MapServerInfo&) = default;
  virtual ~MapServerInfo() = default;

  // The reading accessors fill the lazy fields from the URI.
  std::string getName() const;
  int getPort() const;
  M2Proto getProto() const;
  std::string getUri() const;
  int getPriority() const { return priority_; }
  const std::vector<std::string>& getUnderlayIPs() const { return underlayIPs_; }
  const std::vector<std::string>& getRelayIPs() const { return relayIPs_; }

  // A new URI forgets what was read from the old one.
  void setUri(const std::string& uri) {
    uri_ = uri;
    name_.clear();
    port_ = 0;
    proto_ = M2PROTO_UNKNOWN;
  }
  void setName(const std::string& name) { name_ = name; }
  void setPort(int port) { port_ = port; }
  void setPriority(int priority) { priority_ = priority; }
  void setProto(M2Proto proto) { proto_ = proto; }

  void setNameAndPortFromURI() const;
  MapServerInfo convertToHIP(const IPAddress& managerHit) const;

 private:
  mutable std::string name_;
  mutable int port_ = 0;
  int priority_ = 99;
  mutable std::string uri_;
  mutable M2Proto proto_ = M2PROTO_UNKNOWN;
  mutable std::vector<std::string> underlayIPs_;
  mutable std::vector<std::string> relayIPs_;
};

std::ostream& operator<<(std::ostream& out, const MapServerInfo& info);
