/*
 * Decides for a telemetry envelope whether it goes straight to the manager or waits in a ring
 * file, and later empties that ring. publishOrBufferProtobuf is the way in; connected and the
 * periodic timer are the ways out, both through flushMessages. The ring exists only between
 * initialize and destroy, and ringMutex guards it throughout, even while a flush is publishing.
 * Undelivered records cross a restart through a copy that destroy writes and initialize restores.
 */
#include "map2/features/Map2ProtoBufFeature.h"

#include <algorithm>
#include <vector>

#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/feature/PluggablePeriodical.h"
#include "map2/telemetry/MMappedCircularBuffer.h"
#include "proto/M2ProtoMessage.h"
#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

Map2ProtoBufFeaturePluggableImpl Map2ProtoBufFeaturePluggableImpl_ementation;

namespace {

BasicLog::Source* map2ProtoBufFeatureLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

// The connection when the manager can take telemetry now, else null.
M2Connection* readyConnection() {
  M2Client* client = M2Client::getInstance();
  M2Connection* conn = client->getConnection();
  if (conn == nullptr || !conn->isConnectedWithSession() || !client->isDeviceManaged()) return nullptr;
  return conn;
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares the ring's
// class, and unique_ptr needs the complete type to delete it.
Map2ProtoBufFeaturePluggableImpl::Map2ProtoBufFeaturePluggableImpl() = default;
Map2ProtoBufFeaturePluggableImpl::~Map2ProtoBufFeaturePluggableImpl() = default;

void Map2ProtoBufFeaturePluggableImpl::initialize(const Settings& settings, const PlatformConfig* platform) {
  Map2ProtoBufFeatureCommon::initialize(settings, platform);
  PluggablePeriodical::add(this, kFlushInterval, "", 0);

  const std::string state = DeviceUtils::getStatePath(kRingName);
  const std::string config = DeviceUtils::getConfigPath(kRingName);
  bool keepCopy = false;
  // The copy is used only when the state file is gone. If both exist, the state file wins, since
  // the ring lived on in it.
  if (FileUtils::fileExists(config) && !FileUtils::pathExists(state)) {
    const CommandResult copied = FileUtils::copyFile(config, state, true, 0644);
    if (!copied.is_success()) {
      // The copy is all there is of those records: it waits for the next start.
      QVL_LOG(map2ProtoBufFeatureLog(), QVL_LOGLEVEL_ERROR, "Failed to restore protobuf messages")
          .add("file", config)
          .add("error", copied.message);
      // A partly written state file has to go before the ring is opened on the same path.
      FileUtils::removeFile(state);
      keepCopy = true;
    }
  }
  // Left in place, the copy would bring already delivered records back at a later start that finds
  // no state file.
  if (!keepCopy) FileUtils::removeFile(config);

  qvl::ScopedLock lock(ringMutex);
  ring = std::make_unique<MMappedCircularBuffer>(state, kRingLength);
}

void Map2ProtoBufFeaturePluggableImpl::destroy() {
  qvl::ScopedLock lock(ringMutex);
  if (!ring) return;
  // Asked before the reset, because the ring object is closed before its file is copied. From then
  // on publishOrBufferProtobuf finds no ring and counts what it has to drop.
  const bool held = !ring->empty();
  ring.reset();
  if (!held) return;
  const std::string config = DeviceUtils::getConfigPath(kRingName);
  if (!FileUtils::copyFile(DeviceUtils::getStatePath(kRingName), config, true, 0644).is_success()) {
    QVL_LOG(map2ProtoBufFeatureLog(), QVL_LOGLEVEL_ERROR, "Failed to persist protobuf messages");
    // A partial copy must not come back at the next start.
    FileUtils::removeFile(config);
  }
}

void Map2ProtoBufFeaturePluggableImpl::connected() {
  flushMessages();
}

// The name is ignored: initialize registers a single timer, under the empty name.
void Map2ProtoBufFeaturePluggableImpl::doPeriodic(const std::string&) {
  flushMessages();
}

bool Map2ProtoBufFeaturePluggableImpl::collate(M2MessagePB* message) {
  return message != nullptr && message->has_velomar_event();
}

// Takes ownership of the message on every path. An event is buffered even while a session is up,
// so that flushMessages can send it in a batch; other envelopes reach the ring only when no
// managed session is ready.
void Map2ProtoBufFeaturePluggableImpl::publishOrBufferProtobuf(M2MessagePB* message) {
  std::unique_ptr<M2MessagePB> owned(message);
  if (!owned) return;
  if (!collate(owned.get())) {
    if (M2Connection* conn = readyConnection()) {
      conn->publish(owned.release(), 0);
      return;
    }
  }
  std::string bytes;
  if (!owned->SerializeToString(&bytes)) {
    QVL_LOG(map2ProtoBufFeatureLog(), QVL_LOGLEVEL_ERROR,
            "Map2ProtoBuf::publishOrBufferProtobuf failed to serialize protobuf");
    return;
  }
  // Serializing and freeing the envelope happen before the lock, which a running flush may hold
  // for the length of its publishes.
  owned.reset();
  qvl::ScopedLock lock(ringMutex);
  if (!ring) {
    const uint64_t dropped = ++droppedWithoutRing_;
    QVL_LOG(map2ProtoBufFeatureLog(), QVL_LOGLEVEL_DEBUG, "Map2ProtoBuf: no ring file, message dropped")
        .add("dropped", dropped);
    return;
  }
  ring->push(bytes);
}

void Map2ProtoBufFeaturePluggableImpl::flushMessages() {
  qvl::ScopedLock lock(ringMutex);
  if (!ring) return;
  // Without a ready connection the records stay where they are and only the sync below is done.
  M2Connection* conn = readyConnection();
  if (conn != nullptr && !ring->empty()) {
    std::vector<std::string> records;
    while (!ring->empty()) {
      std::string record = ring->pop();
      // Empty only when the ring found itself damaged and started over.
      if (!record.empty()) records.push_back(std::move(record));
    }
    // The original bytes stay in `records`; the result refers to them by index (othersAt,
    // eventsAt), which is what makes putting them back possible.
    M2ProtoMessage::BufferedReports out = M2ProtoMessage::batchBufferedEvents(
        records, static_cast<uint64_t>(M2Client::getInstance()->getCache()->getLocalPeerID()));
    if (out.dropped > 0)
      QVL_LOG(map2ProtoBufFeatureLog(), QVL_LOGLEVEL_ERROR,
              "Map2ProtoBuf::connected failed to parse protobuf")
          .add("count", out.dropped);
    // A refused publish means the session went: what was not delivered
    // goes back in its order and waits for the next flush.
    std::vector<size_t> undelivered;
    for (size_t i = 0; i < out.others.size(); ++i) {
      if (conn->publish(out.others[i].release(), 0)) continue;
      // Example: records 0 to 4 with events at 1 and 3, so othersAt is 0, 2, 4. If the publish for
      // record 2 is refused, 2 and 4 are collected, then 1 and 3, and sorting gives 1, 2, 3, 4;
      // record 0 is gone.
      undelivered.assign(out.othersAt.begin() + static_cast<long>(i), out.othersAt.end());
      undelivered.insert(undelivered.end(), out.eventsAt.begin(), out.eventsAt.end());
      std::sort(undelivered.begin(), undelivered.end());
      break;
    }
    if (undelivered.empty() && out.batch) {
      QVL_LOG(map2ProtoBufFeatureLog(), QVL_LOGLEVEL_TRACE, "Publishing velomar events")
          .add("count", out.batch->velomar_events().events_size());
      // By now the other records have been accepted, so a refused batch puts back only the events.
      if (!conn->publish(out.batch.release(), 0)) undelivered = out.eventsAt;
    }
    if (!undelivered.empty()) {
      QVL_LOG(map2ProtoBufFeatureLog(), QVL_LOGLEVEL_WARN,
              "Map2ProtoBuf: the session ended during a flush, messages kept")
          .add("count", undelivered.size());
      for (size_t at : undelivered) ring->push(records[at]);
    }
  }
  ring->sync();
}
