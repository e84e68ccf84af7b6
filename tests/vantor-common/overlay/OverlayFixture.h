// Shared set-up of the overlay model's tests: the manager's channels from the
// fixture files, a device folder of the test's own (product type "vantor",
// device ID A1B2C3), and the model's log lines captured at trace level.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Paths.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/crypto/CryptoFixture.h"
#include "vantor-common/qvl-basic/device/DeviceFixture.h"
#include "vantor-common/qvl-basic/device/DeviceTestSupport.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace overlay_test {

inline const char* kLocalUid = "QTF@61937#A1B2C3";

inline IPAddress ip(const char* text) {
  return IPAddress(std::string(text));
}

inline IPCidr cidr(const char* text) {
  return IPCidr(std::string(text));
}

// The channels of fixtures/<name>.
inline std::unique_ptr<JsonHash> fixture(const std::string& name) {
  const std::string path =
      (std::filesystem::path(velomar::test::testsSourceDir()) / "vantor-common/overlay/fixtures" / name)
          .string();
  auto channels = std::make_unique<JsonHash>();
  EXPECT_TRUE(JsonUtil::parse(velomar::test::readFile(path), *channels)) << path;
  return channels;
}

inline std::unique_ptr<JsonHash> parseObject(const std::string& text) {
  auto h = std::make_unique<JsonHash>();
  EXPECT_TRUE(JsonUtil::parse(text, *h)) << text;
  return h;
}

// Replaces (or adds) one channel.
inline void setChannel(JsonHash& channels, const std::string& name, const std::string& json) {
  channels.add(name, parseObject(json).release());
}

class OverlayTest : public crypto_test::CryptoDeviceTest {
 protected:
  OverlayTest() { device_test::DeviceProbe::setProductType("vantor"); }

  // True when a captured line begins with `text` and holds every one of `parts`.
  bool logged(const std::string& text, const std::vector<std::string>& parts = {}) const {
    for (const CapturedLine& l : capture.lines) {
      if (l.content.compare(0, text.size(), text) != 0) continue;
      bool all = true;
      for (const std::string& p : parts) all = all && l.content.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  // The manager's stored identity, made from the shared test key.
  IPAddress storeManagerIdentity() {
    write("rvmp.pem",
          crypto_test::certPem(crypto_test::makeCert(crypto_test::sharedKey(0), "manager").get()));
    IPAddress hit;
    EXPECT_TRUE(DeviceUtils::loadDirigonIdentity(hit, nullptr));
    return hit;
  }

  GlobalCapture capture;
};

}  // namespace overlay_test
