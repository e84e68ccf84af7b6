// The state of a Ping and its reply matching, apart from the sockets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/linux/PingLinux.h"

class Ping::Implementation {
 public:
  struct Target {
    Target();

    int64_t sent_at = 0;
    int64_t answered_at = 0;
    int error = 0;
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    uint16_t answered_sequence = 0;
    SockAddr source;
  };

  // What a received message did to the run.
  enum class Rx { Dropped, Matched, Stop };

  // Handle one message from the IPv4 socket (IP header included) or the
  // IPv6 socket (ICMPv6 header first). timestamp 0 means none was reported.
  Rx handle_icmp4(const uint8_t* msg, size_t len, const IPAddress& from, int64_t timestamp,
                  const Callback& callback);
  Rx handle_icmp6(const uint8_t* msg, size_t len, const IPAddress& from, int64_t timestamp,
                  const Callback& callback);

  // Builds the echo request of a family for a target; the IPv6 checksum
  // needs the target's source.
  std::vector<uint8_t> echo_request(unsigned family, const IPAddress& dst, const Target& target) const;

  void run(const Callback& callback);

  std::string ipv4_iface;
  std::string ipv6_iface;
  SockAddr ipv4_src;
  SockAddr ipv6_src;
  std::vector<uint8_t> data;
  double timeout = 3.0;
  int ipv6_scope = 0;
  unsigned retries = 1;
  int ttl = -1;
  std::vector<double> timeouts{3.0};
  IdleCallback idle;
  std::map<IPAddress, Target> targets;

 private:
  Rx record(const IPAddress& from, Target& target, uint16_t sequence, int64_t timestamp,
            const Callback& callback);
  int tx_icmp4(int fd);
  int tx_icmp6(int fd);
};
