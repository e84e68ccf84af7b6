#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CryptoFixture.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"

namespace {

using crypto_test::countLines;
using crypto_test::sharedKey;
using Block = std::shared_ptr<unsigned char[]>;

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 31 + 7);
  return v;
}

// A block of exactly len bytes, so a read past it is caught.
Block exactCopy(const Block& from, size_t len) {
  Block out(new unsigned char[len == 0 ? 1 : len]);
  if (len > 0) std::memcpy(out.get(), from.get(), len);
  return out;
}

std::string text(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(CryptoEnvelope, IvSizeIsSetBeforeMain) {
  EXPECT_EQ(CryptoUtils::aes_256_cbc_iv_size, 16);
}

struct SizeCase {
  size_t n;
  unsigned long envelope;
};

TEST(CryptoEnvelope, SizesAndRoundTrip) {
  const SizeCase cases[] = {{0, 296}, {1, 296}, {15, 296}, {16, 312}, {17, 312}, {1000, 1288}};
  for (const SizeCase& c : cases) {
    const auto data = pattern(c.n);
    unsigned long len = 0;
    Block env = CryptoUtils::encryptAESWithPublicKey(sharedKey(), data.data(), data.size(), &len);
    ASSERT_TRUE(env) << c.n;
    EXPECT_EQ(len, c.envelope) << c.n;
    const unsigned char header[8] = {0x00, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(env.get(), header, 8), 0) << "256 in host (little-endian) order";

    unsigned long outLen = 12345;
    Block plain = CryptoUtils::decryptAESWithPrivateKey(sharedKey(), &outLen, exactCopy(env, len), len);
    ASSERT_TRUE(plain) << c.n;
    EXPECT_EQ(outLen, c.n);
    EXPECT_EQ(text(plain.get(), outLen), text(data.data(), data.size()));
  }
}

TEST(CryptoEnvelope, FreshKeyAndIvEachTime) {
  const auto data = pattern(32);
  unsigned long a = 0, b = 0;
  Block x = CryptoUtils::encryptAESWithPublicKey(sharedKey(), data.data(), data.size(), &a);
  Block y = CryptoUtils::encryptAESWithPublicKey(sharedKey(), data.data(), data.size(), &b);
  ASSERT_TRUE(x && y);
  ASSERT_EQ(a, b);
  EXPECT_NE(text(x.get() + 8 + 256, 16), text(y.get() + 8 + 256, 16)) << "IV";
  EXPECT_NE(text(x.get() + 280, a - 280), text(y.get() + 280, b - 280));
}

TEST(CryptoEnvelope, WrongKeyIsRefused) {
  const auto data = pattern(40);
  unsigned long len = 0;
  Block env = CryptoUtils::encryptAESWithPublicKey(sharedKey(0), data.data(), data.size(), &len);
  ASSERT_TRUE(env);
  GlobalCapture capture;
  device_test::traceVncommon();
  unsigned long outLen = 77;
  EXPECT_FALSE(CryptoUtils::decryptAESWithPrivateKey(sharedKey(1), &outLen, env, len));
  EXPECT_EQ(outLen, 77u);
  EXPECT_EQ(countLines(capture.lines, "Error decrypting with private key - init") +
                countLines(capture.lines, "Error decrypting with private key - final"),
            1);
}

// Damage one envelope and check decryption refuses it without reading
// outside the block.
struct Damage {
  const char* name;
  // A damaged cipher text may still end in valid padding by chance; then
  // the data must at least differ.
  bool byChance;
  std::function<unsigned long(std::vector<unsigned char>&, unsigned long)> apply;
};

TEST(CryptoEnvelope, TamperedOrTruncatedIsRefused) {
  const auto data = pattern(100);
  unsigned long len = 0;
  Block env = CryptoUtils::encryptAESWithPublicKey(sharedKey(), data.data(), data.size(), &len);
  ASSERT_TRUE(env);
  ASSERT_EQ(len, 392u);
  auto setHeader = [](std::vector<unsigned char>& b, int64_t v) { std::memcpy(b.data(), &v, 8); };
  const Damage cases[] = {
      {"empty", false, [](auto&, unsigned long) { return 0ul; }},
      {"header only", false, [](auto&, unsigned long) { return 8ul; }},
      {"279 bytes", false, [](auto&, unsigned long) { return 279ul; }},
      {"no data", false, [](auto&, unsigned long) { return 280ul; }},
      {"last byte cut", false, [](auto&, unsigned long n) { return n - 1; }},
      {"one block cut", false, [](auto&, unsigned long n) { return n - 16; }},
      {"key length 0", false, [&](auto& b, unsigned long n) { return setHeader(b, 0), n; }},
      {"key length -1", false, [&](auto& b, unsigned long n) { return setHeader(b, -1), n; }},
      {"key length above K", false, [&](auto& b, unsigned long n) { return setHeader(b, 257), n; }},
      {"key length huge", false, [&](auto& b, unsigned long n) { return setHeader(b, INT64_MAX), n; }},
      {"key length short", false, [&](auto& b, unsigned long n) { return setHeader(b, 255), n; }},
      {"encrypted key", true, [](auto& b, unsigned long n) { return b[8 + 100] ^= 0x40, n; }},
      {"last block", true, [](auto& b, unsigned long n) { return b[n - 1] ^= 0x01, n; }},
  };
  for (const Damage& d : cases) {
    std::vector<unsigned char> bytes(env.get(), env.get() + len);
    const unsigned long n = d.apply(bytes, len);
    Block copy(new unsigned char[n == 0 ? 1 : n]);
    if (n > 0) std::memcpy(copy.get(), bytes.data(), n);
    unsigned long outLen = 5;
    Block out = CryptoUtils::decryptAESWithPrivateKey(sharedKey(), &outLen, copy, n);
    if (out && d.byChance) {
      EXPECT_NE(text(out.get(), outLen), text(data.data(), data.size()));
      continue;
    }
    EXPECT_FALSE(out) << d.name;
    EXPECT_EQ(outLen, 5u) << d.name;
  }
}

TEST(CryptoEnvelope, BadArguments) {
  const auto data = pattern(10);
  unsigned long len = 9;
  EXPECT_FALSE(CryptoUtils::encryptAESWithPublicKey(nullptr, data.data(), data.size(), &len));
  EXPECT_FALSE(CryptoUtils::encryptAESWithPublicKey(sharedKey(), nullptr, 10, &len));
  EXPECT_EQ(len, 9u);
  EXPECT_FALSE(CryptoUtils::decryptAESWithPrivateKey(sharedKey(), &len, nullptr, 300));
  Block env = CryptoUtils::encryptAESWithPublicKey(sharedKey(), data.data(), data.size(), &len);
  ASSERT_TRUE(env);
  unsigned long outLen = 3;
  EXPECT_FALSE(CryptoUtils::decryptAESWithPrivateKey(nullptr, &outLen, env, len));
  EXPECT_EQ(outLen, 3u);
}

TEST(CryptoDirect, LimitsAndRoundTrip) {
  const auto data = pattern(246);
  const auto enc = CryptoUtils::encryptWithPublicKey(sharedKey(), data.data(), 245);
  ASSERT_EQ(enc.size(), 256u);
  const auto dec = CryptoUtils::decryptWithPrivateKey(sharedKey(), enc.data(), enc.size());
  EXPECT_EQ(text(dec.data(), dec.size()), text(data.data(), 245));

  GlobalCapture capture;
  device_test::traceVncommon();
  EXPECT_TRUE(CryptoUtils::encryptWithPublicKey(sharedKey(), data.data(), 246).empty());
  EXPECT_EQ(countLines(capture.lines, "Error encrypting with public key"), 1);
  const CapturedLine* line = device_test::findLine(capture.lines, "Error encrypting with public key");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, QVL_LOGLEVEL_WARN);
  EXPECT_NE(line->content.find("error="), std::string::npos) << line->content;
}

TEST(CryptoDirect, DecryptRefusesForeignOrDamagedInput) {
  const auto data = pattern(20);
  auto enc = CryptoUtils::encryptWithPublicKey(sharedKey(0), data.data(), data.size());
  ASSERT_EQ(enc.size(), 256u);
  GlobalCapture capture;
  device_test::traceVncommon();
  EXPECT_TRUE(CryptoUtils::decryptWithPrivateKey(sharedKey(1), enc.data(), enc.size()).empty());
  EXPECT_TRUE(CryptoUtils::decryptWithPrivateKey(sharedKey(0), enc.data(), 100).empty());
  EXPECT_TRUE(CryptoUtils::decryptWithPrivateKey(sharedKey(0), nullptr, 256).empty());
  EXPECT_TRUE(CryptoUtils::encryptWithPublicKey(nullptr, data.data(), data.size()).empty());
  EXPECT_EQ(countLines(capture.lines, "Error decrypting with private key"), 3);
}

}  // namespace
