/*
 * Feeds byte streams to M2MessageReader and checks the messages, error codes, discards and
 * buffered bytes that result. Inputs are plain text lines or, for protobuf payloads, lines built
 * by pbBytes and pbLine. read() cuts a chunk into messages that wait inside the reader, and
 * drain() then takes them out as Got values that can be compared and printed. When a test drains
 * matters, because an invalid line throws away whatever is still waiting.
 */
#include "map2/conn/M2MessageReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/m2_message_pb.pb.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

// A message flattened to plain values, so a whole vector of expected messages can be compared with
// == and printed by gtest when it differs.
struct Got {
  M2MessageType type;
  std::string id, session;
  M2ErrorCode code;
  std::string payload;  // JSON text, protobuf bytes, or the error's detail
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Got& g) {
  return o << g.type << "|" << g.id << "|" << g.session << "|" << g.code << "|" << g.payload;
}

// Empties the reader: getNext() hands over one message per call and returns null when none is
// waiting.
std::vector<Got> drain(M2MessageReader& r) {
  std::vector<Got> out;
  while (M2Message* m = r.getNext()) {
    // The caller owns what getNext() returns, so it is wrapped before anything else can leave the
    // loop body.
    std::unique_ptr<M2Message> own(m);
    // The error detail is the fallback; a JSON or protobuf body, when present, replaces it.
    std::string payload = m->getDetail();
    if (m->getJson()) payload = m->getJson()->toString();
    if (m->getProto()) payload = m->getProto()->SerializeAsString();
    out.push_back({m->getType(), m->getId(), m->getSessionId(), m->getErrorCode(), payload});
  }
  return out;
}

// Feeds the stream in pieces of chunk bytes and drains after each one, as a live connection might.
// chunk must not be 0, or the loop would never advance; the last piece may be shorter.
std::vector<Got> readAll(const std::string& stream, size_t chunk) {
  M2MessageReader r;
  std::vector<Got> out;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    std::string piece = stream.substr(i, chunk);  // own copy: ASan sees reads past it
    r.read(piece.data(), static_cast<unsigned>(piece.size()));
    for (auto& g : drain(r)) out.push_back(g);
  }
  return out;
}

// With eventTextLen 0 the event stays unset and only the id is serialized; otherwise the result is
// longer than eventTextLen bytes.
std::string pbBytes(uint64_t id, size_t eventTextLen) {
  M2MessagePB pb;
  pb.set_id(id);
  if (eventTextLen) pb.mutable_velomar_event()->set_subtype(std::string(eventTextLen, 'x'));
  return pb.SerializeAsString();
}

// The head must bring its own trailing space. No newline follows the payload: the decimal size
// alone tells where it ends and the next head begins.
std::string pbLine(const std::string& head, const std::string& bytes) {
  return head + "@" + std::to_string(bytes.size()) + "\n" + bytes;
}

TEST(M2MessageReader, CutsLines) {
  const std::string pb = pbBytes(7, 20);
  // Two kinds of failure are told apart. A line that can be cut but not understood becomes an
  // M2_ERROR message carrying the offending text, as "error 3 {}" gives "error 3 ". A line without
  // a payload or with an unusable size gives no message at all, so its expect list is empty.
  struct Case {
    const char* name;
    std::string input;
    std::vector<Got> expect;
  } cases[] = {
      {"status reply", "status 5 {}\n", {{M2_STATUS, "5", "", M2_SUCCESS, "{}"}}},
      {"session of two words",
       "publish 7 a b {\"k\":1}\n",
       {{M2_PUBLISH, "7", "a b", M2_SUCCESS, "{\"k\":1}"}}},
      {"no space before payload", "publish 7{}\n", {{M2_PUBLISH, "7", "", M2_SUCCESS, "{}"}}},
      {"two spaces after verb", "publish  7 {}\n", {{M2_PUBLISH, "", "7", M2_SUCCESS, "{}"}}},
      {"verb only", "publish {}\n", {{M2_ERROR, "", "", M2_BAD_REQUEST, "publish "}}},
      {"unknown verb", "error 3 {}\n", {{M2_ERROR, "", "", M2_BAD_REQUEST, "error 3 "}}},
      {"no space in head", "status{}\n", {{M2_ERROR, "", "", M2_BAD_REQUEST, "status"}}},
      {"text after the object",
       "update 4 {\"x\":1} [1]\n",
       {{M2_ERROR, "4", "", M2_BAD_JSON, "{\"x\":1} [1]\n"}}},
      {"unterminated JSON", "update 4 s {\"a\":[1,\n", {{M2_ERROR, "4", "s", M2_BAD_JSON, "{\"a\":[1,\n"}}},
      {"protobuf", pbLine("publish 19 5f2a ", pb), {{M2_PUBLISH, "19", "5f2a", M2_SUCCESS, pb}}},
      {"bad protobuf", "publish 8 @2\n\xff\xff", {{M2_ERROR, "8", "", M2_BAD_PROTO, "\xff\xff"}}},
      {"blanks before the size",
       "publish 19 5f2a @ \t " + std::to_string(pb.size()) + "\n" + pb,
       {{M2_PUBLISH, "19", "5f2a", M2_SUCCESS, pb}}},
      {"json then protobuf ending the chunk",
       "get 1 {}\n" + pbLine("update 2 s ", pb),
       {{M2_GET, "1", "", M2_SUCCESS, "{}"}, {M2_UPDATE, "2", "s", M2_SUCCESS, pb}}},
      {"invalid line throws away the chunk", "get 1 {}\nnothing here\nget 2 {}\n", {}},
      {"zero size", "publish 1 @0\n", {}},
      {"no size", "publish 1 @x\n", {}},
      {"negative size", "publish 1 @-5\nxxxxx", {}},
      {"size over the cap",
       "publish 1 @" + std::to_string(M2MessageReader::kMaxProtobufBytes + 1) + "\n",
       {}},
      {"huge size", "publish 1 @99999999999999999999999\n", {}},
  };
  for (const auto& c : cases) {
    M2MessageReader r;
    // The return value counts error messages too, and is 0 when the chunk was thrown away.
    const size_t n = r.read(c.input.data(), static_cast<unsigned>(c.input.size()));
    EXPECT_EQ(n, c.expect.size()) << c.name;
    EXPECT_EQ(drain(r), c.expect) << c.name;
    // Each input either ends exactly at a message or is discarded, so no remainder may stay
    // behind.
    EXPECT_EQ(r.bufferedBytes(), 0u) << c.name;
  }
}

// The same messages whether the stream arrives whole, byte by byte or split
// at any one position.
TEST(M2MessageReader, SameMessagesWhateverTheChunks) {
  // Holds only lines that yield a message, good or bad. An invalid line would discard just the
  // messages still waiting, which depends on the chunks, and the comparison would fail.
  const std::string stream =
      "status 5 {\"status\":\"success\"}\n" + pbLine("publish 19 5f2a ", pbBytes(1, 300)) +
      "update 6 sess {\"a\":{\"b\":[1,2,3]}}\n" + "bogus 1 {}\n" + pbLine("update 7 ", pbBytes(2, 0)) +
      "publish 8 @3\n\xff\xff\xff" + "get 9 {oops\n";
  const auto whole = readAll(stream, stream.size());
  // Five lines and two protobuf-sized tails are not counted separately: "bogus" is message 3, the
  // broken protobuf 5 and the broken JSON 6. Asserted, since those indexes are used next.
  ASSERT_EQ(whole.size(), 7u);
  EXPECT_EQ(whole[3].code, M2_BAD_REQUEST);
  EXPECT_EQ(whole[5].code, M2_BAD_PROTO);
  EXPECT_EQ(whole[6].code, M2_BAD_JSON);
  EXPECT_EQ(readAll(stream, 1), whole);
  // Runs from 1 to size - 1, so both halves hold at least one byte; cuts fall inside heads, size
  // digits and payloads alike.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    M2MessageReader r;
    std::vector<Got> got;
    std::string a = stream.substr(0, cut), b = stream.substr(cut);
    r.read(a.data(), static_cast<unsigned>(a.size()));
    for (auto& g : drain(r)) got.push_back(g);
    r.read(b.data(), static_cast<unsigned>(b.size()));
    for (auto& g : drain(r)) got.push_back(g);
    ASSERT_EQ(got, whole) << "cut at " << cut;
  }
}

TEST(M2MessageReader, LongLineIsInvalidAndCounted) {
  GlobalCapture capture;
  M2MessageReader r;
  const std::string good = "get 1 {}\nget 2 {}\n";
  // The two messages are deliberately left undrained, so that they are waiting when the line grows
  // too long.
  EXPECT_EQ(r.read(good.data(), static_cast<unsigned>(good.size())), 2u);
  // A head line that never ends: the reader stops at the cap instead of growing.
  const std::string chunk(4095, 'a');
  size_t fed = 0;
  // Ends once more bytes than the cap were fed without a newline, so the last read is the one that
  // must give up the line.
  while (fed <= M2MessageReader::kMaxLineBytes) {
    r.read(chunk.data(), static_cast<unsigned>(chunk.size()));
    fed += chunk.size();
    ASSERT_LE(r.bufferedBytes(), M2MessageReader::kMaxLineBytes);
  }
  EXPECT_EQ(r.getNext(), nullptr);
  EXPECT_EQ(r.discardedCount(), 2u);
  bool tooLong = false, discarded = false;
  for (const auto& l : capture.lines) {
    tooLong |= l.content.find("M2MessageReader input line too long") != std::string::npos;
    // Both texts must stand in the same log line, so a count from another message cannot satisfy
    // the check.
    discarded |= l.content.find("M2MessageReader discarded messages") != std::string::npos &&
                 l.content.find("count=2") != std::string::npos;
  }
  EXPECT_TRUE(tooLong);
  EXPECT_TRUE(discarded);
  // The reader starts over cleanly.
  const std::string next = "status 3 {}\n";
  EXPECT_EQ(r.read(next.data(), static_cast<unsigned>(next.size())), 1u);
}

TEST(M2MessageReader, InvalidLineDiscardsWaitingMessages) {
  GlobalCapture capture;
  M2MessageReader r;
  const std::string input = "get 1 {}\nget 2 {}\nno payload\nget 3 {}\n";
  // "get 3 {}" is lost as well, since the rest of the chunk goes with the invalid line. It never
  // became a message, so the discarded count below is 2 and not 3.
  EXPECT_EQ(r.read(input.data(), static_cast<unsigned>(input.size())), 0u);
  EXPECT_EQ(r.getNext(), nullptr);
  EXPECT_EQ(r.discardedCount(), 2u);
  bool invalid = false;
  for (const auto& l : capture.lines)
    invalid |= l.content.find("M2MessageReader Invalid input line") != std::string::npos;
  EXPECT_TRUE(invalid);
}

TEST(M2MessageReader, NoCopyInsideOneChunk) {
  M2MessageReader r;
  const std::string input = "get 1 {}\n" + pbLine("publish 2 ", pbBytes(3, 1000));
  unsigned pos = 0;
  ASSERT_TRUE(r.readInputBuffer(input.data(), static_cast<unsigned>(input.size()), pos));
  EXPECT_EQ(r.bufferedBytes(), 0u);
  r.reset();
  // "get 1 {}\n" is 9 bytes long, so the second call starts at the protobuf line and must carry
  // pos on to the end of the input.
  pos = 9;
  ASSERT_TRUE(r.readInputBuffer(input.data(), static_cast<unsigned>(input.size()), pos));
  EXPECT_EQ(pos, input.size());
  EXPECT_EQ(r.bufferedBytes(), 0u);
}

}  // namespace
