#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CryptoFixture.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

using crypto_test::countLines;
using crypto_test::CryptoDeviceTest;
using crypto_test::openssl;
using device_test::inChild;

std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hitText(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

// The HIT of an RSA key file worked out with the openssl command line only:
// modulus and exponent from its text dump, SHA-1 from `openssl dgst`, and
// the ORCHID bits cut out of the digest as one 160-bit number.
struct Reference {
  std::vector<unsigned char> hostId;
  std::string hit;
};

Reference reference(const std::string& keyPath, unsigned bits) {
  std::string modulus = openssl({"rsa", "-in", keyPath, "-noout", "-modulus"});
  modulus = modulus.substr(modulus.find('=') + 1);
  modulus.erase(modulus.find_last_not_of("\n") + 1);
  const std::string text = openssl({"rsa", "-in", keyPath, "-noout", "-text"});
  const size_t at = text.find("(0x", text.find("publicExponent"));
  std::string e = text.substr(at + 3, text.find(')', at) - at - 3);
  if (e.size() % 2) e = "0" + e;
  Reference r;
  const std::vector<unsigned char> ev = fromHex(e);
  r.hostId.push_back(static_cast<unsigned char>(ev.size()));
  r.hostId.insert(r.hostId.end(), ev.begin(), ev.end());
  std::vector<unsigned char> n = fromHex(modulus);
  r.hostId.insert(r.hostId.end(), bits / 8 - n.size(), 0);
  r.hostId.insert(r.hostId.end(), n.begin(), n.end());
  const std::string context = "\xF0\xEF\xF0\x2F\xBF\xF4\x3D\x0F\xE7\x93\x0C\x3C\x6E\x61\x74\xEA";
  const std::string digest =
      openssl({"dgst", "-sha1", "-binary"}, context + std::string(r.hostId.begin(), r.hostId.end()));
  EXPECT_EQ(digest.size(), 20u);
  std::bitset<160> d;
  for (unsigned char c : digest) d = (d << 8) | std::bitset<160>(c);
  std::bitset<160> mid = (d >> 30) & (~std::bitset<160>() >> 60);
  std::bitset<160> hit = mid | (std::bitset<160>(0x20010010) << 96);
  unsigned char bytes[16];
  for (int i = 15; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>((hit & std::bitset<160>(0xff)).to_ulong());
    hit >>= 8;
  }
  in6_addr a{};
  std::memcpy(a.s6_addr, bytes, 16);
  r.hit = hitText(a);
  return r;
}

using HitTest = CryptoDeviceTest;

TEST_F(HitTest, KnownAnswersFromTheCommandLine) {
  struct Case {
    unsigned bits;
    const char* exponent;
  };
  for (const Case& c : {Case{2048, "65537"}, Case{1024, "3"}}) {
    const std::string keyPath = path("kat.key");
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(c.bits),
             "-pkeyopt", std::string("rsa_keygen_pubexp:") + c.exponent, "-out", keyPath});
    const Reference ref = reference(keyPath, c.bits);
    CryptoUtils::PkeyPtr key = CryptoUtils::getPrivateKeySP(keyPath, "");
    ASSERT_TRUE(key);
    const int n = khi_hi_input(key.get(), nullptr);
    ASSERT_EQ(static_cast<size_t>(n), ref.hostId.size());
    std::vector<unsigned char> encoded(n);
    EXPECT_EQ(khi_hi_input(key.get(), encoded.data()), n);
    EXPECT_EQ(encoded, ref.hostId);
    if (c.bits == 2048) {
      EXPECT_EQ(n, 260);
      EXPECT_EQ(std::vector<unsigned char>(encoded.begin(), encoded.begin() + 4),
                (std::vector<unsigned char>{0x03, 0x01, 0x00, 0x01}));
    }
    in6_addr fromPriv{}, fromPub{}, fromCert{}, raw{};
    ASSERT_EQ(hi_to_hit(key.get(), &raw), 1);
    EXPECT_EQ(hitText(raw), ref.hit);
    ASSERT_EQ(CryptoUtils::qvl_getHITFromPkey(key.get(), fromPriv), 0);
    const std::string pub = openssl({"pkey", "-in", keyPath, "-pubout"});
    ASSERT_EQ(CryptoUtils::qvl_getHITFromPubkey(pub, fromPub), 0);
    const auto cert = crypto_test::makeCert(key.get(), "kat");
    ASSERT_EQ(CryptoUtils::qvl_getHITFromCert(crypto_test::certPem(cert.get()), fromCert), 0);
    EXPECT_EQ(hitText(fromPriv), ref.hit);
    EXPECT_EQ(hitText(fromPub), ref.hit);
    EXPECT_EQ(hitText(fromCert), ref.hit);
    EXPECT_TRUE(IPCidr(IPAddress(std::string("2001:10::")), 28).includes(IPAddress(raw))) << ref.hit;
  }
}

TEST_F(HitTest, DsaKeysHaveTheirOwnEncoding) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
  ASSERT_EQ(EVP_PKEY_paramgen(pctx, &params), 1);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
  EXPECT_EQ(khi_hi_input(key, nullptr), 21 + 3 * 128);
  std::vector<unsigned char> buf(21 + 3 * 128);
  EXPECT_EQ(khi_hi_input(key, buf.data()), 21 + 3 * 128);

  // Byte for byte against the command line's dump of the key: T, then Q in
  // 20 bytes, then P, G and Y each in the prime's 128 bytes.
  const std::string pem = write("dsa.pem", "");
  {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pem.c_str(), "w"), std::fclose);
    ASSERT_TRUE(f);
    ASSERT_EQ(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  const std::string text = openssl({"pkey", "-in", pem, "-noout", "-text"});
  auto field = [&](const std::string& name, size_t width) {
    const size_t at = text.find("\n" + name + ":");
    EXPECT_NE(at, std::string::npos) << name;
    std::string hex;
    size_t line = text.find('\n', at + 1);
    while (line != std::string::npos && text.compare(line + 1, 4, "    ") == 0) {
      const size_t next = text.find('\n', line + 1);
      for (char c : text.substr(line + 1, next - line - 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
      line = next;
    }
    std::vector<unsigned char> bytes = fromHex(hex);
    while (bytes.size() > width && bytes.front() == 0) bytes.erase(bytes.begin());
    bytes.insert(bytes.begin(), width - std::min(width, bytes.size()), 0);
    return bytes;
  };
  std::vector<unsigned char> expected{8};  // T = (128 - 64) / 8
  for (const auto& [name, width] :
       {std::pair<std::string, size_t>{"Q", 20}, {"P", 128}, {"G", 128}, {"pub", 128}}) {
    const std::vector<unsigned char> part = field(name, width);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(buf, expected);
  in6_addr hit{};
  EXPECT_EQ(hi_to_hit(key, &hit), 1);
  EXPECT_EQ(hit.s6_addr[3] >> 4, 1);
  EVP_PKEY_free(key);
  EVP_PKEY_free(params);
  EVP_PKEY_CTX_free(kctx);
}

TEST_F(HitTest, KeysWithoutEncodingAreRefused) {
  crypto_test::KeyPtr ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  crypto_test::KeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  for (EVP_PKEY* key : {ec.get(), ed.get(), static_cast<EVP_PKEY*>(nullptr)}) {
    GlobalCapture capture;
    in6_addr hit{};
    EXPECT_EQ(khi_hi_input(key, nullptr), 0);
    EXPECT_EQ(hi_to_hit(key, &hit), 0);
    EXPECT_EQ(CryptoUtils::qvl_getHITFromPkey(key, hit), -1);
    EXPECT_EQ(countLines(capture.lines, "Unsupported key"), 2);
    EXPECT_EQ(countLines(capture.lines, "Error generating HIT"), 1);
  }
  GlobalCapture capture;
  EXPECT_EQ(hi_to_hit(crypto_test::sharedKey(), nullptr), 0);
  EXPECT_TRUE(capture.lines.empty());
  in6_addr hit{};
  EXPECT_EQ(CryptoUtils::qvl_getHITFromCert(std::string("not PEM"), hit), -1);
  const CapturedLine* line = device_test::findLine(capture.lines, "Error reading certificate");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, QVL_LOGLEVEL_DEBUG);
  EXPECT_EQ(CryptoUtils::qvl_getHITFromCert(static_cast<const X509*>(nullptr), hit), -1);
  EXPECT_EQ(CryptoUtils::qvl_getHITFromPubkey("junk", hit), -1);
}

TEST_F(HitTest, LsiTakesThePrefixOnceAndTheLastThreeHitBytes) {
  // The prefix is read once per process: an earlier suite's read would be
  // inherited by the children below.
  if (velomar::test::rerunAlone()) return;
  inChild([this] {
    write("hip.conf", "lsi_prefix=10.20.30.40\n");
    in6_addr hit{};
    hit.s6_addr[13] = 0xff;
    hit.s6_addr[15] = 0x01;
    in_addr lsi{};
    EXPECT_EQ(CryptoUtils::qvl_hit2lsi(lsi, hit), 0);
    EXPECT_EQ(IPAddress(lsi).toString(), "10.255.0.1");
    write("hip.conf", "lsi_prefix=5.0.0.0\n");
    DeviceUtils::reloadLSIPrefix();
    CryptoUtils::qvl_hit2lsi(lsi, hit);
    EXPECT_EQ(IPAddress(lsi).toString(), "10.255.0.1");
  });
  inChild([this] {
    write("hip.conf", "lsi_prefix=fe80::1\n");
    in6_addr hit{};
    hit.s6_addr[13] = 0x0a;
    hit.s6_addr[14] = 0x0b;
    hit.s6_addr[15] = 0x0c;
    in_addr lsi{};
    EXPECT_EQ(CryptoUtils::qvl_hit2lsi(lsi, hit), 0);
    EXPECT_EQ(IPAddress(lsi).toString(), "1.10.11.12");
  });
}

TEST_F(HitTest, DeviceKeyHitThroughTheKeystore) {
  IPAddress hit(std::string("2001:db8::1"));
  inChild([&] {
    // No key yet: the address is left as it was.
    EXPECT_EQ(CryptoUtils::qvl_getHITFromPrivkey(hit), -1);
    EXPECT_EQ(hit.toString(), "2001:db8::1");
  });
  std::unique_ptr<Keystore> ks(KeystoreFactory::getActiveKeystore());
  ASSERT_TRUE(ks->generateKey("device.key"));
  EVP_PKEY* key = ks->getOpensslEvpPkey("device.key");
  in6_addr expected{};
  ASSERT_EQ(CryptoUtils::qvl_getHITFromPkey(key, expected), 0);
  EVP_PKEY_free(key);
  ASSERT_EQ(CryptoUtils::qvl_getHITFromPrivkey(hit), 0);
  EXPECT_EQ(hit, IPAddress(expected));
}

// What a failed device key load says: a line on standard error, the
// library's text for its latest error right after the words, and nothing
// in the log.
TEST_F(HitTest, KeyLoadFailuresAreSaidOnStandardError) {
  struct Case {
    const char* name;
    const char* keystore;   // the keystore file's content
    const char* deviceKey;  // nullptr: no key file
    const char* stderrText;
    bool libraryText;  // the library's text follows stderrText on its line
  };
  const Case cases[] = {
      {"unavailable keystore", "keystore=down\n", nullptr, "Could not initialize keystore\n", false},
      {"no key file, no library error", "", nullptr, "failed to load private key!\n", false},
      {"unreadable key", "", "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n",
       "failed to load private key!error:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inChild([&] {
      static KeystoreFactory::Registration down("down", 100, []() -> Keystore* { return nullptr; });
      write("keystore", c.keystore);
      if (c.deviceKey != nullptr) write("device.key", c.deviceKey);
      const std::string errPath = path("stderr.txt");
      std::fflush(stderr);
      ASSERT_NE(std::freopen(errPath.c_str(), "w", stderr), nullptr);
      GlobalCapture capture;
      in6_addr hit{};
      EXPECT_EQ(CryptoUtils::qvl_getHITFromPrivkey(hit), -1);
      std::fflush(stderr);
      const std::string err = velomar::test::readFile(errPath);
      if (c.libraryText) {
        EXPECT_EQ(err.rfind(c.stderrText, 0), 0u) << err;
        EXPECT_NE(err.find("routines:"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.back(), '\n') << err;
      } else {
        EXPECT_EQ(err, c.stderrText);
      }
      EXPECT_EQ(device_test::findLine(capture.lines, "failed to load private key"), nullptr)
          << "not in the log";
    });
  }
}

}  // namespace
