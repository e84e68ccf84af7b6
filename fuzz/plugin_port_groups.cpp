// Arbitrary JSON from the agent read as the three things the plug-in takes
// about port groups and the underlay: a "get_port_groups" reply, a
// "port_group_mapping" message (then looked up), and a "select_underlay"
// selection (then handed over as the daemon would take it). Whatever the
// shape, the result is a log line or a usable value, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PluginFuzzSupport.h"
#include "hip/hip_addr.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzPlugin* plugin = makeFuzzPlugin("plugin_port_groups");
  const JsonMessage message(std::string(reinterpret_cast<const char*>(data), size));

  std::map<int, OverlayPortGroupInfo> groups;
  bool unusable = false;
  if (HipConfigPlugin::portGroupsFromReply(&message, groups, unusable)) {
    if (unusable) std::abort();  // a usable answer is never the refused file's
    for (const auto& [id, g] : groups) (void)g.toJson();
  }

  plugin->portGroupMapping(message);
  {
    qvl::ScopedLock guard(plugin->hipcfgmap_rwlock);
    for (const char* ip : {"10.1.2.5", "192.0.2.1", "0.0.0.0", "2001:db8::1", "::"}) {
      for (int opts : {0x00, 0x40, 0x80, 0xC0}) {
        std::vector<PortGroupID> out;
        plugin->lookupPortGroupIDs(IPAddress(std::string(ip)), out, opts);
        (void)portGroupListText(out);
      }
    }
  }

  if (const JsonArray* selected = message.getArrayValue("selected")) plugin->selectUnderlay(*selected);
  lm_addr_info* records = nullptr;
  int count = 0;
  if (plugin->selectUnderlay(&records, &count, 0) == 1) {
    for (int i = 0; i < count; ++i) (void)records[i].addr.sin6_family;
    std::free(records);
  }
  return 0;
}
