// Network namespaces, veth pairs and bridges made for one test.
//
// Names carry the test process's id, so tests running side by side never
// collide, and namespaces left behind by a test process that died are
// removed the next time any test makes one. Destructors remove what was
// made, also when an assertion ended the test early.
#pragma once

#include <string>
#include <vector>

#include "Subprocess.h"

namespace velomar::test {

class TestNetns {
 public:
  explicit TestNetns(const std::string& tag = "ns");
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  const std::string& name() const { return name_; }
  // Runs argv inside the namespace.
  RunResult exec(const std::vector<std::string>& argv, const RunOptions& opts = {}) const;
  // Runs `ip` inside the namespace; throws std::runtime_error when it fails.
  std::string ip(const std::vector<std::string>& words) const;

 private:
  std::string name_;
};

// Both ends of a veth pair, each moved into its namespace and brought up.
// A null namespace leaves that end in the caller's namespace.
class VethPair {
 public:
  VethPair(const TestNetns* nsA, const std::string& ifA, const TestNetns* nsB, const std::string& ifB);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

 private:
  const TestNetns* nsA_;
  std::string ifA_;
};

// A bridge inside a namespace, up, with the given ports enslaved.
void makeBridge(const TestNetns& ns, const std::string& bridge, const std::vector<std::string>& ports);

// A short interface name unique to this test process (at most 15 characters).
std::string uniqueIfName(const std::string& tag);

// True when a namespace of that name is registered under /var/run/netns.
bool netnsExists(const std::string& name);

// Removes namespaces made by test processes that no longer run.
void removeStaleTestNetns();

}  // namespace velomar::test
