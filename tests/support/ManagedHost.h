// What the end-to-end tests of the real executable share: a managed
// device's profile folder, the channels its manager holds, what the manager
// saw of one connection, and searches in the daemon's output.
//
//   writeManagedProfile(dir + "profiles/default/", {.deviceId = "dev-a", .managerUri = uri});
//   ManagedDevice device{.uid = uid};
//   device.install(mgr);
//   waitFor([&] { return newestSubscribedAll(mgr, device.uid, allChannels(device)); }, 60s);
#pragma once

#include <string>
#include <vector>

#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"

namespace velomar::test {

bool has(const std::string& text, const std::string& part);
// A line of `text` that holds both parts.
bool lineWith(const std::string& text, const std::string& one, const std::string& two);
// Writes a file, folders made as needed; throws when it cannot.
void writeTextFile(const std::string& path, const std::string& text);

struct ManagedProfile {
  std::string deviceId;
  std::string managerUri;  // "https://address:port"
  // The device's certificate and key; null: the shared PKI's device.
  const testmgr::Credential* identity = nullptr;
  // The authorities the device trusts; null: the shared PKI's.
  const testmgr::TestPki* pki = nullptr;
};

// A profile folder the executable runs from: the daemon's settings, the log
// on standard output at TRACE, the device's identity and the manager's address.
void writeManagedProfile(const std::string& profileDir, const ManagedProfile& profile);

// The channels of a device that hold data, then those the manager only answers.
std::vector<std::string> channelsWithData(const testmgr::ManagedDevice& device);
std::vector<std::string> allChannels(const testmgr::ManagedDevice& device);

// The agent's subscribe requests on manager connection `conn`, as
// "channel" or "channel@marker".
std::vector<std::string> subscribes(const testmgr::TestManager& mgr, int conn);
// Whether every channel of `wanted` was subscribed on connection `conn`,
// from a marker or not.
bool subscribedAll(const testmgr::TestManager& mgr, int conn, const std::vector<std::string>& wanted);

// The manager connections that opened a session for `uid`, oldest first.
std::vector<int> connectionsOf(const testmgr::TestManager& mgr, const std::string& uid);
// The newest of them, the one a device that reconnected uses; 0 when none.
int connectionOf(const testmgr::TestManager& mgr, const std::string& uid);
// Whether the device's newest session (after `after`) subscribed every
// channel of `wanted`; that session's connection in `conn`. A device may
// start a new session before its first one is complete: when its own
// channels are answered but the cache is still incomplete some seconds on
// (a loaded machine slow to subscribe the rest), the cache's check forces
// a reconnection. So each look takes the newest again rather than staying
// with one seen before.
bool newestSubscribedAll(const testmgr::TestManager& mgr, const std::string& uid,
                         const std::vector<std::string>& wanted, int* conn = nullptr, int after = 0);
// The manager's request of a platform change through the device's "notify"
// channel. The request stays no part of the channel: a device subscribing
// again (after a reconnection or a restart) must not get it a second time.
void requestPlatformChange(testmgr::TestManager& mgr, const testmgr::ManagedDevice& device,
                           const std::string& key, const std::string& config);
// The status reports of a manager request, by its key, as the manager got
// them: "started", "done", or "error" and its text.
std::vector<std::string> requestReports(const testmgr::TestManager& mgr, const std::string& key);

}  // namespace velomar::test
