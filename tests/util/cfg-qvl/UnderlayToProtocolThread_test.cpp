// The link manager's selection of veth links in a namespace of the test's
// own reaches the protocol thread through the plug-in: the thread's
// once-a-second work takes it as the daemon's local address list, and the
// daemon's UDP send path sends from each of those addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Netns.h"
#include "Root.h"
#include "SavedDaemonCalls.h"
#include "hip/hip_addr.h"
#include "io/ovs/protocol_thread.h"
#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/pkt_path.h"
#include "usermode/hip_umh_main.h"
#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/hip_conf.h"
#include "util/tmstat.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::TestNetns;
using velomar::test::uniqueIfName;
using velomar::test::VethPair;

struct Local {
  std::string address;
  int if_index;
  int lm_grp;
  bool operator==(const Local& o) const {
    return address == o.address && if_index == o.if_index && lm_grp == o.lm_grp;
  }
};

std::vector<Local> localAddresses() {
  std::vector<Local> out;
  qvl::ScopedLock lock(my_addr_head_mutex);
  for (const hip_addr_entry* e = my_addr_head; e != nullptr; e = e->next)
    if (e->addr.sin6_family != 0)
      out.push_back(
          {IPAddress(reinterpret_cast<const sockaddr*>(&e->addr)).toString(), e->if_index, e->lm_grp});
  return out;
}

// The source address of the next datagram on `fd` within 10 s, "" for none.
std::string nextSource(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return "";
  char data[256];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return "";
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
}

TEST(UnderlayToProtocolThread, SelectedVethLinksBecomeTheSourcesTheDaemonSendsFrom) {
  VELOMAR_REQUIRE_ROOT();
  if (io_channel_decl.ctx == nullptr) ASSERT_EQ(hip_tmctx_init(&hip_tmctx_singleton), 0);
  in_addr lsi{};
  inet_pton(AF_INET, "1.2.3.4", &lsi);
  in6_addr hit{};
  inet_pton(AF_INET6, "2001:1a::1", &hit);
  set_lsi_globals(&lsi, &hit);

  // Two links towards one far end: a0-b0 and a1-b1, the far ends in a
  // namespace of their own.
  TestNetns near("ul");
  TestNetns far("ulfar");
  const std::string a0 = uniqueIfName("ula0");
  const std::string b0 = uniqueIfName("ulb0");
  const std::string a1 = uniqueIfName("ula1");
  const std::string b1 = uniqueIfName("ulb1");
  VethPair link0(&near, a0, &far, b0);
  VethPair link1(&near, a1, &far, b1);
  near.ip({"addr", "add", "10.61.1.1/24", "dev", a0});
  near.ip({"addr", "add", "10.61.2.1/24", "dev", a1});
  near.ip({"route", "add", "10.61.9.0/24", "via", "10.61.1.2"});
  far.ip({"addr", "add", "10.61.1.2/24", "dev", b0});
  far.ip({"addr", "add", "10.61.2.2/24", "dev", b1});
  far.ip({"addr", "add", "10.61.9.9/32", "dev", "lo"});
  far.ip({"link", "set", "lo", "up"});
  // The second link's source arrives over the first link: no reverse-path check.
  for (const std::string& dev : {std::string("all"), std::string("default"), b0})
    far.exec({"sysctl", "-qw", "net.ipv4.conf." + dev + ".rp_filter=0"});

  const int receiver = [&] {
    LXNS::ScopedNamespace inFar(far.name(), "receiver");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21061);
    inet_pton(AF_INET, "10.61.9.9", &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
  }();

  LXNS::ScopedNamespace inNear(near.name(), "selection");
  const int if0 = static_cast<int>(if_nametoindex(a0.c_str()));
  const int if1 = static_cast<int>(if_nametoindex(a1.c_str()));
  ASSERT_GT(if0, 0);
  ASSERT_GT(if1, 0);

  // The selection as the link manager sends it: both links carry HIP; a
  // bypass-only link and one without an address are not the daemon's.
  JsonHash message;
  ASSERT_TRUE(JsonUtil::parse(R"({"selected":[
      {"iface":")" + a0 + R"(","ip":"10.61.1.1","traffic":3,"priority":10,"pg_id":1,"lm_groups":[2]},
      {"iface":")" + b0 + R"(","ip":"10.61.7.1","traffic":8,"priority":5,"pg_id":4},
      {"iface":")" + a1 + R"(","ip":"no address","traffic":1,"priority":30,"pg_id":1},
      {"iface":")" + a1 + R"(","ip":"10.61.2.1","traffic":1,"priority":20,"pg_id":1,"lm_groups":[5]}]})",
                              message));
  HipConfigPlugin::getInstance()->selectUnderlay(*message.getArrayValue("selected"));
  // The selection names this test's links: later cases of the process start
  // without one.
  struct ForgetSelection {
    ~ForgetSelection() {
      HipConfigPlugin* p = HipConfigPlugin::getInstance();
      qvl::ScopedLock guard(p->hipcfgmap_rwlock);
      p->lm_status = LinkManagerStatus();
    }
  } forget;

  // The protocol thread with its own work, asking the plug-in itself.
  SavedDaemonCalls saved;
  protocol_thread_ops ops = daemon_protocol_thread_ops();
  ops.init_all_R1_caches = [] {};
  ops.replace_next_R1 = [] {};
  ops.dump_bandwidth_stats = [](hip_proto_threadinfo*, uint64_t) {};
  hip_plugin_for_tests().hipcfg_selectUnderlay = hipcfg_selectUnderlay;
  hip_conf_set_defaults();
  set_g_state(HIP_STATE_STARTED);
  clear_my_addr_head();
  auto thread = std::make_unique<protocol_thread>(0, ops);
  std::thread runner([&] {
    LXNS::ScopedNamespace same(near.name(), "protocol");
    thread->loop();
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (localAddresses().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  set_g_state(HIP_STATE_NONE);
  pkt_queue_notify(thread->input_queue());
  runner.join();
  thread.reset();
  saved.restore();

  EXPECT_EQ(localAddresses(), (std::vector<Local>{{"10.61.1.1", if0, 2}, {"10.61.2.1", if1, 5}}));

  // From each local address the daemon has, through its own UDP send path,
  // to the far end's address that lies behind the first link only.
  io_chan bound = init_udp_bound_socket(AF_INET, 21060, "ul_test");
  ASSERT_GE(bound.fd, 0);
  int n = 0;
  io_chan* chan = filter_channels_by_id(&bound, 1, bound.queue_index, &n);
  ASSERT_EQ(n, 1);
  pktbuf_ring tx{};
  pktbuf_ring done{};
  std::vector<std::string> sources;
  hip_addr_entry* cursor = nullptr;
  sockaddr_in6 source{};
  for (int first = 1; first || cursor != nullptr; first = 0) {
    if (get_addr_from_my_addr_head(AF_INET, reinterpret_cast<sockaddr*>(&source), &cursor) != 0) break;
    pkt_buf* p = pkt_alloc();
    std::memcpy(pkt_data(p, 0), "hip", 3);
    p->len = 3;
    auto* dst = reinterpret_cast<sockaddr_in*>(&p->dst_addr);
    dst->sin_family = AF_INET;
    dst->sin_port = htons(21061);
    inet_pton(AF_INET, "10.61.9.9", &dst->sin_addr);
    p->src_addr = source;
    pktbuf_ring_put(&tx, p);
    sources.push_back(IPAddress(reinterpret_cast<const sockaddr*>(&source)).toString());
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"10.61.1.1", "10.61.2.1"}));
  EXPECT_EQ(send_udp_batch(chan, &tx, &done), 2);
  std::set<std::string> seen;
  for (size_t i = 0; i < sources.size(); ++i) seen.insert(nextSource(receiver));
  EXPECT_EQ(seen, (std::set<std::string>{"10.61.1.1", "10.61.2.1"}));

  pktbuf_ring_free_all(&tx);
  pktbuf_ring_free_all(&done);
  std::free(chan->name);
  hip_tmdecl_drop(&io_channel_decl, static_cast<tmrow*>(chan->stats));
  std::free(chan);
  ::close(bound.fd);
  ::close(receiver);
  clear_my_addr_head();
}

}  // namespace
