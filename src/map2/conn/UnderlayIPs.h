// The device's underlay addresses with their port, priority and marks, in
// the JSON form exchanged with the daemon and the manager.
#pragma once

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonArray;

class UnderlayIP {
 public:
  static constexpr uint16_t MAP = 0x01;
  static constexpr uint16_t BYPASS = 0x02;
  static constexpr uint16_t HA = 0x04;
  static constexpr uint16_t NO_PUBLISH = 0x08;
  static constexpr uint16_t PORT_CELL = 0x10;
  static constexpr uint16_t PORT_WIFI = 0x20;

  UnderlayIP(const std::string& address, const std::string& port, int priority, uint16_t flags);
  UnderlayIP(const IPAddress& address, const std::string& port, int priority, uint16_t flags);
  UnderlayIP(const UnderlayIP&) = default;
  UnderlayIP& operator=(const UnderlayIP&) = default;
  virtual ~UnderlayIP() = default;

  // Equal addresses make equal entries; the rest is not compared.
  bool operator==(const UnderlayIP& other) const { return address == other.address; }
  void setPortType(const std::string& type);

  IPAddress address;
  std::string port;
  int priority = -1;
  uint16_t flags = 0;
};

std::ostream& operator<<(std::ostream& out, const UnderlayIP& ip);

class UnderlayIPs {
 public:
  UnderlayIPs() = default;
  explicit UnderlayIPs(const JsonArray* array);
  virtual ~UnderlayIPs() = default;

  void parseConfig(const JsonArray* array);
  bool valid() const { return !invalid_; }
  // Inserted in descending priority; equal priorities keep their order.
  void addIP(const UnderlayIP& ip);
  void addIP(const std::string& address, const std::string& port, int priority);
  void clear() { list_.clear(); }
  JsonArray* toJson() const;
  std::string asJson() const;
  std::string getLegacyIpv4Addr() const;
  const std::list<UnderlayIP>& list() const { return list_; }

 private:
  bool invalid_ = false;
  std::list<UnderlayIP> list_;
};
