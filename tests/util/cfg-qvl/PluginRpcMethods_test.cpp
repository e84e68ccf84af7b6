// The plug-in's methods on the real local JSON-RPC socket, as the shell's
// "policy", "peer search" and "tunnel" commands call them: the policy cache
// cleared and dumped (into a state file only under a plain name), the
// resolved bypass hosts, the learned MAC addresses, the peer search, the
// tunnel requests queued for the protocol thread and "has_tunnels" from the
// data plane's "encrypt_sadb" rows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AgentSocket.h"
#include "Background.h"
#include "PluginPeersFixture.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "usermode/hip_sadb.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

using namespace plugintest;
using namespace std::chrono_literals;
using velomar::test::waitFor;

// One call's reply: the "result" member's text as sent, or the error.
struct Reply {
  // Becomes true only in the last step of Caller::call. With no reply or a badly framed one it
  // stays false with code 0, so a test that expects -32602 can tell those failures from a real
  // error reply.
  bool ok = false;
  std::string result;
  int code = 0;
  std::string message;
  // Parses the text anew at each call and hands the tree to the caller. Pointers taken from it die
  // with the returned owner: a chained parsed()->getObjectValue(...) is good to the end of that
  // full expression, a longer use has to keep the unique_ptr.
  std::unique_ptr<JsonHash> parsed() const { return json(result); }
};

class Caller {
 public:
  Caller() : client_(plugintest::kAgentSocket) {}
  bool connect() { return client_.connect(); }
  // Sends one request and blocks for the reply with the same id. Failures are EXPECTs, since
  // ASSERT cannot be used in a function that returns a value; the caller then gets the Reply as
  // filled so far.
  Reply call(const std::string& method, const std::string& params) {
    Reply reply;
    const int id = client_.sendRequest(method, params);
    EXPECT_GE(id, 0);
    std::unique_ptr<JsonRpcMessage> message(client_.receiveResult(id, 30'000'000));
    EXPECT_TRUE(message) << method;
    if (!message) return reply;
    // An error object ends the call here: such a reply has no "result" member, and the framing
    // check below would fail on it.
    if (const JsonHash* error = message->getObjectValue("error")) {
      reply.code = error->getIntValue("code");
      reply.message = error->getStringValue("message");
      return reply;
    }
    // The frame is {"jsonrpc":"2.0","result":<text>,"id":<id>}: the text as sent.
    const std::string raw = message->toString();
    // The tests compare results byte for byte, including spacing and member order, which a parsed
    // tree would not show. So the result is cut out of the frame's text instead of being printed
    // again from the tree.
    const std::string head = "{\"jsonrpc\":\"2.0\",\"result\":";
    const std::string tail = ",\"id\":" + std::to_string(id) + "}";
    // The size test comes first because it keeps the subtraction from wrapping and head and tail
    // from overlapping. With id 7 the head has 26 characters and the tail 8, so the result {}
    // gives a frame of 36, more than 34, and the cut below is substr(26, 2).
    const bool framed = raw.size() > head.size() + tail.size() && raw.rfind(head, 0) == 0 &&
                        raw.compare(raw.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_TRUE(framed) << raw;
    if (!framed) return reply;
    reply.ok = true;
    reply.result = raw.substr(head.size(), raw.size() - head.size() - tail.size());
    return reply;
  }

 private:
  JsonRpcClient client_;
};

// The methods reach the process's plug-in: the test's model is handed to it.
class RpcMethodsTest : public PeersTest {
 protected:
  // The process-wide instance that the served methods work on, as opposed to plugin(), the
  // fixture's own. What a test puts into one is not in the other until it is handed over.
  static HipConfigPlugin& process() { return *HipConfigPlugin::getInstance(); }
  // Copies the shared pointer, not the model: afterwards both plug-ins hold the same object, and a
  // change made to a peer through either is seen by both. Both locks are held, the fixture's taken
  // first.
  void share() {
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    qvl::ScopedLock guard(process().hipcfgmap_rwlock);
    process().overlay_config = plugin().overlay_config;
  }
  // The singleton outlives the test, so the model is taken from it again; a later test that counts
  // on having no model at its start would otherwise find this one.
  ~RpcMethodsTest() override {
    qvl::ScopedLock guard(process().hipcfgmap_rwlock);
    process().overlay_config.reset();
  }
  // Runs `body` with a client of the methods served on the profile's socket.
  void serve(const std::function<void(Caller&)>& body) {
    process();  // its statistics view exists before any row is written
    velomar::test::runInPrivateMounts([&] {
      velomar::test::useProfile();
      JsonRpcServer server(plugintest::kAgentSocket);
      ASSERT_TRUE(server.listen());
      // Connecting before the socket listens would fail, so the client waits for it.
      ASSERT_TRUE(waitFor(plugintest::agentSocketListening, 30s));
      Caller caller;
      ASSERT_TRUE(caller.connect());
      body(caller);
      // Reached even when an ASSERT fails in the body, since that returns from the body alone. The
      // server is stopped before it goes out of scope.
      server.shutdownAndWait();
    });
  }
  // Empties the request queue and returns the texts in queue order, so a second call shows just
  // what came in between. Expected texts go through the same canonical() before they are compared.
  static std::vector<std::string> queued() {
    std::vector<std::string> out;
    std::unique_ptr<JsonHash> taken[16];
    // Takes batches of up to 16 until one comes back empty. With full batches, 255 requests need
    // 15 of 16 and one of 15, then the call that returns 0.
    for (unsigned n; (n = process().getHipdRequestQueue()->dequeue(taken, 16)) > 0;)
      for (unsigned i = 0; i < n; ++i) out.push_back(canonical(taken[i]->toString()));
    return out;
  }
};

in6_addr hitOfPluginRpcMethods(const char* text) {
  in6_addr a{};
  IPAddress(text).copyTo(a);
  return a;
}

// Two flows in the process's policy cache.
void fillCache(PolicyCache& cache) {
  cache.initialize(100);
  qvl::ScopedLock guard(cache.lock);
  for (int n = 1; n <= 2; ++n) {
    PolicyKey k;
    k.pg_id = 3;
    k.ip_dst = IPAddress("10.0.0." + std::to_string(n));
    PolicyEntry e;
    e.action = TX_PG;
    cache._add(k, e);
  }
}

// Names of the direct entries, in a set because a directory is read in no fixed order. Files in
// subfolders or beside the folder do not show up here.
std::set<std::string> stateFiles(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST_F(RpcMethodsTest, PolicyCacheDumpedClearedAndWrittenOnlyUnderAPlainName) {
  VELOMAR_REQUIRE_ROOT();
  fillCache(process().policy_cache);
  const std::string folder = dir_.path() + "/state";
  serve([&](Caller& rpc) {
    // As the shell's "policy dump" asks: no params.
    Reply dump = rpc.call("dump_policy_cache", "");
    ASSERT_TRUE(dump.ok);
    EXPECT_EQ(dump.result.rfind("{\"policy_cache\": {\"num_entries\":2,", 0), 0u) << dump.result;
    EXPECT_EQ(dump.parsed()->getObjectValue("policy_cache")->getArrayValue("entries")->size(), 2u);
    // The baseline is read while the server runs, so files already there from its start are not
    // taken for written dumps.
    const std::set<std::string> before = stateFiles(folder);

    // In the raw string \t stays a backslash and a t; it becomes a tab when the JSON is parsed.
    Reply blank = rpc.call("dump_policy_cache", R"({"write_to_file": "  \t"})");
    EXPECT_EQ(blank.result, dump.result) << "a name of blanks is no file";

    struct Bad {
      const char* name;
      const char* params;
    };
    const Bad bad[] = {
        {"up a folder", R"({"write_to_file": "../escaped"})"},
        {"a path", R"({"write_to_file": "sub/file"})"},
        {"absolute", R"({"write_to_file": "/tmp/file"})"},
        {"dot", R"({"write_to_file": "."})"},
        {"dot dot, blanks trimmed", R"({"write_to_file": " .. "})"},
        {"a NUL", R"({"write_to_file": "name\u0000tail"})"},
    };
    for (const Bad& c : bad) {
      SCOPED_TRACE(c.name);
      const Reply r = rpc.call("dump_policy_cache", c.params);
      EXPECT_FALSE(r.ok);
      // -32602 is JSON-RPC's "Invalid params".
      EXPECT_EQ(r.code, -32602);
      EXPECT_EQ(stateFiles(folder), before) << "nothing written";
    }
    // The folder listing cannot show this one: "../escaped" seen from the state folder is a file
    // next to it.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escaped"));

    // The blanks around the name are trimmed, so the file is "cache_dump", and the reply says it
    // is ready instead of carrying the dump.
    const Reply written = rpc.call("dump_policy_cache", R"({"write_to_file": " cache_dump "})");
    EXPECT_EQ(written.result, R"({"ready":true})");
    EXPECT_EQ(readText(folder + "/cache_dump").rfind("Cache entries: 2 ", 0), 0u);

    const Reply cleared = rpc.call("clear_policy_cache", "");
    EXPECT_EQ(cleared.result, R"({"original_size":2,"cleared_size":0})");
    // An empty parameter array counts as no file name: the dump comes back in the reply.
    dump = rpc.call("dump_policy_cache", "[]");
    EXPECT_EQ(dump.parsed()->getObjectValue("policy_cache")->getIntValue("num_entries"), 0);
  });
  // The cache belongs to the singleton and would keep its state for later tests. Standing after
  // serve(), this also runs when an ASSERT ended the body early.
  process().policy_cache.clear();
}

TEST_F(RpcMethodsTest, ResolvedBypassHostsAndKnownMacs) {
  VELOMAR_REQUIRE_ROOT();
  full(peerChannels({{20, "2001:10::20"}}));
  std::shared_ptr<M2OverlayConfig> shared;
  {
    // The lock covers the copy of the pointer. The model is then edited without it, which works
    // because the served plug-in does not get the model before share().
    qvl::ScopedLock pluginLock(plugin().hipcfgmap_rwlock);
    shared = plugin().overlay_config;
  }
  M2OverlayConfig& model = *shared;
  for (const char* name : {"b.example", "we\"ird\\name", "a.example"})
    model.bypassHosts[name] = std::make_shared<M2BypassHost>(900, model.localPeer, name, "bypass");
  model.bypassHosts["b.example"]->resolvedIPs = {IPAddress("192.0.2.7"), IPAddress("2001:db8::1"),
                                                 IPAddress("192.0.2.5")};
  model.bypassHosts["a.example"]->resolvedIPs = {IPAddress("198.51.100.1")};
  // Learned with the current monotonic time, which is why the dump below can expect an age of 0.
  // It goes into the process's plug-in directly and needs no share().
  process().learnLocalMac(3, MACAddress("02:00:00:00:00:01"), IPAddress("10.0.0.1"), get_monotonic_time());
  serve([&](Caller& rpc) {
    EXPECT_EQ(rpc.call("dump_resolved_devices", "").result, "{}") << "no model yet";
    share();
    const Reply hosts = rpc.call("dump_resolved_devices", "");
    EXPECT_EQ(hosts.result,
              R"({"a.example":["198.51.100.1"],"b.example":["192.0.2.5","192.0.2.7","2001:db8::1"],)"
              R"("we\"ird\\name":[]})");
    EXPECT_NE(hosts.parsed()->getArrayValue("we\"ird\\name"), nullptr) << "the odd name stays valid JSON";

    EXPECT_EQ(rpc.call("dump_known_macs", "").result,
              R"({"known_macs": [{"mac":"02:00:00:00:00:01","age":0,"pg":3}]})");
  });
  // The learned address sits in the singleton, outside the shared model, so dropping the model
  // does not remove it.
  qvl::ScopedLock guard(process().mac_tables_lock);
  process().local_macs.clear();
}

TEST_F(RpcMethodsTest, PeerSearchByUidHitLsiAndUnderlay) {
  VELOMAR_REQUIRE_ROOT();
  full(peerChannels({{20, "2001:10::20"},
                     {30, "2001:10::30"},
                     {40, "2001:10::40"},
                     {50, "2001:10::50", R"(, "ha": {"hit": "2001:10::5a", "lsi": "1.0.0.90"})"}}));
  peer(30)->name = "odd \"name\" \\ here";
  const std::vector<std::string> underlay{"192.0.2.30"};
  peer(30)->setUnderlayIPs(underlay.begin(), underlay.end());
  peer(30)->uid = "QTF@61937#v1.2";  // a dot in a uid is never searched
  peer(40)->uid = "QTF@61937#P4:0";  // nor a colon
  share();
  struct Case {
    const char* name;
    std::string params;
    std::vector<std::string> hits;  // of the peers listed, in order
  };
  // The characters of the text decide what is compared. "v1.2" is part of peer 30's uid and "P4:0"
  // of peer 40's, yet neither is found, as a dot or colon limits the search to addresses. "::50"
  // finds nothing because peer 50 answers as ::5a.
  const Case cases[] = {
      {"no params", "", {}},
      {"empty text", R"({"command": "search", "search": ""})", {}},
      {"another command", R"({"command": "list", "search": "P20"})", {}},
      {"uid fragment", R"({"command": "search", "search": "#P20"})", {"2001:10::20"}},
      {"own uid fragment", R"({"command": "search", "search": "A1B2"})", {"2001:10::12"}},
      {"every HIT",
       R"({"command": "search", "search": "2001"})",
       {"2001:10::12", "2001:10::20", "2001:10::30", "2001:10::40", "2001:10::5a"}},
      {"HIT fragment", R"({"command": "search", "search": "10::2"})", {"2001:10::20"}},
      {"a colon never matches a uid", R"({"command": "search", "search": "P4:0"})", {}},
      {"the HA partner's HIT is the active one", R"({"command": "search", "search": "::50"})", {}},
      {"HA HIT", R"({"command": "search", "search": "::5a"})", {"2001:10::5a"}},
      {"LSI", R"({"command": "search", "search": "1.0.0.2"})", {"2001:10::20"}},
      {"HA LSI", R"({"command": "search", "search": "0.0.90"})", {"2001:10::5a"}},
      {"underlay address", R"({"command": "search", "search": "192.0.2"})", {"2001:10::30"}},
      {"a dot never matches a uid", R"({"command": "search", "search": "v1.2"})", {}},
      {"case matters", R"({"command": "search", "search": "a1b2"})", {}},
  };
  serve([&](Caller& rpc) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Reply r = rpc.call("peer", c.params);
      ASSERT_TRUE(r.ok);
      // Owns the tree that peers and its nodes point into, so it has to live to the end of the
      // loop body.
      const std::unique_ptr<JsonHash> result = r.parsed();
      const JsonArray* peers = result->getArrayValue("peers");
      ASSERT_NE(peers, nullptr) << r.result;
      std::vector<std::string> hits;
      for (const JsonNode* p : *peers) hits.push_back(p->getStringValue("hit"));
      EXPECT_EQ(hits, c.hits);
      EXPECT_EQ(result->getIntValue("num_peers"), static_cast<int>(c.hits.size()));
      // Looks at the raw text, since the parsed tree does not show that num_peers follows the
      // array.
      EXPECT_NE(r.result.find("],\"num_peers\":"), std::string::npos) << r.result;
    }
    const Reply odd = rpc.call("peer", R"({"command": "search", "search": "192.0.2.30"})");
    const std::unique_ptr<JsonHash> parsed = odd.parsed();
    const JsonArray* peers = parsed->getArrayValue("peers");
    ASSERT_NE(peers, nullptr) << odd.result;
    ASSERT_EQ(peers->size(), 1u);
    // Compared after parsing: the quotes and the backslash must have been escaped in the reply and
    // come back unchanged.
    EXPECT_EQ((*peers)[0]->getStringValue("velomar_name"), "odd \"name\" \\ here");
    EXPECT_EQ((*peers)[0]->getStringValue("qtf_uid"), "QTF@61937#v1.2");
  });
}

TEST_F(RpcMethodsTest, TunnelCommandsQueueTheirRequests) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* params;
    const char* request;  // as queued
    const char* label;
    bool logged;
  };
  // The queued request is built from known parameters, not copied: "peer_hits" becomes "hits",
  // "all" is dropped, and in the last case a stray "cmd" of "open" does not override the command
  // "readdress". Probes are the one command here that leaves no log line.
  const Case cases[] = {
      {R"({"command": "open", "peer_hits": ["2001:10::20"]})", R"({"cmd":"open","hits":["2001:10::20"]})",
       "open_tunnels", true},
      {R"({"command": "probe", "peer_hits": ["2001:10::20", "2001:10::30"]})",
       R"({"cmd":"probe","hits":["2001:10::20","2001:10::30"]})", "probe_tunnels", false},
      {R"({"command": "close"})", R"({"cmd":"close"})", "close_tunnels", true},
      {R"({"command": "rekey", "all": true})", R"({"cmd":"rekey"})", "rekey_tunnels", true},
      {R"({"command": "readdress", "peer_hit": "2001:10::20", "ip": "192.0.2.9", "ifindex": 3,)"
       R"( "peer_hits": ["2001:10::20"]})",
       R"({"cmd":"readdress","peer_hit":"2001:10::20","ip":"192.0.2.9","ifindex":3,"hits":["2001:10::20"]})",
       "readdress tunnel", true},
      {R"({"command": "readdress", "cmd": "open"})", R"({"cmd":"readdress"})", "readdress tunnel", true},
  };
  serve([&](Caller& rpc) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.params);
      // Lines of the case before would otherwise be counted again below.
      capture.lines.clear();
      const Reply r = rpc.call("tunnel", c.params);
      EXPECT_EQ(r.result, std::string("{\"response\":\"") + c.label + "\"}");
      // Exactly one request per call; reading the queue also empties it for the next case.
      EXPECT_EQ(queued(), std::vector<std::string>{canonical(c.request)});
      EXPECT_EQ(countLogged(capture.snapshot(), "Tunnel request received"), c.logged ? 1 : 0);
    }
  });
}

TEST_F(RpcMethodsTest, TunnelErrors) {
  VELOMAR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* params;
    const char* message;
    const char* logged;
  };
  const Case cases[] = {
      {"no params", "", "missing required parameters", "JsonRpcHipMsgHandler() missing params"},
      {"params not an object", R"(["open"])", "missing required parameters",
       "JsonRpcHipMsgHandler() missing params"},
      {"unknown command", R"({"command": "status"})", "missing required command parameter",
       "JsonRpcHipMsgHandler() missing command"},
      {"no command", R"({"peer_hits": []})", "missing required command parameter",
       "JsonRpcHipMsgHandler() missing command"},
  };
  serve([&](Caller& rpc) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      capture.lines.clear();
      const Reply r = rpc.call("tunnel", c.params);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.code, -32602);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(countLogged(capture.snapshot(), c.logged), 1);
      EXPECT_TRUE(queued().empty());
    }

    // 255 requests wait: the next one is refused and dropped.
    for (int i = 0; i < 255; ++i) {
      auto request = std::make_unique<JsonHash>();
      request->add("cmd", "probe");
      // Each of the 255 must be accepted, or the refusal below would not prove where the limit
      // lies.
      ASSERT_TRUE(process().enqueueHipdRequest(request));
    }
    const Reply full = rpc.call("tunnel", R"({"command": "open", "peer_hits": ["2001:10::20"]})");
    // -32603 is JSON-RPC's "Internal error": the parameters were fine, the queue was full.
    EXPECT_EQ(full.code, -32603);
    EXPECT_EQ(full.message, "unable to enqueue request");
    const std::vector<std::string> left = queued();
    EXPECT_EQ(left.size(), 255u);
    // The last one is still a probe, and with the count of 255 this shows that the refused "open"
    // neither got in nor pushed out a waiting request. Reading them also leaves the queue empty
    // for later tests.
    EXPECT_EQ(left.back(), canonical(R"({"cmd":"probe"})"));
  });
}

// The data plane's rows of "encrypt_sadb" as the plug-in's statistics view
// reads them: one per outbound association, keyed by pid, id and HIT.
const tmcol kEncryptKeys[] = {{"pid", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                              {"id", 4, 4, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                              {"hit", 16, 8, TMCOL_TYPE_ADDR, TMCOL_RULE_KEY},
                              {nullptr, 0, 0, 0, TMCOL_RULE_END}};

TEST_F(RpcMethodsTest, HasTunnelsFromTheOutboundAssociations) {
  VELOMAR_REQUIRE_ROOT();
  full(peerChannels({{20, "2001:10::20"}, {30, "2001:10::30"}, {40, "2001:10::40"}}));
  // Three kinds of peer: 20 has an overlay policy, 30 has none, and 40 has one but also asks for a
  // user.
  peer(20)->flags = M2Peer::kOverlayPolicy;
  peer(40)->flags = M2Peer::kOverlayPolicy;
  peer(40)->userAuth = std::make_unique<M2UserAuth>();  // and no valid user token
  share();
  struct Case {
    const char* name;
    std::vector<const char*> rows;
    bool localAuth;
    bool ignoreUauth;
    bool up;
  };
  const Case cases[] = {
      {"no association", {}, false, false, false},
      {"a peer without an overlay policy", {"2001:10::30"}, false, false, false},
      {"an unknown HIT", {"2001:10::99"}, false, false, false},
      {"a peer with a policy", {"2001:10::30", "2001:10::20"}, false, false, true},
      {"the peer needs a user it has not", {"2001:10::40"}, false, false, false},
      {"... unless told to ignore it", {"2001:10::40"}, false, true, true},
      {"this device needs a user it has not", {"2001:10::20"}, true, false, false},
      {"... unless told to ignore it", {"2001:10::20"}, true, true, true},
  };
  serve([&](Caller& rpc) {
    tmstat::table<sadb_encrypt_row> table(tmstat::Singleton::getSegment(), "encrypt_sadb", kEncryptKeys);
    // Counts on across the cases: pid is 1 in every row and HITs recur, so the id is what keeps
    // the row keys distinct.
    uint32_t id = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Lives for one case, so that its rows do not count in the next. The case of 2001:10::40
      // expects false right after one with a row for 2001:10::20, which would make it true.
      std::vector<tmstat::row<sadb_encrypt_row>> rows;
      for (const char* hit : c.rows) {
        sadb_encrypt_row r{};
        r.pid = 1;
        r.id = ++id;
        r.hit = hitOfPluginRpcMethods(hit);
        rows.emplace_back(table, &r);
      }
      {
        // The server is running and may read the model from its own thread, so the change is made
        // under the plug-in's lock.
        qvl::ScopedLock guard(process().hipcfgmap_rwlock);
        if (c.localAuth) {
          process().overlay_config->localPeer->userAuth = std::make_unique<M2UserAuth>();
        } else {
          // Undoes what an earlier case may have set, so the cases do not depend on their order.
          process().overlay_config->localPeer->userAuth.reset();
        }
      }
      // The first raw string ends before the closing brace, which either branch then adds: with
      // the flag the text is {"command": "has_tunnels", "ignore_uauth": true}.
      const std::string params =
          std::string(R"({"command": "has_tunnels")") + (c.ignoreUauth ? R"(, "ignore_uauth": true})" : "}");
      const Reply r = rpc.call("tunnel", params);
      EXPECT_EQ(r.result, c.up ? R"({"has_tunnels":true})" : R"({"has_tunnels":false})");
      EXPECT_TRUE(queued().empty()) << "nothing queued";
    }
  });
}

// Calls the fixture's plug-in directly, with no model loaded and no server, so it needs no root.
TEST_F(RpcMethodsTest, WithoutAModelNoTunnelAndNoPeer) {
  EXPECT_FALSE(plugin().hasTunnels(true));
  std::ostringstream out;
  // "2001" finds every listed HIT when a model is there, so the 0 comes from the missing model.
  // Nothing is written to the stream either, not even an empty list.
  EXPECT_EQ(plugin().searchPeers("2001", out), 0);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
