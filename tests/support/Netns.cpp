/*
 * Drives the ip command to build and tear down namespaces, veth pairs and bridges. The process id
 * in each namespace name ties it to its maker, which lets a later process tell leftovers from
 * namespaces still in use. One counter feeds both namespace and interface names.
 */
#include "Netns.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace velomar::test {
namespace {

constexpr const char* kNetnsDir = "/var/run/netns";
std::atomic<int> counter{0};

std::string nextId() {
  return std::to_string(getpid()) + "-" + std::to_string(counter++);
}

void deleteNetns(const std::string& name) {
  // Processes left inside would keep the namespace alive.
  RunResult pids = run({"ip", "netns", "pids", name});
  std::istringstream in(pids.out);
  for (pid_t p; in >> p;) kill(p, SIGKILL);
  run({"ip", "netns", "delete", name});
}

}  // namespace

std::string uniqueIfName(const std::string& tag) {
  // Cut to 15 characters, the kernel's limit. Process 4194304 with counter 12 and tag "uplink"
  // gives "v194304x12uplink", cut to "v194304x12uplin": the tag loses its end, the number stays.
  std::string name = "v" + std::to_string(getpid() % 1000000) + "x" + std::to_string(counter++) + tag;
  return name.substr(0, 15);
}

bool netnsExists(const std::string& name) {
  std::error_code ec;
  return fs::exists(fs::path(kNetnsDir) / name, ec);
}

void removeStaleTestNetns() {
  static const std::regex ours("^vt-([0-9]+)-[0-9]+-.*$");
  std::error_code ec;
  // With ec, a missing folder yields an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    std::smatch m;
    std::string name = entry.path().filename().string();
    if (!std::regex_match(name, m, ours)) continue;
    pid_t owner = static_cast<pid_t>(std::stol(m[1].str()));
    // Signal 0 only probes. Failing with EPERM means the process exists under another user, so
    // only ESRCH counts as dead.
    if (kill(owner, 0) != 0 && errno == ESRCH) deleteNetns(name);
  }
}

TestNetns::TestNetns(const std::string& tag) : name_("vt-" + nextId() + "-" + tag) {
  static std::once_flag sweep;
  std::call_once(sweep, removeStaleTestNetns);
  // Qualified because the member ip would hide the free function and run inside a namespace that
  // does not exist yet.
  velomar::test::ip({"netns", "add", name_});
  ip({"link", "set", "lo", "up"});
}

TestNetns::~TestNetns() {
  deleteNetns(name_);
}

RunResult TestNetns::exec(const std::vector<std::string>& argv, const RunOptions& opts) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, opts);
}

std::string TestNetns::ip(const std::vector<std::string>& words) const {
  std::vector<std::string> full{"-n", name_};
  full.insert(full.end(), words.begin(), words.end());
  return velomar::test::ip(full);
}

// Keeps the nsA pointer for the destructor, which reads its name, so that object must outlive the
// pair. Each end is created directly in its namespace.
VethPair::VethPair(const TestNetns* nsA, const std::string& ifA, const TestNetns* nsB, const std::string& ifB)
    : nsA_(nsA), ifA_(ifA) {
  std::vector<std::string> words{"link", "add", ifA};
  if (nsA) words.insert(words.end(), {"netns", nsA->name()});
  words.insert(words.end(), {"type", "veth", "peer", "name", ifB});
  if (nsB) words.insert(words.end(), {"netns", nsB->name()});
  velomar::test::ip(words);
  auto up = [](const TestNetns* ns, const std::string& ifname) {
    if (ns)
      ns->ip({"link", "set", ifname, "up"});
    else
      velomar::test::ip({"link", "set", ifname, "up"});
  };
  up(nsA, ifA);
  up(nsB, ifB);
}

// Uses run and ignores its result, since ip throws on failure and a destructor must not.
VethPair::~VethPair() {
  // Deleting one end removes both; gone already when its namespace went first.
  if (nsA_)
    run({"ip", "-n", nsA_->name(), "link", "del", ifA_});
  else
    run({"ip", "link", "del", ifA_});
}

// The ports must already be in this namespace.
void makeBridge(const TestNetns& ns, const std::string& bridge, const std::vector<std::string>& ports) {
  ns.ip({"link", "add", bridge, "type", "bridge"});
  for (const auto& p : ports) ns.ip({"link", "set", p, "master", bridge});
  ns.ip({"link", "set", bridge, "up"});
}

}  // namespace velomar::test
