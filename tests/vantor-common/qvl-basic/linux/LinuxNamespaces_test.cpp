/*
 * Checks the LXNS calls and their lxns_ C counterparts against the running kernel: namespaces are
 * created, registered, entered, listed and deleted under /var/run/netns. Except for one test that
 * needs just /dev/null, the bodies require root and run through runInPrivateMounts, and several of
 * them count on no namespace being registered at the start. Whether a thread moved is judged by
 * comparing the text from current(), and leaks by comparing openDescriptors() before and after.
 * The parameterised part builds a starting state around "default" and its note, takes a snapshot,
 * makes one registerDefaultNamespace call and compares the result with the snapshot.
 */
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/Subprocess.h"
#include "vantor-common/qvl-basic/linux/LinuxTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

using velomar::test::runInPrivateMounts;

namespace {

// Gives the calling thread's namespace as text, "net:[inode]", so two calls can be compared with
// == to see whether the thread moved.
std::string current() {
  std::ostringstream os;
  os << LXNS::CurrentNamespace();
  return os.str();
}

// The count includes ".", ".." and the descriptor opendir itself holds: with 0, 1 and 2 open it
// returns 6. It is therefore good for a before and after comparison, not as an absolute number. If
// the folder can't be opened the result is 0.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

TEST(LinuxNamespaces, CreateListEnterAndDelete) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    // Taken before anything is created, so the comparisons with it below also show that
    // createNamespace left the calling thread where it was.
    const std::string host = current();
    ASSERT_TRUE(LXNS::createNamespace("blue", ""));
    ASSERT_TRUE(LXNS::createNamespace("red", ""));
    EXPECT_TRUE(LXNS::createNamespace("blue", "")) << "an existing name counts as created";

    // The leftover entry shows that getNamespaces replaces the vector's contents instead of
    // appending. The sort is there because the test does not depend on the order of the listing.
    std::vector<std::string> names{"stale"};
    LXNS::getNamespaces(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blue", "red"}));
    // iproute2 sees the same registrations.
    std::string listed = velomar::test::ip({"-j", "netns", "list"});
    EXPECT_NE(listed.find("\"blue\""), std::string::npos);

    // A namespace is bind mounted on its file, so stat on the file reports the namespace's own
    // inode, the same number that appears in "net:[...]".
    struct stat st;
    ASSERT_EQ(::stat("/var/run/netns/blue", &st), 0);
    EXPECT_TRUE(LXNS::sameNamespace("blue", st.st_ino));
    EXPECT_TRUE(LXNS::sameNamespace("blue", std::string("/var/run/netns/blue")));
    EXPECT_FALSE(LXNS::sameNamespace("blue", std::string("/var/run/netns/red")));
    EXPECT_TRUE(LXNS::namespacePids("blue").empty());

    // A thread started before the scope must not follow it.
    std::promise<void> go;
    // The two promises fix the order: the thread waits for go, which is set once this thread is
    // inside "blue", and then reports its own namespace through seen. setns moves the calling
    // thread alone, so the report must still be the host's. Both promises are captured by
    // reference and must outlive the thread, hence the join.
    std::promise<std::string> seen;
    std::thread other([&] {
      go.get_future().wait();
      seen.set_value(current());
    });
    {
      LXNS::ScopedNamespace outer("blue", "test");
      std::ostringstream os;
      os << outer;
      EXPECT_EQ(os.str(), "net:[" + std::to_string(st.st_ino) + "]");
      EXPECT_EQ(current(), os.str());
      go.set_value();
      EXPECT_EQ(seen.get_future().get(), host);
      other.join();
      // The same call gave an empty list before the scope was opened; now this process is the one
      // found inside.
      EXPECT_EQ(LXNS::namespacePids("blue"), std::vector<int>{::getpid()});
      {
        // A full path is accepted as well as a plain name. When this inner scope ends the thread
        // must be back in "blue", not in the host's namespace, so a scope has to return to where
        // it was opened.
        LXNS::ScopedNamespace inner("/var/run/netns/red", "test");
        EXPECT_NE(current(), os.str());
        // The path goes through thread-self because a network namespace belongs to a thread;
        // /proc/self would show the main thread's.
        EXPECT_TRUE(LXNS::sameNamespace("red", std::string("/proc/thread-self/ns/net")));
      }
      EXPECT_EQ(current(), os.str());
    }
    EXPECT_EQ(current(), host);

    EXPECT_TRUE(LXNS::deleteNamespace("blue", ""));
    EXPECT_FALSE(velomar::test::run({"test", "-e", "/var/run/netns/blue"}).ok());
    EXPECT_TRUE(LXNS::deleteNamespace("blue", "")) << "a missing name is already gone";
    // "red" is still registered here, so this call has something to remove before the list is
    // checked for being empty.
    EXPECT_TRUE(LXNS::deleteAllNamespaces(""));
    LXNS::getNamespaces(names);
    EXPECT_TRUE(names.empty());
  });
}

// What a crashed run leaves when its mount namespace died and "/run" stayed:
// the name's file, no namespace on it. It is removed and the name made anew;
// a live namespace's file is never taken for one.
TEST(LinuxNamespaces, AStaleFileIsRemovedAndTheNamespaceMadeAnew) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ::mkdir("/var/run/netns", 0755);
    const int fd = ::open("/var/run/netns/left", O_CREAT | O_WRONLY | O_CLOEXEC, 0444);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Shows that the file really is stale before createNamespace meets it: it can be opened, but
    // no namespace is mounted on it.
    EXPECT_THROW(LXNS::ScopedNamespace("left", "test"), std::runtime_error) << "setns refuses a plain file";

    // Success alone would prove little, since an existing name also counts as created. Entering
    // the scope on the next line shows that a real namespace is now mounted there.
    ASSERT_TRUE(LXNS::createNamespace("left", ""));
    { LXNS::ScopedNamespace inside("left", "test"); }
    // False means nothing was removed, which covers both a live namespace here and an absent name
    // below. Entering "left" once more shows it was not touched.
    EXPECT_FALSE(LXNS::removeStaleNamespace("left")) << "a live namespace stays";
    { LXNS::ScopedNamespace again("left", "test"); }
    EXPECT_FALSE(LXNS::removeStaleNamespace("absent"));
    EXPECT_TRUE(LXNS::deleteNamespace("left", ""));
  });
}

TEST(LinuxNamespaces, PidsOfAProcessInside) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_TRUE(LXNS::createNamespace("pids", ""));
    pid_t child = velomar::test::forkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child gives no signal when it has entered, so the parent has to poll. It then stays
      // paused inside the scope until it is killed.
      LXNS::ScopedNamespace in("pids", "child");
      ::pause();
      ::_exit(0);
    }
    std::vector<int> pids;
    // Up to 200 tries with 10 ms between them, so about two seconds at most; the loop ends at the
    // first non-empty answer.
    for (int i = 0; i < 200 && pids.empty(); ++i) {
      pids = LXNS::namespacePids("pids");
      if (pids.empty()) ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The list was gathered while the child lived; it is compared after the child has been killed
    // and reaped, so a mismatch leaves no paused process behind.
    EXPECT_EQ(pids, std::vector<int>{child});
    // An unknown name gives an empty list here, whereas opening a ScopedNamespace on one throws.
    EXPECT_TRUE(LXNS::namespacePids("missing").empty());
  });
}

// A name to open a ScopedNamespace with and the exact exception text expected for it.
struct ScopeFailure {
  const char* name;
  const char* what;
};

TEST(LinuxNamespaces, ScopeFailuresThrowAndLeakNothing) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_TRUE(LXNS::createNamespace("plain", ""));
    // "../netns/plain" would lead to the existing "plain" if it were just appended to the folder,
    // so its failure shows that such names are refused. The last case gets one step further: the
    // file opens, but it is a mount namespace, so the change of network namespace fails and the
    // message differs.
    const ScopeFailure cases[] = {
        {"missing", "failed to open network namespace"},
        {"../netns/plain", "failed to open network namespace"},
        {"sub/plain", "failed to open network namespace"},
        {"/proc/self/ns/mnt", "failed to change network namespace"},
    };
    const std::string host = current();
    for (const auto& c : cases) {
      // Counted afresh per case, so a leak is reported against the name that caused it. The
      // destructor does not run for an object whose constructor threw, so whatever was opened must
      // be closed by the time the exception gets here.
      int before = openDescriptors();
      try {
        LXNS::ScopedNamespace ns(c.name, "test");
        ADD_FAILURE() << c.name << " was entered";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.what) << c.name;
      }
      EXPECT_EQ(openDescriptors(), before) << c.name;
      EXPECT_EQ(current(), host) << c.name;
    }
  });
}

// The scope adopts a descriptor as the namespace to return to. /dev/null is no namespace, so the
// return fails when the scope ends; that must be logged once, must not throw, and must still close
// the descriptor. No root is needed, as setns refuses such a descriptor for anyone.
TEST(LinuxNamespaces, AFailedReturnIsLoggedAndTheDescriptorClosed) {
  GlobalCapture capture;
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  { LXNS::ScopedNamespace adopted(std::make_pair(7UL, fd)); }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed at the end of the scope";
  int fatal = 0;
  // rfind with position 0 tests for a prefix, so whatever follows the fixed text in the line does
  // not matter.
  for (const auto& l : capture.lines)
    if (l.content.rfind("LXNS::ScopedNamespace set_ns failed, unable to restore original namespace", 0) == 0)
      ++fatal;
  EXPECT_EQ(fatal, 1);
}

TEST(LinuxNamespaces, EmptyAndUnregisteredDefaultStayPut) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string host = current();
    // Both names mean "stay here" as long as "default" is unregistered. Such a scope prints inode
    // 0, leaves the thread in place and holds no descriptor once it has ended.
    for (const char* name : {"", "default"}) {
      int before = openDescriptors();
      {
        LXNS::ScopedNamespace ns(name, "test");
        std::ostringstream os;
        os << ns;
        EXPECT_EQ(os.str(), "net:[0]");
        EXPECT_EQ(current(), host);
      }
      EXPECT_EQ(openDescriptors(), before);
    }
    // The thread has not left the host's namespace, so going to the unregistered "default"
    // succeeds without a move. Another unregistered name is an error.
    EXPECT_EQ(lxns_set_namespace("default"), 0);
    EXPECT_EQ(lxns_set_namespace("nothere"), -1);
    // Registered, "default" is entered like any other name.
    ASSERT_TRUE(LXNS::createDefaultNamespace());
    // Repeating the call succeeds, because "default" already holds the thread's own namespace.
    EXPECT_TRUE(LXNS::createDefaultNamespace());
    LXNS::ScopedNamespace ns("default", "test");
    // current() can't tell entering the host's namespace from staying in it, so the inode is
    // checked: it was 0 while "default" was unregistered.
    EXPECT_NE(ns.inode(), 0u);
    EXPECT_EQ(current(), host);
    // Deleting all namespaces spares "default", as the listing below shows.
    EXPECT_TRUE(LXNS::deleteAllNamespaces(""));
    std::vector<std::string> names;
    LXNS::getNamespaces(names);
    EXPECT_EQ(names, std::vector<std::string>{"default"});
  });
}

// Without "default" registered, a thread that entered a port group's
// namespace cannot "return" by staying put: its next sockets would open
// there.
TEST(LinuxNamespaces, UnregisteredDefaultIsNoReturnFromAnotherNamespace) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string host = current();
    // Keeps a way back: with "default" unregistered no name leads to the host's namespace, and
    // lxns_set_namespace, unlike a scope, does not return by itself.
    const int hostFd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hostFd, 0);
    ASSERT_TRUE(LXNS::createNamespace("ovl1", ""));
    ASSERT_EQ(lxns_set_namespace("ovl1"), 0);
    ASSERT_NE(current(), host);
    {
      GlobalCapture capture;
      EXPECT_EQ(lxns_set_namespace("default"), -1);
      EXPECT_NE(current(), host);
      // The level, the phrase and the name "ovl1" must all be found in one and the same log line.
      bool named = false;
      for (const auto& l : capture.lines)
        named |= l.level == QVL_LOGLEVEL_ERROR &&
                 l.content.find("the thread stays in another") != std::string::npos &&
                 l.content.find("ovl1") != std::string::npos;
      EXPECT_TRUE(named) << "the refusal names the namespace the thread is in";
    }
    // Registered from the host's namespace, the same return lands there.
    ASSERT_EQ(::setns(hostFd, CLONE_NEWNET), 0);
    ::close(hostFd);
    // The thread has to be back in the host's namespace first, since this registers whichever
    // namespace the calling thread is in. Called from "ovl1", it would make "default" a second
    // name for that one.
    ASSERT_TRUE(LXNS::createDefaultNamespace());
    ASSERT_EQ(lxns_set_namespace("ovl1"), 0);
    EXPECT_EQ(lxns_set_namespace("default"), 0);
    EXPECT_EQ(current(), host);
  });
}

// --- "default" and the namespace it registers -------------------------------

const char kDefault[] = "/var/run/netns/default";
const char kNote[] = "/var/run/default-note";

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A path without a
// namespace records a failure and yields a default id, so the caller carries on.
LXNS::NamespaceId idOf(const std::string& path) {
  const std::optional<LXNS::NamespaceId> id = LXNS::namespaceIdOf(path);
  EXPECT_TRUE(id.has_value()) << path << " holds no namespace";
  return id.value_or(LXNS::NamespaceId{});
}

// The name beside the note that a registration may use on the way to writing it; it must be gone
// once the note is in place.
const char kNoteTemp[] = "/var/run/default-note.new";

// A shape that blocks the registration ends its child here instead of
// holding the run up.
constexpr unsigned kShapeBoundSeconds = 60;

// What is at the note; read without blocking on whatever it is.
std::string noteText() {
  // O_NONBLOCK lets the open return at once on a FIFO without a writer. O_NOFOLLOW makes a link
  // fail to open, so a linked note reads as empty, just like a missing one; other things that are
  // not plain files give a fixed marker.
  const int fd = ::open(kNote, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    text = "<not a plain file>";
  } else {
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Replaces the whole note, so that a shape can plant one with chosen values.
void writeNote(const std::string& text) {
  std::ofstream(kNote, std::ios::trunc) << text;
}

// The exact text a registration must leave: device, inode, seconds and nanoseconds in decimal,
// split by single spaces and ended by a newline. Device 4, inode 900, made at 100 s and 5 ns gives
// "4 900 100 5". The test compares it byte for byte, so a change of the note's format has to be
// made here too.
std::string noteOf(const LXNS::NamespaceId& id) {
  return std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + std::to_string(id.madeSec) + " " +
         std::to_string(id.madeNsec) + "\n";
}

// What an earlier call left when it ran in the namespace "elsewhere": its
// registration as "default", and the note of it.
void leftFromElsewhere() {
  ASSERT_TRUE(LXNS::createNamespace("elsewhere", ""));
  // The scope ends with the function, so the caller is back in its own namespace while the
  // registration and the note stay behind.
  LXNS::ScopedNamespace in("elsewhere", "test");
  ASSERT_EQ(LXNS::registerDefaultNamespace(kNote).outcome, LXNS::DefaultOutcome::registered);
}

// One starting state: make builds it, outcome is what the registration must then report, and name
// becomes part of the test's name, so it may hold only letters, digits and underscores.
struct DefaultShape {
  const char* name;
  std::function<void()> make;
  LXNS::DefaultOutcome outcome;
};

// gtest uses this to print the parameter, which would otherwise show up as raw bytes.
std::ostream& operator<<(std::ostream& os, const DefaultShape& c) {
  return os << c.name;
}

class LinuxNamespacesDefault : public ::testing::TestWithParam<DefaultShape> {};

// "default" ends up registering the calling thread's own namespace, or
// stays as it was and says so: another namespace's registration is only
// replaced when it is the plain file the note says the caller made, and
// the note follows every registration made.
TEST_P(LinuxNamespacesDefault, RegistersTheThreadsOwnOrLeavesAnothersAlone) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const DefaultShape& c = GetParam();
    ::alarm(kShapeBoundSeconds);
    // No "/var/run/netns" unless the shape makes one: a host where no
    // namespace was ever registered has none.
    c.make();
    // A failed ASSERT inside make returns from make alone; without this check the test would go on
    // with a half-built shape.
    if (HasFatalFailure()) return;
    // namespaceIdOf follows a link at "default", so the id alone can't show whether one is there.
    // lstat records that separately.
    const std::optional<LXNS::NamespaceId> before = LXNS::namespaceIdOf(kDefault);
    const std::string noteBefore = noteText();
    struct stat link {};
    const bool wasLink = ::lstat(kDefault, &link) == 0 && S_ISLNK(link.st_mode);

    const LXNS::DefaultRegistration r = LXNS::registerDefaultNamespace(kNote);
    EXPECT_EQ(r.outcome, c.outcome);
    const LXNS::NamespaceId own = idOf("/proc/thread-self/ns/net");
    // The thread's own id must be filled in whatever the outcome, including a refusal or a
    // failure.
    EXPECT_TRUE(r.own.sameAs(own));
    const std::optional<LXNS::NamespaceId> after = LXNS::namespaceIdOf(kDefault);
    switch (c.outcome) {
      case LXNS::DefaultOutcome::registered:
      case LXNS::DefaultOutcome::replaced:
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(after->sameAs(own));
        EXPECT_EQ(noteText(), noteOf(*after));
        EXPECT_NE(::lstat(kNoteTemp, &link), 0) << "the temporary name stayed";
        // For a replacement, held is the registration that was displaced, no longer the one found
        // at "default" now.
        if (c.outcome == LXNS::DefaultOutcome::replaced) EXPECT_TRUE(r.held == *before);
        break;
      case LXNS::DefaultOutcome::kept:
        EXPECT_TRUE(r.held == *before);
        EXPECT_TRUE(after.has_value() && *after == *before);
        EXPECT_EQ(noteText(), noteBefore) << "a registration found is not noted";
        break;
      case LXNS::DefaultOutcome::heldElsewhere:
        ASSERT_TRUE(before.has_value());
        EXPECT_TRUE(r.held == *before);
        EXPECT_FALSE(r.held.sameAs(own));
        EXPECT_TRUE(after.has_value() && *after == *before) << "the registration stays as it was";
        // The id would also match if the link had been swapped for a direct mount of the same
        // namespace, so the kind of file is compared as well.
        EXPECT_EQ(::lstat(kDefault, &link) == 0 && S_ISLNK(link.st_mode), wasLink);
        EXPECT_EQ(noteText(), noteBefore);
        break;
      case LXNS::DefaultOutcome::failed:
        EXPECT_FALSE(r.ok());
        break;
    }
    // What else was registered is left as it was.
    std::vector<std::string> names;
    LXNS::getNamespaces(names);
    for (const std::string& n : names)
      if (n != "default") EXPECT_TRUE(LXNS::namespaceIdOf("/var/run/netns/" + n).has_value()) << n;
    ::alarm(0);
  });
}

// leftFromElsewhere is the base for several shapes. Left as it is, it is the one state that may be
// replaced; the shapes that build on it each change the registration or the note, and any such
// change must turn the result into heldElsewhere.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LinuxNamespacesDefault,
    ::testing::Values(
        DefaultShape{"absent_with_no_folder",
                     [] {
                       struct stat st {};
                       // Guards the shape itself: if the folder were already there, the case of a
                       // missing folder would go untested.
                       ASSERT_NE(::stat("/var/run/netns", &st), 0) << "the host's folder shows through";
                     },
                     LXNS::DefaultOutcome::registered},
        DefaultShape{"the_threads_own_registered_by_another",
                     [] { ASSERT_TRUE(LXNS::registerNamespace("default")); }, LXNS::DefaultOutcome::kept},
        // ip netns add default
        DefaultShape{"an_empty_namespace_of_its_own",
                     [] { ASSERT_TRUE(LXNS::createNamespace("default", "")); },
                     LXNS::DefaultOutcome::heldElsewhere},
        DefaultShape{"a_link_to_another_registered_namespace",
                     [] {
                       ASSERT_TRUE(LXNS::createNamespace("other", ""));
                       ASSERT_EQ(::symlink("/var/run/netns/other", kDefault), 0);
                     },
                     LXNS::DefaultOutcome::heldElsewhere},
        DefaultShape{"left_by_an_earlier_call_elsewhere", leftFromElsewhere, LXNS::DefaultOutcome::replaced},
        DefaultShape{"noted_but_of_another_namespace_now",
                     [] {
                       leftFromElsewhere();
                       // Deleting and creating puts a different namespace under the same name,
                       // while the note still describes the first.
                       ASSERT_TRUE(LXNS::deleteNamespace("default", ""));
                       ASSERT_TRUE(LXNS::createNamespace("default", ""));
                     },
                     LXNS::DefaultOutcome::heldElsewhere},
        // Inode numbers are reused: the same number made at another time is
        // a later namespace (ip netns del default; ip netns add default).
        DefaultShape{"noted_with_the_same_inode_made_at_another_time",
                     [] {
                       leftFromElsewhere();
                       LXNS::NamespaceId earlier = idOf(kDefault);
                       // The remainder keeps the value a valid nanosecond count and still
                       // different: 5 becomes 6, and 999999999 becomes 0.
                       earlier.madeNsec = (earlier.madeNsec + 1) % 1'000'000'000;
                       writeNote(noteOf(earlier));
                     },
                     LXNS::DefaultOutcome::heldElsewhere},
        // The note's namespace, reached through a link: the file is another's.
        DefaultShape{"noted_but_a_link_to_it",
                     [] {
                       leftFromElsewhere();
                       const std::string kept = "/var/run/netns/kept";
                       ::close(::open(kept.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0));
                       // The namespace is mounted at its new place first. Then the old mount is
                       // detached, which has to come before the unlink because a mount point can't
                       // be unlinked. The id reached through the link still equals the note's, so
                       // the link is all that sets this shape apart.
                       ASSERT_EQ(::mount(kDefault, kept.c_str(), nullptr, MS_BIND, nullptr), 0);
                       ASSERT_EQ(::umount2(kDefault, MNT_DETACH), 0);
                       ASSERT_EQ(::unlink(kDefault), 0);
                       ASSERT_EQ(::symlink(kept.c_str(), kDefault), 0);
                     },
                     LXNS::DefaultOutcome::heldElsewhere},
        DefaultShape{"a_note_that_is_a_link",
                     [] {
                       leftFromElsewhere();
                       // The note's text is unchanged and still matches; being reached through a
                       // link is enough to disqualify it.
                       ASSERT_EQ(::rename(kNote, "/var/run/elsewhere-note"), 0);
                       ASSERT_EQ(::symlink("/var/run/elsewhere-note", kNote), 0);
                     },
                     LXNS::DefaultOutcome::heldElsewhere},
        // Neither a FIFO at the note nor one at its temporary name may hold
        // the registration up: the first is no note of the caller's, the
        // second is replaced by the note.
        DefaultShape{"a_note_that_is_a_fifo",
                     [] {
                       leftFromElsewhere();
                       ASSERT_EQ(::unlink(kNote), 0);
                       ASSERT_EQ(::mkfifo(kNote, 0600), 0);
                     },
                     LXNS::DefaultOutcome::heldElsewhere},
        DefaultShape{"a_fifo_at_the_notes_temporary_name", [] { ASSERT_EQ(::mkfifo(kNoteTemp, 0600), 0); },
                     LXNS::DefaultOutcome::registered},
        // Left by a crash before the bind mount: for removeStaleNamespace.
        DefaultShape{"a_file_holding_no_namespace",
                     [] {
                       ::mkdir("/var/run/netns", 0755);
                       ::close(::open(kDefault, O_CREAT | O_WRONLY | O_CLOEXEC, 0));
                     },
                     LXNS::DefaultOutcome::failed}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a note nothing is replaced, and the refusal names both.
TEST(LinuxNamespaces, CreateDefaultRefusesAnotherNamespacesRegistration) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_TRUE(LXNS::createNamespace("default", ""));
    const LXNS::NamespaceId held = idOf(kDefault);
    GlobalCapture capture;
    EXPECT_FALSE(LXNS::createDefaultNamespace());
    EXPECT_EQ(lxns_create_default_namespace(), -1);
    EXPECT_TRUE(idOf(kDefault) == held);
    const LXNS::NamespaceId own = idOf("/proc/thread-self/ns/net");
    // One error line must carry both inodes, the one "default" holds and the thread's own, so the
    // log tells which two namespaces are in conflict.
    bool named = false;
    for (const auto& l : capture.lines)
      named |= l.level == QVL_LOGLEVEL_ERROR &&
               l.content.find("holds another namespace") != std::string::npos &&
               l.content.find("inode " + std::to_string(held.ino)) != std::string::npos &&
               l.content.find("inode " + std::to_string(own.ino)) != std::string::npos;
    EXPECT_TRUE(named);
  });
}

TEST(LinuxNamespaces, NamesThatLeaveTheFolderAreRefused) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_EQ(::mkdir("/var/run/netns", 0750), 0);
    // Gives "../outside/x" a real place to land, so its refusal can't be put down to a missing
    // folder.
    ASSERT_EQ(::mkdir("/var/run/outside", 0750), 0);
    // Entering is more lenient than registering: a scope takes a full path, and an empty name
    // means staying put, but neither may be registered or created.
    for (const char* name : {"../outside/x", "a/b", "..", "/var/run/netns/abs", ""}) {
      EXPECT_FALSE(LXNS::registerNamespace(name)) << name;
      EXPECT_FALSE(LXNS::createNamespace(name, "")) << name;
    }
    EXPECT_FALSE(LXNS::deleteNamespace("../outside", ""));
    EXPECT_TRUE(::access("/var/run/outside", F_OK) == 0);
    DIR* d = ::opendir("/var/run/outside");
    int entries = 0;
    while (d && ::readdir(d)) ++entries;
    ::closedir(d);
    // The two entries are "." and "..", so the folder is still empty.
    EXPECT_EQ(entries, 2) << "nothing was made outside the namespace folder";
  });
}

TEST(LinuxNamespaces, RegisterAndFailuresAreReported) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    GlobalCapture capture;
    ASSERT_TRUE(LXNS::createNamespace("twice", ""));
    LXNS::ScopedNamespace in("twice", "test");
    // Refused although the thread is inside "twice" and the name already holds that very
    // namespace. Registering wants a free name, whereas createNamespace accepts an existing one.
    EXPECT_FALSE(LXNS::registerNamespace("twice"));
    EXPECT_TRUE(hasLine(capture.lines, "LXNS::registerNamespace error opening file"));

    // A child that cannot register fails the creation; the parent logs why.
    capture.lines.clear();
    // A folder under that name gets in the way of the file a registration needs to open.
    ASSERT_EQ(::mkdir("/var/run/netns/blocked", 0750), 0);
    EXPECT_FALSE(LXNS::createNamespace("blocked", ""));
    EXPECT_TRUE(hasLine(capture.lines, "LXNS::registerNamespace error opening file"));
    EXPECT_TRUE(hasLine(capture.lines, "LXNS::createNamespace wait failed"));
  });
}

TEST(LinuxNamespaces, DeleteReportsANamespaceItCouldNotRemove) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    ASSERT_TRUE(LXNS::createNamespace("stuck", ""));
    // A read-only view of the folder hides the bind mount and refuses the unlink.
    ASSERT_EQ(::mount("/var/run/netns", "/var/run/netns", nullptr, MS_BIND, nullptr), 0);
    // The first bind mount ignores a read-only flag, so it takes this second remount step to make
    // the view read-only.
    ASSERT_EQ(::mount(nullptr, "/var/run/netns", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(LXNS::deleteNamespace("stuck", ""));
    EXPECT_EQ(lxns_delete_namespace("stuck", nullptr), -1);
    EXPECT_FALSE(LXNS::deleteAllNamespaces(""));
    ASSERT_EQ(::umount2("/var/run/netns", MNT_DETACH), 0);
    // With the covering mount gone the same call succeeds, so the refused attempts left the
    // namespace in a state that can still be deleted.
    EXPECT_EQ(lxns_delete_namespace("stuck", nullptr), 0);
  });
}

TEST(LinuxNamespaces, SysfsShowsTheNamespacesOwnDevices) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    const std::string root = "/var/run/sysfs-green";
    // The second argument is a root folder, and the namespace's sysfs appears below it at "/sys".
    // The test reads it without entering "green", so finding just "lo" shows that the mount
    // belongs to the new namespace and not to the reader's.
    ASSERT_EQ(lxns_create_namespace("green", root.c_str()), 0);
    std::vector<std::string> devs;
    DIR* d = ::opendir((root + "/sys/class/net").c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') devs.emplace_back(e->d_name);
    ::closedir(d);
    EXPECT_EQ(devs, std::vector<std::string>{"lo"});
    // Takes the same root as the creation, so that the sysfs mounted there is unmounted too.
    EXPECT_EQ(lxns_delete_namespace("green", root.c_str()), 0);
    EXPECT_NE(::access((root + "/sys/class").c_str(), F_OK), 0) << "sysfs was unmounted";
  });
}

TEST(LinuxNamespaces, RunAllReturnsToTheStartingNamespace) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    std::vector<std::string> seen;
    // The default namespace is asked for but nothing is registered, so the run reports failure
    // without calling the function once.
    EXPECT_FALSE(LXNS::runAllNS([&](const std::string& n) { seen.push_back(n); }, true));
    EXPECT_TRUE(seen.empty());

    // Must come before the scope on "start" is opened, or "default" would register that namespace
    // instead of the host's.
    ASSERT_TRUE(LXNS::createDefaultNamespace());
    ASSERT_TRUE(LXNS::createNamespace("start", ""));
    ASSERT_TRUE(LXNS::createNamespace("one", ""));
    ASSERT_TRUE(LXNS::createNamespace("two", ""));
    LXNS::ScopedNamespace in("start", "test");
    const std::string here = current();
    std::map<std::string, std::string> where;
    for (bool withDefault : {false, true}) {
      where.clear();
      // Records, per name, the namespace the thread was in during the call. Afterwards the thread
      // must be back in "start", where it began, and not in "default".
      EXPECT_TRUE(LXNS::runAllNS([&](const std::string& n) { where[n] = current(); }, withDefault));
      EXPECT_EQ(where.count("default"), withDefault ? 1u : 0u);
      EXPECT_EQ(current(), here);
    }
    struct stat one;
    ASSERT_EQ(::stat("/var/run/netns/one", &one), 0);
    // If "one" had been skipped, the lookup would yield an empty string and the comparison would
    // fail.
    EXPECT_EQ(where["one"], "net:[" + std::to_string(one.st_ino) + "]");
  });
}

TEST(LinuxNamespaces, FlatListing) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    // A marker that is not dereferenced: with nothing to list, the call sets the count to 0 and
    // leaves the pointer alone. A caller must therefore look at the count before using or freeing
    // the array.
    char** names = reinterpret_cast<char**>(0x1);
    int count = -1;
    EXPECT_EQ(lxns_get_namespaces(&names, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names, reinterpret_cast<char**>(0x1));
    ASSERT_EQ(lxns_create_namespace("flat", nullptr), 0);
    ASSERT_EQ(lxns_get_namespaces(&names, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "flat");
    // The caller owns the result: the strings are freed one by one, then the array that held them.
    std::free(names[0]);
    std::free(names);
    EXPECT_EQ(lxns_delete_all_namespaces(nullptr), 0);
  });
}

}  // namespace
