// Where the manager is reached through the overlay: its HIT from the cache,
// else from its certificate, always on port 8097.
#include "map2/features/M2OverHipFeature.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

#include "map2/client/M2Client.h"
#include "vantor-common/qvl-basic/crypto/CryptoFixture.h"

namespace {

// A client whose cache holds only the strings the test puts there.
class CacheClient : public M2Client {
 public:
  CacheClient() : M2Client([](M2Client*) -> M2Connection* { return nullptr; }) { setInstance(this); }
  ~CacheClient() override { setInstance(nullptr); }

  bool cacheString(const std::string& channel, const std::string& key, std::string& value) const override {
    const auto it = strings.find(channel + "/" + key);
    if (it == strings.end()) return false;
    value = it->second;
    return true;
  }

  std::map<std::string, std::string> strings;
};

std::string hitOf(EVP_PKEY* key) {
  in6_addr h{};
  EXPECT_EQ(CryptoUtils::qvl_getHITFromPkey(key, h), 0);
  return IPAddress(h).toString();
}

std::list<std::string> textsM2OverHipFeature(const std::list<SockAddr>& servers) {
  std::list<std::string> out;
  for (const SockAddr& s : servers)
    out.push_back(IPAddress(s).toString() + " " + std::to_string(s.getPort()));
  return out;
}

using M2OverHipTest = device_test::DeviceFolderTest;

TEST_F(M2OverHipTest, ManagerAddressFromTheCacheElseTheCertificate) {
  // As callers do: the wrapper is taken for each call.
  const auto getDirigonInfo = [](std::list<SockAddr>& servers) {
    return PluggableFeature<M2OverHipFeatureInterface>::getWrapper(
        &M2OverHipFeatureInterface::getDirigonInfo)(servers);
  };
  CacheClient client;
  const std::string certHit = hitOf(crypto_test::sharedKey(0));
  const std::string certificate =
      crypto_test::certPem(crypto_test::makeCert(crypto_test::sharedKey(0), "manager").get());

  // Not enabled (an edition without it): false, and the list is left alone.
  {
    std::list<SockAddr> servers{SockAddr(IPAddress(std::string("10.9.9.9")), 1)};
    EXPECT_FALSE(getDirigonInfo(servers));
    EXPECT_EQ(textsM2OverHipFeature(servers), std::list<std::string>{"10.9.9.9 1"});
  }
  M2OverHipFeaturePluggableImpl_ementation.setRegistred();

  struct Case {
    const char* what;
    const char* hit;  // "hit" of "peer:-1:attributes"; null: no such value
    bool certificate;
    bool found;
    std::list<std::string> servers;
  };
  const Case cases[] = {
      {"the cache wins over the certificate", "2001:10::1", true, true, {"2001:10::1 8097"}},
      {"an IPv4 text reads as well", "10.0.0.1", false, true, {"10.0.0.1 8097"}},
      {"no value: the certificate", nullptr, true, true, {certHit + " 8097"}},
      {"not an address: the certificate", "manager", true, true, {certHit + " 8097"}},
      {"neither", nullptr, false, false, {}},
      {"an unreadable value and no certificate", "", false, false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    client.strings.clear();
    if (tc.hit != nullptr) client.strings["peer:-1:attributes/hit"] = tc.hit;
    ::unlink(path("rvmp.pem").c_str());
    if (tc.certificate) write("rvmp.pem", certificate);
    // What the caller handed in goes first.
    std::list<SockAddr> servers{SockAddr(IPAddress(std::string("10.9.9.9")), 1)};
    EXPECT_EQ(getDirigonInfo(servers), tc.found);
    EXPECT_EQ(textsM2OverHipFeature(servers), tc.servers);
  }
}

}  // namespace
