// A port group bringing 5,000 routes onto its interface, then a run with
// nothing to change, beside a bare netlink dump of the same table. Runs as
// root in network and mount namespaces of its own, so neither the host's
// routes nor its "/run" are touched; without root it is skipped.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "map2/platform/PortGroup.h"
#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// Each benchmark first calls ready(), whose first call builds the one shared Setup: private
// namespaces, a veth pair, a port group and the wanted routes. The timed loops then drive that
// group's inherited sync, or only read the table. All benchmarks share the interface and its
// routes, so each one puts the table into the state it needs before it measures. tableSize() reads
// the kernel's table back to confirm that the routes are there.
constexpr int kRoutes = 5000;
const char* kIface = "pgb0";

class BenchGroup : public PortGroupImpl {
 public:
  BenchGroup() : PortGroupImpl("bench", 1) {}
  PortGroupType getType() const override { return APP_TAP; }
  void addInterface(const std::string&) override {}
  void delInterface(const std::string&) override {}
  bool hasInterface(const std::string&) const override { return false; }
  InterfaceInfo getPrimaryInterface() const override { return InterfaceInfo(); }
  void setStp(bool) override {}
  void setSNAT(bool) override {}
  void configure() override {}
  void teardown() override {}
  void serializeJson(int, std::ostream&) const override {}
  bool isValidTag(const std::string&) const override { return true; }
};

struct Setup {
  std::string why;  // empty when ready
  std::unique_ptr<BenchGroup> group;
  std::vector<Route> wanted;
};

// The static runs the lambda once, however often the library re-enters a benchmark to settle its
// iteration count. A failure is kept too, with group left null, so callers must pass ready()
// before they use it.
Setup& setup() {
  static Setup s = [] {
    Setup out;
    if (geteuid() != 0) {
      out.why = "needs root";
      return out;
    }
    // Making the mounts private must come before the tmpfs mount, or a shared root would pass the
    // new "/run" on to the host.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
      out.why = "cannot make private namespaces";
      return out;
    }
    if (std::system(
            "ip link add pgb0 type veth peer name pgb1 && ip link set pgb0 up && ip link set pgb1 up && "
            "ip addr add 10.99.0.1/16 dev pgb0") != 0) {
      out.why = "cannot make the interface";
      return out;
    }
    out.group = std::make_unique<BenchGroup>();
    for (int i = 0; i < kRoutes; ++i) {
      Route r("10." + std::to_string(100 + (i >> 8)) + "." + std::to_string(i & 0xff) + ".0/24", "10.99.0.2");
      r.setInterface(kIface, 0);
      out.wanted.push_back(r);
    }
    return out;
  }();
  return s;
}

bool ready(benchmark::State& state) {
  if (setup().why.empty()) return true;
  state.SkipWithError(setup().why.c_str());
  return false;
}

size_t tableSize(Netlink& nl) {
  size_t n = 0;
  // This may also count the kernel's own route for the interface address, so callers test for
  // fewer than kRoutes, not for equality.
  nl.readRoutes([&](const Route& r) { n += r.getInterface() == kIface; }, 0, "", "", 0);
  return n;
}

void BM_SyncRoutesOntoEmptyInterface(benchmark::State& state) {
  if (!ready(state)) return;
  Netlink nl;
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied off the clock, otherwise later iterations would find the routes already there.
    setup().group->clearInterfaceRoutes(kIface, nl, 0);
    state.ResumeTiming();
    setup().group->syncInterfaceRoutes(kIface, setup().wanted, nl, Route::PROTO_HIP);
  }
  if (tableSize(nl) < kRoutes) state.SkipWithError("routes missing after the sync");
  state.counters["routes"] = kRoutes;
}

void BM_SyncRoutesNothingToChange(benchmark::State& state) {
  if (!ready(state)) return;
  Netlink nl;
  // This untimed sync fills the table, so the result doesn't depend on which benchmarks ran
  // before.
  setup().group->syncInterfaceRoutes(kIface, setup().wanted, nl, Route::PROTO_HIP);
  for (auto _ : state) setup().group->syncInterfaceRoutes(kIface, setup().wanted, nl, Route::PROTO_HIP);
  if (tableSize(nl) < kRoutes) state.SkipWithError("routes missing after the sync");
  state.counters["routes"] = kRoutes;
}

// The floor under a run with nothing to change: one dump of the same table.
void BM_NetlinkDumpSameTable(benchmark::State& state) {
  if (!ready(state)) return;
  Netlink nl;
  setup().group->syncInterfaceRoutes(kIface, setup().wanted, nl, Route::PROTO_HIP);
  size_t n = 0;
  for (auto _ : state) n = tableSize(nl);
  if (n < kRoutes) state.SkipWithError("routes missing from the dump");
  state.counters["routes"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK(BM_SyncRoutesOntoEmptyInterface)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncRoutesNothingToChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetlinkDumpSameTable)->Unit(benchmark::kMillisecond);
