/*
 * Runs the c-ares resolver against a scripted DNS server and checks both the records it returns
 * and the state it leaves behind. Most cases take the same path: give the server a rule for a name
 * and type, create a resolver, query with a time limit, then look at the records, the captured
 * log, the error flag or the questions the server counted. The rule has to be in place before the
 * query that relies on it. These cases need root; the address chain case at the end needs neither
 * root nor a server.
 */
#include "vantor-common/qvl-basic/dns/DNSResolvAres.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/DnsTestServer.h"
#include "support/Netns.h"
#include "support/PrivateMounts.h"
#include "support/Root.h"
#include "vantor-common/qvl-basic/dns/DNSLog.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

using velomar::test::DnsTestServer;
using velomar::test::TestNetns;
using velomar::test::VethPair;

namespace {

// In microseconds, the unit of get_monotonic_time, so three seconds.
constexpr long kTimeout = 3000000;

// Looks for a part of a line, so a test can name the stable words of a message and ignore the
// details around them.
bool loggedDNSResolvAres(const GlobalCapture& capture, const std::string& text) {
  for (const auto& l : capture.lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

TEST(DNSResolvAres, AnswersThroughChosenServerInterfaceAndSource) {
  VELOMAR_REQUIRE_ROOT();
  // The configured name server given here is not the one the test server answers on, so an answer
  // proves that setNameservers replaced it.
  velomar::test::withTestDns("192.0.2.1", [](DnsTestServer& dns, const std::string& clientIf) {
    dns.setRule("h.test", 1,
                {DnsTestServer::Reply::Answers,
                 {velomar::test::dnsA("10.1.0.1", 60), velomar::test::dnsA("10.1.0.2", 60),
                  velomar::test::dnsA("10.1.0.3", 60)}});
    dns.setRule("h.test", 28, {DnsTestServer::Reply::Answers, {velomar::test::dnsAAAA("2001:db8::7", 120)}});
    dns.setRule("_ifmap._tcp.corp.test", 33,
                {DnsTestServer::Reply::Answers, {velomar::test::dnsSRV(10, 5, 8443, "mgr.corp.test", 300)}});
    auto r = DNSResolv::createResolver();
    ASSERT_TRUE(r->setNameservers({IPAddress(std::string("10.53.0.1"))}));
    ASSERT_TRUE(r->setLocalInterface(clientIf));
    ASSERT_TRUE(r->setLocalIP(IPAddress(std::string("10.53.0.2"))));

    auto a = r->query("h.test", "A", kTimeout);
    ASSERT_EQ(a.size(), 3u);
    // The records keep the order in which the server listed them.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a[i].getA().toString(), "10.1.0." + std::to_string(i + 1));
    EXPECT_EQ(a[0].getTTL(), 60u);

    auto hosts = r->queryHost("h.test", std::vector<std::string>{"A", "AAAA"}, kTimeout);
    // The three A records come first and the AAAA record fourth, in the order of the types asked
    // for.
    ASSERT_EQ(hosts.size(), 4u);
    EXPECT_EQ(hosts[3].toString(), "2001:db8::7");

    auto srv = r->query("_ifmap._tcp.corp.test", "SRV", kTimeout);
    ASSERT_EQ(srv.size(), 1u);
    EXPECT_EQ(srv[0].getSRV(),
              std::make_tuple(uint16_t{10}, uint16_t{5}, uint16_t{8443}, std::string("mgr.corp.test")));

    // Each question the server saw must carry the local address set above, whichever of the
    // queries sent it.
    for (const auto& s : dns.sources()) EXPECT_EQ(s, "10.53.0.2");
    std::vector<IPAddress> servers;
    ASSERT_TRUE(r->getNameservers(servers));
    EXPECT_EQ(servers, std::vector<IPAddress>{IPAddress(std::string("10.53.0.1"))});
  });
}

TEST(DNSResolvAres, NegativeAnswers) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [](DnsTestServer& dns, const std::string&) {
    // The third value is the lifetime sent with a negative answer. With 60 the resolver takes it
    // over; with -1 there is none to take, and the resolver falls back to 3600 seconds.
    dns.setRule("soa.test", 1, {DnsTestServer::Reply::NxDomain, {}, 60});
    dns.setRule("nosoa.test", 1, {DnsTestServer::Reply::NxDomain, {}, -1});
    dns.setRule("fail.test", 1, {DnsTestServer::Reply::ServFail, {}, -1});
    // The level is raised before the queries, so that their debug lines reach the capture.
    dns_detail::logsrc()->set_log_level(QVL_LOGLEVEL_DEBUG);
    GlobalCapture capture;
    auto r = DNSResolv::createResolver();
    struct Case {
      const char* name;
      uint32_t ttl;
    } cases[] = {{"soa.test", 60}, {"nosoa.test", 3600}, {"fail.test", 3600}};
    for (const auto& c : cases) {
      auto rrs = r->query(c.name, 1, kTimeout);
      // A negative answer is not an empty list: it is one record without valid data that carries
      // the name asked for and a lifetime.
      ASSERT_EQ(rrs.size(), 1u) << c.name;
      EXPECT_FALSE(rrs[0].isValid()) << c.name;
      EXPECT_EQ(rrs[0].getTTL(), c.ttl) << c.name;
      EXPECT_EQ(rrs[0].getName(), c.name);
    }
    EXPECT_TRUE(loggedDNSResolvAres(capture, "ares_query_cb"));
    // A server failure is still a reply, so it does not mark the channel as broken; only the
    // silent server in the time-out case leads to that.
    EXPECT_FALSE(r->errorFlag());
  });
}

// A caller reporting a name it could not find says how the look-up ended
// and which server it asked.
TEST(DNSResolvAres, LastFailureSaysHowTheLookupEnded) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [](DnsTestServer& dns, const std::string&) {
    // This name has a rule but no records, which ends as "no answer". The name nosuch.test has no
    // rule at all and ends as "no such name".
    dns.setRule("nodata.test", 1, {DnsTestServer::Reply::Answers, {}, -1});
    dns.setRule("fail.test", 1, {DnsTestServer::Reply::ServFail, {}, -1});
    dns.setRule("quiet.test", 1, {DnsTestServer::Reply::Silent, {}, -1});
    dns.setRule("refused.test", 1, {DnsTestServer::Reply::Refused, {}, -1});
    dns.setRule("h.test", 1, {DnsTestServer::Reply::Answers, {velomar::test::dnsA("10.1.0.1", 60)}});
    const std::vector<IPAddress> server{IPAddress(std::string("10.53.0.1"))};
    struct Case {
      const char* name;
      const char* outcome;
    } cases[] = {{"nosuch.test", "no such name"}, {"nodata.test", "no answer"},
                 {"fail.test", "server failure"}, {"refused.test", "refused"},
                 {"quiet.test", "no reply"},      {"h.test", ""}};
    for (const auto& c : cases) {
      // The last failure is kept outside the resolver objects, so a new resolver alone would not
      // keep one case's outcome out of the next.
      DNSResolv::clearLastFailure();
      auto r = DNSResolv::createResolver();
      r->query(c.name, 1, kTimeout);
      const DNSResolv::Failure failure = DNSResolv::lastFailure();
      EXPECT_EQ(failure.outcome, c.outcome) << c.name;
      // The servers are filled in after a success too, where the outcome is empty.
      EXPECT_EQ(failure.servers, server) << c.name;
    }
  });
}

TEST(DNSResolvAres, RepeatedQuestionAskedOnce) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [](DnsTestServer& dns, const std::string&) {
    dns.setRule("h.test", 1, {DnsTestServer::Reply::Answers, {velomar::test::dnsA("10.1.0.1", 60)}});
    auto r = DNSResolv::createResolver();
    // Two names and two types make four pairs, all of them the same question, so the server must
    // count one query and the caller gets one record.
    auto rrs = r->query(std::vector<std::string>{"h.test", "h.test"}, std::vector<int>{1, 1}, kTimeout);
    EXPECT_EQ(rrs.size(), 1u);
    EXPECT_EQ(dns.queries("h.test", 1), 1);
  });
}

TEST(DNSResolvAres, MalformedAnswerDeliversNothing) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [](DnsTestServer& dns, const std::string&) {
    // The second answer's CNAME points into the header.
    dns.setRule("bad.test", 1,
                {DnsTestServer::Reply::Answers,
                 {velomar::test::dnsA("10.1.0.1", 60), velomar::test::dnsRecordTail(5, 60, {0xC0, 0x02})}});
    GlobalCapture capture;
    auto r = DNSResolv::createResolver();
    // The first record is well formed, yet it is not delivered either: one bad record rejects the
    // whole reply.
    EXPECT_TRUE(r->query("bad.test", 1, kTimeout).empty());
    EXPECT_TRUE(loggedDNSResolvAres(capture, "ares_query_cb received malformed DNS packet"));
    // A malformed reply still shows that the server can be reached, so the channel is kept.
    EXPECT_FALSE(r->errorFlag());
  });
}

TEST(DNSResolvAres, TimeOutRebuildsTheChannel) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [](DnsTestServer& dns, const std::string&) {
    dns.setRule("quiet.test", 1, {DnsTestServer::Reply::Silent, {}, -1});
    dns.setRule("refused.test", 1, {DnsTestServer::Reply::Refused, {}, -1});
    dns.setRule("h.test", 1, {DnsTestServer::Reply::Answers, {velomar::test::dnsA("10.1.0.1", 60)}});
    dns_detail::logsrc()->set_log_level(QVL_LOGLEVEL_DEBUG);
    GlobalCapture capture;
    auto r = DNSResolv::createResolver();
    const long start = get_monotonic_time();
    EXPECT_TRUE(r->query("quiet.test", 1, kTimeout).empty());
    // The query has to use most of its three seconds. The half second of slack allows for timer
    // rounding, while an immediate failure would still be caught.
    EXPECT_GE(get_monotonic_time() - start, 2500000);
    EXPECT_TRUE(loggedDNSResolvAres(capture, "ares_query_cb return an error"));
    EXPECT_TRUE(loggedDNSResolvAres(
        capture, "DNSResolvAres::process_queries error flag raised, recreating ares channel"));
    // The flag is raised by the time-out and is down again once the channel has been rebuilt, so
    // the same resolver can answer the next query.
    EXPECT_FALSE(r->errorFlag());
    EXPECT_EQ(r->query("h.test", 1, kTimeout).size(), 1u);
  });
}

// A stop while the server stays silent ends the look-up unanswered without
// marking the channel broken; a look-up asked while stopping sends nothing;
// after the scope the same resolver answers again.
TEST(DNSResolvAres, AStopEndsALookupInProgress) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("10.53.0.1", [](DnsTestServer& dns, const std::string&) {
    dns.setRule("quiet.test", 1, {DnsTestServer::Reply::Silent, {}, -1});
    dns.setRule("refused.test", 1, {DnsTestServer::Reply::Refused, {}, -1});
    dns.setRule("h.test", 1, {DnsTestServer::Reply::Answers, {velomar::test::dnsA("10.1.0.1", 60)}});
    auto r = DNSResolv::createResolver();
    {
      // The condition turns true once the server has seen the question, so the stop falls in the
      // middle of the look-up and not before it.
      DNSResolv::StopScope stop([&dns] { return dns.queries("quiet.test", 1) > 0; });
      EXPECT_TRUE(r->query("quiet.test", 1, kTimeout).empty());
      EXPECT_FALSE(r->errorFlag());
      // The server's count for quiet.test does not go back to zero, so the condition still holds
      // and this look-up is stopped from its start.
      EXPECT_TRUE(r->query("h.test", 1, kTimeout).empty());
      EXPECT_EQ(dns.queries("h.test", 1), 0);
    }
    EXPECT_FALSE(DNSResolv::stopRequested());
    EXPECT_EQ(r->query("h.test", 1, kTimeout).size(), 1u);
  });
}

TEST(DNSResolvAres, LoopbackResolverIgnoresLocalBinding) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::withTestDns("127.0.0.1", [](DnsTestServer&, const std::string& clientIf) {
    GlobalCapture capture;
    // Built directly and not through createResolver, so initialize has to be called before
    // anything else.
    DNSResolvAres r;
    ASSERT_TRUE(r.initialize());
    EXPECT_TRUE(r.usingLoopbackDnsResolver());
    // A query bound to an outside interface or address could not reach a server on loopback, so
    // both setters refuse and the configuration stays valid.
    EXPECT_FALSE(r.setLocalInterface(clientIf));
    EXPECT_FALSE(r.setLocalIP(IPAddress(std::string("10.53.0.2"))));
    EXPECT_TRUE(
        loggedDNSResolvAres(capture, "DNSResolvAres::setLocalInterface loopback DNS resolver configured"));
    EXPECT_TRUE(r.verifyConfig());
    std::vector<IPAddress> servers;
    ASSERT_TRUE(r.getNameservers(servers));
    EXPECT_EQ(servers, std::vector<IPAddress>{IPAddress::loop4});
  });
}

TEST(DNSResolvAresList, ChainIsReversedAndFreed) {
  std::vector<IPAddress> list = {IPAddress(std::string("10.0.0.1")), IPAddress(std::string("2001:db8::2")),
                                 IPAddress()};
  // Each node goes to the front of the chain, so the last address in the list becomes the head. An
  // invalid address still gets a node, with family 0.
  ares_addr_node* chain = DNSResolvAres::makeAddrList(list);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->family, 0);
  ASSERT_NE(chain->next, nullptr);
  EXPECT_EQ(chain->next->family, AF_INET6);
  std::vector<IPAddress> out;
  DNSResolvAres::printAddrList(chain, &out);
  // The node with family 0 is left out, and the other two come in chain order, the reverse of the
  // list.
  EXPECT_EQ(out, (std::vector<IPAddress>{list[1], list[0]}));
  // The caller owns the chain and frees it through its head; an empty list makes no chain at all,
  // only null.
  DNSResolvAres::freeAddrList(chain);
  EXPECT_EQ(DNSResolvAres::makeAddrList({}), nullptr);
}

}  // namespace
