// Events, discovered devices and the envelope: wire bytes, JSON forms, and
// the batching of buffered events.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "proto/M2ProtoMessage.h"
#include "proto/ProtoHex.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

using proto_test::bytes;
using proto_test::hex;

namespace {

// Pins events, discovery records and the envelope to exact bytes and JSON text, so that a changed
// field number, key or omission rule shows up as a difference. Some checks build a message with
// setters, serialize it or pass it to M2ProtoMessage::jsonNodeFromProto, and compare the result
// with a literal; others parse literal bytes and inspect or rewrite them. connected() supplies the
// sample event, and envelopeOf() wraps events as the buffered input that batchBufferedEvents
// regroups at the end. Messages are local to a test, so none depends on another having run.
VelomarEvent connected() {
  VelomarEvent e;
  e.set_timestamp(1);
  e.set_severity(VelomarEvent_Severity_info);
  e.set_type(VelomarEvent_Type_map);
  e.set_subtype("connected");
  return e;
}

TEST(EventWire, TagsOfOneAndTwoBytes) {
  // Reads as tag and value pairs: 08, 10 and 18 are fields 1 to 3 as varints, and 22 is field 4
  // with a length, here 9 for the nine letters.
  EXPECT_EQ(hex(connected().SerializeAsString()), "08 01 10 06 18 03 22 09 " + hex("connected"));
  VelomarEvent e;
  e.set_src_hit(bytes("01"));
  e.set_src_device(1);
  e.set_dst_device(1);
  e.set_user("u");
  e.set_misc("m");
  e.set_dst_pg(1);
  // A tag is the field number times 8 plus the wire type, stored seven bits to a byte. Field 15
  // gives 120, the single byte 78; field 16 gives 128 and spills into 80 01. From dst_device on,
  // the tags here take two bytes.
  EXPECT_EQ(hex(e.SerializeAsString()), "4A 01 01 78 01 80 01 01 8A 01 01 75 B2 01 01 6D E0 01 01");
  // Unused numbers 5 and 21 are carried as unknown fields.
  ASSERT_TRUE(e.ParseFromString(bytes("AA 01 01 78 28 05")));
  // The unknown records come back in the order received, 21 before 5, not sorted by number.
  EXPECT_EQ(hex(e.SerializeAsString()), "AA 01 01 78 28 05");
  EXPECT_EQ(VelomarEvents().SerializeAsString(), "");
}

TEST(EventWire, OpenEnums) {
  VelomarEvent e;
  ASSERT_TRUE(e.ParseFromString(bytes("10 09")));
  // Proto3 enums are open: an undeclared number survives parsing and is written back as it came,
  // so code that switches on the enum must expect such values.
  EXPECT_EQ(static_cast<int>(e.severity()), 9);
  EXPECT_EQ(hex(e.SerializeAsString()), "10 09");
  EXPECT_FALSE(VelomarEvent_Severity_IsValid(9));
  // The generated name of an undeclared value is the empty string, not an error.
  EXPECT_EQ(VelomarEvent_Severity_Name(e.severity()), "");
  EXPECT_EQ(VelomarEvent_Severity_Name(VelomarEvent_Severity_critical), "critical");
  VelomarEvent_Type type;
  ASSERT_TRUE(VelomarEvent_Type_Parse("config", &type));
  EXPECT_EQ(type, VelomarEvent_Type_config);
  // Parsing a name is case sensitive.
  EXPECT_FALSE(VelomarEvent_Type_Parse("Config", &type));
  e.set_type(VelomarEvent_Type_unclassified);
  // The zero value of an enum is not written, so after setting unclassified the bytes still hold
  // just the severity.
  EXPECT_EQ(hex(e.SerializeAsString()), "10 09");
}

TEST(EventJson, KeyTable) {
  // The timestamp counts microseconds, so 1 still falls in the first second of 1970. Date and time
  // are joined by a blank here, where flows use a T.
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(connected())->toString(),
            "{\"severity\":\"INFO\",\"subtype\":\"connected\",\"timestamp\":\"1970-01-01 "
            "00:00:00\",\"type\":\"map\"}");

  VelomarEvent e;
  e.set_timestamp(1700000000123456);
  e.set_severity(static_cast<VelomarEvent_Severity>(9));
  // Zero and empty members lose their key: dst_peer 0 and the empty user vanish, while the
  // negative relay_peer stays. Severity and type behave differently, keeping their keys with an
  // empty text when the value has none.
  e.set_src_peer(1);
  e.set_dst_peer(0);
  e.set_relay_peer(-3);
  e.set_src_hit(bytes("20 01 00 10 00 00 00 00 00 00 00 00 00 00 00 01"));
  // Five bytes are neither an IPv4 nor an IPv6 address, so the key is left out.
  e.set_src_ip(bytes("01 02 03 04 05"));
  e.set_dst_ip(bytes("0A 00 00 02"));
  e.set_src_device(4);
  e.set_user("");
  e.set_hostname("h");
  // Stored JSON is rendered as an escaped string, not as a nested object.
  e.set_json("{\"a\":1}");
  e.set_src_l4port(80);
  // An all-zero MAC counts as unset and is left out, unlike dst_mac below.
  e.set_src_mac(bytes("00 00 00 00 00 00"));
  e.set_dst_mac(bytes("02 00 00 00 00 01"));
  e.set_dst_pg(2);
  EXPECT_EQ(
      M2ProtoMessage::jsonNodeFromProto(e)->toString(),
      "{\"dst_ip\":\"10.0.0.2\",\"dst_mac\":\"02:00:00:00:00:01\",\"dst_pg\":2,\"hostname\":\"h\","
      "\"json\":\"{\\\"a\\\":1}\",\"relay_peer\":-3,\"severity\":\"\",\"src_device\":4,"
      "\"src_hit\":\"2001:10::1\",\"src_l4port\":80,\"src_peer\":1,\"timestamp\":\"2023-11-14 22:13:20\","
      "\"type\":\"\"}");
}

TEST(EventJson, TypeAndSeverityTexts) {
  // These texts differ from the schema names that VelomarEvent_Severity_Name gives: "CRIT" here,
  // "critical" there. The last two entries are values without a text.
  const char* severities[] = {"EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG", "", ""};
  for (int v = 0; v < 10; ++v) {
    EXPECT_EQ(M2ProtoMessage::eventSeverityText(static_cast<VelomarEvent_Severity>(v)), severities[v]) << v;
  }
  // Config (8) renders as its schema name.
  const char* types[] = {"",     "tunnel", "policy",  "map",    "security",
                         "auth", "system", "network", "config", ""};
  for (int v = 0; v < 10; ++v) {
    EXPECT_EQ(M2ProtoMessage::eventTypeText(static_cast<VelomarEvent_Type>(v)), types[v]) << v;
  }
  // A negative value must also end in the empty text, so a lookup by index needs a check at both
  // ends.
  EXPECT_EQ(M2ProtoMessage::eventTypeText(static_cast<VelomarEvent_Type>(-1)), "");
}

TEST(EventJson, TimesClampedAtTheCalendarsEnds) {
  VelomarEvent e;
  // The 64 bit range of microseconds reaches roughly 292,000 years either side of 1970, far
  // outside four-digit years. Such times stop at the first or last second that the format can
  // show.
  e.set_timestamp(INT64_MAX);
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(e)->getStringValue("timestamp"), "9999-12-31 23:59:59");
  e.set_timestamp(INT64_MIN);
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(e)->getStringValue("timestamp"), "0000-01-01 00:00:00");
}

TEST(EventJson, BatchIsAnArray) {
  VelomarEvents batch;
  // An empty batch is still an array, so readers need no null check.
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(batch)->toString(), "[]");
  *batch.add_events() = connected();
  batch.add_events()->set_subtype("second");
  auto array = M2ProtoMessage::jsonNodeFromProto(batch);
  // Stops the test here if the element is missing, before index 1 is used below.
  ASSERT_EQ(array->size(), 2u);
  EXPECT_EQ((*array)[1]->getStringValue("subtype"), "second");
}

TEST(DiscoveryWire, RecordAndBatch) {
  DeviceDiscoveryInfo info;
  info.set_device_id(5);
  info.set_port_group(2);
  info.mutable_docker()->set_created_at(1);
  // AA 06 is the tag of field 101: 101 * 8 + 2 = 810, split into 2A with the continuation bit,
  // then 06. The block holds two bytes, created_at as its field 2.
  EXPECT_EQ(hex(info.SerializeAsString()), "08 05 28 02 AA 06 02 10 01");
  DeviceDiscoveryInfos batch;
  *batch.add_infos() = info;
  // The record's nine bytes are nested unchanged behind tag 12 and length 09.
  EXPECT_EQ(hex(batch.SerializeAsString()), "12 09 08 05 28 02 AA 06 02 10 01");
  // The docker block appears under "metadata" with its unset members spelled out, whereas the
  // record itself omits ident, ip and mac when unset.
  EXPECT_EQ(
      M2ProtoMessage::jsonNodeFromProto(info)->toString(),
      "{\"device_id\":5,\"metadata\":{\"created_at\":1,\"docker_id\":\"\",\"image\":\"\",\"labels\":{}},"
      "\"port_group\":2}");

  DeviceDiscoveryInfo local;
  local.mutable_local();
  // Touching the local block through its mutable accessor selects it, so a tag with length 0 is
  // written though nothing in it is set.
  EXPECT_EQ(hex(local.SerializeAsString()), "A2 06 00");
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(local)->toString(), "{\"metadata\":{}}");

  DeviceDiscoveryInfoDocker docker;
  (*docker.mutable_labels())["a"] = "1";
  // A map entry travels as a small message: field 1 is the key, field 2 the value.
  EXPECT_EQ(hex(docker.SerializeAsString()), "22 06 0A 01 61 12 01 31");
}

TEST(DiscoveryJson, AddressesAndBlocks) {
  DeviceDiscoveryInfos batch;
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(batch)->toString(), "{\"infos\":[],\"timestamp\":0}");
  DeviceDiscoveryInfo* a = batch.add_infos();
  a->set_ip(bytes("00 00 00 00"));
  a->set_mac(bytes("00 00 00 00 00 00"));
  a->set_ident("web");
  a->mutable_local()->set_iface("eth1");
  DeviceDiscoveryInfo* b = batch.add_infos();
  b->set_ip(bytes("01 02 03 04 05"));
  b->set_mac(bytes("02 00 00 00 00"));
  auto* docker = new DeviceDiscoveryInfoDocker;
  docker->set_id("c0ffee");
  docker->set_image("nginx");
  (*docker->mutable_labels())["b"] = "2";
  (*docker->mutable_labels())["a"] = "1";
  // The record takes ownership of the heap object, so it must not be deleted here. Its labels were
  // inserted as b, a but render sorted by key.
  b->set_allocated_docker(docker);
  batch.add_infos();
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(batch)->toString(),
            "{\"infos\":[{\"ident\":\"web\",\"ip\":\"0.0.0.0\",\"metadata\":{\"iface\":\"eth1\"}},"
            "{\"metadata\":{\"created_at\":0,\"docker_id\":\"c0ffee\",\"image\":\"nginx\","
            "\"labels\":{\"a\":\"1\",\"b\":\"2\"}}},{}],\"timestamp\":0}");
}

TEST(EnvelopeWire, SevenBytesAndEmptyMembers) {
  M2MessagePB m;
  m.set_id(5);
  m.set_silent_publish(true);
  // Selects the member without adding an event; DA 06 00 is field 107 with length 0, which lets
  // the receiver tell an empty batch from no data.
  m.mutable_velomar_events();
  EXPECT_EQ(hex(m.SerializeAsString()), "08 05 10 01 DA 06 00");
  M2MessagePB back;
  ASSERT_TRUE(back.ParseFromString(bytes("08 05 10 01 DA 06 00")));
  EXPECT_EQ(static_cast<int>(back.data_case()), 107);
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(back)->toString(),
            "{\"id\":5,\"silent_publish\":true,\"velomar_events\":[]}");

  M2MessagePB none;
  EXPECT_EQ(none.SerializeAsString(), "");
  // Without data the JSON still shows id and silent_publish at their defaults, although the wire
  // form is empty.
  EXPECT_EQ(M2ProtoMessage::jsonNodeFromProto(none)->toString(), "{\"id\":0,\"silent_publish\":false}");
  none.mutable_device_infos();
  EXPECT_EQ(hex(none.SerializeAsString()), "C2 06 00");
}

TEST(EnvelopeWire, MemberTags) {
  struct Row {
    std::function<void(M2MessagePB&)> set;
    int dataCase;
    const char* key;
    const char* wire;
  };
  // Successive field numbers raise the first tag byte by 8, from A2 for 100 to DA for 107, while
  // the second stays 06. The data case equals the field number.
  const Row rows[] = {
      {[](M2MessagePB& m) { m.mutable_sa_stats(); }, 100, "sa_stats", "A2 06 00"},
      {[](M2MessagePB& m) { m.mutable_traffic_stats(); }, 101, "traffic_stats", "AA 06 00"},
      {[](M2MessagePB& m) { m.mutable_health_messages(); }, 102, "health_messages", "B2 06 00"},
      {[](M2MessagePB& m) { m.mutable_vantor_data(); }, 103, "vantor_data", "BA 06 00"},
      {[](M2MessagePB& m) { m.mutable_device_infos(); }, 104, "device_infos", "C2 06 00"},
      {[](M2MessagePB& m) { m.mutable_overlay_flows(); }, 105, "overlay_flows", "CA 06 00"},
      {[](M2MessagePB& m) { m.mutable_velomar_event(); }, 106, "velomar_event", "D2 06 00"},
      {[](M2MessagePB& m) { m.mutable_velomar_events(); }, 107, "velomar_events", "DA 06 00"},
  };
  for (const Row& r : rows) {
    M2MessagePB m;
    r.set(m);
    EXPECT_EQ(static_cast<int>(m.data_case()), r.dataCase);
    EXPECT_EQ(hex(m.SerializeAsString()), r.wire);
    auto json = M2ProtoMessage::jsonNodeFromProto(m);
    // Three keys: id, silent_publish and the one selected member.
    EXPECT_EQ(json->size(), 3u) << r.key;
    EXPECT_NE(json->get(r.key), nullptr) << r.key;
  }
}

TEST(EnvelopeOneof, ReplacementAndMerge) {
  M2MessagePB m;
  m.set_allocated_sa_stats(new SAStats);
  m.mutable_sa_stats()->set_timestamp(3);
  // Selecting another member of the oneof destroys the statistics set before, so pointers obtained
  // from it are no longer valid.
  m.set_allocated_velomar_event(new VelomarEvent(connected()));
  EXPECT_EQ(static_cast<int>(m.data_case()), 106);
  EXPECT_FALSE(m.has_sa_stats());
  // Passing null clears the oneof instead of selecting an empty event.
  m.set_allocated_velomar_event(nullptr);
  EXPECT_EQ(m.data_case(), M2MessagePB::DATA_NOT_SET);

  // Member 100 then 106: the event wins.
  ASSERT_TRUE(m.ParseFromString(bytes("A2 06 02 08 03 D2 06 02 08 01")));
  // Parsing clears the message first, then applies members in wire order, so the later one
  // replaces the earlier.
  EXPECT_EQ(static_cast<int>(m.data_case()), 106);
  EXPECT_EQ(m.velomar_event().timestamp(), 1);
  // Member 106 twice: one merged event.
  ASSERT_TRUE(m.ParseFromString(bytes("D2 06 02 08 01 D2 06 02 10 06")));
  // Repeats of the same member merge field by field: the timestamp comes from the first record and
  // the severity from the second.
  EXPECT_EQ(m.velomar_event().timestamp(), 1);
  EXPECT_EQ(m.velomar_event().severity(), VelomarEvent_Severity_info);
  // An event whose subtype is not UTF-8 fails the whole envelope.
  GlobalCapture quiet;
  // The inner record 22 01 FF is a one-byte subtype, and FF cannot occur in UTF-8.
  EXPECT_FALSE(m.ParseFromString(bytes("08 05 D2 06 03 22 01 FF")));
}

TEST(EnvelopeWire, ExactRoundTripWithUnknownFields) {
  M2MessagePB m;
  m.set_id(18446744073709551615ull);
  SAStat* s = m.mutable_sa_stats()->add_stats();
  s->set_state(SAStat_State_RELAYED);
  std::string wire = m.SerializeAsString() + bytes("18 07 F8 3E 01");  // fields 3 and 999
  M2MessagePB back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // Byte equality holds because unknown records are written after the known fields, which is where
  // they were appended.
  EXPECT_EQ(hex(back.SerializeAsString()), hex(wire));
  M2MessagePB copy(back);
  EXPECT_EQ(hex(copy.SerializeAsString()), hex(wire));
}

// The id 9 set here is not the one that the batch carries later; that comes from the caller.
std::string envelopeOf(const VelomarEvent& e) {
  M2MessagePB m;
  m.set_id(9);
  *m.mutable_velomar_event() = e;
  return m.SerializeAsString();
}

TEST(EventBatching, EventsGoOutAsOneBatchOthersAsStored) {
  VelomarEvent first = connected();
  VelomarEvent second = connected();
  second.set_subtype("disconnected");
  M2MessagePB stats;
  stats.set_id(9);
  stats.mutable_sa_stats()->set_timestamp(77);

  GlobalCapture capture;
  // The third entry announces five bytes that do not follow, so it cannot be parsed and is counted
  // as dropped. The events around the statistics keep their relative order in the batch, whose id
  // is the 42 passed in.
  M2ProtoMessage::BufferedReports out = M2ProtoMessage::batchBufferedEvents(
      {envelopeOf(first), stats.SerializeAsString(), bytes("0A 05"), envelopeOf(second)}, 42);
  EXPECT_EQ(out.dropped, 1u);
  ASSERT_EQ(out.others.size(), 1u);
  EXPECT_EQ(out.others[0]->sa_stats().timestamp(), 77u);
  ASSERT_NE(out.batch, nullptr);
  EXPECT_EQ(out.batch->id(), 42u);
  EXPECT_TRUE(out.batch->silent_publish());
  ASSERT_EQ(out.batch->velomar_events().events_size(), 2);
  EXPECT_EQ(out.batch->velomar_events().events(0).subtype(), "connected");
  EXPECT_EQ(out.batch->velomar_events().events(1).subtype(), "disconnected");
  int errors = 0;
  for (const CapturedLine& l : capture.lines) errors += l.level == QVL_LOGLEVEL_ERROR ? 1 : 0;
  // One unreadable entry leads to one error line, counted before the second call below.
  EXPECT_EQ(errors, 1);

  M2ProtoMessage::BufferedReports noEvents =
      M2ProtoMessage::batchBufferedEvents({stats.SerializeAsString()}, 42);
  // With no event among the reports, the batch pointer is null, so callers must check it before
  // sending.
  EXPECT_EQ(noEvents.batch, nullptr);
  EXPECT_EQ(noEvents.others.size(), 1u);
}

}  // namespace
