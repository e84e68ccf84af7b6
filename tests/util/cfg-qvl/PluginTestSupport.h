// Helpers of the plug-in's tests: what a handler has queued, and a plug-in
// that records what the configuration messages ask of it.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "map2/client/MessageHandler.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

namespace plugintest {

// Takes the messages queued on a handler whose thread does not run, as JSON
// texts in queue order, and deletes them.
class QueueTaker : public MessageHandler<JsonMessage> {
 public:
  // Deriving from the handler class gives access to its protected queue and mutex; the member
  // pointers formed through QueueTaker then work on any handler of this type. The queue is empty
  // afterwards, so a second call returns only messages queued since.
  static std::vector<std::string> take(MessageHandler<JsonMessage>& handler) {
    std::list<JsonMessage*> taken;
    {
      // The lock covers only the swap. Turning messages into text and deleting them needs no lock,
      // because the list is by then local.
      std::lock_guard lock(handler.*&QueueTaker::queueMutex);
      taken.swap(handler.*&QueueTaker::queue);
    }
    std::vector<std::string> texts;
    for (JsonMessage* m : taken) {
      texts.push_back(m->toString());
      // Whoever takes a message off the queue owns it, so it is freed here once its text is kept.
      delete m;
    }
    return texts;
  }

 private:
  // Private because take is static and needs no object; the class serves only as a way to the
  // queue.
  QueueTaker() : MessageHandler<JsonMessage>("none") {}
};

// The JSON model's text of `text`, for comparing objects whatever their
// spacing and member order.
inline std::string canonical(const std::string& text) {
  // Both sides of a comparison have to pass through here, since the result follows the model's own
  // layout rather than that of the input.
  JsonMessage parsed(text);
  return parsed.toString();
}

// Lets a call with a null pointer be recorded as "null" instead of crashing the recorder.
inline std::string textOf(const JsonNode* node) {
  return node == nullptr ? "null" : node->toString();
}

// Records each operation a configuration message asks for, with its
// arguments, in call order.
class RecordingPlugin : public HipConfigPlugin {
 public:
  // The answer of setHIPPortConfig. Set it to true to follow the path on which the handler
  // restarts the daemon for a written port.
  bool hipPortChanges = false;

  // Returns a copy made under the lock, so a test can inspect it while a handler thread goes on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Like the overrides below, it only records and does not call the base class, so no
  // configuration is really applied.
  void updateM2Config(const JsonNode* config) override { record("updateM2Config(" + textOf(config) + ")"); }
  void handleDeltaConfig(const JsonNode* config, bool full) override {
    record("handleDeltaConfig(" + textOf(config) + "," + (full ? "true" : "false") + ")");
  }
  void selectUnderlay(const JsonArray& selected) override {
    record("selectUnderlay(" + selected.toString() + ")");
  }
  void resetConfig() override { record("resetConfig()"); }
  void deactivateHAConfig(const std::string& primary) override {
    record("deactivateHAConfig(" + primary + ")");
  }
  void setHAMode(bool active) override {
    record(std::string("setHAMode(") + (active ? "true" : "false") + ")");
  }
  void updateCurrentUAuthToken(const JsonHash& data) override {
    record("updateCurrentUAuthToken(" + data.toString() + ")");
  }
  bool setRelayEnabled(bool enabled) override {
    record(std::string("setRelayEnabled(") + (enabled ? "true" : "false") + ")");
    return true;
  }
  bool setHIPPortConfig(const std::string& port) override {
    record("setHIPPortConfig(" + port + ")");
    return hipPortChanges;
  }
  // The fixed false stands for an unchanged prefix; the real method returns true only when it
  // wrote the file.
  bool setLSIPrefix(const std::string& prefix) override {
    record("setLSIPrefix(" + prefix + ")");
    return false;
  }
  // Only the message's "msg" member is recorded; differences in its other members do not show in
  // calls().
  void portGroupMapping(const JsonHash& message) override {
    record("portGroupMapping(" + message.getStringValue("msg") + ")");
  }
  void yrdVersion(const std::string& version) override { record("yrdVersion(" + version + ")"); }
  bool replaceBypassGateway(int64_t id) override {
    record("replaceBypassGateway(" + std::to_string(id) + ")");
    return true;
  }
  bool setTransform(const std::string& transform) override {
    record("setTransform(" + transform + ")");
    return false;
  }
  bool setDhcpPassthrough(const std::set<std::pair<int, int>>& pairs) override {
    std::ostringstream out;
    out << "setDhcpPassthrough(";
    // A set iterates in sorted order, so the text does not depend on the order in the message:
    // pairs (68,67) and (1,2) give "(1,2)(68,67)".
    for (const auto& [a, b] : pairs) out << '(' << a << ',' << b << ')';
    out << ')';
    record(out.str());
    return true;
  }
  bool setDscpPassthrough(bool enabled) override {
    record(std::string("setDscpPassthrough(") + (enabled ? "true" : "false") + ")");
    return true;
  }
  void clearPolicyCache(const std::string& caller) override { record("clearPolicyCache(" + caller + ")"); }
  // Nothing is written to the stream, so a caller gets an empty dump.
  void dumpPolicyCache(std::ostream&, bool toFile, const std::string& name) override {
    record(std::string("dumpPolicyCache(") + (toFile ? "true" : "false") + "," + name + ")");
  }
  void addRemoveResolvedIP(const std::string& name, const std::vector<IPAddress>& addresses,
                           bool add) override {
    std::string text = "addRemoveResolvedIP(" + name + ",[";
    for (size_t i = 0; i < addresses.size(); ++i)
      text += (i ? "," : "") + (addresses[i].isValid() ? addresses[i].toString() : std::string("invalid"));
    record(text + "]," + (add ? "true" : "false") + ")");
  }
  // The request is only read, so it stays with the caller, and false reports that it was not
  // queued.
  bool enqueueHipdRequest(std::unique_ptr<JsonHash>& request) override {
    record("enqueueHipdRequest(" + request->toString() + ")");
    return false;
  }
  void rekeyTunnels() override { record("rekeyTunnels()"); }
  void checkApplyPerTunnelDNS(bool force) override {
    record(std::string("checkApplyPerTunnelDNS(") + (force ? "true" : "false") + ")");
  }
  void changeMasterInterface(const std::string& name) override {
    record("changeMasterInterface(" + name + ")");
  }
  void figureLandingPageURI() override { record("figureLandingPageURI()"); }
  void checkSaveConfig() override { record("checkSaveConfig()"); }
  void resetCleartextDns() override { record("resetCleartextDns()"); }
  // Overridden so that a message asking for a restart does not end the test process.
  void restartDaemon() override { record("restartDaemon()"); }

 private:
  // The single place that adds to calls_. Its lock keeps entries whole when handler and test run
  // on different threads.
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace plugintest
