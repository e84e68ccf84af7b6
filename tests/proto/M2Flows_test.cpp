// Overlay flows: JSON form, state texts, and reading the form back.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "proto/M2ProtoMessage.h"
#include "proto/ProtoHex.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

using proto_test::bytes;
using proto_test::hex;

namespace {

// Checks the flow conversion in both directions by feeding tables of cases to two parameterized
// suites. FlowMember fills a message, renders it and looks at one key; FlowReader parses JSON
// text, converts it and looks at one field. The round trip tests then join both directions and
// compare wire bytes, first for a flow that the JSON form can hold completely and then for one
// that it cannot. This text is what a flow with nothing set renders to, and the batch test embeds
// it as an element.
const std::string kDefaultFlow =
    "{\"bytes\":0,\"created_at\":\"1970-01-01T00:00:00\",\"dst_device_id\":0,\"dst_link_id\":0,"
    "\"dst_peer_id\":0,\"ethertype\":\"0x0\",\"flow_id\":0,\"ip_proto\":0,\"pkts\":0,\"src_device_id\":0,"
    "\"src_link_id\":0,\"src_peer_id\":0,\"state\":\"DROP\",\"timestamp\":\"1970-01-01T00:00:00\"}";

std::string render(const OverlayFlow& f) {
  return M2ProtoMessage::jsonNodeFromProto(f)->toString();
}

// A flow with nothing set still has fourteen keys, with zeros, "DROP" and the epoch. MACs, sockets
// and VLAN tags are missing because they appear just when they have something to show.
TEST(FlowJson, DefaultFlow) {
  EXPECT_EQ(render(OverlayFlow()), kDefaultFlow);
}

// One key of the rendered flow: fill changes a fresh flow, then the member named key is compared
// with value. String members need their quotes in value, which also keeps an empty string, written
// as two quotes, apart from an absent key.
struct FlowCase {
  std::string what;
  std::function<void(OverlayFlow&)> fill;
  std::string key;
  std::string value;  // JSON text of the member; empty: the key is absent
};

// Cases print as their description, not as raw bytes.
void PrintTo(const FlowCase& c, std::ostream* os) {
  *os << c.what;
}

// Flow times are in milliseconds and are cut to whole seconds; 253402300800000 is the first moment
// of year 10000 and is held at the last second before it. Ethertypes print as unsigned
// hexadecimal, so -1 becomes 0xffffffff. Malformed values differ by kind: a five-byte MAC loses
// its key, a socket with a five-byte address shows "invalid", and a socket with a port but no
// address loses its key.
std::vector<FlowCase> flowCases() {
  const std::string loop6 = bytes("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
  return {
      {"milliseconds dropped", [](OverlayFlow& f) { f.set_created_at(1700000000123); }, "created_at",
       "\"2023-11-14T22:13:20\""},
      {"timestamp too", [](OverlayFlow& f) { f.set_timestamp(1700000000999); }, "timestamp",
       "\"2023-11-14T22:13:20\""},
      {"largest time clamped", [](OverlayFlow& f) { f.set_created_at(INT64_MAX); }, "created_at",
       "\"9999-12-31T23:59:59\""},
      {"smallest time clamped", [](OverlayFlow& f) { f.set_timestamp(INT64_MIN); }, "timestamp",
       "\"0000-01-01T00:00:00\""},
      {"year 10000 clamped", [](OverlayFlow& f) { f.set_timestamp(253402300800000); }, "timestamp",
       "\"9999-12-31T23:59:59\""},
      {"ethertype ipv4", [](OverlayFlow& f) { f.set_ethertype(2048); }, "ethertype", "\"0x800\""},
      {"ethertype ipv6", [](OverlayFlow& f) { f.set_ethertype(34525); }, "ethertype", "\"0x86dd\""},
      {"ethertype negative", [](OverlayFlow& f) { f.set_ethertype(-1); }, "ethertype", "\"0xffffffff\""},
      {"state", [](OverlayFlow& f) { f.set_state(OverlayFlow_State_TX_PG); }, "state", "\"TX_PG\""},
      {"state undeclared", [](OverlayFlow& f) { f.set_state(static_cast<OverlayFlow_State>(9)); }, "state",
       "\"UNKNOWN\""},
      {"mac", [](OverlayFlow& f) { f.set_src_mac(bytes("02 00 00 00 00 01")); }, "src_mac",
       "\"02:00:00:00:00:01\""},
      {"mac of five bytes", [](OverlayFlow& f) { f.set_src_mac(bytes("02 00 00 00 00")); }, "src_mac", ""},
      {"zero mac", [](OverlayFlow& f) { f.set_dst_mac(bytes("00 00 00 00 00 00")); }, "dst_mac", ""},
      {"socket without address", [](OverlayFlow& f) { f.mutable_src_sock()->set_l4(80); }, "src_sock", ""},
      {"socket without port", [](OverlayFlow& f) { f.mutable_src_sock()->set_ip(bytes("0A 00 00 01")); },
       "src_sock", "\"10.0.0.1\""},
      {"socket of five bytes", [](OverlayFlow& f) { f.mutable_dst_sock()->set_ip(bytes("01 02 03 04 05")); },
       "dst_sock", "\"invalid\""},
      {"nat socket",
       [loop6](OverlayFlow& f) {
         // The address is captured by value because the case runs after the function that built
         // the table has returned.
         f.mutable_nat_out_dst_sock()->set_ip(loop6);
         f.mutable_nat_out_dst_sock()->set_l4(53);
       },
       "nat_out_dst_sock", "\"[::1]:53\""},
      {"vlan tag", [](OverlayFlow& f) { f.add_vlan_tags(100); }, "vlan_tags", "[100]"},
      {"64 bit counters", [](OverlayFlow& f) { f.set_bytes(18446744073709551615ull); }, "bytes",
       "18446744073709551615"},
      {"negative ids", [](OverlayFlow& f) { f.set_dst_device_id(-2); }, "dst_device_id", "-2"},
  };
}

// Adds nothing to the gtest base; it exists to give the suite its name and parameter type.
class FlowMember : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowMember, Renders) {
  const FlowCase& c = GetParam();
  OverlayFlow f;
  c.fill(f);
  auto obj = M2ProtoMessage::jsonNodeFromProto(f);
  // A missing key gives a null pointer, which the first branch below expects.
  const JsonNode* member = obj->get(c.key);
  if (c.value.empty()) {
    EXPECT_EQ(member, nullptr);
  } else {
    // Must be fatal, since the next line dereferences the pointer.
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->toString(), c.value);
  }
}

// gtest requires the generated names to be unique within the suite and made of letters, digits and
// underscores, which matters when adding a case.
INSTANTIATE_TEST_SUITE_P(Flows, FlowMember, ::testing::ValuesIn(flowCases()),
                         velomar::test::caseName<FlowCase>);

TEST(FlowJson, UpdatesAndBatches) {
  OverlayFlowUpdate u;
  u.set_timestamp(1700000000123);
  u.set_flow_id(7);
  u.set_pkts(3);
  u.set_bytes(4);
  u.set_state(OverlayFlowUpdate_State_EVICTED);
  EXPECT_EQ(
      M2ProtoMessage::jsonNodeFromProto(u)->toString(),
      "{\"bytes\":4,\"flow_id\":7,\"pkts\":3,\"state\":\"EVICTED\",\"timestamp\":\"2023-11-14T22:13:20\"}");
  // 2 is the first number without a declared update state.
  u.set_state(static_cast<OverlayFlowUpdate_State>(2));
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(u)->getStringValue("state"), "UNKNOWN");

  // Both arrays are present even when empty.
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(OverlayFlows())->toString(),
            "{\"flow_updates\":[],\"flows\":[]}");
  OverlayFlows batch;
  // Adding an element without setting anything is enough to make it appear, with its defaults.
  batch.add_flows();
  batch.add_flow_updates();
  // Keys are sorted, and an underscore sorts before a lower case s, so flow_updates precedes
  // flows.
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(batch)->toString(),
            "{\"flow_updates\":[{\"bytes\":0,\"flow_id\":0,\"pkts\":0,\"state\":\"FLOW\",\"timestamp\":"
            "\"1970-01-01T00:00:00\"}],\"flows\":[" +
                kDefaultFlow + "]}");
}

TEST(FlowWire, ZeroFieldsAbsentAndTagsPacked) {
  OverlayFlow f;
  f.set_flow_id(0);
  f.set_state(OverlayFlow_State_DROP);
  // Scalar fields have no presence here: setting one to zero leaves the same bytes as not setting
  // it.
  EXPECT_EQ(f.SerializeAsString(), "");
  f.add_vlan_tags(100);
  // 9A 01 is field 19 as a length-delimited block, so the tags are packed: length 1, then 64 for
  // 100.
  EXPECT_EQ(hex(f.SerializeAsString()), "9A 01 01 64");
  OverlayFlow unpacked;
  // The same field with one varint tag, 98 01, per element. Parsers accept both layouts, but
  // writing packs them again, so these bytes do not survive a round trip unchanged.
  ASSERT_TRUE(unpacked.ParseFromString(bytes("98 01 64 98 01 0A")));
  ASSERT_EQ(unpacked.vlan_tags_size(), 2);
  EXPECT_EQ(hex(unpacked.SerializeAsString()), "9A 01 02 64 0A");
  // A set socket is written even when empty.
  OverlayFlow sock;
  sock.mutable_dst_sock();
  // Unlike the zero scalars above, a submessage has presence, and 72 00 is field 14 with length 0.
  EXPECT_EQ(hex(sock.SerializeAsString()), "72 00");
}

TEST(FlowState, BothWays) {
  // Runs over the eight declared states and ties the two overloads to the schema names: number to
  // text, then text back to the same number.
  for (int v = 0; v <= 7; ++v) {
    const std::string name = M2ProtoMessage::overlayFlowState(static_cast<OverlayFlow_State>(v));
    EXPECT_EQ(name, OverlayFlow_State_Name(static_cast<OverlayFlow_State>(v)));
    EXPECT_EQ(static_cast<int>(M2ProtoMessage::overlayFlowState(name)), v);
  }
  // Both neighbours of the declared range give a text rather than an empty string.
  EXPECT_EQ(M2ProtoMessage::overlayFlowState(static_cast<OverlayFlow_State>(8)), "UNKNOWN");
  EXPECT_EQ(M2ProtoMessage::overlayFlowState(static_cast<OverlayFlow_State>(-1)), "UNKNOWN");
  EXPECT_EQ(M2ProtoMessage::overlayFlowState("TX_PG"), OverlayFlow_State_TX_PG);
  // Text that is not an exact state name falls back to DROP, including different case and a
  // leading blank. Since "DROP" itself gives the same result, a caller cannot tell a real drop
  // from unreadable text.
  for (const char* text : {"tx_pg", "DROP", "UNKNOWN", "", " TX_PG"}) {
    EXPECT_EQ(M2ProtoMessage::overlayFlowState(text), OverlayFlow_State_DROP) << text;
  }
  EXPECT_EQ(M2ProtoMessage::overlayFlowUpdateState(OverlayFlowUpdate_State_FLOW), "FLOW");
  EXPECT_FALSE(OverlayFlowUpdate_State_IsValid(2));
  EXPECT_TRUE(OverlayFlow_State_IsValid(7));
  EXPECT_FALSE(OverlayFlow_State_IsValid(8));
}

// Parses the text and converts it. The check is non-fatal because gtest's fatal assertions need a
// function returning void; after a failed parse the conversion still runs on whatever json holds.
// The JSON object dies on return, while the caller owns the flow.
std::unique_ptr<OverlayFlow> read(const std::string& text) {
  JsonHash json;
  EXPECT_TRUE(JsonUtil::parse(text, json)) << text;
  return M2ProtoMessage::OverlayFlowFromJson(json);
}

// One key read from JSON: field turns the part of interest into text, so that numbers, MACs,
// sockets and lists can share one table and one comparison.
struct ReadCase {
  std::string what;
  std::string json;
  std::function<std::string(const OverlayFlow&)> field;
  std::string expected;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.what;
}

// The 64 bit parameter holds both signed 32 bit values and unsigned ones such as 4294967295
// without change.
std::string num(int64_t v) {
  return std::to_string(v);
}

// The reader is strict about types: a number for a time, an ethertype or a state, or text for a
// flow id, gives the default. Times need the T, while fraction and zone are ignored. Ethertype
// text is hexadecimal with or without 0x, so "800" is 2048. Oversized values differ by key:
// ethertype 0x123456789 saturates to all bits set and reads as -1, whereas link id 4294967297,
// which is 2^32 + 1, keeps its low 32 bits and becomes 1.
std::vector<ReadCase> readCases() {
  auto createdAt = [](const OverlayFlow& f) { return num(f.created_at()); };
  auto ethertype = [](const OverlayFlow& f) { return num(f.ethertype()); };
  auto state = [](const OverlayFlow& f) { return num(f.state()); };
  auto flowId = [](const OverlayFlow& f) { return num(f.flow_id()); };
  auto tags = [](const OverlayFlow& f) {
    // A comma follows each tag, so 10 and 30 give "10,30," and no tags give the empty text.
    std::string out;
    for (uint32_t t : f.vlan_tags()) out += num(t) + ",";
    return out;
  };
  auto srcMac = [](const OverlayFlow& f) { return hex(f.src_mac()); };
  auto dstSock = [](const OverlayFlow& f) {
    // Asks for presence first, because reading an unset socket would return an empty default and
    // hide the difference. The port follows the slash, 0 if the text had none.
    return f.has_dst_sock() ? hex(f.dst_sock().ip()) + "/" + num(f.dst_sock().l4()) : "unset";
  };
  auto srcSock = [](const OverlayFlow& f) { return f.has_src_sock() ? "set" : "unset"; };
  auto linkId = [](const OverlayFlow& f) { return num(f.src_link_id()); };
  return {
      {"time text", R"({"created_at":"2023-11-14T22:13:20"})", createdAt, "1700000000000"},
      {"time text with fraction and zone", R"({"created_at":"2023-11-14T22:13:20.5Z"})", createdAt,
       "1700000000000"},
      {"time as number", R"({"created_at":1700000000000})", createdAt, "0"},
      {"time with blank", R"({"created_at":"2023-11-14 22:13:20"})", createdAt, "0"},
      {"ethertype with prefix", R"({"ethertype":"0x86dd"})", ethertype, "34525"},
      {"ethertype without prefix", R"({"ethertype":"86dd"})", ethertype, "34525"},
      {"ethertype digits then junk", R"({"ethertype":"0x800zz"})", ethertype, "2048"},
      {"ethertype bare digits are hexadecimal", R"({"ethertype":"800"})", ethertype, "2048"},
      {"ethertype empty", R"({"ethertype":""})", ethertype, "0"},
      {"ethertype number", R"({"ethertype":2048})", ethertype, "0"},
      {"ethertype beyond 32 bits", R"({"ethertype":"0x123456789"})", ethertype, "-1"},
      {"ethertype absent", R"({})", ethertype, "0"},
      {"state name", R"({"state":"TX_HIT"})", state, "2"},
      {"state lower case", R"({"state":"tx_hit"})", state, "0"},
      {"state unknown", R"({"state":"UNKNOWN"})", state, "0"},
      {"state number", R"({"state":2})", state, "0"},
      {"flow id text", R"({"flow_id":"7"})", flowId, "0"},
      {"flow id number", R"({"flow_id":7})", flowId, "7"},
      {"flow id negative wraps", R"({"flow_id":-1})", flowId, "4294967295"},
      {"link id low 32 bits", R"({"src_link_id":4294967297})", linkId, "1"},
      {"vlan numbers only", R"({"vlan_tags":[10,"20",30,null]})", tags, "10,30,"},
      {"vlan not an array", R"({"vlan_tags":10})", tags, ""},
      {"mac", R"({"src_mac":"02:00:00:00:00:01"})", srcMac, "02 00 00 00 00 01"},
      {"zero mac", R"({"src_mac":"00:00:00:00:00:00"})", srcMac, ""},
      {"mac of five bytes", R"({"src_mac":"02:00:00:00:00"})", srcMac, ""},
      {"mac of seven bytes", R"({"src_mac":"02:00:00:00:00:01:07"})", srcMac, ""},
      {"socket ipv4 and port", R"({"dst_sock":"10.0.0.2:443"})", dstSock, "0A 00 00 02/443"},
      {"socket ipv6 and port", R"({"dst_sock":"[2001:db8::1]:53"})", dstSock,
       "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01/53"},
      {"socket bare address", R"({"dst_sock":"10.0.0.2"})", dstSock, "0A 00 00 02/0"},
      {"socket not an address", R"({"dst_sock":"/run/x.sock"})", dstSock, "unset"},
      {"socket empty text", R"({"dst_sock":""})", dstSock, "unset"},
      {"socket absent", R"({})", srcSock, "unset"},
  };
}

// Carries the parameter for the TEST_P below. The plain tests of the same name further down do not
// use this class.
class FlowReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FlowReader, ReadsKey) {
  const ReadCase& c = GetParam();
  auto flow = read(c.json);
  // Unreadable members still leave a flow to look at; the pointer is checked before it is
  // dereferenced.
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(c.field(*flow), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, FlowReader, ::testing::ValuesIn(readCases()),
                         velomar::test::caseName<ReadCase>);

// An empty object sets nothing, not even an empty socket, as that would add bytes.
TEST(FlowReader, EmptyObjectGivesDefaultFlow) {
  EXPECT_EQ(read("{}")->SerializeAsString(), "");
}

// A flow chosen so that nothing is lost in JSON: times are whole seconds, MACs have six bytes and
// are not zero, and the sockets have addresses. It mixes sockets with and without a port, negative
// ids, and limits such as 4294967295 for the flow id and 65535 for a port. A new field belongs
// here as well, so that both round trips cover it.
OverlayFlow fullFlow() {
  OverlayFlow f;
  f.set_created_at(1700000000000);
  f.set_timestamp(1700000060000);
  f.set_flow_id(4294967295u);
  f.set_state(OverlayFlow_State_TX_FLOOD_LOCAL_AND_REMOTE);
  f.set_ethertype(34525);
  f.set_src_peer_id(-5);
  f.set_src_device_id(6);
  f.set_src_link_id(-7);
  f.mutable_src_sock()->set_ip(bytes("0A 00 00 01"));
  f.set_src_mac(bytes("02 00 00 00 00 01"));
  f.set_dst_peer_id(8);
  f.set_dst_device_id(9);
  f.set_dst_link_id(10);
  f.mutable_dst_sock()->set_ip(bytes("20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"));
  f.mutable_dst_sock()->set_l4(443);
  f.set_dst_mac(bytes("02 00 00 00 00 02"));
  f.set_bytes(9223372036854775807ull);
  f.set_pkts(12);
  f.set_ip_proto(17);
  f.add_vlan_tags(100);
  f.add_vlan_tags(4095);
  f.mutable_nat_in_src_sock()->set_ip(bytes("C0 00 02 01"));
  f.mutable_nat_in_src_sock()->set_l4(1);
  f.mutable_nat_out_src_sock()->set_ip(bytes("C0 00 02 02"));
  f.mutable_nat_in_dst_sock()->set_ip(bytes("C0 00 02 03"));
  f.mutable_nat_out_dst_sock()->set_ip(bytes("C0 00 02 04"));
  f.mutable_nat_out_dst_sock()->set_l4(65535);
  return f;
}

TEST(FlowReader, RoundTripIsExactForAWholeSecondFlow) {
  const OverlayFlow f = fullFlow();
  // The temporary JSON object lives until the end of this statement, which is long enough for the
  // conversion.
  auto back = M2ProtoMessage::OverlayFlowFromJson(*M2ProtoMessage::jsonNodeFromProto(f));
  // Comparing serialized bytes covers the whole message at once, including whether a socket is
  // set.
  EXPECT_EQ(hex(back->SerializeAsString()), hex(f.SerializeAsString()));
}

TEST(FlowReader, RoundTripLosesOnlyWhatCannotBeWritten) {
  OverlayFlow f = fullFlow();
  // The 123 ms, and the 999 ms on the next line, are cut off by rendering. The results equal the
  // times in fullFlow(), so the expected flow needs no change for them.
  f.set_created_at(1700000000123);
  f.set_timestamp(1700000060999);
  // Renders as "UNKNOWN", which reads back as DROP.
  f.set_state(static_cast<OverlayFlow_State>(9));
  f.set_src_mac(bytes("02 00 00 00 00"));
  f.set_dst_mac(bytes("00 00 00 00 00 00"));
  // The port 1 remains in the message, but without an address the socket is not rendered, so the
  // port is lost too.
  f.mutable_nat_in_src_sock()->clear_ip();  // a port without an address
  auto back = M2ProtoMessage::OverlayFlowFromJson(*M2ProtoMessage::jsonNodeFromProto(f));

  OverlayFlow expected = fullFlow();
  expected.set_state(OverlayFlow_State_DROP);
  expected.clear_src_mac();
  expected.clear_dst_mac();
  // Clears the whole socket, not just its fields, because an empty one that is set would still be
  // written.
  expected.clear_nat_in_src_sock();
  EXPECT_EQ(hex(back->SerializeAsString()), hex(expected.SerializeAsString()));
}

}  // namespace
