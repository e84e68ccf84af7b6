// The header check and the parameter walk of received HIP packets, on
// packets written byte by byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hip/hip_funcs.h"
#include "util/hip_util_log.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/log/LogCount.h"

namespace {

// A HIP packet as bytes: the 40-byte header, then parameters as written.
struct RawPacket {
  // Parameter sizes are kept at multiples of 8, so the vector's size is always the packet length
  // that the header expresses in 8-byte units.
  std::vector<uint8_t> bytes;

  // The 8 fixed bytes are next header, header length, type, version and reserved bits, a 2-byte
  // checksum and 2 bytes of control bits. The two 16-byte HITs follow, 8 + 16 + 16 = 40. The
  // header length of 4 already fits a packet without parameters, since (4 + 1) * 8 = 40.
  explicit RawPacket(uint8_t type = HIP_I1) {
    bytes = {59, 4, type, 0x11, 0, 0, 0, 0};
    const uint8_t sender[16] = {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const uint8_t receiver[16] = {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    bytes.insert(bytes.end(), sender, sender + 16);
    bytes.insert(bytes.end(), receiver, receiver + 16);
  }
  // A parameter: type, length, `value_bytes` bytes of value (0x5a), padded
  // to 8; `length` may lie about the value.
  RawPacket& param(uint16_t type, uint16_t length, int value_bytes = -1) {
    // A negative count stands for a truthful parameter, with as many value bytes as the length
    // field says.
    if (value_bytes < 0) value_bytes = length;
    // Type and length are written high byte first, the network order in which the walk reads them.
    bytes.push_back(static_cast<uint8_t>(type >> 8));
    bytes.push_back(static_cast<uint8_t>(type));
    bytes.push_back(static_cast<uint8_t>(length >> 8));
    bytes.push_back(static_cast<uint8_t>(length));
    // Padding the whole packet also pads this parameter, because the header's 40 bytes are
    // themselves a multiple of 8. A length of 13 takes 4 + 13 = 17 bytes and is padded to 24; the
    // length field doesn't count the padding.
    bytes.insert(bytes.end(), static_cast<size_t>(value_bytes), 0x5a);
    while (bytes.size() % 8) bytes.push_back(0);
    return *this;
  }
  // Sets the header length from the bytes written.
  RawPacket& fit() {
    // Call this after the last param(): 48 bytes give 48 / 8 - 1 = 5. Without it the header still
    // says 4 and the parameters lie outside the declared packet.
    bytes[1] = static_cast<uint8_t>(bytes.size() / 8 - 1);
    return *this;
  }
};

// Received bytes on a 8-byte boundary, as packet buffers hold them.
struct Aligned {
  // 2048 is the most a header can declare, (255 + 1) * 8. The constructor copies without a bounds
  // check, so longer input must not be given. Parsed headers and parameters point into this array,
  // which therefore has to outlive them.
  alignas(8) uint8_t data[2048];
  int length;
  explicit Aligned(const std::vector<uint8_t>& b) : length(static_cast<int>(b.size())) {
    std::memset(data, 0, sizeof data);
    std::memcpy(data, b.data(), b.size());
  }
};

// Only the family is set; the address and port stay zero, as the cases here vary nothing but the
// family.
sockaddr_storage addressHipInput(int family) {
  sockaddr_storage ss{};
  ss.ss_family = static_cast<sa_family_t>(family);
  return ss;
}

const sockaddr* saHipInput(const sockaddr_storage& ss) {
  return reinterpret_cast<const sockaddr*>(&ss);
}

// A substring match on any captured line, so the expected text needn't be the whole line or the
// first one.
bool loggedHipInput(const std::vector<CapturedLine>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.content.find(text) != std::string::npos) return true;
  return false;
}

// Each case spoils at most one thing in a plain 40-byte I1. A header length of 3 declares 32
// bytes, less than the header itself, and 5 declares 48, more than the 40 received. Types 19 and
// 20 sit on either side of the upper limit.
TEST(HipParseHdr, HeaderRules) {
  struct Case {
    const char* name;
    // Index into the packet: 0 is the next header, 1 the header length, 2 the type, 3 version and
    // reserved bits, 4 the high checksum byte, 7 the low control byte.
    int byte;  // -1: none changed
    int value;
    // The buffer keeps these bytes; only the length passed to the parser shrinks, as in 40 - 1 =
    // 39.
    int cut;  // bytes removed from the end of what was received
    int family;
    int result;
    // Independent of the result: some accepted packets log a warning, and a foreign source is
    // refused without a line.
    const char* text;  // logged, or null when nothing must be
  } cases[] = {
      {"plain I1", -1, 0, 0, AF_INET, 0, nullptr},
      {"IPv6 source", -1, 0, 0, AF_INET6, 0, nullptr},
      {"next header 0", 0, 0, 0, AF_INET, 0, nullptr},
      {"next header 6", 0, 6, 0, AF_INET, 0, "Packet warning: nxt_hdr 6, trailing data will be ignored!"},
      {"short", -1, 0, 1, AF_INET, -1, "Packet warning: packet length 39 not large enough for HIP header"},
      {"foreign source", -1, 0, 0, AF_UNIX, -1, nullptr},
      {"header length 3", 1, 3, 0, AF_INET, -2, "Packet error: hdr_len 3"},
      {"header length past the data", 1, 5, 0, AF_INET, -2, "Packet error: hdr_len 5"},
      {"type 0", 2, 0, 0, AF_INET, -2, "Packet error: type 0"},
      {"type 20", 2, 20, 0, AF_INET, -2, "Packet error: type 20"},
      {"type 5", 2, 5, 0, AF_INET, 0, nullptr},
      {"type 19", 2, 19, 0, AF_INET, 0, nullptr},
      {"reserved 2", 3, 0x12, 0, AF_INET, 0,
       "Packet warning: version 1 res 2, unknown reserved bits set in HIP header!"},
      {"version 2", 3, 0x21, 0, AF_INET, -2, "Packet error: version 2 res 1"},
      {"control 0x0001", 7, 0x01, 0, AF_INET, 0, "Ignoring control bits 0x1 in the HIP header."},
      {"probe control", 7, 0x02, 0, AF_INET, 0, nullptr},
      {"checksum", 4, 0x12, 0, AF_INET, -4,
       "HIP header encapsulated in UDP contains a non-zero checksum 0x1200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPacket p;
    if (c.byte >= 0) p.bytes[static_cast<size_t>(c.byte)] = static_cast<uint8_t>(c.value);
    Aligned in(p.bytes);
    // Compared again after the call, since parsing must not alter the received bytes, even of a
    // refused packet.
    const std::vector<uint8_t> before(in.data, in.data + in.length);
    const sockaddr_storage src = addressHipInput(c.family), dst = addressHipInput(AF_INET);
    GlobalCapture capture;
    // A marker that is neither null nor the buffer, and is never dereferenced. It shows that a
    // refusal actively sets the pointer to null instead of leaving it as it was.
    const hiphdr* hdr = reinterpret_cast<const hiphdr*>(1);
    EXPECT_EQ(hip_parse_hdr(in.data, in.length - c.cut, saHipInput(src), saHipInput(dst), &hdr), c.result);
    // On success the header is the input buffer itself, not a copy.
    EXPECT_EQ(hdr, c.result == 0 ? reinterpret_cast<const hiphdr*>(in.data) : nullptr);
    if (c.text)
      EXPECT_TRUE(loggedHipInput(capture.lines, c.text))
          << (capture.lines.empty() ? "" : capture.lines[0].content);
    else
      EXPECT_TRUE(capture.lines.empty()) << capture.lines[0].content;
    EXPECT_EQ(std::vector<uint8_t>(in.data, in.data + in.length), before);
  }
}

TEST(HipParseHdr, BytesBeyondThePacketAreIgnored) {
  RawPacket p;
  // The packet is 40 + 8 = 48 bytes, so the declared header length is 5. It is saved before the
  // trailing bytes are added and isn't fitted again: 72 bytes are received, 48 are declared.
  p.param(PARAM_SEQ, 4).fit();
  const uint8_t declared = p.bytes[1];
  p.bytes.insert(p.bytes.end(), 24, 0xee);  // trailing datagram bytes
  Aligned in(p.bytes);
  const sockaddr_storage src = addressHipInput(AF_INET6);
  const hiphdr* hdr = nullptr;
  ASSERT_EQ(hip_parse_hdr(in.data, in.length, saHipInput(src), saHipInput(src), &hdr), 0);
  EXPECT_EQ(hip_packet_length(hdr), (declared + 1) * 8);
  // A null current parameter makes the walk start at the first one.
  const tlv_head* tlv = nullptr;
  ASSERT_TRUE(hip_next_tlv(hdr, &tlv, "test"));
  EXPECT_EQ(tlv_type(tlv), PARAM_SEQ);
  // A walk bounded by the received length would go on into the 0xee bytes; it has to stop at the
  // declared 48.
  EXPECT_FALSE(hip_next_tlv(hdr, &tlv, "test"));
}

struct WalkCase {
  const char* name;
  RawPacket packet;
  // Parameters ahead of a faulty one are still handed out, so a caller may have seen some before
  // the packet turns out malformed.
  std::vector<uint16_t> types;  // what the walk hands out, in order
  bool malformed;
  const char* text;
};

// A parameter whose length claims one byte more than the packet holds:
// its padded size runs a whole 8 bytes past the end.
RawPacket claimOneMore() {
  RawPacket p;
  p.param(1000, 4).fit();
  // Byte 43 is the low length byte of the first parameter, at 40 + 3. With 5, the parameter takes
  // 4 + 5 = 9 bytes, padded to 16, and ends at 40 + 16 = 56 in a packet of 48.
  p.bytes[43] = 5;
  return p;
}

// The cases cover lengths fixed by type, parameter order and the packet's end. Order is not
// enforced for every type: ESP_TRANSFORM (4095) may not follow a higher type, while HOST_ID may
// follow HMAC. Equal types in a row are accepted.
TEST(HipNextTlv, WalkRules) {
  std::vector<WalkCase> cases = {
      {"no parameters", RawPacket().fit(), {}, false, nullptr},
      {"known parameters in order",
       RawPacket(HIP_R1).param(PARAM_R1_COUNTER, 12).param(PARAM_PUZZLE, 12).param(PARAM_HOST_ID, 13).fit(),
       {PARAM_R1_COUNTER, PARAM_PUZZLE, PARAM_HOST_ID},
       false,
       nullptr},
      {"HMAC 20 and HMAC_2 32",
       RawPacket().param(PARAM_HMAC, 20).param(PARAM_HMAC_2, 32).fit(),
       {PARAM_HMAC, PARAM_HMAC_2},
       false,
       nullptr},
      {"SOLUTION 20", RawPacket().param(PARAM_SOLUTION, 20).fit(), {PARAM_SOLUTION}, false, nullptr},
      {"SEQ 8",
       RawPacket(HIP_UPDATE).param(PARAM_SEQ, 8).fit(),
       {},
       true,
       "TLV parameter 385 has invalid length 8 malformed UPDATE packet."},
      {"PUZZLE 16 after a good one",
       RawPacket(HIP_R1).param(PARAM_R1_COUNTER, 12).param(PARAM_PUZZLE, 16).fit(),
       {PARAM_R1_COUNTER},
       true,
       "TLV parameter 257 has invalid length 16 malformed HIP_R1 packet."},
      {"R1_COUNTER 8",
       RawPacket(HIP_R1).param(PARAM_R1_COUNTER, 8).fit(),
       {},
       true,
       "TLV parameter 128 has invalid length 8 malformed HIP_R1 packet."},
      {"SOLUTION 12",
       RawPacket(HIP_I2).param(PARAM_SOLUTION, 12).fit(),
       {},
       true,
       "TLV parameter 321 has invalid length 12 malformed HIP_I2 packet."},
      {"HMAC 24",
       RawPacket(HIP_I2).param(PARAM_HMAC, 24).fit(),
       {},
       true,
       "TLV parameter 61505 has invalid length 24 malformed HIP_I2 packet."},
      {"HMAC_2 21",
       RawPacket(HIP_R2).param(PARAM_HMAC_2, 21).fit(),
       {},
       true,
       "TLV parameter 61569 has invalid length 21 malformed HIP_R2 packet."},
      {"length 0 first",
       RawPacket(HIP_CLOSE).param(1000, 0).fit(),
       {},
       true,
       "TLV parameter 1000 has invalid length 0 malformed CLOSE packet."},
      {"ESP_TRANSFORM after QVL_UAUTH_TOKEN",
       RawPacket(HIP_I2).param(PARAM_QVL_UAUTH_TOKEN, 8).param(PARAM_ESP_TRANSFORM, 4).fit(),
       {PARAM_QVL_UAUTH_TOKEN},
       true,
       "Out of order TLV parameter, (4096 > 4095) malformed HIP_I2 packet."},
      {"ordered type after HMAC",
       RawPacket(HIP_I2).param(PARAM_HMAC, 20).param(PARAM_ESP_TRANSFORM, 4).fit(),
       {PARAM_HMAC},
       true,
       "Out of order TLV parameter, (61505 > 4095) malformed HIP_I2 packet."},
      {"ECHO_RESPONSE_NOSIG after ECHO_REQUEST_NOSIG",
       RawPacket(HIP_UPDATE)
           .param(PARAM_HMAC, 20)
           .param(PARAM_ECHO_REQUEST_NOSIG, 4)
           .param(PARAM_ECHO_RESPONSE_NOSIG, 4)
           .fit(),
       {PARAM_HMAC, PARAM_ECHO_REQUEST_NOSIG, PARAM_ECHO_RESPONSE_NOSIG},
       false,
       nullptr},
      {"HOST_ID after HMAC",
       RawPacket(HIP_I2).param(PARAM_HMAC, 20).param(PARAM_HOST_ID, 12).fit(),
       {PARAM_HMAC, PARAM_HOST_ID},
       false,
       nullptr},
      {"equal ordered types",
       RawPacket(HIP_UPDATE).param(PARAM_ESP_TRANSFORM, 4).param(PARAM_ESP_TRANSFORM, 4).fit(),
       {PARAM_ESP_TRANSFORM, PARAM_ESP_TRANSFORM},
       false,
       nullptr},
      {"value ending at the packet's end", RawPacket().param(1000, 4).fit(), {1000}, false, nullptr},
      {"value one byte past the end",
       claimOneMore(),
       {},
       true,
       "test: TLV tells us to read past the end of the data, (56 > 48) malformed packet."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Aligned in(c.packet.bytes);
    const sockaddr_storage src = addressHipInput(AF_INET);
    const hiphdr* hdr = nullptr;
    // The header check passes in every case, even where a parameter is faulty: such faults come to
    // light only in the walk.
    ASSERT_EQ(hip_parse_hdr(in.data, in.length, saHipInput(src), saHipInput(src), &hdr), 0);
    GlobalCapture capture;
    std::vector<uint16_t> seen;
    const tlv_head* tlv = nullptr;
    // The walk returns false both at a regular end and at a fault; only this flag tells the two
    // apart.
    bool malformed = false;
    while (hip_next_tlv(hdr, &tlv, "test", &malformed)) {
      seen.push_back(tlv_type(tlv));
      const auto* at = reinterpret_cast<const uint8_t*>(tlv);
      // Whatever is handed out must lie wholly inside the declared packet, padding included, so
      // that callers can read the value without a check of their own.
      ASSERT_LE(at + tlv_length_to_parameter_length(tlv_len(tlv)), in.data + hip_packet_length(hdr));
    }
    EXPECT_EQ(seen, c.types);
    EXPECT_EQ(malformed, c.malformed);
    if (c.text) {
      EXPECT_TRUE(loggedHipInput(capture.lines, c.text))
          << (capture.lines.empty() ? "" : capture.lines[0].content);
    } else {
      // The streamed text is evaluated only when the expectation fails, and then there is a first
      // line to show.
      EXPECT_TRUE(capture.lines.empty()) << capture.lines[0].content;
    }
  }
}

TEST(HipNextTlv, ForeignCurrentParameterIsHeldToThePacket) {
  RawPacket p;
  p.param(1000, 4).fit();
  Aligned in(p.bytes);
  const sockaddr_storage src = addressHipInput(AF_INET);
  const hiphdr* hdr = nullptr;
  ASSERT_EQ(hip_parse_hdr(in.data, in.length, saHipInput(src), saHipInput(src), &hdr), 0);
  // A current parameter whose own length says it runs on past the packet.
  alignas(8) uint8_t copy[sizeof in.data];
  // The header check runs on the intact packet and the length is changed in a copy, so the walk
  // meets a current parameter it did not hand out itself.
  std::memcpy(copy, in.data, sizeof copy);
  // 4 + 200 = 204 bytes are padded to 208, so the next parameter would start at 40 + 208 = 248,
  // far beyond the 48 declared.
  copy[43] = 200;
  const auto* h = reinterpret_cast<const hiphdr*>(copy);
  // A non-null current parameter makes the walk step over it, and its length must be checked
  // before that step.
  const tlv_head* tlv = reinterpret_cast<const tlv_head*>(copy + 40);
  GlobalCapture capture;
  bool malformed = false;
  EXPECT_FALSE(hip_next_tlv(h, &tlv, "test", &malformed));
  EXPECT_TRUE(malformed);
  EXPECT_TRUE(loggedHipInput(capture.lines,
                             "test: previous TLV tells us to read past the end of the data, (248 > 48)"));
}

// The lowest bit of a type is its critical bit: 1001 is odd and drops the packet, 1000 and 4098
// are even and don't. The walk itself hands out an unknown type such as 1000 without logging, so
// this decision is a separate call.
TEST(HipTlvRules, UnknownParameters) {
  const struct {
    uint16_t type;
    bool drop;
  } cases[] = {{1001, true}, {1000, false}, {PARAM_ESP_INFO_NOSIG, true}, {4098, false}};
  for (const auto& c : cases) {
    GlobalCapture capture;
    EXPECT_EQ(check_tlv_unknown_critical(c.type, 8), c.drop) << c.type;
    EXPECT_TRUE(loggedHipInput(capture.lines, "Unknown TLV type " + std::to_string(c.type) + ", length 8."));
    // The critical-bit line must appear exactly when the packet is dropped, while the line naming
    // the unknown type appears either way.
    EXPECT_EQ(loggedHipInput(capture.lines, "Unknown TLV has critical bit set, dropping packet."), c.drop);
  }
}

}  // namespace
