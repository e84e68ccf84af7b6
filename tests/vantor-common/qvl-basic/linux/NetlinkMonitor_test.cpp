/*
 * Runs Netlink::Monitor against the kernel in throwaway network namespaces and checks what its
 * handlers hear. Handlers run on the monitor's own thread, so the tests pass results back through
 * a Recorder, an atomic count or a mutex with a condition variable, and then wait with a limit.
 * waitGroups holds a test until the monitor's socket has joined its multicast groups, which has to
 * happen before the test makes changes it wants reported. Objects that a handler refers to are
 * declared before the monitor, so that they outlive it.
 */
#include "vantor-common/qvl-basic/linux/NetlinkMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/linux/LinuxTestSupport.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

using velomar::test::runInPrivateMounts;
using velomar::test::TestNetns;

namespace {

using namespace std::chrono_literals;

// Events as "ns kind what present", kept for the test thread to wait on.
class Recorder {
 public:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Events are a set: a repeat collapses into the first, and an event once seen stays seen, even
    // after its opposite arrives.
    events_.insert(event);
    cv_.notify_all();
  }
  bool waitFor(const std::string& event, std::chrono::seconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep, so an event that came earlier is found at
    // once.
    return cv_.wait_for(lock, limit, [&] { return events_.count(event) != 0; });
  }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.count(event) != 0;
  }
  bool hasPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : events_)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::string> events_;
};

std::string flag(bool present) {
  return present ? " +" : " -";
}

// The handlers keep a reference to r, so the recorder must live longer than the monitor. An added
// link br0 in namespace x becomes "x link br0 +".
void recordAll(Netlink::Monitor& m, Recorder& r) {
  m.linkHandler([&r](const std::string& ns, const Netlink::LinkInfo& l, bool p) {
     r.add(ns + " link " + l.ifname + flag(p));
   })
      .addressHandler([&r](const std::string& ns, const Netlink::LinkInfo& l, const IPCidr& a, bool p) {
        r.add(ns + " addr " + l.ifname + " " + a.toString() + flag(p));
      })
      .routeHandler([&r](const std::string& ns, const Route& route, bool p) {
        r.add(ns + " route " + route.getTargetStr() + flag(p));
      })
      .neighborHandler([&r](const std::string& ns, const Neighbor& n, bool p) {
        r.add(ns + " neigh " + n.getDestinationIP().toString() + flag(p));
      });
}

// Multicast groups of the routing sockets in the namespace that joined any.
std::set<unsigned> groupsIn(const TestNetns& ns) {
  std::set<unsigned> groups;
  std::istringstream in(ns.exec({"cat", "/proc/net/netlink"}).out);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sk, pid;
    int proto = -1;
    unsigned mask = 0;
    // std::hex stays off until the last field, as the protocol and pid columns are decimal and the
    // group mask is hexadecimal.
    fields >> sk >> proto >> pid >> std::hex >> mask;
    // Protocol 0 is NETLINK_ROUTE; a mask of zero means that the socket joined no group. Sockets
    // with equal masks count once.
    if (proto == 0 && mask != 0) groups.insert(mask);
  }
  return groups;
}

bool waitGroups(const TestNetns& ns, std::set<unsigned> expected) {
  // The monitor's thread joins them; the limit only ends a wait that failed.
  const auto until = std::chrono::steady_clock::now() + 2min;
  while (std::chrono::steady_clock::now() < until) {
    if (groupsIn(ns) == expected) return true;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "groups of " << ns.name() << " never became as expected";
  return false;
}

// Waits in real time, bounded with room for a loaded machine, for `done`.
template <class Pred>
bool eventuallyTrue(Pred done) {
  // At most 3000 sleeps of 10 ms, about 30 seconds, and then one last look that decides the
  // result.
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The calls of an idle handler; waits for a count to be reached.
struct IdleCount {
  std::atomic<int> calls{0};
  bool reaches(int n) {
    for (int i = 0; i < 3000 && calls.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return calls.load() >= n;
  }
};

TEST(NetlinkMonitor, GroupsFollowTheHandlersAndEveryChangeReloads) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    TestNetns a("nma");
    IdleCount idle;
    Netlink::Monitor m;
    // An interval of an hour keeps the timer out of the count: the calls seen here come from
    // setting the handler and from reloads.
    m.idleHandler(3600, [&idle] { ++idle.calls; });
    ASSERT_TRUE(idle.reaches(1));
    m.subscribeNetns(a.name());
    ASSERT_TRUE(idle.reaches(2));
    EXPECT_TRUE(groupsIn(a).empty()) << "no handler, no groups";

    struct Step {
      const char* what;
      std::function<void()> change;
      unsigned groups;
    };
    const auto noop3 = [](const std::string&, const Route&, bool) {};
    // The steps build on each other, so their order fixes the masks: route gives 0x440, link adds
    // 0x1, address 0x110 and neighbour 0x4, which makes 0x555. Unsetting route takes 0x440 away
    // again and leaves 0x115, and unsetting link leaves 0x114.
    const Step steps[] = {
        {"route", [&] { m.routeHandler(noop3); }, 0x440},
        {"link", [&] { m.linkHandler([](const std::string&, const Netlink::LinkInfo&, bool) {}); }, 0x441},
        {"address",
         [&] { m.addressHandler([](const std::string&, const Netlink::LinkInfo&, const IPCidr&, bool) {}); },
         0x551},
        {"neighbour", [&] { m.neighborHandler([](const std::string&, const Neighbor&, bool) {}); }, 0x555},
        {"route unset", [&] { m.routeHandler(nullptr); }, 0x115},
        {"link unset", [&] { m.linkHandler(nullptr); }, 0x114},
    };
    int calls = 2;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      s.change();
      ASSERT_TRUE(waitGroups(a, {s.groups}));
      EXPECT_TRUE(idle.reaches(++calls));
      EXPECT_EQ(idle.calls.load(), calls) << "one reload per change";
    }
    m.unsubscribeNetns("never-subscribed");
    EXPECT_TRUE(idle.reaches(++calls)) << "unsubscribing an unknown name still reloads";
    m.unsubscribeNetns(a.name());
    ASSERT_TRUE(waitGroups(a, {}));
  });
}

TEST(NetlinkMonitor, EventsOfEveryKindArriveWithTheirNamespace) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    TestNetns a("nma");
    TestNetns b("nmb");
    TestNetns c("nmc");
    velomar::test::VethPair veth(&a, "va", &b, "vb");
    Recorder r;
    Netlink::Monitor m;
    recordAll(m, r);
    m.subscribeNetns(a.name()).subscribeNetns(b.name());
    {
      // Moves this thread into c, so that the empty name means the namespace it is in now. Events
      // from there carry the empty name, hence the leading space in " link br9 +" below.
      LXNS::ScopedNamespace in(c.name(), "test");
      m.subscribeNetns("");
    }
    for (const TestNetns* ns : {&a, &b, &c}) ASSERT_TRUE(waitGroups(*ns, {0x555}));

    a.ip({"link", "add", "br0", "type", "bridge"});
    a.ip({"addr", "add", "10.50.0.1/24", "dev", "va"});
    a.ip({"route", "add", "10.60.0.0/16", "dev", "va"});
    a.ip({"neigh", "add", "10.50.0.9", "lladdr", "02:00:00:00:00:09", "dev", "va"});
    b.ip({"addr", "add", "10.70.0.2/24", "dev", "vb"});
    c.ip({"link", "add", "br9", "type", "bridge"});
    const std::string an = a.name() + " ";
    for (const std::string& e :
         {an + "link br0 +", an + "addr va 10.50.0.1/24 +", an + "route 10.60.0.0/16 +",
          an + "neigh 10.50.0.9 +", b.name() + " addr vb 10.70.0.2/24 +", b.name() + " route 10.70.0.0/24 +",
          std::string(" link br9 +")})
      EXPECT_TRUE(r.waitFor(e)) << e;
    EXPECT_FALSE(r.hasPrefix(b.name() + " link br0")) << "each namespace reports its own";

    // The route goes before the address, because the kernel drops the routes through an interface
    // along with its last IPv4 address and the delete command would then fail.
    a.ip({"neigh", "del", "10.50.0.9", "dev", "va"});
    a.ip({"route", "del", "10.60.0.0/16", "dev", "va"});
    a.ip({"addr", "del", "10.50.0.1/24", "dev", "va"});
    a.ip({"link", "del", "br0"});
    for (const std::string& e : {an + "neigh 10.50.0.9 -", an + "route 10.60.0.0/16 -",
                                 an + "addr va 10.50.0.1/24 -", an + "link br0 -"})
      EXPECT_TRUE(r.waitFor(e)) << e;
  });
}

TEST(NetlinkMonitor, ABurstOfRoutesIsNotLost) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    constexpr int kRoutes = 10000;
    TestNetns a("nmburst");
    TestNetns b("nmpeer");
    velomar::test::VethPair veth(&a, "va", &b, "vb");
    velomar::test::TempDir dir("burst");
    {
      std::ofstream batch(dir.file("routes"));
      for (int i = 0; i < kRoutes; ++i)
        batch << "route add 10." << 100 + i / 256 << "." << i % 256 << ".0/24 dev va\n";
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> present;
    bool batchDone = false;
    GlobalCapture capture;
    Netlink::Monitor m;
    // Releases the hold-up however this case ends: a handler left waiting
    // would keep the monitor's destructor from joining its thread for ever.
    const auto release = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      batchDone = true;
      cv.notify_all();
    };
    // Declared after the monitor and so destroyed before it, also when an ASSERT returns early. A
    // second release after the explicit one changes nothing.
    struct OnExit {
      std::function<void()> run;
      ~OnExit() { run(); }
    } releaseOnExit{release};
    m.routeHandler([&](const std::string&, const Route& route, bool p) {
      std::unique_lock<std::mutex> lock(mutex);
      // Held up until the whole burst is queued, so the socket overflows.
      cv.wait(lock, [&] { return batchDone; });
      if (route.getTargetStr().rfind("10.", 0) != 0 || route.getTargetStr().rfind("10.255.", 0) == 0) return;
      if (p)
        present.insert(route.getTargetStr());
      else
        present.erase(route.getTargetStr());
      cv.notify_all();
    });
    m.subscribeNetns(a.name());
    ASSERT_TRUE(waitGroups(a, {0x440}));
    a.ip({"route", "add", "10.255.0.0/24", "dev", "va"});  // starts the hold-up
    // Ten thousand requests: room beyond the default limit for a loaded machine.
    velomar::test::RunOptions slow;
    slow.timeout = std::chrono::minutes(5);
    const velomar::test::RunResult batch =
        velomar::test::run({"ip", "-n", a.name(), "-batch", dir.file("routes")}, slow);
    ASSERT_TRUE(batch.ok()) << batch.err;
    // The handler has to be let go before the wait below, or the set could never grow to its full
    // size.
    release();
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(cv.wait_for(lock, 120s, [&] { return present.size() == kRoutes; }))
          << present.size() << " of " << kRoutes;
    }
    // The overflow is told once, as what it is, not as a failure.
    int told = 0;
    for (const CapturedLine& l : capture.snapshot())
      told += l.content.find("Netlink::Monitor lost events in a flood, reading the whole state again") !=
              std::string::npos;
    EXPECT_EQ(told, 1) << "the burst was meant to overflow the socket";
    EXPECT_FALSE(hasLine(capture.snapshot(), "Netlink::Monitor failed to receive netlink message"));
  });
}

TEST(NetlinkMonitor, IdleHandlerRunsAfterItsInterval) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::ManualClock clock;
  // Installed before the monitor exists, so that its first wait is already made on the manual
  // clock.
  velomar::test::ScopedClock installed(clock);
  IdleCount idle;
  std::atomic<int64_t> waitsAtCall{0};
  Netlink::Monitor m;
  m.idleHandler(1, [&] {
    // Notes the number of waits so far; a larger number later shows that the monitor has gone back
    // to waiting after this call.
    waitsAtCall = clock.waits();
    ++idle.calls;
  });
  ASSERT_TRUE(idle.reaches(1));
  // The monitor waits again, its deadline taken: a second on the clock.
  ASSERT_TRUE(eventuallyTrue([&] { return clock.waits() > waitsAtCall.load(); }));
  // The clock counts in microseconds: 999999 stops one short of the interval of one second, and
  // the advance by 1 below completes it.
  clock.advance(999999);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(idle.calls.load(), 1) << "not before its second";
  clock.advance(1);
  ASSERT_TRUE(idle.reaches(2));
  // The manual clock stands still from here, so these calls can only come from passes that need no
  // time to go by.
  m.idleHandler(0, [&idle] { ++idle.calls; });
  EXPECT_TRUE(idle.reaches(200)) << "interval 0: every pass";
}

TEST(NetlinkMonitor, SubscribingAMissingNamespaceThrowsAndChangesNothing) {
  VELOMAR_REQUIRE_ROOT();
  runInPrivateMounts([] {
    IdleCount idle;
    Netlink::Monitor m;
    m.idleHandler(3600, [&idle] { ++idle.calls; });
    ASSERT_TRUE(idle.reaches(1));
    EXPECT_THROW(m.subscribeNetns("nm-no-such-ns"), std::runtime_error);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(idle.calls.load(), 1) << "no reload";
  });
}

TEST(NetlinkMonitor, DestroyingWaitsForARunningHandler) {
  VELOMAR_REQUIRE_ROOT();
  std::atomic<bool> inHandler{false}, release{false}, handlerDone{false};
  auto m = std::make_unique<Netlink::Monitor>();
  m->idleHandler(0, [&] {
    inHandler = true;
    while (!release) std::this_thread::sleep_for(1ms);
    handlerDone = true;
  });
  while (!inHandler) std::this_thread::sleep_for(1ms);
  std::atomic<bool> destroyed{false};
  // The destructor blocks until the handler returns, so it runs on a second thread while this one
  // stays free to set release.
  std::thread killer([&] {
    m.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyed.load());
  release = true;
  killer.join();
  EXPECT_TRUE(handlerDone.load());
}

}  // namespace
