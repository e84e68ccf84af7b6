// The protocol thread's periodic work between two engines on an injected
// clock: retransmissions and state time-outs, keep-alives and the user
// token, closing on request, relay probes, automatic connections, the
// underlay selection and the rows of "hip_assoc_events".
#include "protocol/hip_main.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HipEngines.h"
#include "ManualClock.h"
#include "hip/hip_addr.h"
#include "io/ovs/protocol_thread.h"
#include "usermode/hip_sadb.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace velomar::test {
namespace {

// The injected clock counts in microseconds, so a time in seconds is multiplied by this before it
// reaches `clock.advance`: 76 * kSecond moves the clock 76 seconds.
constexpr int64_t kSecond = 1'000'000;
using Ev = std::pair<int, int>;

// True when one captured line contains `text` anywhere; the rest of that line and its position in
// the log are not compared, so callers pass only the part they care about.
bool loggedHipMain(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// Marked deleted (the database keeps it for a grace period) or gone.
bool sa_gone(uint32_t spi) {
  // The state is read under the entry's shared lock. A null lookup returns before that, as there
  // is then no entry whose lock could be taken.
  sadb_entry* e = hip_sadb_lookup_spi(spi);
  if (!e) return true;
  qvl::SharedLock lock(e->lock);
  return e->state == DELETED;
}

std::string hit_text_hip_main(const in6_addr& hit) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &hit, text, sizeof text);
  return text;
}

// The rows of "hip_assoc_events" as the statistics store shows them, each
// as column name -> text.
std::vector<std::map<std::string, std::string>> event_rows() {
  // Dumps the table as text and parses it back. The first line that is neither blank nor a ruler
  // gives the column names, and later lines are matched to them word by word, so the result
  // depends on no fixed column order.
  std::ostringstream out;
  tmstat::dumpScope(tmstat_singleton_getstore(), out, "hip_assoc_events");
  std::istringstream in(out.str());
  std::vector<std::string> names;
  std::vector<std::map<std::string, std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // Skips blank lines and rulers. A ruler is known by its first word alone, which holds nothing
    // but '=' and '-'.
    if (w.empty() || w[0].find_first_not_of("=-") == std::string::npos) continue;
    if (names.empty()) {
      names = w;
      continue;
    }
    // A row whose word count differs from the header's cannot be matched to its columns and is
    // dropped whole. A column value with a space in it would therefore make its row vanish from
    // the result rather than shift the values.
    if (w.size() != names.size()) continue;
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < w.size(); ++i) row[names[i]] = w[i];
    rows.push_back(row);
  }
  return rows;
}

// (event, reason) of the rows written for a local identity, oldest first.
std::vector<std::pair<int, int>> events_of(const in6_addr& local_hit) {
  std::vector<std::pair<int, int>> out;
  auto rows = event_rows();
  // Sorted by number, not as text: as strings "10" would come before "9", and `back()`, which the
  // tests take for the latest event, would be the wrong row.
  std::sort(rows.begin(), rows.end(),
            [](const auto& x, const auto& y) { return std::stoul(x.at("seq")) < std::stoul(y.at("seq")); });
  for (const auto& r : rows)
    if (r.count("local_hit") && r.at("local_hit") == hit_text_hip_main(local_hit))
      out.emplace_back(std::stoi(r.at("event")), std::stoi(r.at("reason")));
  return out;
}

std::vector<uint8_t> typesHipMain(const std::vector<EnginePacket>& packets) {
  std::vector<uint8_t> out;
  for (const EnginePacket& p : packets) out.push_back(p.type);
  return out;
}

// The QVL_REASON of a CLOSE, or -1.
int close_reason_hip_main(const EnginePacket& p) {
  // Also gives -1 for a packet that is no CLOSE, does not parse or lacks the parameter, so a test
  // comparing with a real reason fails instead of reading a null pointer.
  HipParsed parsed;
  if (p.type != HIP_CLOSE || !hip_parse(p.arrival.payload, parsed)) return -1;
  const tlv_head* t = parsed.find(PARAM_QVL_REASON);
  if (!t) return -1;
  // The value starts behind the parameter's 4-byte type and length and is read as a big-endian
  // 32-bit number: bytes 0, 0, 0, 7 give 7. The first byte is widened to unsigned before its shift
  // by 24, which could otherwise run into the sign bit of an int.
  const auto* v = reinterpret_cast<const uint8_t*>(t) + 4;
  return static_cast<int>(static_cast<uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3]);
}

// What the plug-in's stand-ins answer and what they saw.
struct PluginAnswers {
  // Tests write the lists and answers here before they call the engine, and read the counters and
  // `underlay_initial` afterwards. `relay_answer` is handed back unchanged by the relay check: 1
  // closes an established association, 2 leaves it alone.
  std::vector<in6_addr> relays;
  std::vector<in6_addr> autoconnect;
  std::vector<sockaddr_in6> llips;
  int ha_configured = 0;
  int ha_active = 0;
  int underlay_changed = 0;
  std::vector<lm_addr_info> underlay;
  std::vector<int> underlay_initial;
  int heartbeats = 0;
  int probes_recorded = 0;
  int relay_answer = 0;
};

PluginAnswers& answers() {
  static PluginAnswers a;
  return a;
}

// Gives out a fresh malloc'd copy on each call, so what the receiver does with the array cannot
// touch the list in `answers()`. An empty list gives null, which goes with the count of 0 set
// beside it.
in6_addr* heap_hits(const std::vector<in6_addr>& hits) {
  if (hits.empty()) return nullptr;
  auto* out = static_cast<in6_addr*>(malloc(hits.size() * sizeof(in6_addr)));
  memcpy(out, hits.data(), hits.size() * sizeof(in6_addr));
  return out;
}

void install_plugin() {
  answers() = PluginAnswers{};
  hip_plugin_calls& o = hip_plugin_for_tests();
  o.hipcfg_getHAState = [](int* configured, int* active) {
    *configured = answers().ha_configured;
    *active = answers().ha_active;
    return 1;
  };
  o.hipcfg_getMyRelays = [](in6_addr** hits, int* count) {
    *hits = heap_hits(answers().relays);
    *count = static_cast<int>(answers().relays.size());
    return 0;
  };
  o.hipcfg_getAutoConnectPeers = [](in6_addr** hits, int* count) {
    *hits = heap_hits(answers().autoconnect);
    *count = static_cast<int>(answers().autoconnect.size());
    return 0;
  };
  o.hipcfg_selectUnderlay = [](lm_addr_info** records, int* count, int initial) {
    // Noted on every call, also when nothing changed, so the size of the list is the number of
    // times the engine asked.
    answers().underlay_initial.push_back(initial);
    const auto& u = answers().underlay;
    *records = nullptr;
    *count = 0;
    // Records go out only if a change is announced and the list is not empty. In the other cases
    // the caller gets null and 0, while the return value still reports `underlay_changed` as the
    // test set it.
    if (answers().underlay_changed && !u.empty()) {
      *records = static_cast<lm_addr_info*>(malloc(u.size() * sizeof(lm_addr_info)));
      memcpy(*records, u.data(), u.size() * sizeof(lm_addr_info));
      *count = static_cast<int>(u.size());
    }
    return answers().underlay_changed;
  };
  // Ignores the HIT, so every peer appears to have the same addresses. The copy stops at `max` or
  // at the end of the list, whichever comes first: two addresses and a `max` of 1 give one.
  o.get_llips = [](const in6_addr*, sockaddr_in6* out, int max, bool) {
    const auto& l = answers().llips;
    int n = 0;
    for (; n < max && n < static_cast<int>(l.size()); ++n) out[n] = l[static_cast<size_t>(n)];
    return n;
  };
  hip_engine_seams_for_tests().heartbeat = [](hip_proto_threadinfo*) { ++answers().heartbeats; };
  o.probe_sent = [](const in6_addr*, const sockaddr*, const sockaddr*, uint64_t) {
    ++answers().probes_recorded;
  };
  hip_engine_seams_for_tests().check_for_relay_updates = [](hip_proto_threadinfo*, _hip_assoc*, uint64_t) {
    return answers().relay_answer;
  };
}

// Fixture for the time-driven tests: two engines, a clock that moves only when a test moves it,
// and a plug-in answered from `answers()`. Time passes through `tick` or `run`; a test that calls
// an engine function directly selects the engine with `use()` and passes `now()`.
class TimersTest : public TwoEngines {
 protected:
  void SetUp() override {
    TwoEngines::SetUp();
    // Each end its own SAs: a host's inbound SPI is its peer's outbound one.
    separate_sadbs() = true;
    install_plugin();
    hip_plugin_for_tests().validate_uauth_token = [](_hip_assoc*, const qvl_uauth_token*) { return 1; };
  }

  uint64_t now() const { return static_cast<uint64_t>(clock.monotonicTicks()); }

  // The once-a-second passes of an engine, `micros` later.
  void tick(HipEngine& e, int64_t micros = kSecond) {
    // The clock moves first, so a deadline that falls exactly on the new time is already due in
    // this pass. Both engines share the clock, but only `e` gets its passes: the other one ages
    // without acting on it.
    clock.advance(micros);
    e.use();
    // Resends run before the state time-outs, and both see the same time. Expected seconds in the
    // tests count passes in this order.
    hip_retransmit_waiting_packets(e.pt(), now());
    hip_handle_state_timeouts(e.pt(), now());
  }

  // alpha ESTABLISHED, beta R2_SENT: a whole exchange, nothing left to send.
  void establish() {
    make();
    ASSERT_NE(a().begin(b()), nullptr);
    pump();
    ASSERT_NE(a().association(b()), nullptr);
    ASSERT_NE(b().association(a()), nullptr);
    ASSERT_EQ(a().association(b())->state, ESTABLISHED);
    // The two ends finish in different states, and the tests rely on it: those about an
    // established tunnel use `a()`, those about the responder's wait use `b()`.
    ASSERT_EQ(b().association(a())->state, R2_SENT);
  }

  struct Second {
    std::vector<uint8_t> sent;
    int state = -1;  // -1: the association is gone
  };
  // `seconds` once-a-second passes of `e`: what it sent and its association
  // with `peer` after each, [0] being one second on.
  std::vector<Second> run(HipEngine& e, HipEngine& peer, int seconds) {
    // Nothing sent here reaches `peer`: the packets are taken out, reduced to their types and
    // dropped. A run therefore plays a peer that has stopped answering. Draining in every pass
    // also keeps the packets of one second apart from those of the next.
    std::vector<Second> out;
    for (int s = 1; s <= seconds; ++s) {
      tick(e);
      Second x;
      x.sent = typesHipMain(e.outbound());
      // Looked up anew in each pass, because the time-outs may have removed the association; a
      // pointer kept from an earlier second could be dangling.
      if (_hip_assoc* as = e.association(peer)) x.state = as->state;
      out.push_back(x);
    }
    return out;
  }

  // Must stay declared before `scoped`, which is built from it. Members are destroyed in reverse
  // order, so the clock still exists while `scoped` is torn down.
  ManualClock clock;
  ScopedClock scoped{clock};
};

// ---------------------------------------------------------------------------
// Retransmissions and the states they end in.

struct RetransmitCase {
  const char* name;
  // The only packet type that may appear during the run; a packet of another type fails the case.
  uint8_t type;
  std::vector<int> resent_at;    // seconds, one entry per packet sent
  int failed_at;                 // 0: never FAILED
  int removed_from, removed_to;  // 0: stays
  int state_kept;                // the state while it stays
};

// With a packet time-out of 2 s and 2 retries, the I1 and I2 are resent at 2 and 4 s and given up
// at 6 s. The I1's association is removed there, while the I2's turns FAILED and goes 7 s +- 1 s
// later, between 12 and 14 s. The CLOSE waits two time-outs, 2 * 2 = 4 s, for its single resend.
TEST_F(TimersTest, RetransmissionsRunOutOnSchedule) {
  const RetransmitCase cases[] = {
      // Two peer addresses: each resend goes to both.
      {"I1", HIP_I1, {2, 2, 4, 4}, 0, 6, 6, I1_SENT},
      // FAILED when the resends run out, removed 7 s +- 1 s later.
      {"I2", HIP_I2, {2, 4}, 6, 12, 14, I2_SENT},
      // A CLOSE is stored for one resend, at max_retries timeouts.
      {"CLOSE", HIP_CLOSE, {4}, 0, 0, 0, CLOSING},
  };
  for (const RetransmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // The seconds in the table are worked out from these three defaults. If one of them changes,
    // the test stops here instead of failing with puzzling times below.
    ASSERT_EQ(HCNF.packet_timeout, 2u);
    ASSERT_EQ(HCNF.max_retries, 2u);
    ASSERT_EQ(HCNF.failure_timeout, 7u);
    const std::string name = c.name;
    if (name == "I1") {
      answers().llips = {sockaddr_of("10.1.0.2", 10500), sockaddr_of("10.1.0.3", 10500)};
      ASSERT_NE(a().begin(b()), nullptr);
      // The first I1 is a single packet although two addresses are known; only the resends go to
      // both.
      ASSERT_EQ(typesHipMain(a().outbound()), std::vector<uint8_t>{HIP_I1});
    } else if (name == "I2") {
      ASSERT_NE(a().begin(b()), nullptr);
      // Leaves the exchange with its I2 unanswered, so `a()` keeps waiting for an R2 that does not
      // come.
      pump(10, [](const EnginePacket& p) { return p.type == HIP_I2; });
      ASSERT_EQ(a().association(b())->state, I2_SENT);
    } else {
      ASSERT_NE(a().begin(b()), nullptr);
      pump();
      hip_close_tunnel(a().pt(), &a().hit(), &b().hit());
      ASSERT_EQ(typesHipMain(a().outbound()), std::vector<uint8_t>{HIP_CLOSE});
    }
    // 20 seconds reach well past the latest expected change, at 14 s, so a surplus resend or a
    // late removal would still be seen.
    const std::vector<Second> seconds = run(a(), b(), 20);
    std::vector<int> resent;
    int failed = 0, removed = 0;
    for (int s = 1; s <= 20; ++s) {
      const Second& x = seconds[static_cast<size_t>(s - 1)];
      for (uint8_t t : x.sent) {
        EXPECT_EQ(t, c.type) << "second " << s;
        resent.push_back(s);
      }
      // Keeps only the first second in which a state was seen; 0 stands for "not seen", which
      // works because the passes count from 1.
      if (x.state == FAILED && !failed) failed = s;
      if (x.state == -1 && !removed) removed = s;
      if (!removed && !failed) {
        EXPECT_EQ(x.state, c.state_kept) << "second " << s;
      }
    }
    EXPECT_EQ(resent, c.resent_at);
    EXPECT_EQ(failed, c.failed_at);
    if (c.removed_from) {
      EXPECT_GE(removed, c.removed_from);
      EXPECT_LE(removed, c.removed_to);
    } else {
      EXPECT_EQ(removed, 0);
      // The association outlives the run, but the stored CLOSE must be gone after its one resend,
      // or it would be sent again.
      EXPECT_EQ(a().association(b())->rexmt_pkt, nullptr);
    }
    // Gives the next case fresh engines and answers; ending on `SetUp` leaves a live fixture for
    // the framework's own `TearDown`. The clock is not reset, so time runs on from case to case
    // and expected times must be relative. Pointers into the old engines must not be carried over.
    TearDown();
    SetUp();
  }
}

TEST_F(TimersTest, NoRetransmitGivesUpAtTheFirstDeadline) {
  make();
  ASSERT_NE(a().begin(b()), nullptr);
  pump(10, [](const EnginePacket& p) { return p.type == HIP_I2; });
  ASSERT_EQ(a().association(b())->state, I2_SENT);
  // Switched on once the I2 is out. At the first deadline, 2 s, the association then goes straight
  // to FAILED with nothing sent, where it would otherwise resend at 2 and 4 s and fail at 6 s. The
  // option is put back at the end of the test.
  OPT.no_retransmit = 1;
  const std::vector<Second> seconds = run(a(), b(), 3);
  EXPECT_EQ(seconds[0].state, I2_SENT);
  EXPECT_TRUE(seconds[1].sent.empty());
  EXPECT_EQ(seconds[1].state, FAILED);
  OPT.no_retransmit = 0;
}

// The responder waits for data on its SAs; without any it takes the exchange
// as done after twice the failure time-out, unless its R2 time-out (ual)
// comes first.
TEST_F(TimersTest, R2SentEndsInEstablishedOrTheR2Timeout) {
  struct Case {
    uint32_t ual;
    int at;
    int state;
    // With the failure time-out of 7 s the wait ends at 2 * 7 = 14 s. A ual of 600 lies beyond
    // that, so the exchange counts as done; a ual of 5 comes first and closes the association at 5
    // s.
    int close_reason;
  } const cases[] = {{600, 14, ESTABLISHED, -1}, {5, 5, CLOSING, HIP_CLOSE_R2_TIMEOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ual);
    establish();
    b().conf().ual = c.ual;
    _hip_assoc* r2 = b().association(a());
    // Saved now because the SPI is needed after the close, to check that its SA went too.
    const uint32_t spi_in = r2->spi_in;
    int changed = 0;
    std::vector<EnginePacket> sent;
    for (int s = 1; s <= 20 && !changed; ++s) {
      tick(b());
      for (EnginePacket& p : b().outbound()) sent.push_back(p);
      if (b().association(a())->state != R2_SENT) changed = s;
    }
    EXPECT_EQ(changed, c.at);
    EXPECT_EQ(b().association(a())->state, c.state);
    // Ending in ESTABLISHED is silent: no packet goes out, the stored R2 is dropped and the latest
    // event is no close. The other outcome has to show one CLOSE, a deleted SA and an event, all
    // for the same reason.
    if (c.close_reason < 0) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(b().association(a())->rexmt_pkt, nullptr);
      EXPECT_TRUE(events_of(b().hit()).empty() || events_of(b().hit()).back().first != HIP_EVENT_CLOSED);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(close_reason_hip_main(sent[0]), c.close_reason);
      EXPECT_TRUE(sa_gone(spi_in));
      ASSERT_FALSE(events_of(b().hit()).empty());
      EXPECT_EQ(events_of(b().hit()).back(), Ev(2, c.close_reason));
    }
    TearDown();
    SetUp();
  }
}

TEST_F(TimersTest, ClosingAndClosedLeaveAfterTheirLifetimes) {
  // Defaults: msl 5, ual 600.
  struct Case {
    int state;
    // In seconds from `set_state`: 600 + 5 = 605 for CLOSING, 600 + 2 * 5 = 610 for CLOSED, and
    // the failure time-out of 7 for FAILED.
    int64_t lifetime;
  } const cases[] = {{CLOSING, 605}, {CLOSED, 610}, {FAILED, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    establish();
    a().use();
    set_state(a().association(b()), c.state);
    // FAILED ends 7 s +- 1 s after it began.
    const int64_t early = c.state == FAILED ? c.lifetime - 1 : c.lifetime;
    const int64_t late = c.state == FAILED ? c.lifetime + 1 : c.lifetime;
    // One jump to the second before the earliest removal, with a single pass, must leave the
    // association in place. From there the steps are one second each: CLOSING jumps to 604 and has
    // to be gone at 605.
    tick(a(), (early - 1) * kSecond);
    EXPECT_NE(a().association(b()), nullptr);
    int gone = 0;
    // Runs one second past the latest allowed time, so a removal that is one second late shows its
    // real time. If the association is never removed, `gone` stays 0 and fails the lower bound.
    for (int64_t s = early; s <= late + 1 && !gone; ++s) {
      tick(a());
      if (!a().association(b())) gone = static_cast<int>(s);
    }
    EXPECT_GE(gone, early);
    EXPECT_LE(gone, late);
    TearDown();
    SetUp();
  }
}

// ---------------------------------------------------------------------------
// Keep-alives and the user token.

TEST_F(TimersTest, KeepAliveGoesWhenDue) {
  // What the rows pin down: the interval has to be exceeded, not just reached (75 does not send,
  // 76 does); a relay's address uses the shorter interval of 15; an interval of 0 stops the
  // periodic sending but not one to a given destination; a held token sends at once; and a rekey
  // under way holds back even a destination.
  struct Case {
    const char* name;
    uint32_t interval;
    bool relay;  // the peer's first address is a relay's
    int idle;    // seconds since use_time
    bool destination;
    bool token;
    bool busy;  // a rekey record exists
    int sent;
  } const cases[] = {
      {"interval 0, no destination", 0, false, 1000, false, false, false, 0},
      {"interval 0, destination", 0, false, 0, true, false, false, 1},
      {"interval not passed", 75, false, 75, false, false, false, 0},
      {"interval passed", 75, false, 76, false, false, false, 1},
      {"relay interval passed", 75, true, 16, false, false, false, 1},
      {"token held", 75, false, 0, false, true, false, 1},
      {"rekey under way", 75, false, 1000, true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    establish();
    a().use();
    HCNF.keep_alive_interval = c.interval;
    HCNF.relay_keep_alive_interval = 15;
    _hip_assoc* as = a().association(b());
    // Restarts the idle time, so that `idle` seconds are exactly what the call below sees as
    // passed.
    as->use_time = now();
    clock.advance(c.idle * kSecond);
    if (c.relay) as->peer_hi->addrs.if_index = RELAY_IF_INDEX;
    if (c.token) {
      // The token is raw bytes with its own length, malloc'd without a terminator; the copy and
      // `length` have to agree.
      a().pt()->uauth.data = static_cast<uint8_t*>(malloc(4));
      memcpy(a().pt()->uauth.data, "tokn", 4);
      a().pt()->uauth.length = 4;
    }
    if (c.busy) {
      ASSERT_EQ(build_rekey(as), 0);
    }
    as->peer_hi->addrs.nonce = 0x01020304;  // a checked address may be a destination
    const sockaddr_in6 destination = as->peer_hi->addrs.addr;
    GlobalCapture capture;
    const int rc =
        hip_send_keepalive(a().pt(), as, now(), nullptr, c.destination ? sa(destination) : nullptr, 2);
    const auto out = a().outbound();
    EXPECT_EQ(rc, c.sent);
    EXPECT_EQ(out.size(), static_cast<size_t>(c.sent));
    if (c.sent) {
      EXPECT_EQ(out[0].type, HIP_UPDATE);
      EXPECT_TRUE(loggedHipMain(capture.lines, c.token ? "Tx UPDATE(uauth-token)" : "Tx UPDATE(keepalive)"));
      ASSERT_NE(as->rekey, nullptr);
      // A keep-alive changes no keys: it is an UPDATE whose old and new SPI are both the current
      // inbound one, and the record it leaves behind says the same.
      EXPECT_EQ(as->rekey->new_spi, as->spi_in);
      // With a given destination the record starts out as acknowledged. UnacknowledgedUpdate shows
      // what goes with it: losing such an UPDATE does not close the association.
      EXPECT_EQ(as->rekey->acked, c.destination ? 1 : 0);
      // Sending counts as use, so the next periodic keep-alive is due a full interval from now.
      EXPECT_EQ(as->use_time, now());
      HipParsed parsed;
      ASSERT_TRUE(hip_parse(out[0].arrival.payload, parsed));
      const auto* esp = parsed.get<tlv_esp_info>(PARAM_ESP_INFO);
      ASSERT_NE(esp, nullptr);
      EXPECT_EQ(esp->old_spi, as->spi_in);
      EXPECT_EQ(esp->new_spi, as->spi_in);
      EXPECT_NE(parsed.find(PARAM_SEQ), nullptr);
      EXPECT_EQ(parsed.find(PARAM_QVL_UAUTH_TOKEN) != nullptr, c.token);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(TimersTest, KeepAliveIsAnsweredAndCompletes) {
  establish();
  a().use();
  _hip_assoc* as = a().association(b());
  // Each UPDATE takes the next id, and the statistics row has to follow the same number.
  const uint32_t update_id = as->hi->update_id;
  clock.advance(76 * kSecond);
  ASSERT_EQ(hip_send_keepalive(a().pt(), as, now(), nullptr, nullptr, 2), 1);
  EXPECT_EQ(as->hi->update_id, update_id + 1);
  EXPECT_EQ(as->stats->update_id, update_id + 1);
  pump();
  EXPECT_EQ(a().association(b())->rekey, nullptr);
  EXPECT_EQ(a().association(b())->rexmt_pkt, nullptr);
  // Done: nothing left to time out.
  const std::vector<Second> seconds = run(a(), b(), 10);
  for (const Second& s : seconds) {
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(s.state, ESTABLISHED);
  }
}

// A keep-alive that could not be sent (its destination was never checked,
// so it has no nonce) leaves no record behind to time out and close the
// association for an UPDATE the peer never saw.
TEST_F(TimersTest, KeepAliveThatCannotGoLeavesNoRecord) {
  establish();
  a().use();
  _hip_assoc* as = a().association(b());
  ASSERT_EQ(as->peer_hi->addrs.nonce, 0u);
  const sockaddr_in6 destination = as->peer_hi->addrs.addr;
  // The result tells three cases apart: 1 for sent, 0 for nothing due, and -1, as here, for due
  // but impossible to send.
  EXPECT_EQ(hip_send_keepalive(a().pt(), as, now(), nullptr, sa(destination), 2), -1);
  EXPECT_TRUE(a().outbound().empty());
  EXPECT_EQ(as->rekey, nullptr);
  const std::vector<Second> seconds = run(a(), b(), 10);
  for (const Second& s : seconds) EXPECT_EQ(s.state, ESTABLISHED);
}

// An UPDATE the peer never acknowledges closes the association, unless it
// was a relay handoff's or the token's: then the association stays as it
// was, and the record that waited is gone for good.
TEST_F(TimersTest, UnacknowledgedUpdate) {
  for (const bool handoff : {false, true}) {
    SCOPED_TRACE(handoff ? "handoff" : "keep-alive");
    establish();
    a().use();
    _hip_assoc* as = a().association(b());
    // Copied out because the keep-alive case removes the association, while its SPIs are still
    // needed to check the SAs.
    const uint32_t spi_in = as->spi_in, spi_out = as->spi_out;
    as->peer_hi->addrs.nonce = 7;
    const sockaddr_in6 destination = as->peer_hi->addrs.addr;
    // 76 idle seconds make the keep-alive due without a destination, so both cases start from an
    // UPDATE that was really sent.
    clock.advance(76 * kSecond);
    ASSERT_EQ(hip_send_keepalive(a().pt(), as, now(), nullptr, handoff ? sa(destination) : nullptr, 2), 1);
    a().outbound();  // lost
    int removed = 0;
    std::vector<EnginePacket> closes;
    std::vector<int> resent;
    for (int s = 1; s <= 12; ++s) {
      tick(a());
      for (EnginePacket& p : a().outbound()) {
        if (p.type == HIP_CLOSE) closes.push_back(p);
        if (p.type == HIP_UPDATE) resent.push_back(s);
      }
      if (!a().association(b()) && !removed) removed = s;
    }
    // The resends are the same in both cases; only what follows after they run out differs.
    EXPECT_EQ(resent, (std::vector<int>{2, 4}));
    if (!handoff) {
      // failure_timeout 7 s +- 1 s, counted in whole passes.
      EXPECT_GE(removed, 7);
      EXPECT_LE(removed, 9);
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(close_reason_hip_main(closes[0]), HIP_CLOSE_UPDATE_NOT_ACKED);
      EXPECT_TRUE(sa_gone(spi_in));
      EXPECT_TRUE(sa_gone(spi_out));
      ASSERT_FALSE(events_of(a().hit()).empty());
      EXPECT_EQ(events_of(a().hit()).back(), Ev(2, HIP_CLOSE_UPDATE_NOT_ACKED));
    } else {
      EXPECT_EQ(removed, 0);
      EXPECT_TRUE(closes.empty());
      _hip_assoc* kept = a().association(b());
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->state, ESTABLISHED);
      EXPECT_EQ(kept->rekey, nullptr);
      EXPECT_EQ(kept->rexmt_pkt, nullptr);
      EXPECT_FALSE(sa_gone(spi_in));
      EXPECT_FALSE(sa_gone(spi_out));
      // And the next keep-alive still works.
      clock.advance(76 * kSecond);
      EXPECT_EQ(hip_send_keepalive(a().pt(), kept, now(), nullptr, nullptr, 2), 1);
      pump();
      EXPECT_EQ(a().association(b())->rekey, nullptr);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(TimersTest, TokenGoesToEveryAssociationThatCanTakeIt) {
  establish();
  a().use();
  // A second peer whose exchange has only begun.
  HipHost other("gamma");
  _hip_assoc* pending = init_hip_assoc(a().pt(), a().identity(), &other.id->hit);
  ASSERT_NE(pending, nullptr);
  // With an address set, the state I1_SENT is what keeps this peer from getting a token, not a
  // lack of somewhere to send it.
  pending->peer_hi->addrs.addr = sockaddr_of("10.1.0.9", 10500);
  set_state(pending, I1_SENT);
  {
    GlobalCapture capture;
    hip_send_uauth_token_all_associations(a().pt(), now());
    EXPECT_TRUE(loggedHipMain(
        capture.lines, "hip_send_uauth_token_all_associations: NULL or zero-length uauth token provided."));
    EXPECT_TRUE(a().outbound().empty());
  }
  a().pt()->uauth.data = static_cast<uint8_t*>(malloc(6));
  memcpy(a().pt()->uauth.data, "token!", 6);
  a().pt()->uauth.length = 6;
  hip_send_uauth_token_all_associations(a().pt(), now());
  const auto out = a().outbound();
  // One packet for two associations: the pending one is passed over and only the established peer
  // gets the token.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, HIP_UPDATE);
  EXPECT_EQ(out[0].arrival.dst.sin6_family, a().association(b())->peer_hi->addrs.addr.sin6_family);
  HipParsed parsed;
  ASSERT_TRUE(hip_parse(out[0].arrival.payload, parsed));
  EXPECT_NE(parsed.find(PARAM_QVL_UAUTH_TOKEN), nullptr);
  ASSERT_NE(a().association(b())->rekey, nullptr);
  // Marked as acknowledged from the start although no destination was asked for, unlike the token
  // that goes along with a plain keep-alive.
  EXPECT_EQ(a().association(b())->rekey->acked, 1);
  // One token UPDATE at a time.
  hip_send_uauth_token_all_associations(a().pt(), now());
  EXPECT_TRUE(a().outbound().empty());
  // The peer takes it like any keep-alive and acknowledges it.
  EXPECT_EQ(b().receive(out[0]), 0);
  pump();
  EXPECT_EQ(a().association(b())->rekey, nullptr);
}

// The exchange's completion hands the token on through the outside call.
TEST_F(TimersTest, CompletedExchangeSendsTheToken) {
  make();
  a().use();
  // The token has to be in place before the exchange starts, since its completion is what sends
  // it. The UPDATE is then found among the packet types that `pump` carried.
  a().pt()->uauth.data = static_cast<uint8_t*>(malloc(5));
  memcpy(a().pt()->uauth.data, "token", 5);
  a().pt()->uauth.length = 5;
  ASSERT_NE(a().begin(b()), nullptr);
  const std::vector<uint8_t> carried = pump();
  EXPECT_NE(std::find(carried.begin(), carried.end(), HIP_UPDATE), carried.end());
  ASSERT_NE(a().association(b()), nullptr);
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
}

// ---------------------------------------------------------------------------
// Closing on request.

TEST_F(TimersTest, CloseAllOrOnePeer) {
  struct Case {
    bool one_peer;
    int reason;
  } const cases[] = {{true, HIP_CLOSE_HA_IDENTITY_UPDATED}, {false, HIP_CLOSE_DEACTIVATED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    establish();
    a().use();
    _hip_assoc* as = a().association(b());
    const uint32_t spi_in = as->spi_in, spi_out = as->spi_out;
    // Another peer's association, already closing: no CLOSE again.
    HipHost other("gamma");
    _hip_assoc* closing = init_hip_assoc(a().pt(), a().identity(), &other.id->hit);
    ASSERT_NE(closing, nullptr);
    set_state(closing, CLOSING);
    // And one that is not associated at all: skipped.
    HipHost idle("delta");
    ASSERT_NE(init_hip_assoc(a().pt(), a().identity(), &idle.id->hit), nullptr);

    GlobalCapture capture;
    // A HIT limits the close to that peer, null means every peer; the two calls also report
    // different reasons.
    hip_close_all_associations(a().pt(), c.one_peer ? &b().hit() : nullptr);
    const auto out = a().outbound();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(close_reason_hip_main(out[0]), c.reason);
    // The association is gone at once, whereas `hip_close_tunnel` leaves it in CLOSING.
    EXPECT_EQ(a().association(b()), nullptr);
    EXPECT_TRUE(sa_gone(spi_in));
    EXPECT_TRUE(sa_gone(spi_out));
    // The association that was already closing survives when only the other peer is named, but
    // closing all removes it too, without a second CLOSE packet.
    EXPECT_EQ(find_hip_association_by_hit(a().pt(), &a().hit(), &other.id->hit) != nullptr, c.one_peer);
    EXPECT_NE(find_hip_association_by_hit(a().pt(), &a().hit(), &idle.id->hit), nullptr);
    EXPECT_TRUE(loggedHipMain(capture.lines, c.one_peer ? "Close initiated (HA identity updated)"
                                                        : "Close initiated (HIP instance deactivated)"));
    const auto events = events_of(a().hit());
    // Closing all writes two events for one CLOSE packet: one for the established association and
    // one for the one already closing. The unassociated pair gets neither.
    EXPECT_EQ(std::count(events.begin(), events.end(), Ev(2, c.reason)), c.one_peer ? 1 : 2);
    TearDown();
    SetUp();
  }
}

TEST_F(TimersTest, CloseTunnel) {
  establish();
  HipHost stranger("epsilon");
  {
    // Nothing for a missing HIT or an unknown pair.
    GlobalCapture capture;
    hip_close_tunnel(a().pt(), nullptr, &b().hit());
    hip_close_tunnel(a().pt(), &a().hit(), &stranger.id->hit);
    EXPECT_TRUE(loggedHipMain(capture.lines, "hip_close_tunnel: unable to find HIP association for HITs <" +
                                                 hit_text_hip_main(a().hit()) + "> <" +
                                                 hit_text_hip_main(stranger.id->hit) + ">"));
  }
  // Only an established association is closed: beta is still in R2_SENT.
  b().use();
  hip_close_tunnel(b().pt(), &b().hit(), &a().hit());
  EXPECT_EQ(b().association(a())->state, R2_SENT);
  EXPECT_TRUE(b().outbound().empty());

  a().use();
  _hip_assoc* as = a().association(b());
  const uint32_t spi_in = as->spi_in, spi_out = as->spi_out;
  hip_close_tunnel(a().pt(), &a().hit(), &b().hit());
  // Reading through `as` still works here because the association stays in CLOSING after the call;
  // only its SAs are deleted.
  EXPECT_EQ(as->state, CLOSING);
  const auto out = a().outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(close_reason_hip_main(out[0]), HIP_CLOSE_CONFIG_REQUEST);
  EXPECT_TRUE(sa_gone(spi_in));
  EXPECT_TRUE(sa_gone(spi_out));
  ASSERT_FALSE(events_of(a().hit()).empty());
  EXPECT_EQ(events_of(a().hit()).back(), Ev(2, HIP_CLOSE_CONFIG_REQUEST));
}

// A revoked relay closes an established association with reason 11.
TEST_F(TimersTest, RevokedRelayClosesTheAssociation) {
  establish();
  a().use();
  answers().relay_answer = 2;  // a handoff started: nothing to do here
  tick(a());
  EXPECT_EQ(a().association(b())->state, ESTABLISHED);
  answers().relay_answer = 1;
  tick(a());
  EXPECT_EQ(a().association(b())->state, CLOSING);
  const auto out = a().outbound();
  // Covers both ticks, as nothing was drained in between: the handoff answer must have sent
  // nothing for this to be a single packet.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(close_reason_hip_main(out[0]), HIP_CLOSE_RELAY_REVOKED);
  EXPECT_EQ(events_of(a().hit()).back(), Ev(2, HIP_CLOSE_RELAY_REVOKED));
}

// ---------------------------------------------------------------------------
// Relay probes, automatic connections and the underlay.

TEST_F(TimersTest, ProbesAndAutoconnectsOnlyOnTheActiveNode) {
  struct Case {
    const char* name;
    int configured, active;
    bool works;
  } const cases[] = {
      {"no HA pair", 0, 0, true},
      {"active member", 1, 1, true},
      {"standby member", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    a().use();
    answers().ha_configured = c.configured;
    answers().ha_active = c.active;
    HipHost relay2("relay2");
    answers().relays = {b().hit(), relay2.id->hit};
    // Two relays with one address each make the two probes expected below.
    answers().llips = {sockaddr_of("10.1.0.7", 10500)};
    answers().autoconnect = {b().hit()};

    hip_do_relay_probes(a().pt(), false);
    std::vector<EnginePacket> probes = a().outbound();
    EXPECT_EQ(probes.size(), c.works ? 2u : 0u);
    for (const EnginePacket& p : probes) {
      HipParsed parsed;
      ASSERT_TRUE(hip_parse(p.arrival.payload, parsed));
      EXPECT_EQ(parsed.hdr->packet_type, HIP_I1);
      EXPECT_EQ(ntohs(parsed.hdr->control) & HIP_CONTROL_PROBE, HIP_CONTROL_PROBE);
    }
    // Recorded only: nothing goes out.
    const int recorded = answers().probes_recorded;
    // The counter is cumulative, so only its growth over this call is compared: one record for
    // each relay, with no packet sent.
    hip_do_relay_probes(a().pt(), true);
    EXPECT_TRUE(a().outbound().empty());
    EXPECT_EQ(answers().probes_recorded - recorded, c.works ? 2 : 0);

    // Even with no addresses listed for the peer, the automatic connection still sends its one I1.
    answers().llips.clear();
    hip_do_peer_autoconnects(a().pt());
    EXPECT_EQ(typesHipMain(a().outbound()), c.works ? std::vector<uint8_t>{HIP_I1} : std::vector<uint8_t>{});
    EXPECT_EQ(answers().heartbeats, c.works ? 1 : 0);
    EXPECT_EQ(a().association(b()) != nullptr, c.works);
    // An exchange under way is not started again.
    hip_do_peer_autoconnects(a().pt());
    EXPECT_TRUE(a().outbound().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(TimersTest, UnderlaySelectionIsAppliedOnce) {
  make();
  a().use();
  lm_addr_info chosen{};
  chosen.if_index = 3;
  chosen.addr = sockaddr_of("10.9.0.1", 10500);
  chosen.lm_grp = 2;
  answers().underlay = {chosen};

  answers().underlay_changed = 0;
  // An answer of 0 leaves the address list as it was, which the block below checks before any
  // change is announced.
  EXPECT_EQ(hip_handle_underlay_select(a().pt(), now()), 0);
  {
    // The list may only be read under its mutex. The block ends before the engine is called again,
    // so that call does not run while the test holds the lock.
    qvl::ScopedLock lock(my_addr_head_mutex);
    ASSERT_NE(my_addr_head, nullptr);
    EXPECT_FALSE(hip_same_ip(my_addr_head->addr, sa(chosen.addr)));
  }

  answers().underlay_changed = 1;
  EXPECT_EQ(hip_handle_underlay_select(a().pt(), now()), 1);
  {
    qvl::ScopedLock lock(my_addr_head_mutex);
    ASSERT_NE(my_addr_head, nullptr);
    EXPECT_TRUE(hip_same_ip(my_addr_head->addr, sa(chosen.addr)));
    EXPECT_EQ(my_addr_head->lm_grp, 2);
    // The selection replaces the list rather than adding to it: the chosen address is the only
    // entry.
    EXPECT_EQ(my_addr_head->next, nullptr);
  }

  // Once a selection is in place, later questions are no longer initial.
  answers().underlay_changed = 0;
  hip_handle_underlay_select(a().pt(), now());
  const auto& asked = answers().underlay_initial;
  // One entry for each of the three calls. The third was made after a selection had been applied,
  // so it must no longer be flagged as initial.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2], 0);
  qvl::ScopedLock lock(my_addr_head_mutex);
  EXPECT_TRUE(hip_same_ip(my_addr_head->addr, sa(chosen.addr)));
}

// The row of an event: both HITs, both first addresses, event and reason.
TEST_F(TimersTest, EventRowsNameBothEnds) {
  establish();
  // The exchange itself wrote one each: the initiator's with its reason for
  // starting, the responder's with 1.
  EXPECT_EQ(events_of(a().hit()), std::vector<Ev>{Ev(HIP_EVENT_ESTABLISHED, 4)});
  EXPECT_EQ(events_of(b().hit()), std::vector<Ev>{Ev(HIP_EVENT_ESTABLISHED, 1)});
  a().use();
  _hip_assoc* as = a().association(b());
  // Written by hand with known values, so the row can be checked column by column without
  // depending on which event the exchange wrote last.
  record_hip_assoc_event(a().pt(), as, now(), HIP_EVENT_ESTABLISHED, 4);
  const auto rows = event_rows();
  ASSERT_FALSE(rows.empty());
  // Picks the row with the highest `seq`, compared as a number, because the order of the dump is
  // not relied on.
  const auto* newest = &rows[0];
  for (const auto& r : rows)
    if (std::stoul(r.at("seq")) > std::stoul(newest->at("seq"))) newest = &r;
  EXPECT_EQ(newest->at("local_hit"), hit_text_hip_main(a().hit()));
  EXPECT_EQ(newest->at("peer_hit"), hit_text_hip_main(b().hit()));
  // Looks for the address within the text, so the check holds even if the column shows more than
  // the bare IP.
  EXPECT_NE(newest->at("local_addr").find("10.1.0.1"), std::string::npos);
  EXPECT_NE(newest->at("peer_addr").find("10.1.0.2"), std::string::npos);
  EXPECT_EQ(newest->at("event"), "1");
  EXPECT_EQ(newest->at("reason"), "4");
}

}  // namespace
}  // namespace velomar::test
