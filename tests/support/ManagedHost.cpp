/*
 * Writes a managed device's profile folder and reads back what a test manager recorded about the
 * agent. The questions about sessions and subscriptions scan the manager's records afresh on each
 * call and keep nothing in between, so a test can poll them while the agent is still connecting.
 * They work in two steps: a uid leads to the connections whose new_session carried it, and a
 * connection number leads to the subscribes made on it.
 */
#include "ManagedHost.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velomar::test {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Both parts must lie on one line, in either order: "a b\nc" matches "a" with "b" but not "a" with
// "c". A last line without a newline counts too, and empty text gives false.
bool lineWith(const std::string& text, const std::string& one, const std::string& two) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (has(line, one) && has(line, two)) return true;
    start = end + 1;
  }
  return false;
}

void writeTextFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // A failed open or write leaves the stream in its failed state, so this one check covers them
  // all; an error met only in the destructor's flush would go unnoticed.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// The names are appended to dir as they are, so it must end in a slash: "p/default" would give
// "p/defaultstate".
void writeManagedProfile(const std::string& dir, const ManagedProfile& profile) {
  std::filesystem::create_directories(dir + "state");
  writeTextFile(dir + "hip.conf", "hip_sa_transforms=1,3\nesp_sa_transforms=5\n");
  writeTextFile(dir + "vantor.conf", "log_dest=stdout\nlog_level=TRACE\ntimestamp=false\n");
  writeTextFile(dir + "device_id", profile.deviceId + "\n");
  writeTextFile(dir + "mapconfig.static", "map_uri=" + profile.managerUri + "\n");
  const testmgr::TestPki& pki = profile.pki != nullptr ? *profile.pki : testmgr::TestPki::shared();
  pki.installDevice(dir, "e2e pass phrase", false, profile.identity);
}

std::vector<std::string> channelsWithData(const testmgr::ManagedDevice& device) {
  return {
      device.own("attributes"), std::string("system::attributes"), device.peer(),      device.own("devices"),
      device.own("policy"),     testmgr::ManagedDevice::group(2),  device.secondPeer()};
}

std::vector<std::string> allChannels(const testmgr::ManagedDevice& device) {
  std::vector<std::string> all = channelsWithData(device);
  all.push_back(device.own("notify"));
  all.push_back(device.own("publish"));
  return all;
}

// Keeps the recorded order and repeats, so a channel subscribed twice on the connection appears
// twice.
std::vector<std::string> subscribes(const testmgr::TestManager& mgr, int conn) {
  std::vector<std::string> out;
  for (const testmgr::Record& r : mgr.records()) {
    if (!r.fromAgent || r.conn != conn || r.msg.verb != "subscribe") continue;
    const std::string marker = r.msg.str("marker");
    out.push_back(r.msg.str("channel") + (marker.empty() ? "" : "@" + marker));
  }
  return out;
}

// Compares bare channel names, so markers play no part. An empty wanted list gives true whatever
// the connection did.
bool subscribedAll(const testmgr::TestManager& mgr, int conn, const std::vector<std::string>& wanted) {
  std::vector<std::string> subs;
  for (const testmgr::Record& r : mgr.records())
    if (r.fromAgent && r.conn == conn && r.msg.verb == "subscribe") subs.push_back(r.msg.str("channel"));
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& c) {
    return std::find(subs.begin(), subs.end(), c) != subs.end();
  });
}

std::vector<int> connectionsOf(const testmgr::TestManager& mgr, const std::string& uid) {
  std::vector<int> conns;
  for (const testmgr::Record& r : mgr.records())
    if (r.fromAgent && r.msg.verb == "new_session" && r.msg.str("uid") == uid) conns.push_back(r.conn);
  return conns;
}

int connectionOf(const testmgr::TestManager& mgr, const std::string& uid) {
  const std::vector<int> conns = connectionsOf(mgr, uid);
  return conns.empty() ? 0 : conns.back();
}

// With no session yet, newest is 0, and 0 > 0 fails under the default after, so even an empty
// wanted list gives false. To wait for a reconnection, pass the old connection: after 3, only 4 or
// higher counts. conn is set even when the answer is false.
bool newestSubscribedAll(const testmgr::TestManager& mgr, const std::string& uid,
                         const std::vector<std::string>& wanted, int* conn, int after) {
  const int newest = connectionOf(mgr, uid);
  if (conn != nullptr) *conn = newest;
  return newest > after && subscribedAll(mgr, newest, wanted);
}

void requestPlatformChange(testmgr::TestManager& mgr, const testmgr::ManagedDevice& device,
                           const std::string& key, const std::string& config) {
  mgr.pushUpdate(
      device.own("notify"),
      {{"support", {{"request", "platform_config"}, {"key", key}, {"options", {{"config", config}}}}}});
  // Must come after the push, so that the channel is left holding an empty object.
  mgr.setChannel(device.own("notify"), testmgr::Json::object());
}

std::vector<std::string> requestReports(const testmgr::TestManager& mgr, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& m : mgr.received({.verb = "publish"})) {
    if (!m.json.contains("data") || m.json["data"].value("event", "") != "yrd_request") continue;
    // The report is JSON text inside a JSON string, hence the second parse. Passing false makes
    // malformed text come back as discarded, which is skipped below, instead of throwing.
    const auto request = testmgr::Json::parse(m.json["data"].value("json", "{}"), nullptr, false);
    if (request.is_discarded() || request.value("key", "") != key) continue;
    const auto& options = request["options"];
    std::string line = options.value("status", "?");
    // dump() keeps the JSON quotes, so a status "error" with the text no route reads: error "no
    // route".
    if (options.contains("error")) line += " " + options["error"].dump();
    out.push_back(line);
  }
  return out;
}

}  // namespace velomar::test
