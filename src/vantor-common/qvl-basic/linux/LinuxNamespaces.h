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
