// Turning rtnetlink messages into links, addresses, routes and neighbours,
// with the interface and routing-table name caches this needs.
#pragma once

#include <libmnl/libmnl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

// Interface indexes and names of the namespace the cache was made in,
// asked of the kernel when not known. Its owner serialises access.
class InterfaceCache {
 public:
  // Throws std::system_error "unix socket" when the ioctl socket cannot be made.
  InterfaceCache();
  ~InterfaceCache();
  InterfaceCache(const InterfaceCache&) = delete;
  InterfaceCache& operator=(const InterfaceCache&) = delete;
  InterfaceCache& operator=(InterfaceCache&& other) noexcept;

  // 0 for an empty or unknown name.
  uint32_t getIfindex(const std::string& name, const char* whence);
  // Empty for 0 or an unknown index.
  std::string getIfname(uint32_t ifindex, const char* whence);
  void addIfname(uint32_t ifindex, const std::string& name) { names[ifindex] = name; }
  void delIfindex(uint32_t ifindex) { names.erase(ifindex); }
  void clear() { names.clear(); }
  int getFD() const { return fd; }

 private:
  int fd;
  std::map<uint32_t, std::string> names;
};

// Routing-table names and numbers from "/etc/iproute2/rt_tables".
class RTCache {
 public:
  RTCache();
  // Main (254) for an empty or unknown name; a number text is its number.
  uint32_t getTableId(const std::string& name, const char* whence);
  // Empty when no name is known.
  std::string getTableName(uint32_t id, const char* whence);

 private:
  // Reads the file again.
  void load(const char* whence) REQUIRES(mutex);

  qvl::Mutex mutex;
  std::map<std::string, uint32_t> tables GUARDED_BY(mutex);
};

// The message handler of netlink reads and events.
class RTParse {
 public:
  using Route = Netlink::Route;
  using LinkInfo = Netlink::LinkInfo;

  RTParse(InterfaceCache& cache, RTCache& rtcache) : cache_(&cache), rtcache_(&rtcache) {}

  RTParse& filterIfindex(uint32_t ifindex);
  RTParse& filterRTTable(uint32_t table);
  RTParse& filterRTProto(uint32_t proto);

  // The bool is true for announcements (RTM_NEW*), false for deletions.
  RTParse& linkHandler(std::function<void(const LinkInfo&, bool)> h);
  RTParse& linkHandler(const std::function<void(const LinkInfo&)>& h);
  RTParse& addressHandler(std::function<void(const LinkInfo&, const IPCidr&, bool)> h);
  RTParse& addressHandler(const std::function<void(const IPCidr&)>& h);
  RTParse& routeHandler(std::function<void(const Route&, bool)> h);
  RTParse& routeHandler(const std::function<void(const Route&)>& h);
  RTParse& neighborHandler(std::function<void(const Neighbor&, bool)> h);
  RTParse& neighborHandler(const std::function<void(const Neighbor&)>& h);

  // A libmnl callback code; a short or malformed message gives MNL_CB_ERROR.
  int operator()(const nlmsghdr* message);

 private:
  int parseLink(const nlmsghdr* message);
  int parseAddr(const nlmsghdr* message);
  int parseRoute(const nlmsghdr* message);
  int parseNeigh(const nlmsghdr* message);

  InterfaceCache* cache_;
  RTCache* rtcache_;
  uint32_t ifindex_ = 0;
  uint32_t table_ = 0;
  uint32_t proto_ = 0;
  std::function<void(const LinkInfo&, bool)> link_;
  std::function<void(const LinkInfo&, const IPCidr&, bool)> addr_;
  std::function<void(const Route&, bool)> route_;
  std::function<void(const Neighbor&, bool)> neigh_;
};
