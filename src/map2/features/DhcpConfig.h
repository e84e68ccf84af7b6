// The DHCP settings of one overlay port group, and the dnsmasq that serves
// or relays them inside the group's namespace: its configuration file, its
// launch on the job queue and the group's "dhcp" rule sets.
//
// Each field that reaches dnsmasq's file is checked for its kind first
// (invalidField): dnsmasq reads that file as root, so a line break in a
// field must never add a directive of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonHash;
class PortGroup;

class Dhcpv4Config {
 public:
  enum Type : int32_t { NONE = 0, SERVER = 1, RELAY = 2, PASSTHROUGH = 3 };

  Dhcpv4Config() = default;
  explicit Dhcpv4Config(const JsonHash* json);

  bool needsDnsMasq() const { return dhcp_type == SERVER || dhcp_type == RELAY; }
  bool isEnabled() const { return dhcp_type != NONE; }
  void disable();
  void collectPassthroughCfg(std::vector<std::pair<int, int>>& pairs) const;
  std::string toString() const;
  // The first field of the type's kind whose text is not what dnsmasq
  // takes there; empty when every one is.
  std::string invalidField() const;

  // The part's lines; the relay address is looked up in the group's
  // namespace. False only when a relay finds no address.
  bool configure(std::ostream& out, std::shared_ptr<PortGroup> group) const;
  // The same with the relay address given; writes nothing for settings
  // with an invalid field.
  bool writeLines(std::ostream& out, const IPAddress& relay) const;

  bool operator==(const Dhcpv4Config& other) const = default;

  int32_t dhcp_type = NONE;
  int32_t pg_id = -1;
  int32_t passthrough_pg_id = -1;
  std::string range_begin;
  std::string range_end;
  std::string gateway;
  std::string netmask;
  std::string dns1;
  std::string dns2;
  std::string domain;
  std::string lease_time;
  std::string upstream_server;
};

class Dhcpv6Config {
 public:
  enum Type : int32_t { NONE = 0, STATELESS = 1 };

  Dhcpv6Config() = default;
  explicit Dhcpv6Config(const JsonHash* json);

  bool needsDnsMasq() const { return dhcp_type == STATELESS; }
  bool isEnabled() const { return dhcp_type == STATELESS; }
  void disable();
  std::string toString() const;
  std::string invalidField() const;

  bool configure(std::ostream& out, std::shared_ptr<PortGroup> group) const;
  void writeLines(std::ostream& out) const;

  bool operator==(const Dhcpv6Config& other) const;

  int32_t dhcp_type = NONE;
  int32_t pg_id = -1;
  IPCidr prefix;
  std::vector<IPAddress> nameservers;
  // False when "nameservers" held a text that is no IPv6 address.
  bool nameserversValid = true;
  std::string domain;
};

class DhcpConfig {
 public:
  DhcpConfig() = default;
  explicit DhcpConfig(const JsonHash* json);

  // "pg_id"; a missing or negative one is logged.
  static int getPortGroupID(const JsonHash* json);

  bool isEnabled() const { return v4.isEnabled() || v6.isEnabled(); }
  bool needsDnsMasq() const { return v4.needsDnsMasq() || v6.needsDnsMasq(); }
  void disable();
  void collectPassthroughCfg(std::vector<std::pair<int, int>>& pairs) const {
    v4.collectPassthroughCfg(pairs);
  }
  std::string toString() const;
  // "v4." or "v6." and the field's name; empty when both parts are sound.
  std::string invalidField() const;

  // Starts, replaces or stops the group's dnsmasq to match the settings.
  void configure() const;

  // The lines before the parts' own.
  static void writeHeader(std::ostream& out, const std::string& ifname, const std::string& leasePath);
  // The files of the group whose namespace is `ns`.
  static std::string configPath(const std::string& ns);
  static std::string pidPath(const std::string& ns);
  static std::string leasePath(const std::string& ns);
  // The pid file's process when it is the dnsmasq started with `configFile`;
  // 0 otherwise (no file, no number, gone, or some other process).
  static int ownDnsmasq(const std::string& pidFile, const std::string& configFile);

  bool operator==(const DhcpConfig& other) const = default;

  int32_t pg_id = -1;
  Dhcpv4Config v4;
  Dhcpv6Config v6;
};
