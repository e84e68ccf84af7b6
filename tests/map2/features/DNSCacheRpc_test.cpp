// The DNS cache's local methods as the shell and the plug-in call them, over
// a socket of the test's own, answered by the feature the agent registers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "map2/features/DNSCache.h"
#include "map2/features/LocalRpc.h"
#include "support/DnsTestServer.h"
#include "support/Root.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

using featuretest::Rpc;

// Calls the DNS cache's local methods for dumping, flushing and resolving, and compares the reply
// text. Tests put records straight into the shared cache, mostly made by this helper, then ask
// through Rpc. The cache outlives each test, so the fixture empties it afterwards and points the
// configuration directory at a temporary folder. The last test also resolves misses through a DNS
// server of its own.
DNSRR aRecord(const std::string& name, const std::string& ip) {
  const IPAddress a(ip);
  // An A record holds four bytes, so the text must be an IPv4 address.
  return DNSRR(name, DNSRR::RR_A, DNSRR::RR_IN, 600, DNSRR::Bytes(a.bytes(), a.bytes() + 4),
               get_monotonic_time());
}

class DNSCacheRpc : public ::testing::Test {
 protected:
  // Members are built before this body runs, so QVL_CONFIG_DIR already names the temporary folder
  // when the paths are reset.
  DNSCacheRpc() { DeviceUtils::resetPaths(); }
  ~DNSCacheRpc() override {
    cache.flush("");
    DeviceUtils::resetPaths();
  }
  velomar::test::TempDir folder{"dnscache"};
  // Declared after the folder because it uses its path; it is also destroyed first.
  velomar::test::ScopedEnv configDir{"QVL_CONFIG_DIR", folder.path().c_str()};
  DNSCacheFeaturePluggableImpl& cache = DNSCacheFeaturePluggableImpl_ementation;
};

TEST_F(DNSCacheRpc, DumpAndFlush) {
  Rpc rpc;
  // The dump is compared whole, so a record left by anything earlier would break it.
  cache.flush("");
  for (const char* name : {"cd.ef", "x.cd.ef", "y.x.cd.ef"}) cache.inject(aRecord(name, "10.0.0.1"));
  EXPECT_EQ(
      rpc.call("dns_cache_dump", ""),
      R"({"cache":"cd.ef 600 IN A 10.0.0.1\nx.cd.ef 600 IN A 10.0.0.1\ny.x.cd.ef 600 IN A 10.0.0.1\n"})");
  // The cases share the cache and depend on their order. The two refused calls remove nothing;
  // "*.cd.ef" then takes x.cd.ef and y.x.cd.ef but not cd.ef itself, its repeat finds none, and
  // the empty object removes the last record.
  struct Case {
    const char* params;
    std::string reply;
  } cases[] = {
      {"", R"(error {"code":-32602,"message":"missing params"})"},
      {R"(["*"])", R"(error {"code":-32602,"message":"missing params"})"},
      {R"({"pattern":"*.cd.ef"})", R"({"records_removed":2})"},
      {R"({"pattern":"*.cd.ef"})", R"({"records_removed":0})"},
      {R"({})", R"({"records_removed":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(rpc.call("dns_cache_flush", c.params), c.reply);
  }
  EXPECT_EQ(rpc.call("dns_cache_dump", "{}"), R"({"cache":""})");
}

TEST_F(DNSCacheRpc, ResolveHostnameFromTheStoreByFamily) {
  Rpc rpc;
  cache.inject(aRecord("mgr.test", "10.0.0.7"));
  // An unknown family is not an error: the stored IPv4 address still comes back. Literal addresses
  // are returned without any record for them.
  struct Case {
    const char* params;
    std::string reply;
  } cases[] = {
      {R"({})", R"(error {"code":-32602,"message":"missing name"})"},
      {R"({"name":""})", R"(error {"code":-32602,"message":"missing name"})"},
      {R"({"name":"mgr.test","address_family":"AF_INET"})", R"({"ips":["10.0.0.7"]})"},
      {R"({"name":"mgr.test","address_family":"anything"})", R"({"ips":["10.0.0.7"]})"},
      {R"({"name":"10.1.2.3"})", R"({"ips":["10.1.2.3"]})"},
      {R"({"name":"2001:db8::9","address_family":"AF_INET6"})", R"({"ips":["2001:db8::9"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(rpc.call("resolve_hostname", c.params), c.reply);
  }
}

// Without a family a name cached with only IPv4 addresses is asked again.
TEST_F(DNSCacheRpc, ResolveHostnameResolvesAMissThroughTheHostsResolver) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [&](velomar::test::DnsTestServer& dns, const std::string&) {
    dns.setRule("relay.test", 1,
                {velomar::test::DnsTestServer::Reply::Answers, {velomar::test::dnsA("10.1.0.1", 60)}});
    // Type 28 is AAAA, as type 1 above is A.
    dns.setRule("relay.test", 28,
                {velomar::test::DnsTestServer::Reply::Answers, {velomar::test::dnsAAAA("2001:db8::1", 60)}});
    Rpc rpc;
    cache.inject(aRecord("relay.test", "10.1.0.1"));
    EXPECT_EQ(rpc.call("resolve_hostname", R"({"name":"relay.test"})"),
              R"({"ips":["10.1.0.1","2001:db8::1"]})");
    // The stored A record did not settle the call, so the server was asked for AAAA once.
    EXPECT_EQ(dns.queries("relay.test", 28), 1);
    EXPECT_EQ(rpc.call("resolve_hostname", R"({"name":"relay.test","address_family":"AF_INET6"})"),
              R"({"ips":["2001:db8::1"]})");
    // Still one: the AAAA answer was stored by the first call and serves this one.
    EXPECT_EQ(dns.queries("relay.test", 28), 1);
    // A failed resolution is an empty answer, not an error.
    EXPECT_EQ(rpc.call("resolve_hostname", R"({"name":"none.test"})"), R"({"ips":[]})");
  });
}

}  // namespace
