/*
 * Binds network namespaces to files under /var/run/netns, moves threads into and out of them, and
 * exposes the same operations through a flat C interface. A name is first turned into a path;
 * opening that path gives the descriptor for setns, and its device and inode tell which namespace
 * it holds. Creation clones a child into a new network namespace, which bind-mounts itself on the
 * name's file and reports a failed step through a pipe. Registering "default" also keeps a note on
 * disk, so that a later start can recognise and replace the registration an earlier run made.
 * Membership belongs to a thread, so entering, registering and restoring act on the calling thread
 * alone.
 */
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxLog.h"

namespace linux_detail {
// The static is built once, on the first call, and owns the source, so callers borrow the pointer
// and must not free it.
BasicLog::Source* logsrc() {
  static auto source = BasicLog::make_logsource_instance("vncommon");
  return source.get();
}
}  // namespace linux_detail

namespace {

constexpr const char* kNetnsDir = "/var/run/netns";
// Spelled out: gcc 12 sees a false out-of-bounds copy in the short
// concatenation with -O3.
constexpr const char* kDefaultNsFile = "/var/run/netns/default";
// The thread-self entry is needed because setns moves one thread: /proc/self would show the main
// thread's namespace, even when the caller is a worker that has moved elsewhere.
constexpr const char* kThreadNs = "/proc/thread-self/ns/net";
// 1 << 20 is 1048576 bytes, 1 MiB.
constexpr size_t kChildStackSize = 1 << 20;

// A plain name must stay a single entry of the namespace folder.
bool plainNameOk(const std::string& name) {
  // The test for ".." matches it anywhere, so "a..b" is refused as well as "..", while "blue"
  // passes and becomes /var/run/netns/blue.
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// Empty for a name that is refused.
std::string registeredPath(const std::string& name) {
  if (!plainNameOk(name)) return {};
  return std::string(kNetnsDir) + "/" + name;
}

// Tells that the path leads to a regular file, not that a namespace is bound there: the empty
// placeholder and a bound namespace both pass. Callers that must tell them apart look at the
// filesystem type instead.
bool isRegularNamespaceFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using LXNS::namespacePath;

void logRefused(const std::string& name, const char* whence) {
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS invalid namespace name")
      .add("ns_name", name)
      .add("whence", whence);
}

// Steps of a registration and a sysfs mount. These use system calls only,
// neither logging nor allocating, so the creation child may run them.
enum class Step : int { none = 0, makeDir, createFile, bindMount, makeSysfsDir, mountSysfs };

// Leaves errno as the failing step set it, because both callers read it straight after the return.
// The thread's own namespace is what gets bound, so the creation child registers its new one
// simply by calling this.
Step registerAt(const char* path) {
  struct stat st;
  if (::stat(kNetnsDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    // EEXIST is accepted because another process may make the folder between the stat and the
    // mkdir.
    if (::mkdir(kNetnsDir, 0750) != 0 && errno != EEXIST) return Step::makeDir;
  }
  // O_EXCL turns a name already taken into a failure instead of mounting over its file. The file
  // is just a mount point, so it needs neither content nor permissions.
  int fd = ::open(path, O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return Step::createFile;
  ::close(fd);
  // The bind mount keeps the namespace alive once no process is left in it; without it a new
  // namespace would vanish with the creation child.
  if (::mount(kThreadNs, path, "none", MS_BIND, nullptr) != 0) {
    // unlink can overwrite errno, and the caller must see why the mount failed.
    int saved = errno;
    ::unlink(path);
    errno = saved;
    return Step::bindMount;
  }
  return Step::none;
}

// A sysfs mount shows the network devices of the namespace its mounter is in, so this has to run
// inside the target namespace. Existing directories are accepted, but mkdir makes one level at a
// time: the parent of root must already be there.
Step mountSysfsAt(const char* name, const char* root, const char* sysDir) {
  if ((::mkdir(root, 0750) != 0 && errno != EEXIST) || (::mkdir(sysDir, 0750) != 0 && errno != EEXIST))
    return Step::makeSysfsDir;
  if (::mount(name, sysDir, "sysfs", 0, nullptr) != 0) return Step::mountSysfs;
  return Step::none;
}

// Puts the saved error back into errno for addErrno, since it may come from the child process or
// have been overwritten since. Step::none logs nothing, which lets callers pass their result
// without testing it first.
void logStep(Step step, int err, const std::string& name, const std::string& path,
             const std::string& sysDir) {
  errno = err;
  switch (step) {
    case Step::makeDir:
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::registerNamespace cannot create")
          .add("dir", kNetnsDir)
          .addErrno();
      break;
    case Step::createFile:
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::registerNamespace error opening file")
          .add("path", path)
          .addErrno();
      break;
    case Step::bindMount:
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::registerNamespace error bind-mounting")
          .add("path", path)
          .addErrno();
      break;
    case Step::makeSysfsDir:
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "failed to create sysfs mount root")
          .add("path", sysDir)
          .addErrno();
      break;
    case Step::mountSysfs:
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "failed to mount sysfs")
          .add("name", name)
          .add("path", sysDir)
          .addErrno();
      break;
    case Step::none:
      break;
  }
}

// Everything the creation child needs, made before the clone.
struct ns_params {
  // The strings belong to createNamespace. The child is cloned without CLONE_VM, so it reads them
  // from its own copy of the memory.
  const char* path;
  const char* name;
  const char* sysfsRoot;  // null for no sysfs
  const char* sysfsDir;
  int reportFd;  // receives the failed step and its errno
};

// Runs in the new network namespace but in the parent's mount namespace, so the mounts made here
// are visible to the parent and outlast this process. The return value becomes the exit status: 0
// for success, while -1 reaches the parent as 255.
int namespaceChild(void* arg) {
  auto* p = static_cast<ns_params*>(arg);
  Step step = registerAt(p->path);
  if (step == Step::none && p->sysfsRoot) step = mountSysfsAt(p->name, p->sysfsRoot, p->sysfsDir);
  if (step == Step::none) return 0;
  // Step and errno travel as one small write, which the pipe holds without blocking, so the child
  // can exit before the parent reads.
  int report[2] = {static_cast<int>(step), errno};
  ssize_t ignored = ::write(p->reportFd, report, sizeof report);
  (void)ignored;
  return -1;
}

// The registered name of the namespace the calling thread is in; empty
// when it is in none of them (the host's own, while "default" is not
// registered).
std::string registeredNameOfThread() {
  // Compares device and inode of the thread's namespace with those of each registered file. When
  // several names hold the same namespace, the first in directory order is returned.
  struct stat self;
  if (::stat(kThreadNs, &self) != 0) return {};
  DIR* dir = ::opendir(kNetnsDir);
  if (!dir) return {};
  std::string found;
  while (struct dirent* e = ::readdir(dir)) {
    // Skips "." and "..", along with hidden files.
    if (e->d_name[0] == '.') continue;
    struct stat st;
    const std::string path = std::string(kNetnsDir) + "/" + e->d_name;
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Moves the calling thread for good; nothing is saved for a return, unlike ScopedNamespace. On
// failure the thread stays where it was. "default" is the one name for which a file that cannot be
// opened may still count as success.
bool setNamespace(const std::string& name) {
  std::string path = namespacePath(name);
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (name == "default") {
      // Staying put is a return to "default" only where the thread has
      // not entered another namespace: from a port group's it would leave
      // the thread, and every socket it opens next, in the wrong one.
      const std::string inside = registeredNameOfThread();
      if (!inside.empty()) {
        QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
                "setNamespace: default namespace undefined, the thread stays in another")
            .add("ns_name", inside);
        return false;
      }
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_TRACE, "default namespace undefined");
      return true;
    }
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "setNamespace: error opening")
        .add("file", path.empty() ? name : path);
    return false;
  }
  // Passing CLONE_NEWNET makes the kernel refuse a descriptor of another kind of namespace, which
  // matters because absolute paths are accepted unchecked.
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  if (!ok)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "setNamespace: setns failed for namespace")
        .add("ns_name", name)
        .addErrno();
  ::close(fd);
  return ok;
}

// Does the work of entering for ScopedNamespace and returns the entered inode with a descriptor of
// the namespace left behind. {0, -1} means the thread did not move and nothing is to be restored.
// Each throw comes after the descriptors opened so far are closed.
std::pair<unsigned long, int> scoped_ns_helper(const std::string& name, const char* whence) {
  if (name.empty()) return {0, -1};
  if (name == "default" && !isRegularNamespaceFile(kDefaultNsFile)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "LXNS::ScopedNamespace default namespace specified and /var/run/netns/default doesn't exist, "
            "remaining in current network namespace")
        .add("whence", whence);
    return {0, -1};
  }
  // Has to be opened before setns: afterwards the same path names the target, and the way back
  // would be lost.
  int saved = ::open(kThreadNs, O_RDONLY | O_CLOEXEC);
  if (saved < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "LXNS::ScopedNamespace failed to open current network namespace")
        .add("whence", whence)
        .addErrno();
    throw std::runtime_error("failed to open current network namespace");
  }
  std::string path = namespacePath(name);
  int target = -1;
  if (path.empty())
    errno = EINVAL;
  else
    target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::ScopedNamespace unable to open namespace")
        .add("ns_name", name)
        .add("ns_path", path)
        .add("whence", whence)
        .addErrno();
    ::close(saved);
    throw std::runtime_error("failed to open network namespace");
  }
  // The inode serves for display and comparison, so a failed fstat is logged and the move goes on
  // with 0.
  unsigned long inode = 0;
  struct stat st;
  if (::fstat(target, &st) == 0) {
    inode = st.st_ino;
  } else {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::ScopedNamespace unable to stat namespace")
        .add("ns_name", name)
        .add("ns_path", path)
        .add("whence", whence)
        .addErrno();
  }
  if (::setns(target, CLONE_NEWNET) != 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::ScopedNamespace setns failed")
        .add("ns_name", name)
        .add("whence", whence)
        .addErrno();
    ::close(target);
    ::close(saved);
    throw std::runtime_error("failed to change network namespace");
  }
  ::close(target);
  return {inode, saved};
}

// The form matches what readlink gives for /proc/<pid>/ns/net, so logged values can be compared
// with it directly.
void writeInode(std::ostream& out, unsigned long inode) {
  out << "net:[" << inode << "]";
}

// The note of what "default" was registered on: device, inode and the
// inode's change time, in decimal on one line. Only a plain file is a note
// of ours: a FIFO or a device there is not, and opening one must not block
// the start.
std::optional<LXNS::NamespaceId> readDefaultNote(const std::string& note) {
  // Every failure, from a missing file to a malformed line, gives nullopt, which the caller treats
  // as having no note and therefore no right to replace a registration.
  if (note.empty()) return std::nullopt;
  const int fd = ::open(note.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  char text[128] = {};
  // Reading one byte less than the zeroed buffer holds leaves a terminator for sscanf.
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  unsigned long long dev = 0, ino = 0;
  long long sec = 0, nsec = 0;
  int used = 0;
  // %n stores how many characters were consumed and does not add to the count of 4. For "4 77 1000
  // 5" and a newline, n and used are both 12; one more letter after the newline makes n 13 and the
  // note is refused.
  if (std::sscanf(text, "%llu %llu %lld %lld\n%n", &dev, &ino, &sec, &nsec, &used) != 4 || used != n)
    return std::nullopt;
  return LXNS::NamespaceId{dev, ino, sec, nsec};
}

// Called after a registration, so the identity is read from the file that now holds it. A failure
// is just a warning: the registration stands, but a later start will not recognise it as its own.
void writeDefaultNote(const std::string& note) {
  if (note.empty()) return;
  const std::optional<LXNS::NamespaceId> id = LXNS::namespaceIdOf(kDefaultNsFile);
  // Four numbers of at most 20 characters, three spaces and a newline come to 84, so the text
  // fits.
  char text[128];
  // Without an identity n is -1, which skips the file operations below and ends in the warning.
  const int n =
      id ? std::snprintf(text, sizeof text, "%llu %llu %lld %lld\n", static_cast<unsigned long long>(id->dev),
                         static_cast<unsigned long long>(id->ino), static_cast<long long>(id->madeSec),
                         static_cast<long long>(id->madeNsec))
         : -1;
  // The temporary name is this daemon's alone (one runs per pid file):
  // whatever is there was left by an earlier run or put there by someone
  // else, so it goes, and the note is made afresh: opening a FIFO there
  // would block the start.
  const std::string fresh = note + ".new";
  if (n > 0) ::unlink(fresh.c_str());
  const int fd =
      n > 0 ? ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600)
            : -1;
  bool ok = fd >= 0 && ::write(fd, text, static_cast<size_t>(n)) == n;
  // A write error may surface at close, so its result counts too.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  // rename swaps the finished note in at once: a reader finds the old note or the whole new one,
  // not a partly written line.
  ok = ok && ::rename(fresh.c_str(), note.c_str()) == 0;
  if (ok) return;
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN,
          "createDefaultNamespace: cannot note the registration, a later start will not replace it")
      .add("path", note)
      .addErrno();
  ::unlink(fresh.c_str());
}

}  // namespace

namespace LXNS {

// An absolute path is passed through without any check, even that it exists; the rules for plain
// names apply to the rest.
std::string namespacePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return registeredPath(name);
}

// When the helper throws, no object exists and the destructor does not run, which is why the
// helper closes its own descriptors.
ScopedNamespace::ScopedNamespace(const std::string& name, const char* whence)
    : ScopedNamespace(scoped_ns_helper(name, whence)) {}

// Takes ownership of the descriptor: the destructor closes it. A negative one makes an object that
// restores nothing.
ScopedNamespace::ScopedNamespace(const std::pair<unsigned long, int>& state)
    : inode_(state.first), saved_fd_(state.second) {}

// Acts on whichever thread destroys the object, so that must be the one that entered. Nested
// scopes have to end in reverse order, as each returns to the namespace that was current when it
// began.
ScopedNamespace::~ScopedNamespace() {
  if (saved_fd_ < 0) return;
  if (::setns(saved_fd_, CLONE_NEWNET) != 0)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_FATAL,
            "LXNS::ScopedNamespace set_ns failed, unable to restore original namespace")
        .addErrno();
  ::close(saved_fd_);
}

void ScopedNamespace::serialize(std::ostream& out) const {
  writeInode(out, inode_);
}

// Looks the namespace up on each call, so one object can print different values as the thread
// moves. A failed stat prints "net:[0]".
void CurrentNamespace::serialize(std::ostream& out) const {
  struct stat st;
  unsigned long inode = 0;
  if (::stat(kThreadNs, &st) == 0)
    inode = st.st_ino;
  else
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "LXNS::CurrentNamespace unable to stat current namespace")
        .addErrno();
  writeInode(out, inode);
}

std::ostream& operator<<(std::ostream& out, const ScopedNamespace& ns) {
  ns.serialize(out);
  return out;
}

std::ostream& operator<<(std::ostream& out, const CurrentNamespace& ns) {
  ns.serialize(out);
  return out;
}

void getNamespaces(std::vector<std::string>& names) {
  // Cleared before the folder test, so a missing folder gives an empty list and not the names the
  // caller passed in.
  names.clear();
  if (!FileUtils::dirExists(kNetnsDir)) return;
  FileUtils::DirectoryContents contents(kNetnsDir);
  for (const auto& name : contents.files) names.push_back(*name);
}

// Uses registeredPath, not namespacePath, so a name beginning with "/" is refused. A name already
// registered fails too, through the exclusive create in registerAt.
bool registerNamespace(const std::string& name) {
  std::string path = registeredPath(name);
  if (path.empty()) {
    logRefused(name, __func__);
    return false;
  }
  Step step = registerAt(path.c_str());
  logStep(step, errno, name, path, {});
  return step == Step::none;
}

// The name is just the source label shown in the mount table; which devices appear depends on the
// calling thread's namespace.
bool mountNamespaceSysfs(const std::string& name, const std::string& sysfs_root) {
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "LinuxNamespaces:mountNamespaceSysfs")
      .add("name", name)
      .add("sysfs_root", sysfs_root);
  std::string sysDir = sysfs_root + "/sys";
  Step step = mountSysfsAt(name.c_str(), sysfs_root.c_str(), sysDir.c_str());
  logStep(step, errno, name, {}, sysDir);
  return step == Step::none;
}

// Requires the namespace filesystem, so an ordinary file left at a namespace path gives nullopt
// although stat succeeds on it. The cast is there because the type of f_type differs between
// architectures.
std::optional<NamespaceId> namespaceIdOf(const std::string& path) {
  struct stat st;
  struct statfs fs {};
  if (::stat(path.c_str(), &st) != 0 || ::statfs(path.c_str(), &fs) != 0 ||
      fs.f_type != static_cast<decltype(fs.f_type)>(NSFS_MAGIC))
    return std::nullopt;
  return NamespaceId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// A device number of 4 splits into major 0 and minor 4, so with inode 77 the text is "dev 0:4,
// inode 77".
std::string NamespaceId::text() const {
  const dev_t d = static_cast<dev_t>(dev);
  return "dev " + std::to_string(major(d)) + ":" + std::to_string(minor(d)) + ", inode " +
         std::to_string(ino);
}

DefaultRegistration registerDefaultNamespace(const std::string& note) {
  // The outcome starts as failed, so each early return below that sets nothing reports a failure
  // already logged.
  DefaultRegistration r;
  const std::optional<NamespaceId> own = namespaceIdOf(kThreadNs);
  if (!own) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "createDefaultNamespace: cannot read the thread's own namespace")
        .add("path", kThreadNs)
        .addErrno();
    return r;
  }
  r.own = *own;
  struct stat link;
  // lstat, not stat, so that a dangling link counts as something present and goes on to the checks
  // below.
  if (::lstat(kDefaultNsFile, &link) != 0) {
    if (!registerNamespace("default")) return r;
    r.outcome = DefaultOutcome::registered;
    writeDefaultNote(note);
    return r;
  }
  const std::optional<NamespaceId> held = namespaceIdOf(kDefaultNsFile);
  if (!held) {
    // Stale files are the caller's to remove first (removeStaleNamespace).
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "createDefaultNamespace: /var/run/netns/default holds no namespace")
        .add("ns_path", kDefaultNsFile);
    return r;
  }
  r.held = *held;
  // Device and inode are enough here, since both namespaces exist at this moment and cannot share
  // a number. The note is left as it was.
  if (held->sameAs(*own)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG,
            "createDefaultNamespace: default namespace exists already");
    r.outcome = DefaultOutcome::kept;
    return r;
  }
  // Only a file this caller's note names, never a link (it would reach the
  // file it names, someone else's): anything else is another's registration.
  const std::optional<NamespaceId> noted = readDefaultNote(note);
  // Compares all four fields, because the noted namespace may be gone and its inode number reused.
  // A note of 4 77 1000 5 against a held 4 77 2000 5 agrees on device and inode but not on the
  // change time, so the registration stays.
  if (!S_ISREG(link.st_mode) || !noted || !(*noted == *held)) {
    r.outcome = DefaultOutcome::heldElsewhere;
    return r;
  }
  // The unmount has to come first: it uncovers the placeholder file, and a file that is still a
  // mount point cannot be unlinked. MNT_DETACH lets it succeed while the mount is in use.
  if (::umount2(kDefaultNsFile, MNT_DETACH | UMOUNT_NOFOLLOW) != 0 || ::unlink(kDefaultNsFile) != 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "createDefaultNamespace: cannot remove the registration an earlier run left")
        .add("ns_path", kDefaultNsFile)
        .addErrno();
    return r;
  }
  if (!registerNamespace("default")) return r;
  r.outcome = DefaultOutcome::replaced;
  writeDefaultNote(note);
  return r;
}

bool createDefaultNamespace() {
  const DefaultRegistration r = registerDefaultNamespace("");
  // The one unsuccessful outcome that registerDefaultNamespace does not log itself, as other
  // callers may want to handle it.
  if (r.outcome == DefaultOutcome::heldElsewhere)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "createDefaultNamespace: /var/run/netns/default holds another namespace")
        .add("held", r.held.text())
        .add("own", r.own.text());
  return r.ok();
}

// False covers a refused name, a missing file, a live namespace and a failed removal alike. The
// unmount result is ignored because a stale file usually has nothing mounted on it; the unlink
// decides.
bool removeStaleNamespace(const std::string& name) {
  const std::string path = registeredPath(name);
  struct statfs fs {};
  if (path.empty() || !isRegularNamespaceFile(path) || ::statfs(path.c_str(), &fs) != 0) return false;
  // A bound namespace is a file of the namespace filesystem.
  if (fs.f_type == static_cast<decltype(fs.f_type)>(NSFS_MAGIC)) return false;
  ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  if (::unlink(path.c_str()) != 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "Cannot remove a stale namespace file")
        .add("ns_path", path)
        .addErrno();
    return false;
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_NOTICE,
          "Removed a namespace file that holds no namespace (left by a crash)")
      .add("ns_path", path);
  return true;
}

// Stale files are cleared first, since one would otherwise pass for an existing namespace. A name
// that exists already is a success and returns before the child or any sysfs mount is made.
bool createNamespace(const std::string& name, const std::string& sysfs_root) {
  std::string path = registeredPath(name);
  if (path.empty()) {
    logRefused(name, __func__);
    return false;
  }
  removeStaleNamespace(name);
  if (isRegularNamespaceFile(path)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "cannot create namespace: exists already")
        .add("ns_path", path);
    return true;
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "creating Linux namespace").add("ns_name", name);

  int report[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of programs that other threads may start meanwhile; a write
  // end held there would keep the read below from seeing the end of the pipe.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::createNamespace clone() failed").addErrno();
    return false;
  }
  std::string sysDir = sysfs_root + "/sys";
  ns_params params{path.c_str(), name.c_str(), sysfs_root.empty() ? nullptr : sysfs_root.c_str(),
                   sysDir.c_str(), report[1]};
  auto stack = std::make_unique<char[]>(kChildStackSize);
  // The stack grows downwards, so clone gets its upper end. CLONE_NEWNET gives the new namespace
  // to the child alone and this thread stays in its own; SIGCHLD lets waitpid collect the child as
  // usual.
  pid_t pid = ::clone(namespaceChild, stack.get() + kChildStackSize, CLONE_NEWNET | SIGCHLD, &params);
  // Saved before close can change it. The parent's write end is closed next because the later read
  // would otherwise wait forever after a child that had nothing to report.
  int cloneErr = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    errno = cloneErr;
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::createNamespace clone() failed").addErrno();
    return false;
  }
  int status = 0;
  pid_t waited;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and its result
  // unknown.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  int waitErr = errno;
  int failed[2] = {0, 0};
  // The child has ended, so this returns at once: 8 bytes with 4-byte ints after a failed step, 0
  // bytes after success or when the child died before reporting.
  ssize_t got = ::read(report[0], failed, sizeof failed);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failed))
    logStep(static_cast<Step>(failed[0]), failed[1], name, path, sysDir);
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // After a failed child errno here would be unrelated, and the child's own error was logged
    // above, so it is set to 0.
    errno = waited < 0 ? waitErr : 0;
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "LXNS::createNamespace wait failed")
        .addInt("pid", pid)
        .addInt("status", status)
        .addErrno();
    return false;
  }
  return true;
}

// Looks at the process entries of /proc, whose ns/net shows the main thread: a process with just a
// worker thread in the namespace is not listed. An empty result can also mean a logged failure.
std::vector<int> namespacePids(const std::string& name) {
  std::vector<int> pids;
  std::string path = namespacePath(name);
  struct stat ns;
  if (path.empty()) errno = EINVAL;
  if (path.empty() || ::stat(path.c_str(), &ns) != 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "namespacePids failed stat namespace")
        .add("path", path)
        .addErrno();
    return pids;
  }
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "namespacePids unable to open /proc").addErrno();
    return pids;
  }
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps entries that are numbers throughout: "1234" passes, "self" has no digits and "12ab"
    // leaves a rest.
    if (end == e->d_name || *end != '\0' || pid == LONG_MIN || pid == LONG_MAX) continue;
    char file[80];
    std::snprintf(file, sizeof file, "/proc/%ld/ns/net", pid);
    struct stat st;
    // A process may have ended since the listing, or its entry may be unreadable; it is passed
    // over.
    if (::stat(file, &st) != 0) continue;
    if (st.st_dev == ns.st_dev && st.st_ino == ns.st_ino) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return pids;
}

// The name follows namespacePath, while path is used as given, for instance /proc/77/ns/net. A
// refused name or a failed stat on either side counts as different.
bool sameNamespace(const std::string& name, const std::string& path) {
  std::string nsPath = namespacePath(name);
  struct stat a, b;
  return !nsPath.empty() && ::stat(nsPath.c_str(), &a) == 0 && ::stat(path.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Compares the inode number alone, as there is no device to compare it with.
bool sameNamespace(const std::string& name, unsigned long inode) {
  std::string nsPath = namespacePath(name);
  struct stat a;
  return !nsPath.empty() && ::stat(nsPath.c_str(), &a) == 0 && a.st_ino == inode;
}

// Accepts absolute paths as well as plain names. The unmounts only warn on failure; the result
// depends on whether the file is gone. Processes still inside keep the namespace itself alive
// after its name is removed.
bool deleteNamespace(const std::string& name, const std::string& sysfs_root) {
  std::string path = namespacePath(name);
  if (path.empty()) {
    logRefused(name, __func__);
    return false;
  }
  if (!isRegularNamespaceFile(path)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "deleteNamespace: namespace not found")
        .add("ns_name", name);
    return true;
  }
  if (!sysfs_root.empty()) {
    std::string sysDir = sysfs_root + "/sys";
    if (::umount2(sysDir.c_str(), MNT_DETACH) != 0)
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "deleteNamespace - error unmounting sysfs")
          .add("sysfs_mount", sysDir)
          .addErrno();
  }
  // Has to precede the removal, because the file cannot be deleted while the namespace is mounted
  // on it.
  if (::umount2(path.c_str(), MNT_DETACH) != 0)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "deleteNamespace - error unmounting ns")
        .add("ns_path", path)
        .addErrno();
  if (!FileUtils::removeFile(path).is_success() || FileUtils::pathExists(path)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_WARN, "deleteNamespace - error deleting path")
        .add("ns_path", path);
    return false;
  }
  return true;
}

// Works from a list taken beforehand and goes on after a failure, so one stubborn namespace does
// not keep the others.
bool deleteAllNamespaces(const std::string& sysfs_root) {
  std::vector<std::string> names;
  getNamespaces(names);
  bool ok = true;
  for (const auto& name : names)
    if (name != "default" && !deleteNamespace(name, sysfs_root)) ok = false;
  return ok;
}

// Runs fn on the calling thread, which goes directly from one namespace to the next and returns
// home at the end. A namespace that cannot be entered is logged and skipped, and the result is
// still true.
bool runAllNS(const std::function<void(const std::string&)>& fn, bool include_default) {
  std::vector<std::string> names;
  getNamespaces(names);
  if (names.empty()) return false;
  // Restores the thread's own namespace also when fn throws.
  ScopedNamespace home(std::make_pair(0UL, ::open(kThreadNs, O_RDONLY | O_CLOEXEC)));
  for (const auto& name : names) {
    if (name == "default" && !include_default) continue;
    if (setNamespace(name)) fn(name);
  }
  return true;
}

}  // namespace LXNS

namespace {
// A std::string must not be built from a null pointer, so a null root becomes the empty string
// that the C++ functions take as no sysfs.
const char* orEmpty(const char* s) {
  return s ? s : "";
}
int flatResult(bool ok) {
  return ok ? 0 : -1;
}
}  // namespace

extern "C" {

// On success with names, the caller owns the array and each string and releases them with free.
// With no names it returns 0, and on failure -1; in both cases count is 0 and *names is left
// untouched, so count must be checked before using it.
int lxns_get_namespaces(char*** names, int* count) {
  std::vector<std::string> list;
  LXNS::getNamespaces(list);
  *count = 0;
  if (list.empty()) return 0;
  char** out = static_cast<char**>(std::calloc(list.size(), sizeof(char*)));
  if (!out) return -1;
  for (size_t i = 0; i < list.size(); ++i) {
    out[i] = ::strdup(list[i].c_str());
    if (!out[i]) {
      // Releases the strings copied so far: when the third copy fails, i is 2 and entries 0 and 1
      // are freed.
      for (size_t j = 0; j < i; ++j) std::free(out[j]);
      std::free(out);
      return -1;
    }
  }
  *names = out;
  *count = static_cast<int>(list.size());
  return 0;
}

int lxns_create_default_namespace() {
  return flatResult(LXNS::createDefaultNamespace());
}

// The name must not be null, as it is converted to std::string directly; a null is allowed for
// sysfs_root alone.
int lxns_create_namespace(const char* name, const char* sysfs_root) {
  return flatResult(LXNS::createNamespace(name, orEmpty(sysfs_root)));
}

// Moves the calling thread for good, so a C caller that wants to return has to enter its former
// namespace by name.
int lxns_set_namespace(const char* name) {
  return flatResult(setNamespace(name));
}

int lxns_delete_namespace(const char* name, const char* sysfs_root) {
  return flatResult(LXNS::deleteNamespace(name, orEmpty(sysfs_root)));
}

int lxns_delete_all_namespaces(const char* sysfs_root) {
  return flatResult(LXNS::deleteAllNamespaces(orEmpty(sysfs_root)));
}
}
