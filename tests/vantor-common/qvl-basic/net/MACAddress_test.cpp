/*
 * Checks MAC address parsing, printing and comparison, and the addresses derived from IP
 * addresses. Each text case goes through the string constructor, the flat parser and string
 * assignment, which must all agree; refused text becomes the all-zero address. The other tests use
 * fixed examples for the class and for the C-style functions that write to caller-supplied
 * buffers.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

struct MacCase {
  const char* text;
  const char* printed;  // "" when the text is no MAC address
};

class MACAddressParse : public ::testing::TestWithParam<MacCase> {};

TEST_P(MACAddressParse, ParsesOrRefuses) {
  const MacCase& c = GetParam();
  // An empty expected text marks a refusal. The all-zero address is a valid input that prints just
  // like a refusal, so only the flat parser's return value tells the two apart.
  bool parses = *c.printed != '\0';
  MACAddress m{std::string(c.text)};
  EXPECT_EQ(m.toString(), parses ? c.printed : "00:00:00:00:00:00");

  // Starts out non-zero so that the comparison below also shows that a refused text overwrites the
  // buffer with zeros.
  unsigned char raw[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(iputils_str_to_mac(raw, c.text), parses ? 1 : 0);
  EXPECT_EQ(MACAddress(raw), m) << "the flat parser writes the same bytes";

  // Begins with a real address, because assigning refused text must reset it to zero and not keep
  // the old value.
  MACAddress assigned(std::string("01:02:03:04:05:06"));
  assigned = std::string(c.text);
  EXPECT_EQ(assigned, m);
}

// Fields are hexadecimal and may have leading blanks, a sign, a 0x prefix or extra zeros, but
// blanks after the digits are refused. Size is judged by value: 000000ff is 255 and fits, 100 is
// 256 and does not.
INSTANTIATE_TEST_SUITE_P(
    Texts, MACAddressParse,
    ::testing::Values(
        MacCase{"00:11:22:33:44:55", "00:11:22:33:44:55"}, MacCase{"0:11:22:33:44:55", "00:11:22:33:44:55"},
        MacCase{"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f"}, MacCase{"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
        MacCase{" 1: 2:3:4:5:6", "01:02:03:04:05:06"}, MacCase{"0x1:+2:3:4:5:0X6", "01:02:03:04:05:06"},
        MacCase{"000000ff:1:2:3:4:5", "ff:01:02:03:04:05"}, MacCase{"00:00:00:00:00:00", "00:00:00:00:00:00"},
        MacCase{"00-11-22-33-44-55", ""}, MacCase{"00:11:22:33:44", ""}, MacCase{"00:11:22:33:44:55 ", ""},
        MacCase{"00:11:22:33:44:55:66", ""}, MacCase{"", ""}, MacCase{"garbage", ""},
        MacCase{"0x:1:2:3:4:5", ""}, MacCase{"1 :2:3:4:5:6", ""}, MacCase{"g:1:2:3:4:5", ""},
        // A field must fit a byte; it is not cut to its low byte.
        MacCase{"100:11:22:33:44:55", ""}, MacCase{"-1:11:22:33:44:55", ""},
        MacCase{"ffffffffffffffffffff:1:2:3:4:5", ""}));

TEST(MACAddress, BytesAndComparison) {
  EXPECT_EQ(MACAddress::fromByteString("\x01\x02\x03\x04\x05\x06").toString(), "01:02:03:04:05:06");
  // Five bytes are not the six required, so the result is the zero address.
  EXPECT_EQ(MACAddress::fromByteString("short"), MACAddress::ZERO);
  EXPECT_EQ(MACAddress("01:02:03:04:05:06").toByteString(), "\x01\x02\x03\x04\x05\x06");
  EXPECT_EQ(MACAddress::BROADCAST.toString(), "ff:ff:ff:ff:ff:ff");
  EXPECT_FALSE(MACAddress::ZERO.isValid());
  // Validity and unicast are separate questions: the zero address fails the first and passes the
  // second. The lowest bit of the first byte marks a group address, set in 01 and clear in 02.
  EXPECT_TRUE(MACAddress::ZERO.isUnicast());
  EXPECT_TRUE(MACAddress("00:00:00:00:00:01").isValid());
  EXPECT_FALSE(MACAddress("01:00:5e:00:00:01").isUnicast());
  EXPECT_TRUE(MACAddress("02:00:00:00:00:01").isUnicast());
  EXPECT_TRUE(MACAddress("00:00:00:00:00:01") < MACAddress("00:00:00:00:01:00"));
  // Bytes compare as unsigned, first byte first. Taken as signed, ff would be -1 and sort before
  // 01.
  EXPECT_FALSE(MACAddress("ff:00:00:00:00:00") < MACAddress("01:00:00:00:00:00"));
  // The text is compared as an address, so letter case makes no difference.
  EXPECT_TRUE(MACAddress("0a:1b:2c:3d:4e:5f") == "0A:1B:2C:3D:4E:5F");
  EXPECT_TRUE(MACAddress("0a:1b:2c:3d:4e:5f") != "0a:1b:2c:3d:4e:50");
  MACAddress m;
  m.bytes()[5] = 7;
  EXPECT_EQ(m.toString(), "00:00:00:00:00:07");
}

TEST(MACAddress, PrintingLeavesTheStreamAsItWas) {
  std::ostringstream os;
  // The address ignores the uppercase flag, yet the flags must survive it: 255 still prints as FF.
  // Width 4 adds two blanks to the separator, giving three.
  os << std::hex << std::uppercase << MACAddress("0a:1b:2c:3d:4e:5f") << " " << std::setw(4) << 255;
  EXPECT_EQ(os.str(), "0a:1b:2c:3d:4e:5f   FF");
}

TEST(MACAddress, MulticastMac) {
  struct {
    const char* addr;
    const char* mac;
  } cases[] = {
      {"224.0.0.251", "01:00:5e:00:00:fb"},    {"239.255.0.1", "01:00:5e:7f:00:01"},
      {"ff02::1:ff00:1", "33:33:ff:00:00:01"}, {"255.255.255.255", "ff:ff:ff:ff:ff:ff"},
      {"10.0.0.1", "00:00:00:00:00:00"},       {"fe80::1", "00:00:00:00:00:00"},
      {"invalid", "00:00:00:00:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IPAddress(std::string(c.addr)).multicastMac().toString(), c.mac) << c.addr;
}

// The last three bytes of the IP address follow a fixed prefix. 2001:db8::1:2:3 ends in the bytes
// 00 02 00 03, which gives 02:00:03.
TEST(MACAddress, SyntheticAddresses) {
  struct {
    const char* addr;
    const char* mac;
  } cases[] = {
      {"10.1.2.3", "4a:06:6a:01:02:03"},
      {"2001:db8::1:2:3", "4a:06:6a:02:00:03"},
      {"invalid", "4a:06:6a:00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPUtils::QVLMAC(IPAddress(std::string(c.addr))).toString(), c.mac);

  in_addr in{};
  IPAddress("10.1.2.3").copyTo(in);
  unsigned char raw[6] = {};
  EXPECT_EQ(iputils_qvlmac(raw, &in), 1);
  EXPECT_EQ(MACAddress(raw).toString(), "4a:06:6a:01:02:03");
  EXPECT_EQ(iputils_qvlmac(raw, nullptr), 0);
  EXPECT_EQ(iputils_qvlmac(nullptr, &in), 0);

  EXPECT_EQ(IPAddress::makeIPv6LinkLocal(MACAddress("4a:06:6a:01:02:03")).toString(),
            "fe80::4806:6aff:fe01:203");
  EXPECT_EQ(IPAddress::makeIPv6LinkLocal(MACAddress("00:11:22:33:44:55")).toString(),
            "fe80::11:22ff:fe33:4455");
}

TEST(MACAddress, FlatTextFunctions) {
  const unsigned char raw[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  char buf[32];
  EXPECT_STREQ(macaddr_to_str(raw, buf, sizeof buf), "0a:1b:2c:3d:4e:5f");
  // Six bytes leave room for five characters and the terminator, so the text is cut short but
  // still terminated.
  EXPECT_STREQ(macaddr_to_str(raw, buf, 6), "0a:1b");
  EXPECT_STREQ(macaddr_to_str(nullptr, buf, sizeof buf), "(null)");
  EXPECT_EQ(macaddr_to_str(raw, nullptr, 8), nullptr);
  // Twelve hex digits, five colons and the terminator make 18. This function takes no size, so the
  // caller must provide that much.
  char out[18];
  EXPECT_EQ(iputils_mac_to_str(out, raw), 1);
  EXPECT_STREQ(out, "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(iputils_mac_to_str(nullptr, raw), 0);
  EXPECT_EQ(iputils_mac_to_str(out, nullptr), 0);
  unsigned char mac[6];
  EXPECT_EQ(iputils_str_to_mac(nullptr, "00:11:22:33:44:55"), 0);
  EXPECT_EQ(iputils_str_to_mac(mac, nullptr), 0);
}

}  // namespace
