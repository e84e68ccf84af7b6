// An underlay link as the link manager sees it: state bits, the link groups
// it belongs to, its addresses, gateways, name servers and public addresses
// per family, and per family the results of every monitor that checks it.
// Links have no lock of their own: the link manager's mutex guards them.
//
// Families are socket family numbers: 10 selects the IPv6 slot, anything
// else the IPv4 slot.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonHash;

enum LMMonitorStatus : uint32_t {
  LM_MONITOR_FAILED = 0,
  LM_MONITOR_NEUTRAL = 1,
  LM_MONITOR_PASSED = 2,
};

// One outcome, stamped with the wall clock when it is made.
class MonitorResult {
 public:
  explicit MonitorResult(LMMonitorStatus status);
  MonitorResult(LMMonitorStatus status, int64_t timestamp) : status_(status), timestamp_(timestamp) {}
  LMMonitorStatus getStatus() const { return status_; }
  int64_t getTimestamp() const { return timestamp_; }
  bool operator==(const MonitorResult& o) const { return status_ == o.status_ && timestamp_ == o.timestamp_; }

 private:
  LMMonitorStatus status_;
  int64_t timestamp_;
};

// What one monitor found about one link in one family.
class MonitorResultSet {
 public:
  using Results = std::list<MonitorResult>;

  MonitorResultSet(int32_t groupId, uint32_t flags);

  void push_front(const MonitorResult& r) { results_.push_front(r); }
  void pop_back() {
    if (!results_.empty()) results_.pop_back();
  }
  Results::const_iterator begin() const { return results_.begin(); }
  Results::const_iterator end() const { return results_.end(); }
  size_t size() const { return results_.size(); }
  // Empties the results only.
  void clear() { results_.clear(); }
  // Keeps the time the current status began: the head result changes only
  // when the status does.
  void update(const MonitorResult& r);

  void setMonStat(LMMonitorStatus s) { monStat_ = s; }
  LMMonitorStatus getMonStat() const { return monStat_; }
  void addGroupId(int32_t id) { groups_.insert(id); }
  bool includesGroup(int32_t id) const { return groups_.count(id) != 0; }
  uint32_t getFlags() const { return flags_; }
  void setFlags(uint32_t flags) { flags_ = flags; }
  // Bit 0 set and bit 1 clear: a failure of this set fails the family.
  bool isFailureIndicator() const { return (flags_ & 3) == 1; }

  // "2 (2,0,0)": the monitor status, then the results' statuses.
  void toString(std::ostream& out) const;
  std::string toString() const;

 private:
  uint32_t flags_;
  Results results_;
  std::set<int32_t> groups_;
  LMMonitorStatus monStat_ = LM_MONITOR_NEUTRAL;
};

class Monitorable {
 public:
  enum StateBits : uint32_t {
    ENABLED = 0x1,
    UP = 0x2,
    HAS_IPV4 = 0x4,
    HAS_IPV6 = 0x8,
    IPV4_CHANGED = 0x20,
    IPV6_CHANGED = 0x40,
    LINK_CHANGED = 0x80,
    FAILED = 0x400,
    PUBLISH = 0x1000,
    FORCE_NOTIFY = 0x2000,
  };
  static constexpr uint32_t kChangeFlags = 0x23E0;

  using ResultMap = std::map<std::string, MonitorResultSet>;

  Monitorable() = default;
  // Starts from state 0 and takes everything through operator=.
  Monitorable(const Monitorable& other);
  virtual ~Monitorable();
  // Links are the same link when their device names are.
  virtual bool operator==(const Monitorable& other) const;
  virtual Monitorable& operator=(const Monitorable& other);
  virtual Monitorable* clone() const = 0;
  virtual Monitorable* shallowClone() const = 0;
  virtual const std::string& getDeviceName() const = 0;
  virtual int getPriority() const = 0;
  virtual bool isCellular() const = 0;
  virtual bool isWifi() const = 0;
  virtual std::string toString() const = 0;
  virtual std::string label() const = 0;
  // {"iface", "priority", "lm_groups"}; the caller owns it.
  virtual JsonHash* toJson() const;

  uint32_t getState() const { return state_; }
  void setState(uint32_t bits) { state_ |= bits; }
  void unsetState(uint32_t bits) { state_ &= ~bits; }
  bool isAvailable() const { return (state_ & (ENABLED | UP)) == (ENABLED | UP); }
  // Family 0 asks for either family.
  bool hasAddress(unsigned short family) const;
  bool isViable(unsigned short family) const { return isAvailable() && hasAddress(family); }
  bool IPChanged(unsigned short family) const;
  bool linkChanged() const { return (state_ & LINK_CHANGED) != 0; }
  bool isForceNotify() const { return (state_ & FORCE_NOTIFY) != 0; }
  void resetChangeFlags() { state_ &= ~kChangeFlags; }
  bool getPublish() const { return (state_ & PUBLISH) != 0; }
  void setPublish(bool publish);

  void addLMGroup(int32_t id) { groups_.insert(id); }
  bool isLMGroupMember(int32_t id) const { return groups_.count(id) != 0; }
  // A member of at least one group with an id of 0 or more.
  bool isManaged() const;
  const std::set<int32_t>& getLMGroups() const { return groups_; }
  bool isWireless() const { return isWifi() || isCellular(); }

  ResultMap& getResults(unsigned short family) { return results_[slot(family)]; }
  const ResultMap& getResults(unsigned short family) const { return results_[slot(family)]; }
  std::vector<IPCidr>& getAddrs(unsigned short family) { return addrs_[slot(family)]; }
  const std::vector<IPCidr>& getAddrs(unsigned short family) const { return addrs_[slot(family)]; }
  std::vector<IPAddress>& getDnsServers(unsigned short family) { return dns_[slot(family)]; }
  const std::vector<IPAddress>& getDnsServers(unsigned short family) const { return dns_[slot(family)]; }
  const IPAddress& getGateway(unsigned short family) const { return gateways_[slot(family)]; }
  void setGateway(const IPAddress& gateway, unsigned short family) { gateways_[slot(family)] = gateway; }
  const IPAddress& getPublicIP(unsigned short family) const { return publicIPs_[slot(family)]; }
  // Stored in the slot of the address's own family.
  void setPublicIP(const IPAddress& address) { publicIPs_[slot(address.addressFamily())] = address; }
  bool hasPublicIP(unsigned short family) const { return getPublicIP(family).isValid(); }
  bool hasIPAddress(unsigned short family) const { return !getAddrs(family).empty(); }
  // The prefix length is not compared.
  bool hasIPAddress(const IPAddress& address) const;

  // Starts tracking a monitor's results in a family, or takes new flags
  // and one more group for a set already tracked.
  void trackMonitorResults(const std::string& monitorId, unsigned short family, int32_t groupId,
                           uint32_t flags);
  // 0 not viable or a failed set, 2 a passed set and none failed, else 1.
  // Group 0 takes every set.
  int getScore(int32_t groupId, unsigned short family) const;
  void clearResults(unsigned short family);
  bool isFailed() const;
  // Moves the failed bit and time to what isFailed() says now; the failed
  // time is when the latest current run of non-passing results began.
  void updateFailed();

  // A time of 0 is ignored.
  void setLastRepairTime(int64_t t) {
    if (t != 0) lastRepair_ = t;
  }
  void clearLastRepairTime() { lastRepair_ = 0; }
  int64_t getLastRepairTime() const { return lastRepair_; }
  int64_t getFailedTime() const { return failedTime_; }

  // "0x1403,prio:0,enabled:1,up:1,failed:1"
  std::string stateStr() const;
  // "eth0/192.168.1.5/24 " and so on, IPv4 first.
  std::string shortString() const;
  // The family's monitor ids, each followed by ",".
  std::string log_results(unsigned short family) const;

 private:
  static int slot(unsigned short family) { return family == 10 ? 1 : 0; }

  uint32_t state_ = ENABLED | PUBLISH;
  std::set<int32_t> groups_;
  ResultMap results_[2];
  std::vector<IPCidr> addrs_[2];
  std::vector<IPAddress> dns_[2];
  IPAddress gateways_[2];
  IPAddress publicIPs_[2];
  int64_t failedTime_ = 0;
  int64_t lastRepair_ = 0;
};
