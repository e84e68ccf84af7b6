#include "hip/hip_plugin_calls.h"

#include <gtest/gtest.h>

#include "SavedDaemonCalls.h"
#include "util/hip_cfg_hooks.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace velomar::test {
namespace {

// Start-up's record has every call: installing it works and says nothing.
TEST(PluginCalls, ThePluginsRecordIsWholeAndInstalls) {
  SavedDaemonCalls saved;
  GlobalCapture capture;
  EXPECT_TRUE(hip_install_plugin_calls());
  EXPECT_EQ(hip_plugin().allowed_peers, hip_plugin_calls_of_plugin().allowed_peers);
  EXPECT_TRUE(capture.lines.empty());
}

// A call left out stops the start: one error line names it and the record
// in use stays as it was.
TEST(PluginCalls, ACallLeftOutIsNamedAndNothingIsInstalled) {
  SavedDaemonCalls saved;
  const struct {
    const char* name;
    void (*leave_out)(hip_plugin_calls&);
  } cases[] = {
      {"get_llips", [](hip_plugin_calls& c) { c.get_llips = nullptr; }},
      {"verify_public_key", [](hip_plugin_calls& c) { c.verify_public_key = nullptr; }},
      {"hipcfg_checkPeerRelayChanges", [](hip_plugin_calls& c) { c.hipcfg_checkPeerRelayChanges = nullptr; }},
  };
  for (const auto& c : cases) {
    hip_plugin_for_tests() = hip_plugin_nothing_known();
    hip_plugin_calls calls = hip_plugin_calls_of_plugin();
    c.leave_out(calls);
    GlobalCapture capture;
    EXPECT_FALSE(hip_plugin_install(calls)) << c.name;
    ASSERT_EQ(capture.lines.size(), 1u) << c.name;
    EXPECT_EQ(capture.lines[0].level, QVL_LOGLEVEL_ERROR);
    EXPECT_NE(capture.lines[0].content.find(c.name), std::string::npos) << capture.lines[0].content;
    EXPECT_EQ(hip_plugin().verify_public_key, hip_plugin_nothing_known().verify_public_key) << c.name;
  }
}

}  // namespace
}  // namespace velomar::test
