#include "map2/features/Map2ProtoBufFeatureCommon.h"

#include <memory>

#include "map2/client/M2Client.h"
#include "map2/feature/VLEvent.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

}  // namespace

void Map2ProtoBufFeatureCommon::handleVelomarEvent(VLEvent::Event* event) {
  std::unique_ptr<VLEvent::Event> record(event);
  if (!record || !record->event) return;
  if (logsrc()->would_send(QVL_LOGLEVEL_TRACE, __FILE__, __LINE__)) {
    std::unique_ptr<JsonHash> json(record->asJson());
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "Map2ProtoBufFeatureCommon::handleVelomarEvent")
        .add("vlEvent", json ? json->toString() : std::string());
  }
  M2Client* client = M2Client::getInstance();
  if (!client->hasDirigonCapability("yrd_publish/m2pb/velomar_events")) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG,
            "handleVelomarEvent will not send because dirigon does not support velomar_events");
    return;
  }
  const int64_t peer = client->getCache()->getLocalPeerID();
  if (peer == 0) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "handleVelomarEvent peer ID is not yet known, dropping event")
        .add("subtype", record->subtype());
    return;
  }
  auto envelope = std::make_unique<M2MessagePB>();
  envelope->set_id(static_cast<uint64_t>(peer));
  envelope->set_allocated_velomar_event(record->event.release());
  record.reset();
  publishOrBufferProtobuf(envelope.release());
}
