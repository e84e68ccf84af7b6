// A configuration, state and run folder of the test's own for the DeviceUtils
// tests, with every cached fact forgotten before and after.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

namespace device_test {

// Reaches the cached fields that the tests set or look at.
struct DeviceProbe : DeviceUtils {
  static void setProductType(const std::string& type) { product_type = type; }
  static void setModel(const std::string& m) { model = m; }
  static const std::set<std::string>& capabilitySet() { return capabilities; }
  // The product facts code branches on, over a freshly read definition.
  static void setProduct(const std::string& productType, const std::string& platformCode) {
    resetCachedVars();
    readProductDefinition();
    product_type = productType;
    platform = platformCode;
  }
};

class DeviceFolderTest : public ::testing::Test {
 protected:
  DeviceFolderTest()
      : dir_("dev"),
        config_("QVL_CONFIG_DIR", dir_.path().c_str()),
        state_("QVL_STATE_DIR", (dir_.path() + "/state").c_str()),
        run_("QVL_RUN_DIR", dir_.path().c_str()) {
    DeviceUtils::resetCachedVars();
  }
  ~DeviceFolderTest() override { DeviceUtils::resetCachedVars(); }

  // Writes a file of the configuration folder and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    return dir_.write(name, content);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

  velomar::test::TempDir dir_;
  velomar::test::ScopedEnv config_;
  velomar::test::ScopedEnv state_;
  velomar::test::ScopedEnv run_;
};

}  // namespace device_test
