// A group's primary interface is asked from other threads (DHCP, the
// monitors, the platform feature) while the network manager hands the group
// its addresses: the reader sees a whole address set, never one being
// replaced (the ThreadSanitizer tree fails the race). In a process of its
// own, as groups take process-wide index slots.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortGroupTestSupport.h"
#include "map2/platform/PortGroup.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace {

TEST(PortGroupThreads, PrimaryInterfaceIsReadWhileTheAddressesChange) {
  VELOMAR_REQUIRE_ROOT();
  pgtest::isolated([] {
    for (PortGroup::PortGroupType type : {PortGroup::HYBRID, PortGroup::L3}) {
      SCOPED_TRACE(type);
      std::unique_ptr<PortGroup> group = PortGroup::buildPortGroup("threads", 7, type);
      ASSERT_NE(group, nullptr);
      std::atomic<bool> done{false};
      std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
          group->setIpSet({IPCidr(std::string("10.9.") + std::to_string(i % 200) + ".1/24"),
                           IPCidr(std::string("fd00:9::") + std::to_string(i % 200 + 1) + "/64")},
                          "overlay");
        done = true;
      });
      int reads = 0;
      while (!done.load()) {
        const InterfaceInfo info = group->getPrimaryInterface();
        // Whichever set it saw, it saw both of its addresses.
        EXPECT_EQ(info.addr4.isValid(), info.addr6.isValid());
        ++reads;
      }
      writer.join();
      EXPECT_GT(reads, 0);
      const InterfaceInfo last = group->getPrimaryInterface();
      EXPECT_EQ(last.addr4.toString(), "10.9.199.1/24");
      EXPECT_EQ(last.addr6.toString(), "fd00:9::200/64");
    }
  });
}

}  // namespace
