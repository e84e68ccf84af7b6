// The "Map2ProtoBuf" telemetry feature: envelopes go to the manager at once
// while a managed session is up, and otherwise (single events always) into
// the ring file "m2pb_queue" in the state folder, which is drained when a
// session comes up and every 300 seconds, events leaving as one batch after
// the other records. While the agent is stopped with undelivered records a
// copy of the ring lies in the configuration folder, which survives where a
// state folder in memory does not.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "map2/feature/TimedFeatureInterface.h"
#include "map2/features/Map2ProtoBufFeatureCommon.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

class MMappedCircularBuffer;

class Map2ProtoBufFeaturePluggableImpl : public Map2ProtoBufFeatureCommon, public TimedFeatureInterface {
 public:
  static constexpr const char* kRingName = "m2pb_queue";
  static constexpr unsigned long kRingLength = 0x400000;
  static constexpr unsigned kFlushInterval = 300;

  Map2ProtoBufFeaturePluggableImpl();
  ~Map2ProtoBufFeaturePluggableImpl();

  // FeatureBase
  void initialize(const Settings& settings, const PlatformConfig* platform) override;
  void destroy() override;
  void connected() override;
  // TimedFeatureInterface
  void doPeriodic(const std::string& name) override;

  void publishOrBufferProtobuf(M2MessagePB* message) override;
  // Drains the ring while the manager can take it; writes the ring back.
  void flushMessages();
  // Whether the envelope waits for the next batch: a single event.
  bool collate(M2MessagePB* message);

  // Envelopes that had to be kept while no ring was open, and were dropped.
  uint64_t droppedWithoutRing() const { return droppedWithoutRing_.load(); }

 private:
  friend struct Map2ProtoBufFeatureAccess;
  qvl::Mutex ringMutex;
  std::unique_ptr<MMappedCircularBuffer> ring GUARDED_BY(ringMutex);
  std::atomic<uint64_t> droppedWithoutRing_{0};
};

// The feature object, registered under "Map2ProtoBuf" before main.
extern Map2ProtoBufFeaturePluggableImpl Map2ProtoBufFeaturePluggableImpl_ementation;
