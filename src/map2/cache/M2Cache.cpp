/*
 * Keeps the channel store behind one recursive mutex and derives from its contents whether the
 * device has enough data to be configured. initialize builds the fixed lists and empties the
 * store; load refills it from the saved file and can raise the state to Complete; reset marks the
 * data stale for a new manager session. managed_ and localPeerId_ are separate fields that doLoad
 * fills from the own attributes, and checkComplete relies on the first of them. When the virtual
 * switch announces itself, the policy view is built under the lock and sent after its release.
 */
#include "map2/cache/M2Cache.h"

#include <map>
#include <sstream>

#include "map2/cache/CacheLog.h"
#include "map2/cache/M2SubscriptionTracker.h"
#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"

namespace M2 {
namespace {

using Lock = qvl::ScopedLock<qvl::RecursiveMutex>;

std::string ownAttributes() {
  return M2Utils::makeVantorChannel("attributes");
}

// Clones a node while the caller still holds the lock, because the store's own node may be
// replaced or freed once the lock goes. Null passes through, so an absent value needs no test at
// the call.
template <typename T>
T* copyOf(const T* node) {
  return node == nullptr ? nullptr : node->clone();
}

}  // namespace

// The final return catches numbers outside the enum, which its int32_t base type allows.
const char* cacheStateWord(M2CacheState state) {
  switch (state) {
    case Initial:
      return "initial";
    case Updating:
      return "updating";
    case Complete:
      return "complete";
  }
  return "unknown";
}

M2Cache::M2Cache(M2SubscriptionTracker* tracker)
    : store_(DeviceUtils::getConfigPath("m2_cache")),
      transientChannels_{M2Utils::makeVantorChannel("notify"), M2Utils::makeVantorChannel("publish")},
      tracker_(tracker),
      rpcBinding_("vswitchd_starting", [this](JsonRpcMessage* message) { handleVswitchdStarting(message); }) {
}

M2Cache::~M2Cache() = default;

// Taking the request file away here makes one request force one reload: forceReload_ carries it
// from now on, until a successful doLoad or setState(Complete) clears it.
void M2Cache::initialize() {
  Lock lock(mutex_);
  configure();
  store_.clear();
  state_ = Initial;
  const std::string request = DeviceUtils::getStatePath("reload_m2_cache");
  if (FileUtils::fileExists(request)) {
    forceReload_ = true;
    // Should the removal fail, the next start forces a reload again.
    FileUtils::removeFile(request);
  }
}

void M2Cache::reloadConfig() {
  Lock lock(mutex_);
  configure();
}

void M2Cache::load() {
  Lock lock(mutex_);
  doLoad();
}

void M2Cache::reload() {
  load();
}

// The order matters: managed_ must be read from the loaded store before checkComplete, which
// accepts an unmanaged device without looking at any channel. With managed_ still false from
// before, a managed device lacking its peer_id would pass as complete.
void M2Cache::doLoad() {
  store_.clear();
  if (!store_.load()) return;
  setHAVars();
  const std::string own = ownAttributes();
  managed_ = store_.getBoolValue(own, "managed");
  // 0 stands for an absent peer id.
  localPeerId_ = store_.getLongValue(own, "peer_id").value_or(0);
  // The state is only ever raised here. Data that fails the check leaves the previous state in
  // place, and the reason is kept for logCacheState.
  if (checkComplete()) state_ = Complete;
  forceReload_ = false;
}

// A save is an update whose type is UPDATE_SAVE alone, so it shares the delay and merging of
// scheduleConfigUpdate.
void M2Cache::save(bool now) {
  scheduleConfigUpdate(UPDATE_SAVE, now);
}

// Forgets the data and what was derived from it, but keeps forceReload_, so a requested reload
// outlives a clear. As managed_ becomes false, isComplete answers true afterwards; getState, which
// gives Initial, is what shows that nothing is loaded.
void M2Cache::clear() {
  Lock lock(mutex_);
  store_.clear();
  localPeerId_ = 0;
  managed_ = false;
  state_ = Initial;
  recalcSubscriptions_ = false;
}

// The stored values stay readable and are only marked stale. The instance ids must be compared
// before setInstanceId, or they would always match and markers of the former instance would be
// kept. For example, with "A" stored, reset("A") keeps the markers on a device that is no HA
// secondary, while reset("B") drops them and stores "B".
void M2Cache::reset(const std::string& instanceId) {
  Lock lock(mutex_);
  store_.setStale("");
  if (instanceId != store_.getInstanceId() || isHASecondaryWithLock()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_DEBUG, "Resetting m2_channel markers");
    store_.clearMarkers();
    store_.setInstanceId(instanceId);
  }
  state_ = Initial;
  recalcSubscriptions_ = false;
}

void M2Cache::setState(M2CacheState state) {
  Lock lock(mutex_);
  state_ = state;
  // Reaching Complete fulfils a forced reload, so later subscriptions may use markers again.
  if (state == Complete) forceReload_ = false;
}

M2CacheState M2Cache::getState() const {
  Lock lock(mutex_);
  return state_;
}

bool M2Cache::isComplete() {
  Lock lock(mutex_);
  return checkComplete();
}

// Tests in order of dependence: an unmanaged device needs nothing, a managed one needs its own
// peer_id, and that id names the peer channel which must hold a vantor_uid. With peer_id "12", the
// channel that makePeerAttributesChannel("12") returns is looked up. The first failure ends the
// check and leaves its text in incompleteReason_. That text is cleared on entry, so a passed check
// leaves no old reason behind. The state itself is not touched.
bool M2Cache::checkComplete() {
  incompleteReason_.clear();
  if (!managed_) return true;

  const std::string peerId = store_.getValue(ownAttributes(), "peer_id");
  if (peerId.empty()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN, "M2 cache incomplete (missing local peer_id)");
    incompleteReason_ = "Missing Local peer_id in vantor::attributes";
    return false;
  }
  const std::string localPeer = M2Utils::makePeerAttributesChannel(peerId);
  if (store_.getStringValue(localPeer, "vantor_uid").empty()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
            "M2 cache incomplete (missing local peer attributes channel data)");
    incompleteReason_ = "Missing channel: " + localPeer;
    return false;
  }

  // Peers without these still leave the device able to run.
  static const struct {
    const char* key;
    const char* warning;
  } kPeerKeys[] = {
      {"vantor_uid", "No vantor_uid found in cache"},
      {"lsi", "No LSI found in cache"},
      {"hit", "No HIT found in cache"},
  };
  for (const auto& [name, channel] : store_) {
    if (!M2Utils::match_channel_name(name, "peer:", "", ":attributes")) continue;
    for (const auto& peerKey : kPeerKeys) {
      if (channel->getStringValue(peerKey.key).empty())
        QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN, peerKey.warning).add("channel", name);
    }
  }
  QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_TRACE, "M2 cache is complete");
  return true;
}

// Without a tracker both counts read 0. Two failed channels give, for example, "updating,
// subscribed=12, err_count=3, channels=a[1],b[2]". The tracker is called while the cache lock is
// held, which fits the lock order; calling back the other way round could deadlock.
std::string M2Cache::logCacheState() const {
  Lock lock(mutex_);
  std::ostringstream out;
  out << cacheStateWord(state_);
  const int subscribed = tracker_ != nullptr ? tracker_->getNumSubscribed() : 0;
  const int errors = tracker_ != nullptr ? tracker_->errorCount() : 0;
  out << ", subscribed=" << subscribed << ", err_count=" << errors;
  if (errors > 0) {
    std::map<std::string, int> failed;
    tracker_->getErrors(failed);
    out << ", channels=";
    // Empty before the first entry and a comma from then on, so the list has no leading or
    // trailing comma.
    const char* separator = "";
    for (const auto& [name, count] : failed) {
      out << separator << name << "[" << count << "]";
      separator = ",";
    }
  }
  if (!incompleteReason_.empty()) out << ", " << incompleteReason_;
  return out.str();
}

bool M2Cache::isManaged() const {
  Lock lock(mutex_);
  return managed_;
}

void M2Cache::setManaged(bool managed) {
  Lock lock(mutex_);
  managed_ = managed;
}

int64_t M2Cache::getLocalPeerID() const {
  Lock lock(mutex_);
  return localPeerId_;
}

void M2Cache::setLocalPeerID(int64_t id) {
  Lock lock(mutex_);
  localPeerId_ = id;
}

bool M2Cache::isForceReload() const {
  Lock lock(mutex_);
  return forceReload_;
}

void M2Cache::setForceReload(bool force) {
  Lock lock(mutex_);
  forceReload_ = force;
}

bool M2Cache::isDirty() const {
  Lock lock(mutex_);
  return store_.needSave();
}

std::string M2Cache::getInstanceId() const {
  Lock lock(mutex_);
  return store_.getInstanceId();
}

void M2Cache::setInstanceId(const std::string& id) {
  Lock lock(mutex_);
  store_.setInstanceId(id);
}

// Markers count only for the manager instance that issued them, so a different id gets an empty
// marker even when one is stored for the channel.
std::string M2Cache::getMarker(const std::string& channel, const std::string& instanceId) const {
  Lock lock(mutex_);
  if (instanceId != store_.getInstanceId()) return {};
  return store_.getMarker(channel);
}

bool M2Cache::isStale(const std::string& channel) const {
  Lock lock(mutex_);
  return store_.isStale(channel);
}

void M2Cache::setStale() {
  Lock lock(mutex_);
  store_.setStale("");
}

JsonHash* M2Cache::get(const std::string& channel) const {
  Lock lock(mutex_);
  return store_.get(channel);
}

JsonNode* M2Cache::get(const std::string& channel, const std::string& key, const std::string& subKey) const {
  Lock lock(mutex_);
  return copyOf(store_.get(channel, key, subKey));
}

// The node is tested before asObject is called through it; copyOf then deals with a null from
// asObject.
JsonHash* M2Cache::getObjectValue(const std::string& channel, const std::string& key) const {
  Lock lock(mutex_);
  const JsonNode* node = store_.get(channel, key, "");
  return node == nullptr ? nullptr : copyOf(node->asObject());
}

JsonArray* M2Cache::getArrayValue(const std::string& channel, const std::string& key) const {
  Lock lock(mutex_);
  return copyOf(store_.getArrayValue(channel, key, ""));
}

std::string M2Cache::getStringValue(const std::string& channel, const std::string& key) const {
  Lock lock(mutex_);
  return store_.getStringValue(channel, key);
}

int M2Cache::getIntValue(const std::string& channel, const std::string& key) const {
  Lock lock(mutex_);
  return store_.getIntValue(channel, key);
}

std::optional<long> M2Cache::getLongValue(const std::string& channel, const std::string& key) const {
  Lock lock(mutex_);
  return store_.getLongValue(channel, key);
}

bool M2Cache::getBoolValue(const std::string& channel, const std::string& key) const {
  Lock lock(mutex_);
  return store_.getBoolValue(channel, key);
}

std::string M2Cache::getValue(const std::string& channel, const std::string& key) const {
  Lock lock(mutex_);
  return store_.getValue(channel, key);
}

bool M2Cache::keyExists(const std::string& channel, const std::string& key) const {
  Lock lock(mutex_);
  return store_.keyExists(channel, key);
}

void M2Cache::collectValues(const std::string& prefix, const std::string& suffix, const std::string& key,
                            std::set<std::string>& out) const {
  Lock lock(mutex_);
  store_.collectValues(prefix, suffix, key, out);
}

void M2Cache::handleVswitchdStarting(JsonRpcMessage*) {
  notify_vswitchd();
}

// The state is tested first because getPolicyConfigWithLock falls back to the saved file on an
// incomplete cache, and that fallback is not wanted here. logCacheState locks the mutex a second
// time, which works because it is recursive.
JsonHash* M2Cache::vswitchdViewWithLock() {
  JsonHash* view = state_ == Complete ? getPolicyConfigWithLock() : nullptr;
  if (view == nullptr)
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
            "notify_vswitchd() dropping overlay and policy config update (cache incomplete)")
        .add("state", logCacheState());
  return view;
}

// The unique_ptr owns the view, so each early return frees it. An update that cannot be sent is
// logged and dropped, with no queue or retry here.
void M2Cache::notify_vswitchd() {
  std::unique_ptr<JsonHash> view;
  {
    // This block ends the lock before the socket is touched. The view is a copy, so it can be
    // serialized without the lock while other threads change the store.
    Lock lock(mutex_);
    view.reset(vswitchdViewWithLock());
  }
  if (!view) return;

  JsonRpcClient client(DeviceUtils::getRunPath("velomar.sock"));
  if (!client.connect()) {
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
            "notify_vswitchd() dropping policy and overlay config update (unable to reach vswitchd)");
    return;
  }
  std::ostringstream text;
  view->serialize(text);
  QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_DEBUG, "Sending vswitchd configuration")
      .add("config", text.str());
  // A result below 1 counts as a rejected request.
  if (client.sendRequest("configure", text.str()) < 1)
    QVL_LOG(m2cache_detail::cacheLog(), QVL_LOGLEVEL_WARN,
            "notify_vswitchd() dropping policy and overlay config update (RPC rejected)");
}

}  // namespace M2
