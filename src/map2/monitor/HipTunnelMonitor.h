// Reports tunnels to peers coming up and going down. The daemon's protocol
// thread appends a row per association event to "hip_assoc_events"; each
// run reads the rows it has not seen, of watched peers and wanted reasons,
// and groups consecutive events of the same kind per tunnel under one event
// uid. No feature registers this type; one that wants tunnel events
// registers both factories under a type name of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "map2/monitor/Monitor.h"
#include "map2/monitor/RunConfiguration.h"
#include "vantor-common/hipstats/hip_assoc_event.h"

class JsonArray;

// One tunnel: its peer and the current run of events of one code.
struct PeerTunnelInfo {
  PeerTunnelInfo(std::string peerId, uint32_t lastEvent, std::string eventUid)
      : peerId(std::move(peerId)), lastEvent(lastEvent), eventUid(std::move(eventUid)) {}
  std::string peerId;
  uint32_t lastEvent;
  std::string eventUid;
  std::vector<hip_assoc_event> events;
};

class HipTunnelMonitor : public Monitor {
 public:
  // (local HIT, peer HIT), compared byte-wise.
  using TunnelKey = std::pair<std::array<uint8_t, 16>, std::array<uint8_t, 16>>;
  using Tunnels = std::map<TunnelKey, std::unique_ptr<PeerTunnelInfo>>;

  // Runs every 5 seconds and never raises the base event, whatever the
  // definition says; a later update applies its values.
  HipTunnelMonitor(const std::string& id, const JsonNode* definition);
  ~HipTunnelMonitor() override;

  // The first call takes the highest "seq" already in the table, so events
  // older than the monitor are never reported.
  uint32_t getMaxSeq();
  void setMaxSeq(uint32_t seq) { maxSeq_ = seq; }
  std::unique_ptr<Tunnels> takePeerTunnelInfos() { return std::move(tunnels_); }
  void setPeerTunnelInfos(std::unique_ptr<Tunnels> tunnels) { tunnels_ = std::move(tunnels); }

 private:
  bool initialScan_ = true;
  uint32_t maxSeq_ = 0;
  std::unique_ptr<Tunnels> tunnels_;
};

class HipTunnelRunConfiguration : public RunConfiguration {
 public:
  // Throws std::invalid_argument for a monitor of another class.
  explicit HipTunnelRunConfiguration(Monitor* monitor);
  ~HipTunnelRunConfiguration() override;

  void exec() override;
  void update(Monitor* monitor) override;

  void addEventData(const PeerTunnelInfo& record);
  // "tunnel_up" for 1, "tunnel_down" for 2, empty for any other code.
  static std::string hipAssocEventToDirigonStatus(uint32_t event);

  // Every row of the daemon's table in the merged public view; false when
  // the table cannot be read.
  static bool readRows(std::vector<hip_assoc_event>& rows);
  // Where the rows come from instead of this process's view (a daemon in
  // another process, for tests); an empty function restores the view.
  using RowSource = std::function<bool(std::vector<hip_assoc_event>& rows)>;
  static void setRowSource(RowSource source);

 private:
  // Peer HIT (16 bytes) to peer id.
  std::map<std::array<uint8_t, 16>, std::string> monitoredPeers() const;

  uint32_t previousMax_ = 0;
  uint32_t newMax_ = 0;
  std::unique_ptr<JsonArray> watched_;
  std::set<uint32_t> included_;
  std::set<uint32_t> excluded_;
  bool includeListed_ = false;  // "include_reasons" names a number
  std::unique_ptr<HipTunnelMonitor::Tunnels> tunnels_;
};
