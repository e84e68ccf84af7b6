// Wire conventions of the manager messages, on bytes the manager reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "proto/M2ProtoMessage.h"
#include "proto/ProtoHex.h"

using proto_test::bytes;
using proto_test::hex;

namespace {

struct WireCase {
  std::string what;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  // Compared as text with the output of hex(), so it has to use the same form: upper-case pairs,
  // one space between, and an empty string for a message of no bytes.
  std::string wire;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const WireCase& c, std::ostream* os) {
  *os << c.what;
}

// Turns a filler for one message type into a factory that yields the common base, so one table
// holds rows of all types. M is named at each call because a lambda gives nothing to deduce it
// from. The filler is copied into the factory.
template <class M>
std::function<std::unique_ptr<google::protobuf::MessageLite>()> build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
  };
}

const std::string kIp4 = bytes("C0 00 02 07");

// A tag is the field number times eight plus the wire type, so 08 is field 1 as a varint and 12 is
// field 2 with a length. Varints put the low seven bits first: RELAYED, 65535, becomes FF FF 03
// and port 443 becomes BB 03. From field 16 on a tag takes two bytes: A2 06 is 802, or 100 * 8 +
// 2, the gateway block.
std::vector<WireCase> wireCases() {
  return {
      {"sastat established", build<SAStat>([](SAStat& m) { m.set_state(SAStat_State_ESTABLISHED); }),
       "08 04"},
      {"sastat relayed", build<SAStat>([](SAStat& m) { m.set_state(SAStat_State_RELAYED); }), "08 FF FF 03"},
      {"sastat default", build<SAStat>([](SAStat&) {}), ""},
      {"sastat every tag", build<SAStat>([](SAStat& m) {
         // Each field gets its own number as value, so a swapped tag shows up in the bytes.
         m.set_state(SAStat_State_I1_SENT);
         m.set_time_in_state(2);
         m.set_peer1_id(3);
         m.set_peer2_id(4);
         m.set_bytes_in_total(5);
         m.set_bytes_in_avg_per_sec(6);
         m.set_bytes_in_95th_per_sec(7);
         m.set_bytes_out_total(8);
         m.set_bytes_out_avg_per_sec(9);
         m.set_bytes_out_95th_per_sec(10);
       }),
       "08 01 10 02 18 03 20 04 28 05 30 06 38 07 40 08 48 09 50 0A"},
      {"sastats timestamp and an empty entry", build<SAStats>([](SAStats& m) {
         m.set_timestamp(1);
         // An element counts even when empty: it is written as tag and zero length, where a zero
         // scalar is left out.
         m.add_stats();
       }),
       "08 01 12 00"},
      {"sastats empty", build<SAStats>([](SAStats&) {}), ""},
      {"tstat every tag", build<TStat>([](TStat& m) {
         m.set_iface("e");
         m.set_curr_rx_bytes(1);
         m.set_curr_tx_bytes(1);
         m.set_curr_rx_pkts(1);
         m.set_curr_tx_pkts(1);
         m.set_curr_rx_dropped(1);
         m.set_curr_tx_dropped(1);
         m.set_delta_time(1);
         m.set_delta_rx_bytes(1);
         m.set_delta_tx_bytes(1);
         m.set_delta_rx_pkts(1);
         m.set_delta_tx_pkts(1);
         m.set_delta_rx_dropped(1);
         m.set_delta_tx_dropped(1);
       }),
       "0A 01 65 10 01 18 01 20 01 28 01 30 01 38 01 40 01 48 01 50 01 58 01 60 01 68 01 70 01"},
      {"tstat zero and empty absent", build<TStat>([](TStat& m) {
         m.set_iface("");
         m.set_delta_time(0);
       }),
       ""},
      {"tstats one entry", build<TStats>([](TStats& m) { m.add_stats()->set_delta_time(3); }), "12 02 40 03"},
      {"health level only", build<HealthMessage>([](HealthMessage& m) { m.set_level("info"); }),
       "12 04 69 6E 66 6F"},
      {"health every tag", build<HealthMessage>([](HealthMessage& m) {
         m.set_timestamp("t");
         m.set_level("l");
         m.set_key("k");
         m.set_message("m");
       }),
       "0A 01 74 12 01 6C 1A 01 6B 22 01 6D"},
      {"health empty", build<HealthMessage>([](HealthMessage&) {}), ""},
      {"health batch of one empty", build<HealthMessages>([](HealthMessages& m) { m.add_messages(); }),
       "0A 00"},
      {"health batch empty", build<HealthMessages>([](HealthMessages&) {}), ""},
      {"datum default", build<VantorDatum>([](VantorDatum&) {}), ""},
      {"datum empty gateway", build<VantorDatum>([](VantorDatum& m) { m.mutable_gateway(); }), "A2 06 00"},
      {"datum empty android", build<VantorDatum>([](VantorDatum& m) { m.mutable_android(); }), "AA 06 00"},
      {"datum empty windows", build<VantorDatum>([](VantorDatum& m) { m.mutable_windows(); }), "B2 06 00"},
      {"datum common fields before the block", build<VantorDatum>([](VantorDatum& m) {
         // The block is set first and yet written last, because output follows field numbers: 1 to
         // 5 for the common fields, then 100.
         m.mutable_gateway()->set_fds(1);
         m.set_timestamp("t");
         m.set_up(1);
         m.set_map(2);
         m.set_mem(3);
         m.set_ip("i");
       }),
       "0A 01 74 10 01 18 02 20 03 2A 01 69 A2 06 02 08 01"},
      {"gateway texts and one other entry", build<VantorDatumGateway>([](VantorDatumGateway& m) {
         (*m.mutable_other())["a"] = "1";
         // Output order again comes from the numbers: 10, 11, 14 and then 100 for the map. Each
         // row has at most one map entry, as the serialiser fixes no order between several. The
         // next row shows that an entry writes key and value even when both are empty: 0A 00 12
         // 00.
         m.set_svc_restart(1);
         m.set_load("l");
         m.set_ol_ports("o");
       }),
       "50 01 5A 01 6C 72 01 6F A2 06 06 0A 01 61 12 01 31"},
      {"other entry with empty key and value",
       build<VantorDatumGateway>([](VantorDatumGateway& m) { (*m.mutable_other())[""] = ""; }),
       "A2 06 04 0A 00 12 00"},
      {"data empty", build<VantorData>([](VantorData&) {}), ""},
      {"tuple address and port", build<ProtoL34Tuple>([](ProtoL34Tuple& m) {
         m.set_ip(kIp4);
         m.set_l4(443);
       }),
       "0A 04 C0 00 02 07 10 BB 03"},
      {"tuple address only", build<ProtoL34Tuple>([](ProtoL34Tuple& m) { m.set_ip(kIp4); }),
       "0A 04 C0 00 02 07"},
      {"tuple port beyond 16 bits carried", build<ProtoL34Tuple>([](ProtoL34Tuple& m) {
         m.set_ip(kIp4);
         // 70000 does not fit in 16 bits and is carried whole as F0 A2 04: 112 + 34 * 128 + 4 *
         // 16384.
         m.set_l4(70000);
       }),
       "0A 04 C0 00 02 07 10 F0 A2 04"},
      {"tuple empty", build<ProtoL34Tuple>([](ProtoL34Tuple&) {}), ""},
      {"cidr", build<ProtoIpCidr>([](ProtoIpCidr& m) {
         m.set_ip(bytes("C0 00 02 00"));
         m.set_prefix_len(24);
       }),
       "0A 04 C0 00 02 00 10 18"},
  };
}

class WireForm : public ::testing::TestWithParam<WireCase> {};

// Serialises to the given bytes; those bytes parse back to the same message.
TEST_P(WireForm, BytesBothWays) {
  const WireCase& c = GetParam();
  std::unique_ptr<google::protobuf::MessageLite> m = c.make();
  EXPECT_EQ(hex(m->SerializeAsString()), c.wire);
  EXPECT_EQ(m->ByteSizeLong(), bytes(c.wire).size());

  // New() gives an empty message of the same concrete type though just the base is known here. The
  // base offers no field comparison, so the parsed message is checked by serialising it again.
  std::unique_ptr<google::protobuf::MessageLite> back(m->New());
  ASSERT_TRUE(back->ParseFromString(bytes(c.wire)));
  EXPECT_EQ(hex(back->SerializeAsString()), c.wire);
}

INSTANTIATE_TEST_SUITE_P(Messages, WireForm, ::testing::ValuesIn(wireCases()),
                         velomar::test::caseName<WireCase>);

TEST(WireConventions, TypeNamesCarryNoPackage) {
  EXPECT_EQ(SAStats().GetTypeName(), "SAStats");
  EXPECT_EQ(TStat().GetTypeName(), "TStat");
  EXPECT_EQ(HealthMessages().GetTypeName(), "HealthMessages");
  EXPECT_EQ(VantorDatumGateway().GetTypeName(), "VantorDatumGateway");
  EXPECT_EQ(ProtoL34Tuple().GetTypeName(), "ProtoL34Tuple");
  EXPECT_EQ(M2MessagePB().GetTypeName(), "M2MessagePB");
}

TEST(WireConventions, ZeroFieldsReadBackAsZero) {
  TStat t;
  // 48 is field 9 as a varint, so 5 lands in delta_rx_bytes and the other fields stay at their
  // defaults.
  ASSERT_TRUE(t.ParseFromString(bytes("48 05")));
  EXPECT_EQ(t.delta_rx_bytes(), 5u);
  EXPECT_EQ(t.iface(), "");
  EXPECT_EQ(t.curr_rx_bytes(), 0u);
  EXPECT_EQ(t.delta_time(), 0u);
}

// Unknown fields, wherever they stood on the wire, come out after the known
// ones and unchanged; known ones in field order and canonical form.
struct UnknownCase {
  std::string what;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  std::string in;
  std::string out;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const UnknownCase& c, std::ostream* os) {
  *os << c.what;
}

// Unknown fields stay in the message they came in: in "12 05 90 03 07 08 04" the order changes
// inside the element, and its length stays 5. In the health rows AA 06 is field 101, and 35 and 39
// are fields 6 and 7 with four and eight bytes. A repeated gateway block is merged into one, of
// length 4, while a windows block after a gateway block replaces it.
std::vector<UnknownCase> unknownCases() {
  auto sastat = [] { return std::unique_ptr<google::protobuf::MessageLite>(new SAStat); };
  auto sastats = [] { return std::unique_ptr<google::protobuf::MessageLite>(new SAStats); };
  auto health = [] { return std::unique_ptr<google::protobuf::MessageLite>(new HealthMessage); };
  auto datum = [] { return std::unique_ptr<google::protobuf::MessageLite>(new VantorDatum); };
  return {
      // Field 50 as a varint (tag 90 03) before the state.
      {"undeclared number moved after the known fields", sastat, "90 03 07 08 04", "08 04 90 03 07"},
      // time_in_state (2) arriving length-delimited is not that field.
      {"declared number with another wire type", sastat, "12 01 41 08 04", "08 04 12 01 41"},
      {"zero scalar dropped, unknown kept", sastat, "08 00 90 03 07", "90 03 07"},
      {"fields put in order", sastat, "10 02 08 04", "08 04 10 02"},
      {"unknown inside an element", sastats, "12 05 90 03 07 08 04", "12 05 08 04 90 03 07"},
      {"length-delimited unknown", health, "AA 06 02 68 69 12 01 61", "12 01 61 AA 06 02 68 69"},
      {"fixed32 and fixed64 unknowns", health, "35 01 02 03 04 39 01 02 03 04 05 06 07 08",
       "35 01 02 03 04 39 01 02 03 04 05 06 07 08"},
      {"gateway block met twice is merged", datum, "A2 06 02 08 01 A2 06 02 10 02", "A2 06 04 08 01 10 02"},
      {"last block of the oneof wins", datum, "A2 06 02 08 01 B2 06 02 08 05", "B2 06 02 08 05"},
  };
}

class UnknownFields : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownFields, KeptThroughParseAndSerialise) {
  const UnknownCase& c = GetParam();
  std::unique_ptr<google::protobuf::MessageLite> m = c.make();
  ASSERT_TRUE(m->ParseFromString(bytes(c.in)));
  EXPECT_EQ(hex(m->SerializeAsString()), c.out);
  // Copies carry them too.
  std::unique_ptr<google::protobuf::MessageLite> copy(m->New());
  // Works on the base type but demands the same concrete type on both sides, which New() ensures.
  // Merged into an empty message, it amounts to a copy.
  copy->CheckTypeAndMergeFrom(*m);
  EXPECT_EQ(hex(copy->SerializeAsString()), c.out);
}

INSTANTIATE_TEST_SUITE_P(Messages, UnknownFields, ::testing::ValuesIn(unknownCases()),
                         velomar::test::caseName<UnknownCase>);

TEST(WireConventions, MalformedInputFailsToParse) {
  // In order: a tag without a value, a length of 5 with one byte left, a length of 2 with one byte
  // left, field number 0, a varint longer than ten bytes, and wire type 7, which does not exist.
  for (const char* in : {"08", "0A 05 61", "12 02 08", "00 01", "FF FF FF FF FF FF FF FF FF FF FF", "0F"}) {
    SAStats m;
    EXPECT_FALSE(m.ParseFromString(bytes(in))) << in;
  }
}

TEST(WireConventions, UnknownFieldsMergeAfterTheTargetsOwn) {
  SAStat a;
  SAStat b;
  ASSERT_TRUE(a.ParseFromString(bytes("90 03 01")));
  ASSERT_TRUE(b.ParseFromString(bytes("08 04 98 03 02")));
  // 90 03 is field 50 and 98 03 field 51. The state from b goes first as a known field, then a's
  // unknown bytes, then b's.
  a.MergeFrom(b);
  EXPECT_EQ(hex(a.SerializeAsString()), "08 04 90 03 01 98 03 02");
  a.Clear();
  EXPECT_EQ(a.SerializeAsString(), "");
}

// Open enums: undeclared values are kept and written back as they came.
TEST(Enums, UndeclaredStateKept) {
  SAStat s;
  ASSERT_TRUE(s.ParseFromString(bytes("08 09")));
  EXPECT_EQ(static_cast<int>(s.state()), 9);
  EXPECT_FALSE(SAStat_State_IsValid(s.state()));
  EXPECT_EQ(SAStat_State_Name(s.state()), "");
  EXPECT_EQ(hex(s.SerializeAsString()), "08 09");

  // A negative value travels as a ten-byte varint and comes back the same.
  const std::string negative = "08 FF FF FF FF FF FF FF FF FF 01";
  // Minus one is extended to 64 bits before encoding: nine bytes of seven bits and a last one for
  // the top bit. Parsing first clears s, so the 9 from above is gone.
  ASSERT_TRUE(s.ParseFromString(bytes(negative)));
  EXPECT_EQ(static_cast<int>(s.state()), -1);
  EXPECT_EQ(hex(s.SerializeAsString()), negative);
}

TEST(Enums, StateFunctions) {
  struct Row {
    int value;
    bool valid;
    const char* name;
  };
  // 65534 and 65536 flank the lone high value 65535, and 9 follows the last of the low run, so a
  // mere range check would fail. Undeclared rows have an empty name, which Parse has to refuse.
  const Row rows[] = {{0, true, "UNASSOCIATED"}, {1, true, "I1_SENT"},     {2, true, "I2_SENT"},
                      {3, true, "R2_SENT"},      {4, true, "ESTABLISHED"}, {5, true, "REKEYING"},
                      {6, true, "CLOSING"},      {7, true, "CLOSED"},      {8, true, "E_FAILED"},
                      {65535, true, "RELAYED"},  {9, false, ""},           {-1, false, ""},
                      {65534, false, ""},        {65536, false, ""}};
  for (const Row& r : rows) {
    EXPECT_EQ(SAStat_State_IsValid(r.value), r.valid) << r.value;
    EXPECT_EQ(SAStat_State_Name(static_cast<SAStat_State>(r.value)), r.name) << r.value;
    // Starts from -7, which no row uses, so a refused Parse that still wrote to its output would
    // be caught.
    SAStat_State parsed = static_cast<SAStat_State>(-7);
    EXPECT_EQ(SAStat_State_Parse(r.name, &parsed), r.valid) << r.value;
    EXPECT_EQ(static_cast<int>(parsed), r.valid ? r.value : -7) << r.value;
  }
  SAStat_State untouched = SAStat_State_I2_SENT;
  EXPECT_FALSE(SAStat_State_Parse("relayed", &untouched));
  EXPECT_EQ(untouched, SAStat_State_I2_SENT);
}

TEST(Oneof, SettingAMemberReleasesTheOther) {
  VantorDatum d;
  EXPECT_EQ(d.model_fields_case(), VantorDatum::MODEL_FIELDS_NOT_SET);
  d.mutable_gateway()->set_fds(7);
  auto* android = new VantorDatumAndroid;
  android->set_hip_mem(3);
  // Hands the object over: d now owns android and deletes it, so the test must not. The gateway
  // set above is freed by the same call.
  d.set_allocated_android(android);
  EXPECT_EQ(static_cast<int>(d.model_fields_case()), 101);
  EXPECT_FALSE(d.has_gateway());
  EXPECT_EQ(d.gateway().fds(), 0u);  // the default instance
  EXPECT_EQ(&d.android(), android);
  // A null pointer clears the oneof whichever member is set, so android is released though the
  // call names windows; the pointer android must not be used after this.
  d.set_allocated_windows(nullptr);
  EXPECT_EQ(d.model_fields_case(), VantorDatum::MODEL_FIELDS_NOT_SET);
  d.mutable_windows();
  d.clear_model_fields();
  EXPECT_EQ(d.SerializeAsString(), "");
}

TEST(MapField, LaterKeyReplacesEarlierOnTheWire) {
  VantorDatumGateway g;
  // a=1 then a=2 then b=3.
  ASSERT_TRUE(g.ParseFromString(
      bytes("A2 06 06 0A 01 61 12 01 31 A2 06 06 0A 01 61 12 01 32 A2 06 06 0A 01 62 12 01 33")));
  ASSERT_EQ(g.other().size(), 2u);
  EXPECT_EQ(g.other().at("a"), "2");
  EXPECT_EQ(g.other().at("b"), "3");
  // Plain serialising leaves the order of map entries open, so the two are written through the
  // deterministic helper.
  EXPECT_EQ(hex(proto_test::deterministic(g)), "A2 06 06 0A 01 61 12 01 32 A2 06 06 0A 01 62 12 01 33");
}

TEST(Merge, RepeatedAppendedTargetFirstAndScalarsOverwrittenWhenSet) {
  SAStats target;
  target.set_timestamp(10);
  for (int i = 1; i <= 3; ++i) target.add_stats()->set_peer1_id(i);
  SAStats source;
  for (int i = 4; i <= 5; ++i) source.add_stats()->set_peer1_id(i);
  target.MergeFrom(source);  // timestamp 0 in the source leaves 10
  ASSERT_EQ(target.stats_size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(target.stats(i).peer1_id(), static_cast<uint64_t>(i + 1));
  EXPECT_EQ(target.timestamp(), 10u);
  source.set_timestamp(11);
  // This second merge appends 4 and 5 again, giving seven entries; the check here is on the
  // timestamp, which is now non-zero and overwrites 10.
  target.MergeFrom(source);
  EXPECT_EQ(target.timestamp(), 11u);

  HealthMessages batch;
  batch.add_messages()->set_key("t1");
  batch.add_messages()->set_key("t2");
  HealthMessages more;
  more.add_messages()->set_key("s1");
  batch.MergeFrom(more);
  ASSERT_EQ(batch.messages_size(), 3);
  EXPECT_EQ(batch.messages(2).key(), "s1");

  HealthMessage h;
  h.set_level("info");
  h.set_key("k");
  HealthMessage over;
  over.set_level("warn");
  h.MergeFrom(over);
  EXPECT_EQ(h.level(), "warn");
  EXPECT_EQ(h.key(), "k");
}

TEST(Merge, OneofMemberMergedOrReplacedAndMapEntriesReplaced) {
  VantorDatum target;
  target.mutable_gateway()->set_fds(1);
  (*target.mutable_gateway()->mutable_other())["k"] = "old";
  VantorDatum source;
  source.mutable_gateway()->set_cpu_hip(2);
  (*source.mutable_gateway()->mutable_other())["k"] = "new";
  // Both sides hold a gateway, so the blocks are merged field by field: fds 1 stays, cpu_hip 2 is
  // added, and the map value under "k" is replaced.
  target.MergeFrom(source);
  EXPECT_EQ(target.gateway().fds(), 1u);
  EXPECT_EQ(target.gateway().cpu_hip(), 2u);
  EXPECT_EQ(target.gateway().other().at("k"), "new");

  VantorDatum none;
  target.MergeFrom(none);
  EXPECT_TRUE(target.has_gateway());

  VantorDatum windows;
  windows.mutable_windows()->set_load("0.5");
  // A different member replaces the gateway as a whole, its fds, cpu_hip and map included.
  target.MergeFrom(windows);
  EXPECT_FALSE(target.has_gateway());
  EXPECT_EQ(target.windows().load(), "0.5");
}

TEST(Merge, EmptyTupleChangesNothing) {
  ProtoL34Tuple t;
  t.set_ip(kIp4);
  t.set_l4(53);
  // Empty address and port 0 are both read as unset, so a merge cannot bring a port back to 0.
  t.MergeFrom(ProtoL34Tuple());
  EXPECT_EQ(t.ip(), kIp4);
  EXPECT_EQ(t.l4(), 53u);
}

}  // namespace
