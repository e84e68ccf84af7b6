/*
 * Tests the common part of the resolvers without a network, by putting a back end with canned
 * answers under it. A query turns names and types into questions on a score board; the back end
 * registers and queues each one, and every process_queries call then answers or drops one of them.
 * Other cases drive a score board by hand, to reach late and unexpected answers. The last two
 * cover the base class on its own and DNSResolvOS.
 */
#include "vantor-common/qvl-basic/dns/DNSResolv.h"

#include <gtest/gtest.h>

#include <deque>

#include "vantor-common/qvl-basic/dns/DNSLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// A back end that answers one open question per process_queries call from
// a table of canned records; names it has no records for are dropped with
// a resolver error.
class FakeResolv : public DNSResolv {
 public:
  std::map<std::pair<std::string, int>, std::vector<DNSRR>> table;
  // Keeps each question that was accepted, in order, and is not emptied when answers go out, so
  // tests can compare the whole history; pending holds only the open ones.
  std::vector<std::pair<std::string, int>> asked;
  std::deque<std::tuple<DNSResolvScoreBoard*, std::string, int>> pending;

  void submit_query(DNSResolvScoreBoard* board, const std::string& name, int type) override {
    // A question that is already on the board is refused here, before it is recorded or queued,
    // and this is what keeps repeats from being asked twice.
    if (!registerQuestion(board, name, type)) return;
    asked.emplace_back(name, type);
    pending.emplace_back(board, name, type);
  }
  bool process_queries() override {
    if (pending.empty()) return false;
    // Copied out of the queue, because pop_front destroys the element while its parts are still
    // needed.
    auto [board, name, type] = pending.front();
    pending.pop_front();
    auto it = table.find({name, type});
    if (it == table.end())
      dropQuestion(board, true);
    else
      answer(board, name, type, 1, it->second);
    return true;
  }
};

DNSRR a(const std::string& name, uint8_t last) {
  return DNSRR(name, 1, 1, 60, {10, 0, 0, last}, 0);
}

class DNSResolvFake : public ::testing::Test {
 protected:
  void SetUp() override {
    r.table[{"h.test", 1}] = {a("h.test", 1), a("h.test", 2)};
    r.table[{"h.test", 28}] = {DNSRR("h.test", 28, 1, 60, DNSRR::Bytes(16, 1), 0)};
    r.table[{"h.test", 255}] = {a("h.test", 3)};
    // A reply to an A question may hold an alias next to the address it leads to, here a CNAME for
    // h.test followed by the A record.
    r.table[{"c.test", 1}] = {DNSRR("c.test", 5, 1, 60, {1, 'h', 4, 't', 'e', 's', 't', 0}, 0),
                              a("h.test", 9)};
    // A record without data stands for a negative answer.
    r.table[{"n.test", 1}] = {DNSRR("n.test", 1, 1, 3600, {}, 0)};
  }
  FakeResolv r;
};

TEST_F(DNSResolvFake, TypeNames) {
  // Unknown type names are dropped and the rest are kept. Matching is case-sensitive, so "aaaa"
  // below asks nothing and is missing from the history, while ANY and * both ask for type 255.
  EXPECT_EQ(DNSResolv::mapTypes({"A", "BOGUS", "SRV"}), (std::vector<int>{1, 33}));
  EXPECT_EQ(r.query("h.test", "AAAA", 1000).size(), 1u);
  EXPECT_TRUE(r.query("h.test", "aaaa", 1000).empty());
  EXPECT_EQ(r.query("h.test", "ANY", 1000).size(), 1u);
  EXPECT_EQ(r.query("h.test", "*", 1000).size(), 1u);
  EXPECT_EQ(r.asked,
            (std::vector<std::pair<std::string, int>>{{"h.test", 28}, {"h.test", 255}, {"h.test", 255}}));
}

TEST_F(DNSResolvFake, EmptyListsAskNothing) {
  // Each name is paired with each type, so an empty list on either side leaves no question to ask.
  EXPECT_TRUE(r.query(std::vector<std::string>{}, std::vector<int>{1}, 1000).empty());
  EXPECT_TRUE(r.query("h.test", std::vector<int>{}, 1000).empty());
  EXPECT_TRUE(r.asked.empty());
}

TEST_F(DNSResolvFake, RepeatedQuestionAskedOnce) {
  auto rrs =
      r.query(std::vector<std::string>{"h.test", "h.test"}, std::vector<std::string>{"A", "A", "AAAA"}, 1000);
  // Two names and three types make six pairs but only two different questions; their answers hold
  // two A records and one AAAA record.
  EXPECT_EQ(r.asked.size(), 2u);
  ASSERT_EQ(rrs.size(), 3u);
  EXPECT_EQ(rrs[0].getA().toString(), "10.0.0.1");
  EXPECT_EQ(rrs[1].getA().toString(), "10.0.0.2");
  EXPECT_EQ(rrs[2].getType(), 28);
}

TEST_F(DNSResolvFake, QueryHostKeepsOnlyAddresses) {
  auto hosts = r.queryHost("c.test", std::vector<std::string>{"A"}, 1000);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].toString(), "10.0.0.9");
  // The negative record gives no host address, although a plain query for the same name still
  // returns it.
  EXPECT_TRUE(r.queryHost("n.test", std::vector<int>{1}, 1000).empty());
  EXPECT_EQ(r.query("n.test", 1, 1000).size(), 1u);
}

TEST_F(DNSResolvFake, FailedQuestionRaisesFlagAndDeliversNothing) {
  int calls = 0;
  // A dropped question does not run the callback, not even with an empty list; only the error flag
  // tells the caller.
  r.query("missing.test", std::vector<int>{1}, 1000, [&](const std::vector<DNSRR>&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r.errorFlag());
  // One failed question does not hold back the others: both records of h.test arrive.
  auto rrs = r.query(std::vector<std::string>{"missing.test", "h.test"}, std::vector<int>{1}, 1000);
  EXPECT_EQ(rrs.size(), 2u);
}

TEST_F(DNSResolvFake, CallbackRunsOncePerAnswer) {
  std::vector<size_t> sizes;
  r.query(std::vector<std::string>{"h.test"}, std::vector<std::string>{"A", "AAAA"}, 1000,
          [&](const std::vector<DNSRR>& rrs) { sizes.push_back(rrs.size()); });
  // The A answer brings two records in one call and the AAAA answer one record in another.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 1}));
}

TEST(DNSResolvScoreBoard, UnexpectedResponseIsStillDelivered) {
  dns_detail::logsrc()->set_log_level(QVL_LOGLEVEL_DEBUG);
  GlobalCapture capture;
  FakeResolv r;
  size_t delivered = 0;
  auto* board = new DNSResolvScoreBoard(
      &r, [&](const std::vector<DNSRR>& rrs) { delivered += rrs.size(); }, 0);
  board->incRefCount();
  EXPECT_TRUE(board->submitQuery("x.test", 1, 1));
  EXPECT_FALSE(board->submitQuery("x.test", 1, 1));
  // False only reports that this question was not open; the record reaches the callback all the
  // same.
  EXPECT_FALSE(board->processResponse("other.test", 1, 1, {a("other.test", 1)}));
  EXPECT_EQ(delivered, 1u);
  EXPECT_TRUE(board->processResponse("x.test", 1, 1, {}));
  delete board;
  bool logged = false;
  for (const auto& l : capture.lines)
    logged = logged ||
             l.content.find("DNSResolvScoreBoard::processResponse unexpected response") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(DNSResolvScoreBoard, WaitEndsAtDeadlineAndStopsDelivery) {
  FakeResolv r;
  size_t delivered = 0;
  // The deadline is a point on the monotonic clock and not a duration, here 20 ms from now.
  auto* board = new DNSResolvScoreBoard(
      &r, [&](const std::vector<DNSRR>& rrs) { delivered += rrs.size(); }, get_monotonic_time() + 20000);
  board->submitQuery("x.test", 1, 1);
  EXPECT_FALSE(board->wait());
  // The late answer still closes its question, hence true, but after the wait has ended its
  // records no longer reach the callback.
  EXPECT_TRUE(board->processResponse("x.test", 1, 1, {a("x.test", 1)}));
  EXPECT_EQ(delivered, 0u);
  delete board;
}

TEST(DNSResolvBase, WithoutBackEndAnswersNothing) {
  DNSResolv r;
  std::vector<IPAddress> servers;
  // The base class answers with false or an empty list, so a caller needs no special case for a
  // missing back end.
  EXPECT_FALSE(r.getNameservers(servers));
  EXPECT_FALSE(r.setNameservers({}));
  EXPECT_FALSE(r.setLocalInterface("eth0"));
  EXPECT_FALSE(r.setLocalIP(IPAddress()));
  EXPECT_TRUE(r.query("h.test", 1, 1000).empty());
}

TEST(DNSResolvOS, AnswersAddressesOfTheAskedFamily) {
  DNSResolvOS r;
  // A numeric address needs no name server. It is returned only for its own family, so the AAAA
  // query below finds nothing.
  auto v4 = r.query("127.0.0.1", 1, 1000000);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].getA().toString(), "127.0.0.1");
  EXPECT_EQ(v4[0].getTTL(), 300u);
  EXPECT_TRUE(r.query("127.0.0.1", 28, 1000000).empty());

  GlobalCapture capture;
  // Type 15 is not an address type: the resolver logs that and returns an empty list.
  EXPECT_TRUE(r.query("127.0.0.1", 15, 1000000).empty());
  bool logged = false;
  for (const auto& l : capture.lines)
    logged = logged || l.content.find("DNSResolvOS: unsupported query type") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
