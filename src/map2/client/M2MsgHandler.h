// The agent's dispatch thread "m2mh": everything that changes the features
// runs here, one message at a time, in posting order. Any thread posts;
// the idle pass moves due debounced jobs into the queue and ticks the
// service's timers and delayed functions.
//
//   M2MsgHandler::getInstance()->runAsync("refresh", [](const JsonHash* m) { ... });
//   M2MsgHandler::getInstance()->debounce("save", fn, 5);  // once, 5 s after the first call
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "map2/client/MessageHandler.h"
#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

class JsonArray;
class JsonHash;
class JsonNode;

class M2MsgHandler : public MessageHandler<JsonMessage> {
 public:
  using Job = std::function<void(const JsonHash*)>;

  // The process's dispatcher, created on first use and never destroyed; its
  // first call also hooks the feature framework's debouncer and timer
  // runners to it.
  static M2MsgHandler* getInstance();

  // A dispatcher of its own (tests); the process uses getInstance().
  M2MsgHandler();
  // Stops the thread; debounced jobs still pending are dropped unrun.
  ~M2MsgHandler() override;

  void handle(JsonMessage* message) override;
  void idle() override;

  // A job from "{}" with "tag" = tag.
  void runAsync(const std::string& tag, Job fn);
  // A job from `text` with "tag" = tag; a text with a "msg" of its own is
  // dispatched under that name and its callable is not called (unless the
  // name is "run_async").
  void runAsync(const std::string& tag, Job fn, const std::string& text);
  // Delay 0 queues at once. Otherwise one job per tag waits in the pending
  // table: the first callable stays, the deadline only moves later, and it
  // runs at the first idle pass strictly after the deadline.
  void debounce(const std::string& tag, Job fn, uint32_t delaySeconds);

  // {"msg":"config","type":type,"config":<node or {}>}
  void sendConfig(const JsonNode* config, const std::string& type);
  // The same, taking the configuration over instead of copying it.
  void sendConfig(std::unique_ptr<JsonNode> config, const std::string& type);
  // {"msg":"reload_config"} plus "feature" when the name is not empty.
  void reload(const std::string& feature);
  // {"msg":"posix_signal","signum":n}
  void handleSignal(int signum);

  // Debounced jobs waiting for their deadline.
  size_t pendingCount();

  // Configuration from the manager. A whole one ("initial", "full") goes to
  // the features that take it whole; changed channels are looked up key by
  // key and each known key of the expected kind calls its operations.
  void handleConfig(const JsonNode* config, bool initial);
  void handleDeltaConfig(const JsonNode* config);

  // The manager's requests; a bool result tells whether it was handed on.
  void handleCloudAttributes(const JsonNode* node);
  void handleCloudAttributesRequest(const JsonHash* request, bool configurePlatform);
  void handleWifiScan(const JsonMessage* message);
  void handleWifiScanRequest(const JsonHash* request);
  void handleManaged(const JsonNode* node);
  bool handleUserAuthUrlResponse(const JsonHash* response);
  bool handleUserAuthResponse(const JsonHash* response);
  bool handleTerminateRemoteSession();
  bool handleAdvancedNetworking(const JsonNode* config);
  // Rewrites the manager URIs of "mapconfig.static"; true when the file changed.
  bool handleMapUrls(const JsonNode* urls);
  // Reconnects when the current server's URI is no value of `config`.
  void verifyCurrentUrl(std::map<std::string, std::string>& config);
  void configureMapPort(int port);
  bool handleDirigonVersion(const std::string& version);
  void handleDirigonCert(const std::string& digest);
  void handleWirelessConfig(const JsonHash* attributes);
  void handleBlinkRequest(const std::string& duration, const std::string& color, const std::string& times);
  void handlePacketCaptureRequest(const JsonHash* request);
  void sendPcapStatus(const std::string& key, const std::string& status, const std::string& message);
  void handleSupportRequest(const JsonHash* request);
  void handleCheckOnline();
  void handleStatusUpdate(const JsonMessage& message);
  // "wifi_configure": runs "/usr/bin/wifi.sh" with the SSID, encryption and
  // key as its three arguments, no shell between.
  void configureWifiCommand(const JsonMessage& message);

  // Post a message line from any thread.
  void timeDrift(int seconds);
  void devicesBasic(const std::string& data);
  void selectUnderlay(const JsonArray* selected);

  // Values from the manager refused before they reached a file: control
  // characters in support settings, unusable manager URIs.
  uint64_t refusedValues() const { return refused.load(); }

  // Writes a key of the main configuration file. A write that fails (a full
  // disk) is logged once and made again at the idle passes until it goes
  // through; a newer value of the key replaces the one waiting.
  void saveSetting(const std::string& key, const std::string& value);

 private:
  void refuse(const char* what, const std::string& key);

  std::map<std::string, JsonMessage*> pending GUARDED_BY(queueMutex);
  std::atomic<uint64_t> refused{0};
  qvl::Mutex unsavedMutex;
  std::map<std::string, std::string> unsavedSettings GUARDED_BY(unsavedMutex);
  void retryUnsaved();
};
