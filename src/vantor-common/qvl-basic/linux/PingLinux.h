// ICMP and ICMPv6 echo to a set of targets over raw sockets, in attempts
// with a time-out each; reports round-trip times and errors per target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

// The Internet checksum (RFC 1071), summed in host byte order.
class IPChecksum {
 public:
  explicit IPChecksum(unsigned short initial = 0) : acc_(initial) {}

  IPChecksum& sum(const void* begin, const void* end);
  IPChecksum& sum(const void* begin, size_t length) {
    return sum(begin, static_cast<const char*>(begin) + length);
  }
  IPChecksum& sum(unsigned short value) {
    acc_ += value;
    return *this;
  }
  void fold();
  operator unsigned short();
  // A received message with a correct checksum sums to 0xFFFF.
  bool invalid();

 private:
  uint64_t acc_;
};

class Ping {
 public:
  using Callback = std::function<bool(const IPAddress& target, double rtt)>;
  using IdleCallback = std::function<bool(unsigned answered, unsigned unanswered)>;

  class Implementation;

  Ping();
  ~Ping();
  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;

  // family 0: both; AF_INET or AF_INET6: that family only.
  Ping& setInterface(const std::string& name, unsigned family);
  Ping& setSource(const IPAddress& source);
  Ping& setTimeout(double seconds);
  Ping& setTimeout(const std::vector<double>& attempts);
  Ping& setRetries(unsigned count);
  Ping& setData(const void* data, unsigned length);
  Ping& setDataDefault();
  Ping& setTTL(unsigned ttl);
  Ping& setIdleCallback(IdleCallback callback);

  bool addTarget(const IPAddress& target);
  void run(const Callback& callback);
  void run();

  std::map<IPAddress, std::pair<unsigned, double>> getSuccessful() const;
  std::map<IPAddress, std::string> getFailed() const;

 private:
  std::unique_ptr<Implementation> impl;
};
