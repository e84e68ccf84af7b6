// What the "Map2ProtoBuf" telemetry feature does with what it is handed:
// each item becomes one envelope for the manager, which leaves through
// publishOrBufferProtobuf (sent at once or kept in the ring file).
#pragma once

#include "map2/feature/interfaces/Map2ProtoBufFeature.h"

class M2MessagePB;

class Map2ProtoBufFeatureCommon : public Map2ProtoBufFeaturePluggable {
 public:
  // Takes ownership; the record is freed on every path.
  void handleVelomarEvent(VLEvent::Event* event) override;

  // Takes ownership of the envelope.
  virtual void publishOrBufferProtobuf(M2MessagePB* message) = 0;

 protected:
  Map2ProtoBufFeatureCommon() = default;
};
