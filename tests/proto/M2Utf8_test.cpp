// `string` fields hold UTF-8: a parse refuses anything else anywhere in a
// message, a serialise logs the field through the process logger, and texts
// from outside are made valid before they go in.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "proto/M2ProtoMessage.h"
#include "proto/ProtoHex.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

using proto_test::bytes;
using proto_test::hex;

namespace {

// FF cannot occur anywhere in UTF-8. It stands last because a hex escape takes in every hex digit
// that follows it.
const std::string kBad = "eth\xFF";

struct SerialiseCase {
  std::string what;
  std::function<std::string()> serialise;  // with one invalid text in it
  std::string field;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const SerialiseCase& c, std::ostream* os) {
  *os << c.what;
}

// The expected name is that of the type directly holding the text, not a path from the outermost
// message: the bad load inside a VantorDatum is reported as VantorDatumGateway.load. A map entry
// counts as a message of its own, OtherEntry, with the fields key and value.
std::vector<SerialiseCase> serialiseCases() {
  return {
      {"tstat iface",
       [] {
         TStats m;
         m.add_stats()->set_iface(kBad);
         return m.SerializeAsString();
       },
       "TStat.iface"},
      {"health key",
       [] {
         HealthMessage m;
         m.set_key(kBad);
         return m.SerializeAsString();
       },
       "HealthMessage.key"},
      {"datum ip",
       [] {
         VantorDatum m;
         m.set_ip(kBad);
         return m.SerializeAsString();
       },
       "VantorDatum.ip"},
      {"gateway load",
       [] {
         VantorDatum m;
         m.mutable_gateway()->set_load(kBad);
         return m.SerializeAsString();
       },
       "VantorDatumGateway.load"},
      {"gateway other value",
       [] {
         VantorDatumGateway m;
         (*m.mutable_other())["k"] = kBad;
         return m.SerializeAsString();
       },
       "VantorDatumGateway.OtherEntry.value"},
      {"gateway other key",
       [] {
         VantorDatumGateway m;
         (*m.mutable_other())[kBad] = "v";
         return m.SerializeAsString();
       },
       "VantorDatumGateway.OtherEntry.key"},
      {"android hip cpu",
       [] {
         VantorDatumAndroid m;
         m.set_hip_cpu(kBad);
         return m.SerializeAsString();
       },
       "VantorDatumAndroid.hip_cpu"},
      {"windows fs free",
       [] {
         VantorDatumWindows m;
         m.set_fs_free(kBad);
         return m.SerializeAsString();
       },
       "VantorDatumWindows.fs_free"},
  };
}

class InvalidText : public ::testing::TestWithParam<SerialiseCase> {};

// Written unchanged with one error naming the field, nothing on standard
// error.
TEST_P(InvalidText, SerialiseLogsTheFieldAndWritesTheBytes) {
  const SerialiseCase& c = GetParam();
  std::string wire;
  std::string stderrText;
  GlobalCapture capture;
  {
    ::testing::internal::CaptureStderr();
    wire = c.serialise();
    stderrText = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(stderrText, "");
  EXPECT_NE(wire.find(kBad), std::string::npos);
  int errors = 0;
  for (const CapturedLine& l : capture.lines) {
    // The space after the field name ends the match, so a field whose name merely begins with this
    // one does not count.
    if (l.level == QVL_LOGLEVEL_ERROR && l.source == "vncommon" &&
        l.content.find("field=" + c.field + " ") != std::string::npos) {
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);
}

INSTANTIATE_TEST_SUITE_P(Fields, InvalidText, ::testing::ValuesIn(serialiseCases()),
                         velomar::test::caseName<SerialiseCase>);

struct ParseCase {
  std::string what;
  std::function<bool(const std::string&)> parse;
  std::string wire;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.what;
}

// Wraps the message type in a plain function, so rows for different types fit in one vector. Each
// call parses into a new message and returns just the verdict.
template <class M>
std::function<bool(const std::string&)> parseAs() {
  return [](const std::string& w) {
    M m;
    return m.ParseFromString(w);
  };
}

// Lengths and tags are consistent in each row, so the text alone can cause the refusal. In the
// last row 08 01 is the id, B2 06 05 opens a five-byte report, 0A 03 a three-byte element, and 12
// 01 FF its one-byte text. Other rows use C1 BF, an overlong form of U+007F, and ED A0 80, the
// surrogate U+D800.
std::vector<ParseCase> parseCases() {
  return {
      {"tstat iface", parseAs<TStat>(), "0A 01 FF"},
      {"second tstat of a report", parseAs<TStats>(), "08 01 12 03 0A 01 61 12 03 0A 01 FF"},
      {"second health message key", parseAs<HealthMessages>(), "0A 03 1A 01 61 0A 03 1A 01 C3"},
      {"health timestamp", parseAs<HealthMessage>(), "0A 02 C0 80"},
      {"datum timestamp overlong", parseAs<VantorDatum>(), "0A 02 C1 BF"},
      {"gateway phy temp surrogate", parseAs<VantorDatum>(), "A2 06 05 6A 03 ED A0 80"},
      {"other value in a sample", parseAs<VantorData>(), "0A 0C A2 06 09 A2 06 06 0A 01 6B 12 01 FE"},
      {"other key", parseAs<VantorDatumGateway>(), "A2 06 06 0A 01 80 12 01 76"},
      {"windows our cpu beyond U+10FFFF", parseAs<VantorDatumWindows>(), "1A 04 F4 90 80 80"},
      {"envelope around a report", parseAs<M2MessagePB>(), "08 01 B2 06 05 0A 03 12 01 FF"},
  };
}

class InvalidOnTheWire : public ::testing::TestWithParam<ParseCase> {};

TEST_P(InvalidOnTheWire, RejectsTheWholeMessage) {
  const ParseCase& c = GetParam();
  GlobalCapture quiet;
  // One bad text fails the whole parse, also where an earlier element, such as the "a" in two of
  // the rows, was valid.
  EXPECT_FALSE(c.parse(bytes(c.wire)));
}

INSTANTIATE_TEST_SUITE_P(Fields, InvalidOnTheWire, ::testing::ValuesIn(parseCases()),
                         velomar::test::caseName<ParseCase>);

// The ip field has type bytes, so three bytes that are not UTF-8 pass the parse and come back
// unchanged.
TEST(Utf8, BytesFieldsAreNeverTested) {
  ProtoL34Tuple t;
  ASSERT_TRUE(t.ParseFromString(bytes("0A 03 FF FE 80")));
  EXPECT_EQ(t.ip(), bytes("FF FE 80"));
}

struct FixCase {
  std::string what;
  std::string in;
  // Equal to in exactly when in is valid; the test takes its expected verdict from that
  // comparison.
  std::string out;
};

// Cases print as their description, not as raw bytes.
void PrintTo(const FixCase& c, std::ostream* os) {
  *os << c.what;
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Replacement goes byte by byte, not once for each broken sequence: E2 82 before "z" gives two
// U+FFFD and then "z". F4 8F BF BF is U+10FFFF and stays, while F4 90 80 80 is one past it and
// becomes four. Strings with a NUL state their length, and "a\x80" is split from "b" because the
// escape would take in that letter as a hex digit.
std::vector<FixCase> fixCases() {
  return {
      {"ascii", "eth0", "eth0"},
      {"empty", "", ""},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two three four byte sequences", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"byte FF", "\xFF", R},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
      {"truncated at the end", "ab\xE2\x82", "ab" + R + R},
      {"truncated before ascii", "\xE2\x82z", R + R + "z"},
      {"valid after invalid", "\xFF\xC3\xA9", R + "\xC3\xA9"},
  };
}

class MakeValid : public ::testing::TestWithParam<FixCase> {};

// Each invalid byte becomes U+FFFD; what comes out always travels.
TEST_P(MakeValid, ReplacesEachInvalidByte) {
  const FixCase& c = GetParam();
  const std::string fixed = M2ProtoMessage::validUtf8(c.in);
  EXPECT_EQ(hex(fixed), hex(c.out));
  EXPECT_TRUE(M2ProtoMessage::isValidUtf8(fixed));
  EXPECT_EQ(M2ProtoMessage::isValidUtf8(c.in), c.in == c.out);

  // The runtime agrees with our idea of valid, both ways.
  GlobalCapture capture;
  // The unrepaired text goes through a real serialise and parse. The serialiser writes invalid
  // bytes unchanged, so the parser judges the same text as isValidUtf8 did.
  TStat raw;
  raw.set_iface(c.in);
  TStat back;
  EXPECT_EQ(back.ParseFromString(raw.SerializeAsString()), c.in == c.out);

  TStat clean;
  clean.set_iface(fixed);
  // The serialise of raw may have logged an error; without the clear it would count against the
  // repaired text.
  capture.lines.clear();
  ASSERT_TRUE(back.ParseFromString(clean.SerializeAsString()));
  EXPECT_EQ(back.iface(), fixed);
  EXPECT_TRUE(capture.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, MakeValid, ::testing::ValuesIn(fixCases()), velomar::test::caseName<FixCase>);

// The fault this mends: one bad interface name used to cost the whole report.
TEST(Utf8, ReportWithAFixedNameStillArrives) {
  TStats report;
  report.add_stats()->set_iface("eth0");
  // E9 announces a three-byte sequence but "n" does not continue it, so that one byte is replaced
  // and "n0" is kept.
  report.add_stats()->set_iface(M2ProtoMessage::validUtf8("wl\xE9n0"));
  report.mutable_stats(1)->set_curr_rx_bytes(42);
  TStats received;
  ASSERT_TRUE(received.ParseFromString(report.SerializeAsString()));
  ASSERT_EQ(received.stats_size(), 2);
  EXPECT_EQ(received.stats(1).iface(), "wl" + R + "n0");
  EXPECT_EQ(received.stats(1).curr_rx_bytes(), 42u);
}

}  // namespace
