// Shared by the agent service's tests: a client link that records what the
// service asks of it, and a device of the test's own (model, configuration,
// state and working folders) for bodies run in a private child.
#pragma once

#include <unistd.h>

#include <sys/stat.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "map2/cache/M2ClientLink.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace service_test {

// Plays the management client: a session or none, and a record of calls.
class RecordingLink : public M2::ClientLink {
 public:
  RecordingLink() { M2::setClientLink(this); }
  ~RecordingLink() override { M2::setClientLink(nullptr); }

  bool isDeviceManaged() const override { return managed; }
  bool isDynamicChannel(const std::string&, bool) const override { return false; }
  bool subscribe(const std::string&, const std::string&) override { return false; }
  bool hasSession() const override { return session; }
  void setConnectionError() override {}

  void reload(const std::map<std::string, std::string>& settings) override {
    calls.push_back("reload");
    reloadedWith = settings;
  }
  bool publish(const std::string& channel, std::unique_ptr<JsonHash> data) override {
    calls.push_back("publish");
    attempts.push_back({channel, data->toString()});
    if (session) published.push_back({channel, data->toString()});
    return session;
  }
  bool doFactoryReset(bool wait) override {
    calls.push_back(wait ? "doFactoryReset(wait)" : "doFactoryReset");
    return resetHeard;
  }
  void setDeviceManaged(bool value) override {
    calls.push_back(value ? "setDeviceManaged(true)" : "setDeviceManaged(false)");
    managed = value;
  }

  struct Report {
    std::string channel;
    std::string json;
  };
  bool session = false;
  bool managed = true;
  bool resetHeard = true;
  std::vector<std::string> calls;
  std::map<std::string, std::string> reloadedWith;
  std::vector<Report> attempts;   // every publish asked for
  std::vector<Report> published;  // those that went out
};

// Sets the device model the way the product definition would.
struct ModelOverride : DeviceUtils {
  static void set(const std::string& value) { model = value; }
};

// Folders of one device for a child body: the configuration and state
// folders through their variables, and the working folder (where "diag" is
// looked for) as the current one.
class TestDevice {
 public:
  explicit TestDevice(const std::string& model)
      : root_("hipservice"),
        config_("QVL_CONFIG_DIR", (root_.path() + "/config").c_str()),
        state_("QVL_STATE_DIR", (root_.path() + "/state").c_str()) {
    for (const char* sub : {"/config", "/state", "/work"}) ::mkdir((root_.path() + sub).c_str(), 0755);
    DeviceUtils::resetPaths();
    ModelOverride::set(model);
    if (::chdir((root_.path() + "/work").c_str()) != 0) ADD_FAILURE() << "no working folder";
  }
  ~TestDevice() {
    if (::chdir("/") != 0) ADD_FAILURE() << "cannot leave the working folder";
    DeviceUtils::resetPaths();
  }

  std::string config(const std::string& name) const { return root_.path() + "/config/" + name; }
  std::string state(const std::string& name) const { return root_.path() + "/state/" + name; }
  std::string work(const std::string& name) const { return root_.path() + "/work/" + name; }
  void writeConfig(const std::string& name, const std::string& text) const {
    root_.write("config/" + name, text);
  }
  void writeState(const std::string& name, const std::string& text) const {
    root_.write("state/" + name, text);
  }

 private:
  velomar::test::TempDir root_;
  velomar::test::ScopedEnv config_;
  velomar::test::ScopedEnv state_;
};

// Captured lines on the "map2" source that hold `text`.
inline std::vector<std::string> linesWith(const std::vector<CapturedLine>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& l : lines) {
    if (l.content.find(text) != std::string::npos) found.push_back(l.content);
  }
  return found;
}

// The value of `key=` in a log line, up to the next blank.
inline std::string paramOf(const std::string& line, const std::string& key) {
  const size_t at = line.find(key + "=");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + key.size() + 1;
  const size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace service_test
