// The manager's name looked up as the connection does, through the real DNS
// cache and resolver against a test name server: the warning says how the
// look-up ended and which servers were asked, once a minute per outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "map2/conn/ConnTestSupport.h"
#include "map2/conn/DirigonConnection.h"
#include "map2/features/DNSCache.h"
#include "support/DnsTestServer.h"
#include "support/ManualClock.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/RegisteredFeature.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/dns/DNSResolv.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using velomar::test::DnsTestServer;

class ManagerLookup : public ::testing::Test {
 protected:
  ManagerLookup() {
    cache.setRegistred();
    links.setRegistred();
  }

  // One connection round for `host` from the main connection's source; the
  // warning it left (at most one), empty for none.
  std::string round(const std::string& host) {
    log.clear();
    DirigonConnection conn([](char*, unsigned, void*) {});
    EXPECT_EQ(conn.connect(host, 8443, false), DirigonConnection::kNoSocket) << host;
    EXPECT_LE(log.count("Manager host not found"), 1);
    return log.line("Manager host not found");
  }

  conntest::DeviceFolder folder;
  conntest::LogLines log;
  // The links name no servers of their own: those of /etc/resolv.conf are asked.
  conntest::TestLinkManager links;
  velomar::test::RegisteredFeature linkFeature{"LinkManager", &links};
  DNSCacheFeaturePluggableImpl cache;
  velomar::test::RegisteredFeature cacheFeature{"DNSCache", &cache};
  velomar::test::ManualClock clock;
  velomar::test::ScopedClock installed{clock};
};

TEST_F(ManagerLookup, TheWarningSaysWhatTheServersAnswered) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [&](DnsTestServer& dns, const std::string& clientIf) {
    conntest::TestMainConnection main;
    main.setSource(1, "10.53.0.2", clientIf);
    dns.setRule("refused.test", 1, {DnsTestServer::Reply::Refused, {}, -1});
    dns.setRule("quiet.test", 1, {DnsTestServer::Reply::Silent, {}, -1});
    velomar::test::DnsBytes target;
    velomar::test::dnsPutName(target, "elsewhere.test");
    dns.setRule("alias.test", 1,
                {DnsTestServer::Reply::Answers, {velomar::test::dnsRecordTail(5, 60, target)}});
    // The second answer's alias points into the header.
    dns.setRule("bad.test", 1,
                {DnsTestServer::Reply::Answers,
                 {velomar::test::dnsA("10.1.0.1", 60), velomar::test::dnsRecordTail(5, 60, {0xC0, 0x02})}});
    struct Case {
      const char* host;
      const char* outcome;
    } cases[] = {{"nosuch.test", "no such name"},
                 {"refused.test", "refused"},
                 {"quiet.test", "no reply"},
                 {"alias.test", "no address in the answer"},
                 {"bad.test", "malformed reply"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      const std::string line = round(c.host);
      EXPECT_EQ(log.level("Manager host not found"), QVL_LOGLEVEL_WARN) << line;
      EXPECT_EQ(line, std::string("Manager host not found: host=") + c.host +
                          " servers=10.53.0.1 outcome=" + c.outcome);
      EXPECT_EQ(dns.queries(c.host, 1), 1) << line;
    }
    // A look-up the connection's shut-down ends saw nothing to report.
    dns.setRule("stopped.test", 1, {DnsTestServer::Reply::Silent, {}, -1});
    DNSResolv::StopScope stop([&dns] { return dns.queries("stopped.test", 1) > 0; });
    EXPECT_EQ(round("stopped.test"), "");
    EXPECT_EQ(dns.queries("stopped.test", 1), 1);
  });
}

// Once a minute per name and outcome: a new outcome is news at once, the
// same one again waits for the next minute.
TEST_F(ManagerLookup, EachOutcomeIsToldOnceAMinute) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [&](DnsTestServer& dns, const std::string& clientIf) {
    conntest::TestMainConnection main;
    main.setSource(1, "10.53.0.2", clientIf);
    const DnsTestServer::Rule refused{DnsTestServer::Reply::Refused, {}, -1};
    const DnsTestServer::Rule missing{DnsTestServer::Reply::NxDomain, {}, -1};
    struct Step {
      const DnsTestServer::Rule* rule;
      long advance;  // microseconds before the round
      const char* told;
    } steps[] = {
        {&refused, 0, "refused"},       {&missing, 0, "no such name"},     {&refused, 0, nullptr},
        {&missing, 1'000'000, nullptr}, {&refused, 60'000'000, "refused"}, {&refused, 0, nullptr},
    };
    int n = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(++n);
      dns.setRule("flip.test", 1, *s.rule);
      clock.advance(s.advance);
      const std::string line = round("flip.test");
      EXPECT_EQ(line, s.told == nullptr ? std::string()
                                        : std::string("Manager host not found: host=flip.test "
                                                      "servers=10.53.0.1 outcome=") +
                                              s.told);
    }
    EXPECT_EQ(dns.queries("flip.test", 1), n);
  });
}

// Without /etc/resolv.conf c-ares asks 127.0.0.1, a server nobody set: the
// line says the file is missing.
TEST_F(ManagerLookup, AMissingResolverFileIsNamed) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::runInPrivateMounts([&] {
    velomar::test::writableOverlay("/etc");
    ASSERT_TRUE(::unlink("/etc/resolv.conf") == 0 || errno == ENOENT) << std::strerror(errno);
    velomar::test::TestNetns ns("nores");
    ns.ip({"link", "set", "lo", "up"});
    LXNS::ScopedNamespace inside(ns.name(), "test");
    conntest::TestMainConnection main;
    main.setSource(1, "127.0.0.1", "lo");
    // Nobody listens on 127.0.0.1 in the namespace.
    EXPECT_EQ(round("nofile.test"),
              "Manager host not found: host=nofile.test servers=127.0.0.1 (/etc/resolv.conf is missing) "
              "outcome=no reply (connection refused)");
  });
}

}  // namespace
