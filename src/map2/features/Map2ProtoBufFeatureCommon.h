// What the "Map2ProtoBuf" telemetry feature does with what it is handed:
// each item becomes one envelope for the manager, which leaves through
// publishOrBufferProtobuf (sent at once or kept in the ring file).
//
// Overlay flows: the daemon reports new flows and their updates in batches;
// the flows are kept in a table and reported in full reports, one per
// configured interval, except that a flow raising its device's count of
// live activity flows to 1 is reported at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "map2/feature/interfaces/Map2ProtoBufFeature.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/log/LogLevel.h"

class JsonRpcMessage;
class M2MessagePB;
class OverlayFlow;
class OverlayFlowUpdate;

class Map2ProtoBufFeatureCommon : public Map2ProtoBufFeaturePluggable {
 public:
  struct FlowInfo {
    explicit FlowInfo(OverlayFlow* flow);
    FlowInfo(FlowInfo&&) noexcept;
    FlowInfo& operator=(FlowInfo&&) noexcept;
    FlowInfo(const FlowInfo&) = delete;
    FlowInfo& operator=(const FlowInfo&) = delete;
    ~FlowInfo();

    std::unique_ptr<OverlayFlow> flow;
    std::unique_ptr<OverlayFlowUpdate> update;
    bool sent = false;
    bool evicted = false;
    uint64_t reportedPackets = 0;
    // Counted in its device's activity: once per flow.
    bool counted = false;
  };

  void initialize(const std::map<std::string, std::string>& settings,
                  const PlatformConfig* platform) override;

  void handleOverlayFlows(const JsonHash& params) override;
  void configureOverlayActivityLogging(const JsonHash& settings) override;
  void configureActivityReporting(const JsonHash& settings) override;
  void doPublishOverlayFlows() override;
  // One reporting pass over the flow table at monotonic time `now`.
  void publishFlows(long now);

  // Takes ownership; the record is freed on every path.
  void handleVelomarEvent(VLEvent::Event* event) override;
  void handleVelomarEventJson(const JsonHash& json) override;
  void handleSAStatsReport(const JsonHash& params) override;
  // Each takes ownership of its argument and frees it unless it is sent.
  void handleTrafficStats(TStats* stats) override;
  void handleVantorData(VantorData* data) override;
  void handleHealthMessages(HealthMessages* messages) override;
  void handleDeviceDiscoveryInfos(DeviceDiscoveryInfos* infos) override;

  // The local JSON-RPC notifications from the daemon half.
  static void handleOverlayFlowsJRPC(JsonRpcMessage* request);
  static void handleSAStatsReportJRPC(JsonRpcMessage* request);
  static void handleVelomarEventJRPC(JsonRpcMessage* request);

  // Takes ownership of the envelope.
  virtual void publishOrBufferProtobuf(M2MessagePB* message) = 0;

  // True for a forwarded flow with packets between two known devices.
  static bool deviceActivityFlow(const OverlayFlow& flow);
  // The device's own peer id, cached once known; 0 until then.
  int64_t getLocalPeerID();
  // The device's own overlay MAC as 6 raw bytes.
  static std::string getQVLMAC();

 protected:
  Map2ProtoBufFeatureCommon();
  ~Map2ProtoBufFeatureCommon();

  void logFlow(OverlayFlow& flow, bool evicted, long now) REQUIRES(flowMutex);

 private:
  friend struct Map2ProtoBufFlowsAccess;
  void publishFlowsLocked(long now) REQUIRES(flowMutex);
  // The envelope of an owned item with `count` elements, or the item freed.
  template <class T>
  void publishItem(std::unique_ptr<T> item, int count, void (M2MessagePB::*member)(T*),
                   const char* unknownPeer, const char* empty);

  std::atomic<int64_t> localPeerId{0};
  bool flowDebug = false;
  // The flow table, the activity counts and the settings are reached from
  // "jrpcsvr" (batches) and "m2mh" (configuration, delayed reports).
  qvl::Mutex flowMutex;
  uint32_t lastFlowId GUARDED_BY(flowMutex) = 0;
  std::unordered_map<uint32_t, FlowInfo> flowTable GUARDED_BY(flowMutex);
  std::unordered_map<int64_t, uint32_t> deviceActivity GUARDED_BY(flowMutex);
  struct {
    uint32_t reportInterval = 0;  // seconds; 0 = off
    int64_t lastFullReport = 0;   // monotonic microseconds
    qvl_loglevel flowLogLevel = QVL_LOGLEVEL_TRACE;
  } activity GUARDED_BY(flowMutex);
  bool reportScheduled GUARDED_BY(flowMutex) = false;
};
