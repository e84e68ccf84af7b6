// JSON forms of the statistics, health and device data reports and of the
// socket tuple.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "proto/M2ProtoMessage.h"
#include "proto/ProtoHex.h"

using proto_test::bytes;

namespace {

// Compares complete JSON texts for the report messages, so that a renamed, missing or extra key
// fails as surely as a wrong value. A case pairs a closure, made by json(), with the expected
// text; the closure builds, fills and renders a message when the parameterized test calls it.
// Socket tuples have their own table because they render to a single string instead of an object.
// Direct checks of node types and state texts complete the picture.
struct JsonCase {
  std::string what;
  std::function<std::string()> render;
  std::string json;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const JsonCase& c, std::ostream* os) {
  *os << c.what;
}

// Wraps a filler so that message types of different classes fit into one table. M has to be named
// at the call, as in json<SAStat>, because it cannot be deduced from a lambda.
template <class M>
std::function<std::string()> json(std::function<void(M&)> fill) {
  // Copies the filler into the closure, which outlives this call, and creates a new message per
  // run, so that no values leak from one rendering into the next.
  return [fill] {
    M m;
    fill(m);
    return M2ProtoMessage::jsonNodeFromProto(m)->toString();
  };
}

// The zero counters and peer ids of a statistics entry. It is a fragment, not valid JSON: it has
// no braces and ends in a comma, so that a case can put "{" before it and the state and
// time_in_state after it. This works because those two keys sort last.
const std::string kSAStatZeros =
    "\"bytes_in_95th_per_sec\":0,\"bytes_in_avg_per_sec\":0,\"bytes_in_total\":0,"
    "\"bytes_out_95th_per_sec\":0,\"bytes_out_avg_per_sec\":0,\"bytes_out_total\":0,"
    "\"peer1_id\":0,\"peer2_id\":0,";
// A sample with an all-default gateway block: the five common keys and the
// fourteen gateway keys in one flat object.
const std::string kEmptyGatewaySample =
    "{\"cpu_hip\":0,\"cpu_vnm2\":0,\"fds\":0,\"ip\":\"\",\"link_pri\":0,\"load\":\"\",\"map\":0,"
    "\"mem\":0,\"ol_ports\":\"\",\"phy_temp\":\"\",\"rss_hip\":0,\"rss_vnm2\":0,\"sadb_nlsi\":0,"
    "\"sadb_relay\":0,\"svc_restart\":0,\"temp\":\"\",\"timestamp\":\"\",\"tmpfs_used\":0,\"up\":0}";

// Scalars are rendered even when zero or empty, so the default cases list the complete set of
// keys. Expected texts have their keys in sorted order, whatever order the setters ran in. The
// entries of the gateway's "other" map do not reach the JSON, so that case expects the same text
// as an empty gateway. An undeclared state number shows as "UNKNOWN".
std::vector<JsonCase> jsonCases() {
  return {
      {"sastat established", json<SAStat>([](SAStat& m) { m.set_state(SAStat_State_ESTABLISHED); }),
       "{" + kSAStatZeros + "\"state\":\"ESTABLISHED\",\"time_in_state\":0}"},
      {"sastat default", json<SAStat>([](SAStat&) {}),
       "{" + kSAStatZeros + "\"state\":\"UNASSOCIATED\",\"time_in_state\":0}"},
      {"sastat undeclared state", json<SAStat>([](SAStat& m) { m.set_state(static_cast<SAStat_State>(9)); }),
       "{" + kSAStatZeros + "\"state\":\"UNKNOWN\",\"time_in_state\":0}"},
      {"sastat 64 bit figures exact", json<SAStat>([](SAStat& m) {
         // The fields get different values so that two swapped keys would show.
         m.set_state(SAStat_State_RELAYED);
         m.set_time_in_state(4294967295u);
         // The largest unsigned 64 bit number; the peer id on the next line is 2^53 + 1, which a
         // double cannot represent. Both must come out digit for digit, so the figures may not
         // pass through floating point.
         m.set_peer1_id(18446744073709551615ull);
         m.set_peer2_id(9007199254740993ull);
         m.set_bytes_in_total(1);
         m.set_bytes_in_avg_per_sec(2);
         m.set_bytes_in_95th_per_sec(3);
         m.set_bytes_out_total(4);
         m.set_bytes_out_avg_per_sec(5);
         m.set_bytes_out_95th_per_sec(6);
       }),
       "{\"bytes_in_95th_per_sec\":3,\"bytes_in_avg_per_sec\":2,\"bytes_in_total\":1,"
       "\"bytes_out_95th_per_sec\":6,\"bytes_out_avg_per_sec\":5,\"bytes_out_total\":4,"
       "\"peer1_id\":18446744073709551615,\"peer2_id\":9007199254740993,\"state\":\"RELAYED\","
       "\"time_in_state\":4294967295}"},
      {"sastats empty", json<SAStats>([](SAStats&) {}), "{\"stats\":[],\"timestamp\":0}"},
      {"sastats elements in order", json<SAStats>([](SAStats& m) {
         m.set_timestamp(1700000000);
         // The order of states is the order of elements: arrays keep insertion order, while object
         // keys are sorted.
         m.add_stats()->set_state(SAStat_State_I1_SENT);
         m.add_stats()->set_state(SAStat_State_CLOSED);
       }),
       "{\"stats\":[{" + kSAStatZeros + "\"state\":\"I1_SENT\",\"time_in_state\":0},{" + kSAStatZeros +
           "\"state\":\"CLOSED\",\"time_in_state\":0}],\"timestamp\":1700000000}"},
      {"tstat empty", json<TStat>([](TStat&) {}),
       "{\"curr_rx_bytes\":0,\"curr_rx_dropped\":0,\"curr_rx_pkts\":0,\"curr_tx_bytes\":0,"
       "\"curr_tx_dropped\":0,\"curr_tx_pkts\":0,\"delta_rx_bytes\":0,\"delta_rx_dropped\":0,"
       "\"delta_rx_pkts\":0,\"delta_time\":0,\"delta_tx_bytes\":0,\"delta_tx_dropped\":0,"
       "\"delta_tx_pkts\":0,\"iface\":\"\"}"},
      {"tstat each field under its own key", json<TStat>([](TStat& m) {
         // The numbers 1 to 13 are given out once apiece, so a mix-up of rx with tx, or of current
         // with delta, changes the text.
         m.set_iface("eth0");
         m.set_curr_rx_bytes(1);
         m.set_curr_tx_bytes(2);
         m.set_curr_rx_pkts(3);
         m.set_curr_tx_pkts(4);
         m.set_curr_rx_dropped(5);
         m.set_curr_tx_dropped(6);
         m.set_delta_time(7);
         m.set_delta_rx_bytes(8);
         m.set_delta_tx_bytes(9);
         m.set_delta_rx_pkts(10);
         m.set_delta_tx_pkts(11);
         m.set_delta_rx_dropped(12);
         m.set_delta_tx_dropped(13);
       }),
       "{\"curr_rx_bytes\":1,\"curr_rx_dropped\":5,\"curr_rx_pkts\":3,\"curr_tx_bytes\":2,"
       "\"curr_tx_dropped\":6,\"curr_tx_pkts\":4,\"delta_rx_bytes\":8,\"delta_rx_dropped\":12,"
       "\"delta_rx_pkts\":10,\"delta_time\":7,\"delta_tx_bytes\":9,\"delta_tx_dropped\":13,"
       "\"delta_tx_pkts\":11,\"iface\":\"eth0\"}"},
      {"tstats empty", json<TStats>([](TStats& m) { m.set_timestamp(5); }), "{\"stats\":[],\"timestamp\":5}"},
      {"health empty", json<HealthMessage>([](HealthMessage&) {}),
       "{\"key\":\"\",\"level\":\"\",\"message\":\"\",\"timestamp\":\"\"}"},
      {"health texts as stored", json<HealthMessage>([](HealthMessage& m) {
         // The time is a text in this message and is passed through without parsing or
         // reformatting, as is the level.
         m.set_timestamp("2024-05-01 10:00:00");
         m.set_level("info");
         m.set_key("velsh");
         // The quotes must be escaped in the output; the expected literal escapes them once for
         // JSON and again for C++.
         m.set_message("say \"hi\"");
       }),
       "{\"key\":\"velsh\",\"level\":\"info\",\"message\":\"say \\\"hi\\\"\",\"timestamp\":\"2024-05-01 "
       "10:00:00\"}"},
      {"health batch empty", json<HealthMessages>([](HealthMessages&) {}), "{\"messages\":[]}"},
      {"health batch of one empty", json<HealthMessages>([](HealthMessages& m) { m.add_messages(); }),
       "{\"messages\":[{\"key\":\"\",\"level\":\"\",\"message\":\"\",\"timestamp\":\"\"}]}"},
      {"datum without block", json<VantorDatum>([](VantorDatum&) {}),
       "{\"ip\":\"\",\"map\":0,\"mem\":0,\"timestamp\":\"\",\"up\":0}"},
      {"datum empty gateway", json<VantorDatum>([](VantorDatum& m) { m.mutable_gateway(); }),
       kEmptyGatewaySample},
      {"datum gateway other never shown", json<VantorDatum>([](VantorDatum& m) {
         (*m.mutable_gateway()->mutable_other())["svc_restarts"] = "3";
         (*m.mutable_gateway()->mutable_other())["extra"] = "x";
       }),
       kEmptyGatewaySample},
      {"datum gateway figures flattened", json<VantorDatum>([](VantorDatum& m) {
         // Here too the timestamp is text, so its digits appear in quotes, unlike the numeric
         // timestamp of the statistics batches.
         m.set_timestamp("1714557600");
         m.set_up(100);
         m.set_map(1);
         m.set_mem(4294967295u);
         m.set_ip("10.0.0.1");
         // Selects the gateway block and returns a pointer owned by the sample. Its members end up
         // beside the five common keys rather than in a nested object.
         VantorDatumGateway* g = m.mutable_gateway();
         g->set_fds(1);
         g->set_cpu_hip(2);
         g->set_rss_hip(3);
         g->set_cpu_vnm2(4);
         g->set_rss_vnm2(5);
         g->set_link_pri(6);
         g->set_sadb_nlsi(7);
         g->set_sadb_relay(8);
         g->set_tmpfs_used(9);
         g->set_svc_restart(10);
         g->set_load("0.5");
         g->set_temp("41");
         g->set_phy_temp("42");
         g->set_ol_ports("1,2");
       }),
       "{\"cpu_hip\":2,\"cpu_vnm2\":4,\"fds\":1,\"ip\":\"10.0.0.1\",\"link_pri\":6,\"load\":\"0.5\","
       "\"map\":1,\"mem\":4294967295,\"ol_ports\":\"1,2\",\"phy_temp\":\"42\",\"rss_hip\":3,\"rss_vnm2\":5,"
       "\"sadb_nlsi\":7,\"sadb_relay\":8,\"svc_restart\":10,\"temp\":\"41\",\"timestamp\":\"1714557600\","
       "\"tmpfs_used\":9,\"up\":100}"},
      {"datum android", json<VantorDatum>([](VantorDatum& m) {
         // Set first on purpose: the platform blocks exclude each other, so selecting android on
         // the next line discards the gateway and its fds of 9, and no gateway key may remain.
         m.mutable_gateway()->set_fds(9);
         m.mutable_android()->set_hip_cpu("3%");
       }),
       "{\"hip_cpu\":\"3%\",\"hip_mem\":0,\"ip\":\"\",\"map\":0,\"mem\":0,\"sadb_nlsi\":0,\"timestamp\":\"\","
       "\"up\":0}"},
      {"datum windows", json<VantorDatum>([](VantorDatum& m) {
         // The second call to the accessor returns the same block, so both values are kept.
         m.mutable_windows()->set_virtual_free_mem(12);
         m.mutable_windows()->set_load("1");
       }),
       "{\"fs_free\":\"\",\"ip\":\"\",\"load\":\"1\",\"map\":0,\"mem\":0,\"our_cpu\":\"\",\"timestamp\":\"\","
       "\"up\":0,\"virtual_free_mem\":12}"},
      {"data empty", json<VantorData>([](VantorData&) {}), "{\"stats\":[]}"},
      {"data samples in order", json<VantorData>([](VantorData& m) {
         // Two samples that differ in up alone show that the array follows insertion order.
         m.add_stats()->set_up(1);
         m.add_stats()->set_up(2);
       }),
       "{\"stats\":[{\"ip\":\"\",\"map\":0,\"mem\":0,\"timestamp\":\"\",\"up\":1},"
       "{\"ip\":\"\",\"map\":0,\"mem\":0,\"timestamp\":\"\",\"up\":2}]}"},
  };
}

// An empty fixture that binds the suite name to the case type.
class JsonForm : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonForm, Renders) {
  const JsonCase& c = GetParam();
  // The message is built and rendered now, not when the table was made, so a failure is reported
  // for this case.
  EXPECT_EQ(c.render(), c.json);
}

INSTANTIATE_TEST_SUITE_P(Messages, JsonForm, ::testing::ValuesIn(jsonCases()),
                         velomar::test::caseName<JsonCase>);

TEST(JsonForm, NumbersAreNumbersAndTextsAreStrings) {
  SAStat s;
  // Lies above the signed 64 bit range and must still be a number node.
  s.set_peer1_id(18446744073709551615ull);
  auto obj = M2ProtoMessage::jsonNodeFromProto(s);
  ASSERT_NE(obj->get("peer1_id"), nullptr);
  // Type code 4 is what a number node reports and 1 a string node; a large id turned into text
  // would therefore fail here, while the state is meant to be text.
  EXPECT_EQ(obj->get("peer1_id")->getType(), 4);
  EXPECT_EQ(obj->get("state")->getType(), 1);
}

// An address and port with their expected text. The address is written as spaced hexadecimal and
// converted to raw bytes in the test.
struct TupleCase {
  std::string what;
  std::string ip;  // hexadecimal
  // The field is 32 bits wide, so it can hold values that are not ports.
  uint32_t l4;
  std::string text;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const TupleCase& c, std::ostream* os) {
  *os << c.what;
}

// Port 0 means no port, so the address stands alone; with a port, IPv6 addresses get brackets to
// keep their colons apart from the port's. Values above 65535 print as 0 and are not cut to 16
// bits: 70000 gives ":0", not ":4464". An address that is neither 4 nor 16 bytes long gives
// "invalid" without a port and an empty string with one.
std::vector<TupleCase> tupleCases() {
  const std::string loop6 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01";
  return {
      {"ipv4 with port", "C0 00 02 07", 443, "192.0.2.7:443"},
      {"ipv4 without port", "C0 00 02 07", 0, "192.0.2.7"},
      {"ipv6 with port", loop6, 53, "[::1]:53"},
      {"ipv6 without port", loop6, 0, "::1"},
      {"zero ipv4", "00 00 00 00", 0, "0.0.0.0"},
      {"zero ipv4 with port", "00 00 00 00", 80, "0.0.0.0:80"},
      {"five bytes without port", "01 02 03 04 05", 0, "invalid"},
      {"five bytes with port", "01 02 03 04 05", 8, ""},
      {"empty", "", 0, "invalid"},
      {"empty with port", "", 8, ""},
      {"port beyond 16 bits", "C0 00 02 07", 70000, "192.0.2.7:0"},
      {"largest port field", "C0 00 02 07", 4294967295u, "192.0.2.7:0"},
      {"largest port", loop6, 65535, "[::1]:65535"},
  };
}

// Binds the suite name to the tuple table.
class TupleText : public ::testing::TestWithParam<TupleCase> {};

TEST_P(TupleText, IsOneJsonString) {
  const TupleCase& c = GetParam();
  ProtoL34Tuple t;
  t.set_ip(bytes(c.ip));
  t.set_l4(c.l4);
  // This overload returns a string node, not an object, and the caller owns it.
  std::unique_ptr<JsonString> s = M2ProtoMessage::jsonNodeFromProto(t);
  EXPECT_EQ(s->getType(), 1);
  // getStr gives the plain text, so the expected values carry no JSON quotes.
  EXPECT_EQ(s->getStr(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Tuples, TupleText, ::testing::ValuesIn(tupleCases()),
                         velomar::test::caseName<TupleCase>);

TEST(StateText, NeverEmpty) {
  struct Row {
    int value;
    const char* text;
  };
  // The declared states run from 0 to 8, with 65535 standing apart. The other rows probe next to
  // those limits, at 9, 65534, 65536 and -1, so a lookup that assumes one unbroken range, or cuts
  // the number to 16 bits, would fail.
  const Row rows[] = {{0, "UNASSOCIATED"}, {1, "I1_SENT"},     {2, "I2_SENT"}, {3, "R2_SENT"},
                      {4, "ESTABLISHED"},  {5, "REKEYING"},    {6, "CLOSING"}, {7, "CLOSED"},
                      {8, "E_FAILED"},     {65535, "RELAYED"}, {9, "UNKNOWN"}, {65534, "UNKNOWN"},
                      {65536, "UNKNOWN"},  {-1, "UNKNOWN"}};
  for (const Row& r : rows) {
    // Calls the text function directly, without a message around it; the number is printed on
    // failure because "UNKNOWN" occurs in several rows.
    EXPECT_EQ(M2ProtoMessage::saStatState(static_cast<SAStat_State>(r.value)), r.text) << r.value;
  }
}

}  // namespace
