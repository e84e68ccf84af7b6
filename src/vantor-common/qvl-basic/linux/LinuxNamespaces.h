// Named network namespaces: registered as files under "/var/run/netns" on
// which the namespace is bind-mounted, entered for a scope or for good,
// created by a short-lived child, listed, compared, searched and deleted.
//
// A plain name means "/var/run/netns/" + name and may hold neither "/" nor
// ".."; a name beginning with "/" is a namespace file path used unchanged
// (a container's namespace, for instance). Creation and registration only
// take plain names.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LXNS {

// Moves the calling thread into a network namespace for its lifetime and
// back at its end. It belongs to the thread that made it.
class ScopedNamespace {
 public:
  // Throws std::runtime_error when the namespace cannot be entered; the
  // thread then stays where it was and no descriptor is left open.
  ScopedNamespace(const std::string& name, const char* whence);
  // Adopts an inode and a saved descriptor, restored through at the end.
  explicit ScopedNamespace(const std::pair<unsigned long, int>& state);
  ~ScopedNamespace();
  ScopedNamespace(const ScopedNamespace&) = delete;
  ScopedNamespace& operator=(const ScopedNamespace&) = delete;

  // "net:[<inode>]" of the namespace entered (0 when none).
  void serialize(std::ostream& out) const;
  uint64_t inode() const { return inode_; }

 private:
  uint64_t inode_;
  int saved_fd_;
};

// The calling thread's namespace at the moment it is written.
class CurrentNamespace {
 public:
  void serialize(std::ostream& out) const;
};

std::ostream& operator<<(std::ostream& out, const ScopedNamespace& ns);
std::ostream& operator<<(std::ostream& out, const CurrentNamespace& ns);

// The file of a namespace name; empty for a plain name holding "/" or "..".
std::string namespacePath(const std::string& name);

// Registered names, in directory order.
void getNamespaces(std::vector<std::string>& names);
// Registers the calling thread's namespace under the name.
bool registerNamespace(const std::string& name);
// Mounts the calling thread's sysfs at sysfs_root + "/sys".
bool mountNamespaceSysfs(const std::string& name, const std::string& sysfs_root);

// A namespace as its file shows it: device and inode, and the change time
// the namespace filesystem gave the inode. Inode numbers are reused; while
// a mount holds the inode that time stays, and a later namespace of the
// same number has another.
struct NamespaceId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t madeSec = 0;
  int64_t madeNsec = 0;

  bool sameAs(const NamespaceId& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const NamespaceId& o) const = default;
  // "dev <major>:<minor>, inode <n>"
  std::string text() const;
};
// The namespace on a file (a link followed); none when it holds none.
std::optional<NamespaceId> namespaceIdOf(const std::string& path);

enum class DefaultOutcome {
  failed,         // logged
  kept,           // "default" registered the thread's namespace already
  registered,     // it was not there
  replaced,       // it held another namespace, the one the note names
  heldElsewhere,  // it holds another namespace and stays as it is
};
struct DefaultRegistration {
  DefaultOutcome outcome = DefaultOutcome::failed;
  NamespaceId own;   // the calling thread's namespace
  NamespaceId held;  // what "default" held before (kept, replaced, heldElsewhere)
  bool ok() const {
    return outcome == DefaultOutcome::kept || outcome == DefaultOutcome::registered ||
           outcome == DefaultOutcome::replaced;
  }
};
// Makes "default" register the calling thread's namespace. A registration
// of another namespace is someone else's and stays (heldElsewhere), unless
// `note` (empty: none) is the file in which an earlier call wrote what it
// registered and that is what "default" still holds, as a plain file: the
// caller knows that run has ended, and it is replaced. Each registration
// made is written to the note. A file holding no namespace fails: remove it
// first (removeStaleNamespace).
DefaultRegistration registerDefaultNamespace(const std::string& note);
// registerDefaultNamespace without a note; another namespace's
// registration is logged.
bool createDefaultNamespace();
// A crash can leave a name's file without the namespace once bound on it
// (its mount namespace died, "/run" stayed): such a file is removed, and
// true returned. A live namespace's file stays.
bool removeStaleNamespace(const std::string& name);
// True when a namespace of that name exists afterwards (also one made before).
bool createNamespace(const std::string& name, const std::string& sysfs_root);
std::vector<int> namespacePids(const std::string& name);
bool sameNamespace(const std::string& name, const std::string& path);
bool sameNamespace(const std::string& name, unsigned long inode);
// True when no namespace of that name is registered afterwards.
bool deleteNamespace(const std::string& name, const std::string& sysfs_root);
// Deletes every namespace but "default"; true when all went.
bool deleteAllNamespaces(const std::string& sysfs_root);
// Calls fn in each namespace ("default" only when asked) and returns the
// thread to the namespace it started in; false when none is registered.
bool runAllNS(const std::function<void(const std::string&)>& fn, bool include_default);

}  // namespace LXNS

extern "C" {
// Success 0, failure -1; a null sysfs root means none.
int lxns_get_namespaces(char*** names, int* count);
int lxns_create_default_namespace();
int lxns_create_namespace(const char* name, const char* sysfs_root);
int lxns_set_namespace(const char* name);
int lxns_delete_namespace(const char* name, const char* sysfs_root);
int lxns_delete_all_namespaces(const char* sysfs_root);
}
