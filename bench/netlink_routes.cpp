// Dumping a routing table of 100k routes through Netlink::readRoutes, side
// by side with `ip route show` of the same table. Runs as root in a network
// namespace of its own (the benchmark thread's), so the host's table is
// never touched; without root it is skipped.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vantor-common/qvl-basic/linux/NetlinkLinux.h"

namespace {

constexpr int kRoutes = 100000;

// Empty when the table is ready, else why not.
std::string prepare() {
  static std::string why = [] {
    if (geteuid() != 0) return std::string("needs root");
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace");
    Netlink nl;
    if (!nl.setLinkUpDown("lo", true)) return std::string("cannot bring lo up");
    for (int i = 0; i < kRoutes; ++i) {
      std::string target = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." +
                           std::to_string(i & 0xff) + "/32";
      if (!nl.addRoute(Netlink::Route(target, "", "", ""), "lo", false))
        return std::string("route add failed");
    }
    return std::string();
  }();
  return why;
}

void BM_NetlinkReadRoutes(benchmark::State& state) {
  std::string why = prepare();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Netlink nl;
  size_t count = 0;
  for (auto _ : state) {
    count = 0;
    nl.readRoutes([&](const Netlink::Route& r) { count += r.getIfindex() != 0; }, AF_INET, "", "main", 0);
  }
  if (count < kRoutes) state.SkipWithError("routes missing from the dump");
  state.counters["routes"] = static_cast<double>(count);
}

void BM_IpRouteShow(benchmark::State& state) {
  std::string why = prepare();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    FILE* p = ::popen("ip route show table main", "r");
    if (!p) {
      state.SkipWithError("popen failed");
      return;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) ++lines;
    ::pclose(p);
  }
  state.counters["routes"] = static_cast<double>(lines);
}

}  // namespace

BENCHMARK(BM_NetlinkReadRoutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpRouteShow)->Unit(benchmark::kMillisecond);
