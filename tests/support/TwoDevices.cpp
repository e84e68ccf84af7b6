#include "TwoDevices.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "PrivateMounts.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace velomar::test::e2e {

namespace {
// Run by sh inside the device's fresh mount namespace, already in its
// network namespace: $1 the executable, $2 the device's folder, $3 the
// device's environment, $4 "etc" for an /etc of its own. A socket at
// "$2/docker.sock" is the device's Docker engine.
const char kEnterDevice[] = R"(set -e
mount --bind "$2/qvl" /opt/qvl
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir /run/lock
if [ -S "$2/docker.sock" ]; then
  touch /run/docker.sock
  mount --bind "$2/docker.sock" /run/docker.sock
fi
if [ "$4" = etc ]; then
  mkdir -p "$2/etc/upper" "$2/etc/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$2/etc/upper,workdir=$2/etc/work" /etc
fi
mount --bind "$2/iproute2" /etc/iproute2
mount -t tmpfs -o mode=0755 tmpfs /tmp/lock
exec env "$3" "$1"
)";
}  // namespace

// The UID the executable derives from a device id.
std::string uidOf(const std::string& deviceId) {
  writeTextFile(kProfile + "device_id", deviceId + "\n");
  DeviceUtils::reloadIdentity();
  return DeviceUtils::getQTF_UID();
}

void Device::start() {
  process = std::make_unique<BackgroundProcess>(
      // Killed with the test should the test itself be killed.
      std::vector<std::string>{"setpriv",    "--pdeathsig",
                               "KILL",       "--",
                               "nsenter",    "--net=/var/run/netns/" + ns_.name(),
                               "--",         "unshare",
                               "--mount",    "--propagation",
                               "private",    "--",
                               "sh",         "-c",
                               kEnterDevice, "sh",
                               binary,       root_,
                               kDeviceEnv,   ownEtc ? "etc" : ""},
      root_ + "out", root_ + "err");
}

// Whether connection `conn` sent a `verb` message holding every part.
bool receivedOn(const TestManager& mgr, int conn, const std::string& verb,
                const std::vector<std::string>& parts) {
  for (const Record& r : mgr.records()) {
    if (!r.fromAgent || r.conn != conn || r.msg.verb != verb) continue;
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return has(r.msg.raw, p); }))
      return true;
  }
  return false;
}

// The lines of `text` that hold `part`.
std::string linesWith(const std::string& text, const std::string& part) {
  std::string kept;
  for (size_t from = 0; from < text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string line = text.substr(from, end - from);
    if (line.find(part) != std::string::npos) kept += line + "\n";
    from = end + 1;
  }
  return kept;
}

// Whether the device's newest session (`conn`) subscribed every channel.
bool sessionWithAllChannels(const TestManager& mgr, const Device& d, int& conn) {
  return waitFor([&] { return newestSubscribedAll(mgr, d.managed.uid, allChannels(d.managed), &conn); },
                 kLong);
}

// SIGTERM ends the executable with status 0 after it ended its manager session.
void expectCleanEnd(const TestManager& mgr, Device& d) {
  SCOPED_TRACE(d.address);
  const RunResult r = d.stop();
  EXPECT_EQ(r.exitCode, 0) << "timed out: " << r.timedOut << ", signal " << r.signal << "\n"
                           << r.out << r.err;
  const int conn = connectionOf(mgr, d.managed.uid);
  // The manager's connection thread records what it read a moment after the exit.
  EXPECT_TRUE(waitFor([&] { return receivedOn(mgr, conn, "end_session"); }, 5s))
      << "sessions opened: " << connectionsOf(mgr, d.managed.uid).size() << "\n"
      << linesWith(r.out + r.err, "session");
}

std::optional<PortGroupNames> readyPortGroup(const std::string& answer) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(answer));
  const JsonHash* result = node ? node->asObject() : nullptr;
  if (result == nullptr || !result->getBoolValue("ready")) return std::nullopt;
  const JsonArray* groups = result->getArrayValue("port_groups");
  if (groups == nullptr || groups->size() == 0) return std::nullopt;
  const JsonHash* first = (*groups)[0] != nullptr ? (*groups)[0]->asObject() : nullptr;
  if (first == nullptr) return std::nullopt;
  return PortGroupNames{first->getStringValue("ovl_ns"), first->getStringValue("bridge_device"),
                        first->getStringValue("tap_device")};
}
// The test body runs in private mounts, on the default profile, with a Site.
void inSite(const std::function<void(Site&)>& body) {
  runInPrivateMounts([&] {
    useProfile("default");
    DeviceUtils::resetPaths();
    Site site;
    body(site);
  });
}

// Device `d`'s port group once its agent answers it ready (the test fails
// when it does not in time); `answer` is the last answer.
void waitForPortGroup(const Device& d, std::optional<PortGroupNames>& group, std::string& answer) {
  ASSERT_TRUE(
      waitFor([&] { return (group = readyPortGroup(answer = d.askPortGroups())).has_value(); }, kLong))
      << answer << "\n"
      << d.out();
}

// Each device's port group, ready, with a bridge, and the daemon attached
// to its TAP device: hosts may join it.
void attachedPortGroups(Site& site, std::map<Device*, PortGroupNames>& groups) {
  for (Device* d : {&site.a, &site.b}) {
    SCOPED_TRACE(d->address);
    std::optional<PortGroupNames> group;
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(waitForPortGroup(*d, group, answer));
    ASSERT_FALSE(group->bridge.empty()) << answer;
    ASSERT_TRUE(
        waitFor([&] { return lineWith(d->out(), "io_channel TAP attached", "ifname=" + group->tap); }, kLong))
        << d->out();
    groups[d] = *group;
  }
}

// The key by which a device ranks a bypass gateway: SHA-256 of the
// gateway's HIT text followed by the device's own, in hexadecimal.
std::string rankKey(const std::string& gatewayHit, const std::string& ownHit) {
  const std::string text = IPAddress(gatewayHit).toString() + ownHit;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string key;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    key += pair;
  }
  return key;
}

}  // namespace velomar::test::e2e
