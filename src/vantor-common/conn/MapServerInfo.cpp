/*
 * Converts between a server's URI and its name, port and protocol, whichever half was given. An
 * accessor acts only while its own field is unset, and setNameAndPortFromURI() then fills all
 * three together. The const accessors store into mutable fields without a lock, so an object
 * shared between threads needs locking by its owner.
 */
#include "vantor-common/conn/MapServerInfo.h"

#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/net/ParseURI.h"

MapServerInfo::MapServerInfo(const std::string& name, int port, int priority)
    : name_(name), port_(port), priority_(priority) {}

std::string MapServerInfo::getName() const {
  if (name_.empty()) setNameAndPortFromURI();
  return name_;
}

int MapServerInfo::getPort() const {
  if (port_ == 0) setNameAndPortFromURI();
  return port_;
}

M2Proto MapServerInfo::getProto() const {
  if (proto_ == M2PROTO_UNKNOWN) setNameAndPortFromURI();
  return proto_;
}

std::string MapServerInfo::getUri() const {
  if (uri_.empty() && !name_.empty() && port_ >= 1) {
    std::string uri;
    if (make_url("https://", name_, std::to_string(port_), "", uri)) uri_ = uri;
  }
  return uri_;
}

void MapServerInfo::setNameAndPortFromURI() const {
  if (uri_.empty()) return;
  ParseURI parsed;
  const bool parses = parsed.doParse(uri_);
  // "host:port" reads as scheme "host" and no host at all: it would be
  // looked up as an empty name every round.
  if ((!parses || (parsed.getScheme() != "unix" && parsed.authority().getHost().empty())) &&
      m2conn_detail::oncePerMinute("uri " + uri_))
    QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Error parsing MAP URI")
        .add("uri", uri_)
        .add("expected", "https://<host>[:<port>] (port 8096 when none is given)");
  // Any other scheme counts as TLS, so getProto() does not parse a bad URI again, while getName()
  // retries as long as the name is empty.
  const std::string& scheme = parsed.getScheme();
  if (scheme == "hip")
    proto_ = M2PROTO_HIP;
  else if (scheme == "unix")
    proto_ = M2PROTO_UNIX;
  else if (scheme == "wss")
    proto_ = M2PROTO_WSS;
  else
    proto_ = M2PROTO_TLS;

  if (proto_ == M2PROTO_UNIX) {
    std::string path;
    parsed.path().renderPath(path, false);
    if (!parsed.path().isRooted() || path.empty() || path[0] != '/') path.insert(0, "/");
    // Port 0 also means "not read yet", so each getPort() on a unix URI parses it again.
    name_ = path;
    port_ = 0;
    return;
  }
  name_ = parsed.authority().getHost();
  port_ = parsed.authority().getPort();
  if (port_ == 0) port_ = proto_ == M2PROTO_HIP ? 8097 : proto_ == M2PROTO_WSS ? 443 : 8096;
  if (proto_ == M2PROTO_HIP) {
    // The parse can run again after setUri() and would otherwise append to the earlier addresses.
    underlayIPs_.clear();
    relayIPs_.clear();
    const auto& q = parsed.query();
    for (int i = 0; i < q.getQueryCount(); ++i) {
      if (q.getQueryKey(i) == "underlay_ip")
        underlayIPs_.push_back(q.getQueryValue(i));
      else if (q.getQueryKey(i) == "relay_ip")
        relayIPs_.push_back(q.getQueryValue(i));
    }
    if (underlayIPs_.empty() && relayIPs_.empty())
      QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_TRACE,
              "MAP URL for proto=hip has no underlay and relay IPs")
          .add("uri", uri_);
  }
}

// A server of another protocol comes back as a plain copy. For TLS, name, port, protocol and URI
// change together, so the copy's accessors need not parse; the brackets keep the address's colons
// apart from the port's.
MapServerInfo MapServerInfo::convertToHIP(const IPAddress& managerHit) const {
  MapServerInfo copy(*this);
  if (getProto() == M2PROTO_TLS) {
    copy.proto_ = M2PROTO_HIP;
    copy.port_ = 8097;
    copy.name_ = managerHit.toString();
    copy.uri_ = "hip://[" + copy.name_ + "]:8097";
  }
  return copy;
}

std::ostream& operator<<(std::ostream& out, const MapServerInfo& info) {
  return out << info.getUri();
}
