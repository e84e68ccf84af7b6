// Event records: columns and setters, the CSV and JSON forms, the policy
// and tunnel records, and the builder's hand-over.
#include "map2/feature/VLEvent.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "map2/feature/PBEventBuilder.h"
#include "map2/feature/interfaces/EventLoggingFeature.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using VLEvent::Event;

// 2023-11-14 22:13:20 UTC.
constexpr long kTime = 1700000000L * 1000000;

// Renders one record as its CSV line. The source column comes from this argument and is not a
// value held by the record.
std::string csv(const Event& e, long source = 0) {
  std::ostringstream out;
  e.toCSV(source, out);
  return out.str();
}

// Splits at each comma without regard to quotes, so it suits only lines with no quoted column.
// Starting with one empty field keeps empty columns: "a,,b" gives "a", "" and "b".
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') {
      out.emplace_back();
    } else if (c != '\n') {
      out.back() += c;
    }
  }
  return out;
}

// A reader that honours quotes, as a spreadsheet reads the line.
std::vector<std::string> quotedFields(const std::string& line) {
  // Unlike fields(), a comma inside quotes stays part of the text, so the result shows what a
  // reader gets back after the quoting.
  std::vector<std::string> out(1);
  bool quoted = false;
  // Stops one character early: the last one is the line's own newline, and line[i + 1] stays in
  // range for the look-ahead.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const char c = line[i];
    // A doubled quote inside a quoted field stands for one quote and must be tested before the
    // closing quote. For "say ""hi""" the final three quotes give one literal quote, then the end
    // of the field.
    if (quoted && c == '"' && line[i + 1] == '"') {
      out.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// asJson() returns a hash that the caller owns, hence the unique_ptr.
std::string json(const Event& e) {
  std::unique_ptr<JsonHash> j(e.asJson());
  return j->toString();
}

// Asks for the text and the source "vncommon" on the same line, so an equal text logged by another
// source does not count.
bool loggedVLEvent(const GlobalCapture& capture, const std::string& text) {
  for (const CapturedLine& l : capture.lines)
    if (l.content.find(text) != std::string::npos && l.source == "vncommon") return true;
  return false;
}

// The plain record that many tests start from. Its fixed time makes the rendered text comparable
// as a whole.
Event connected() {
  return Event(VelomarEvent_Type_map, "connected", VelomarEvent_Severity_info, kTime);
}

TEST(VLEvent, BareRecordRendersTwentyNineColumnsAndFourMembers) {
  const Event e = connected();
  const std::string line = csv(e);
  // The text up to "Vantor" holds 6 commas and 22 more follow; 28 commas separate 29 columns. The
  // JSON form drops the empty columns as well as the product and model, which leaves four members.
  EXPECT_EQ(line, "2023-11-14T22:13:20,INFO,map,connected,Velomar,,Vantor" + std::string(22, ',') + "\n");
  EXPECT_EQ(fields(line).size(), 29u);
  EXPECT_EQ(json(e),
            R"({"severity":"INFO","subtype":"connected","timestamp":"2023-11-14 22:13:20","type":"map"})");
  std::ostringstream header;
  Event::printHeader(header);
  EXPECT_EQ(
      header.str(),
      "timestamp,severity,type,subtype,product,source,model,src_peer,dst_peer,relay_peer,src_hit,dst_hit,"
      "relay_hit,src_ip,dst_ip,nat_ip,src_device,dst_device,user,trg_user,hostname,json,misc,src_l4port,"
      "dst_l4port,src_mac,dst_mac,src_pg,dst_pg\n");
  // Valid columns run from 0 to 28, so 29 is the first past the end. Both it and a negative value
  // get a name instead of reading outside the table.
  EXPECT_EQ(Event::columnName(static_cast<VLEvent::Column>(29)), "invalid");
  EXPECT_EQ(Event::columnName(static_cast<VLEvent::Column>(-1)), "invalid");
}

TEST(VLEvent, EveryKindOfColumnRendersInBothForms) {
  Event e(VelomarEvent_Type_network, "s", VelomarEvent_Severity_warning, kTime);
  // set() returns the record, which allows the chain. Addresses and MACs are given both as objects
  // and as text, to show that the two routes end in the same rendering.
  e.set(VLEvent::src_peer, 12L)
      .set(VLEvent::dst_peer, -3L)
      .set(VLEvent::src_hit, IPAddress("2001:db8::7"))
      .set(VLEvent::src_ip, std::string("192.0.2.1"))
      .set(VLEvent::nat_ip, std::string("2001:db8::1"))
      .set(VLEvent::src_device, 5L)
      .set(VLEvent::user, std::string("alice"))
      .set(VLEvent::src_l4port, 443L)
      .set(VLEvent::dst_l4port, 0L)
      .set(VLEvent::src_mac, MACAddress("0A:1b:2c:3d:4e:5f"))
      .set(VLEvent::dst_mac, std::string("00:11:22:33:44:55"))
      .set(VLEvent::dst_pg, (1L << 32) + 9);  // kept to 32 bits
  // The 77 appears in the source column here but has no member in the JSON below, since it belongs
  // to the rendering call and not to the record.
  const std::vector<std::string> f = fields(csv(e, 77));
  ASSERT_EQ(f.size(), 29u);
  EXPECT_EQ(f[VLEvent::severity], "WARN");
  EXPECT_EQ(f[VLEvent::type], "network");
  EXPECT_EQ(f[VLEvent::source], "77");
  EXPECT_EQ(f[VLEvent::src_peer], "12");
  EXPECT_EQ(f[VLEvent::dst_peer], "-3");
  EXPECT_EQ(f[VLEvent::src_hit], "2001:db8::7");
  EXPECT_EQ(f[VLEvent::src_ip], "192.0.2.1");
  EXPECT_EQ(f[VLEvent::nat_ip], "2001:db8::1");
  EXPECT_EQ(f[VLEvent::src_device], "5");
  EXPECT_EQ(f[VLEvent::user], "alice");
  EXPECT_EQ(f[VLEvent::src_l4port], "443");
  // Zero counts as not set: the CSV column is empty and the JSON has no "dst_l4port".
  EXPECT_EQ(f[VLEvent::dst_l4port], "");
  EXPECT_EQ(f[VLEvent::src_mac], "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(f[VLEvent::dst_mac], "00:11:22:33:44:55");
  // (1 << 32) + 9 loses its upper bits and leaves 9.
  EXPECT_EQ(f[VLEvent::dst_pg], "9");
  EXPECT_EQ(e.event->src_ip().size(), 4u);
  EXPECT_EQ(
      json(e),
      R"({"dst_mac":"00:11:22:33:44:55","dst_peer":-3,"dst_pg":9,"nat_ip":"2001:db8::1","severity":"WARN",)"
      R"("src_device":5,"src_hit":"2001:db8::7","src_ip":"192.0.2.1","src_l4port":443,)"
      R"("src_mac":"0a:1b:2c:3d:4e:5f","src_peer":12,"subtype":"s","timestamp":"2023-11-14 22:13:20",)"
      R"("type":"network","user":"alice"})");
}

TEST(VLEvent, WrongKindsAreLoggedAndChangeNothing) {
  // Two kinds of refusal are told apart: a value of a kind the column does not take is logged,
  // while text of the right kind that fails to parse is dropped silently.
  struct Case {
    const char* what;
    std::function<void(Event&)> set;
    const char* log;  // null: nothing logged
  };
  const Case cases[] = {
      {"address text that does not parse", [](Event& e) { e.set(VLEvent::src_ip, std::string("not-an-ip")); },
       nullptr},
      {"MAC text that does not parse", [](Event& e) { e.set(VLEvent::src_mac, std::string("0a:1b")); },
       nullptr},
      {"a number for an address", [](Event& e) { e.set(VLEvent::src_ip, 5L); },
       "Attribute cannot be set (incompatible type)"},
      {"text for a number", [](Event& e) { e.set(VLEvent::src_peer, std::string("5")); },
       "Attribute cannot be set (incompatible type)"},
      {"an address for text", [](Event& e) { e.set(VLEvent::user, IPAddress("192.0.2.1")); },
       "Attribute cannot be set (incompatible type)"},
      {"a MAC for an address", [](Event& e) { e.set(VLEvent::src_ip, MACAddress("00:11:22:33:44:55")); },
       "Attribute cannot be set (incompatible type)"},
      {"the product", [](Event& e) { e.set(VLEvent::product, std::string("other")); },
       "Type mismatch - attribute is neither string nor bytes"},
      {"the source", [](Event& e) { e.set(VLEvent::source, std::string("1")); },
       "Attribute cannot be set (incompatible type)"},
      {"the model", [](Event& e) { e.set(VLEvent::model, 1L); },
       "Attribute cannot be set (incompatible type)"},
      {"the severity", [](Event& e) { e.set(VLEvent::severity, 1L); },
       "Attribute cannot be set (incompatible type)"},
      {"a column past the table", [](Event& e) { e.set(static_cast<VLEvent::Column>(40), 1L); },
       "Attribute cannot be set (incompatible type)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new record for each case, so that one case cannot hide or cause a change in the next.
    Event e = connected();
    // Comparing the serialized message covers all its fields at once, including ones the case does
    // not name.
    const std::string before = e.event->SerializeAsString();
    GlobalCapture capture;
    k.set(e);
    EXPECT_EQ(e.event->SerializeAsString(), before);
    if (k.log != nullptr) {
      EXPECT_TRUE(loggedVLEvent(capture, k.log));
    } else {
      // Asserts silence as well, so a log line added for unparsable text would fail here.
      EXPECT_TRUE(capture.lines.empty());
    }
  }
}

TEST(VLEvent, JsonColumnAndSeverityWithoutText) {
  // Severity 9 has no text. Its CSV column stays empty, and with the empty subtype the line starts
  // with the time, "", "system" and "".
  Event e(VelomarEvent_Type_system, "", static_cast<VelomarEvent_Severity>(9), kTime);
  e.set(VLEvent::json, std::string(R"({"a":"b,c"})"));
  const std::string line = csv(e);
  // The JSON text holds quotes and a comma, so it is wrapped in quotes and its own quotes are
  // doubled. In the JSON form it remains a string member and is not nested as an object.
  EXPECT_NE(line.find(R"(,"{""a"":""b,c""}",)"), std::string::npos) << line;
  EXPECT_EQ(line.rfind("2023-11-14T22:13:20,,system,,", 0), 0u) << line;
  std::unique_ptr<JsonHash> j(e.asJson());
  EXPECT_EQ(j->getStringValue("severity"), "");
  EXPECT_EQ(j->getStringValue("json"), R"({"a":"b,c"})");
}

// Text columns carry outside text: one that holds a separator, a quote or
// a line end is quoted so it cannot shift or split the line.
TEST(VLEvent, OutsideTextCannotShiftOrSplitTheLine) {
  struct Case {
    VLEvent::Column column;
    const char* text;
    const char* rendered;
  };
  const Case cases[] = {
      {VLEvent::subtype, "a,b", R"("a,b")"},
      {VLEvent::user, "say \"hi\"", R"("say ""hi""")"},
      {VLEvent::trg_user, "two\nlines", "\"two\nlines\""},
      {VLEvent::hostname, "cr\rhost", "\"cr\rhost\""},
      {VLEvent::misc, "plain text; no quoting", "plain text; no quoting"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Event::columnName(k.column));
    Event e = connected();
    e.set(k.column, std::string(k.text));
    // With a known value in the last column, the line has to end in ",4" and a newline. Text that
    // pushed columns along or broke the line would be noticed there.
    e.set(VLEvent::dst_pg, 4L);  // the last column must stay the last
    const std::string line = csv(e);
    // The commas on both sides prove that the quoting covers the whole column; none of the tested
    // columns is the first or the last.
    EXPECT_NE(line.find("," + std::string(k.rendered) + ","), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 3), ",4\n") << line;
    // Reads the line back: 29 columns and the original text, so quoting loses nothing.
    const std::vector<std::string> f = quotedFields(line);
    ASSERT_EQ(f.size(), 29u) << line;
    EXPECT_EQ(f[k.column], k.text);
  }
}

TEST(VLEvent, TextsEnterTheMessageAsValidUtf8) {
  // 0xff can never occur in UTF-8, and the 0xc3 below starts a two-byte sequence that is cut off.
  // Each becomes U+FFFD, the bytes ef bf bd. Protobuf string fields must hold valid UTF-8.
  Event e(VelomarEvent_Type_auth, std::string("bad\xff"), VelomarEvent_Severity_info, kTime);
  e.set(VLEvent::hostname, std::string("host\xc3"));
  EXPECT_EQ(e.subtype(), "bad\xef\xbf\xbd");
  EXPECT_EQ(e.event->hostname(), "host\xef\xbf\xbd");
}

TEST(VLEvent, CopiesAreIndependent) {
  Event first = connected();
  // Copy construction and assignment are separate paths, so each gets its own change afterwards.
  // If either shared the message pointer with the source, "bob" or peer 3 would turn up in first.
  Event copy(first);
  copy.set(VLEvent::user, std::string("bob"));
  Event assigned = connected();
  assigned = first;
  assigned.set(VLEvent::src_peer, 3L);
  EXPECT_EQ(first.event->user(), "");
  EXPECT_EQ(first.event->src_peer(), 0);
  EXPECT_EQ(copy.event->user(), "bob");
  EXPECT_EQ(assigned.subtype(), "connected");
}

TEST(VLEvent, PolicyRecordFromAFlow) {
  OverlayFlow flow;
  // The flow counts in milliseconds and the record in microseconds, so this value times 1000 gives
  // kTime.
  flow.set_created_at(1700000000000);  // milliseconds
  flow.set_state(OverlayFlow_State_TX_HIT);
  flow.set_src_peer_id(1);
  flow.set_dst_peer_id(2);
  flow.set_src_device_id(3);
  flow.set_dst_device_id(4);
  flow.set_src_link_id(5);
  flow.set_dst_link_id(6);
  // The length is needed because the address holds zero bytes; a plain C string would end after
  // the first byte.
  flow.mutable_src_sock()->set_ip(std::string("\x0a\x00\x00\x01", 4));
  flow.mutable_src_sock()->set_l4(1234);
  flow.mutable_dst_sock()->set_ip(IPAddress("2001:db8::2").toByteString());
  flow.mutable_dst_sock()->set_l4(443);
  flow.set_src_mac(MACAddress("02:00:00:00:00:01").toByteString());
  flow.set_dst_mac(MACAddress("02:00:00:00:00:02").toByteString());
  VLEvent::PolicyEvent e(flow, VelomarEvent_Severity_notice);
  // The flow's state name becomes the subtype, and its link ids 5 and 6 land in the last two
  // columns, src_pg and dst_pg.
  EXPECT_EQ(csv(e),
            "2023-11-14T22:13:20,NOTICE,policy,TX_HIT,Velomar,,Vantor,1,2,,,,,10.0.0.1,2001:db8::2,,3,4,,,,,,"
            "1234,443,"
            "02:00:00:00:00:01,02:00:00:00:00:02,5,6\n");
  // Eviction replaces the subtype that came from the flow's state, while updateTimestamp() takes
  // its value as it is, without the conversion from milliseconds.
  e.setEvicted();
  e.updateTimestamp(5);
  EXPECT_EQ(e.subtype(), "EVICTED");
  EXPECT_EQ(e.timestamp(), 5);

  // A creation time from the wire that cannot be microseconds is held at the limit.
  flow.set_created_at(INT64_MAX);
  // INT64_MAX times 1000 would overflow a 64-bit integer; a time above zero shows that it did not
  // wrap to a negative one.
  EXPECT_GT(VLEvent::PolicyEvent(flow, VelomarEvent_Severity_info).timestamp(), 0);
}

TEST(VLEvent, TunnelRecordFromAState) {
  // The state is kept as a member for callers and its name is the record's subtype; 7 and 8 become
  // the source and destination peers.
  VLEvent::TunnelEvent e(kTime, SAStat_State_ESTABLISHED, 7, 8, VelomarEvent_Severity_info);
  EXPECT_EQ(e.state, SAStat_State_ESTABLISHED);
  EXPECT_EQ(
      json(e),
      R"({"dst_peer":8,"severity":"INFO","src_peer":7,"subtype":"ESTABLISHED","timestamp":"2023-11-14 22:13:20",)"
      R"("type":"tunnel"})");
}

// Stands in for the event-logging feature of the agent.
class TestEventLogging : public EventLoggingFeaturePluggable {
 public:
  // Takes ownership of the raw pointer, so the record is freed when the vector is cleared or
  // destroyed.
  void addEvent(VLEvent::Event* event) override { received.emplace_back(event); }
  std::vector<std::unique_ptr<VLEvent::Event>> received;
};
// Creating the object does not enable the feature. That takes setRegistred(), which the second
// builder test calls.
TestEventLogging eventLogging;

// Runs before the feature is enabled below (each test is also a process of
// its own under ctest).
// A record that tells when it is destroyed.
class TrackedEvent : public Event {
 public:
  // Keeps a reference to the flag, so the flag must outlive the record.
  explicit TrackedEvent(bool& destroyed) : Event(connected()), destroyed_(destroyed) {}
  ~TrackedEvent() override { destroyed_ = true; }

 private:
  bool& destroyed_;
};

TEST(PBEventBuilder, RecordNobodyTakesIsFreed) {
  // Precondition of the test: with an enabled feature the record would be handed over and not
  // freed by the builder.
  ASSERT_EQ(PluggableFeature<EventLoggingFeatureInterface>::getFeatureIfEnabled(), nullptr);
  bool destroyed = false;
  {
    PBEventBuilder builder(VelomarEvent_Type_map, "disconnected", VelomarEvent_Severity_info, kTime);
    builder.set(VLEvent::hostname, "gw1").set(VLEvent::src_peer, 4);
    // The builder's own record is deleted before the pointer is replaced, or it would leak. The
    // builder then disposes of the tracked one in its destructor, at the end of this block.
    delete builder.event;
    builder.event = new TrackedEvent(destroyed);
  }
  EXPECT_TRUE(destroyed) << "the record nobody took was not freed";
  EXPECT_TRUE(eventLogging.received.empty());
}

TEST(PBEventBuilder, RecordGoesToTheEnabledEventLoggingFeature) {
  // Enables the feature for the rest of the process, which is why the test that needs it disabled
  // stands first.
  eventLogging.setRegistred();
  eventLogging.received.clear();
  {
    const std::string user = "carol";
    PBEventBuilder builder(VelomarEvent_Type_map, "connected", VelomarEvent_Severity_info, kTime);
    // The builder accepts a std::string, an int and a long here, besides the string literal used
    // above.
    builder.set(VLEvent::user, user).set(VLEvent::src_l4port, 443).set(VLEvent::dst_device, 9L);
    EXPECT_TRUE(eventLogging.received.empty()) << "handed over only when the builder goes";
  }
  // The destructor at the end of the block made the hand-over, and it happened once.
  ASSERT_EQ(eventLogging.received.size(), 1u);
  EXPECT_EQ(json(*eventLogging.received[0]),
            R"({"dst_device":9,"severity":"INFO","src_l4port":443,"subtype":"connected",)"
            R"("timestamp":"2023-11-14 22:13:20","type":"map","user":"carol"})");
}

}  // namespace
