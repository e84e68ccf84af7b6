// The overlay port groups the daemon forwards between, the device-to-port-
// group map that tells the policy which port groups an address lies behind,
// and the port-group pairs between which DHCP may pass.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "util/cfg-qvl/HipConfigPlugin.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/cfg-qvl/overlay_port_info.h"
#include "vantor-common/overlay/M2Device.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

namespace {

using plugin_detail::logsrc;

constexpr long kPortGroupsWait = 10'000'000;  // microseconds

// Start-up asks ten times a second until the port groups come: what keeps
// them is said once, each later pass only at DEBUG.
qvl_loglevel firstTimeAt(std::atomic<bool>& said, qvl_loglevel level) {
  // exchange() returns the old value and sets the flag in one step, so of several threads just one
  // gets the given level and the others get DEBUG.
  return said.exchange(true) ? QVL_LOGLEVEL_DEBUG : level;
}
// One flag for each reason, so that having reported the missing socket does not silence the first
// report of port groups that are not ready.
std::atomic<bool> saidNotReady{false};
std::atomic<bool> saidNoSocket{false};

// At most 15 characters; the rest of the field stays NUL.
void copyName(char (&field)[16], const std::string& name) {
  // The field is a reference to an array, so sizeof gives 16 and not the size of a pointer. A name
  // of 20 characters is cut to 15 bytes. No NUL is written here: the field must be zeroed
  // beforehand, which calloc does in getOverlayPortInfo.
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

// Writes one block of key=value lines for each port group, prefixed with the group's index and not
// its id: index 2 with id 7 gives "2.link_id=7". A failure is logged and goes no further, as the
// state file is not needed for the port groups to be used.
void writeOvlInfo(const std::map<int, OverlayPortGroupInfo>& groups) {
  std::ostringstream text;
  for (const auto& [id, g] : groups) {
    const std::string p = std::to_string(g.index) + ".";
    std::string ifs;
    // The comma goes in front of every name but the first, so two interfaces a and b become "a,b"
    // and an empty list leaves an empty value.
    for (size_t i = 0; i < g.device_ifs.size(); ++i) ifs += (i ? "," : "") + g.device_ifs[i];
    text << p << "link_id=" << g.ovl_id << '\n'
         << p << "ns=" << g.ovl_ns << '\n'
         << p << "bridge_device=" << g.bridge_device << '\n'
         << p << "tap_device=" << g.tap_device << '\n'
         << p << "mac=" << g.bridge_device_mac << '\n'
         << p << "interfaces=" << ifs << '\n'
         << p << "snat=" << (g.snat ? "true" : "false") << '\n'
         << p << "bypass=" << (g.bypass ? "true" : "false") << '\n'
         << p << "l3_only=" << (g.l3_only ? "true" : "false") << '\n';
  }
  const std::string target = DeviceUtils::getStatePath("ovl_info");
  std::string temp;
  FILE* file = FileUtils::makeUniqueFile(target, temp, 0644);
  if (file == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "error creating temporary file").add("path", target);
    return;
  }
  const std::string body = text.str();
  // Both results count: stdio buffers the data, so a full disk may show up only in fclose(). The
  // close is a separate statement so that it also runs after a short write.
  const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size();
  const bool closed = std::fclose(file) == 0;
  // Readers see the old file or the new one, never a part.
  if (!written || !closed || !FileUtils::moveFile(temp, target, true).is_success()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Problem writing state file").add("path", target);
    // Without this a failed attempt would leave its uniquely named temporary file behind.
    FileUtils::removeFile(temp);
  }
}

}  // namespace

// Turns the agent's reply into port groups keyed by ovl_id. On a false return out is left as it
// was, since it is cleared only once the reply is known to be ready. A null reply is accepted and
// ends up in the "not ready" branch.
bool HipConfigPlugin::portGroupsFromReply(const JsonHash* reply, std::map<int, OverlayPortGroupInfo>& out,
                                          bool& unusable) {
  const JsonHash* result = reply == nullptr ? nullptr : reply->getObjectValue("result");
  const JsonArray* groups = result == nullptr ? nullptr : result->getArrayValue("port_groups");
  unusable = result != nullptr && result->getBoolValue("platform_unusable");
  // The agent has said why already.
  if (unusable) return false;
  if (groups == nullptr || !result->getBoolValue("ready")) {
    const qvl_loglevel level = firstTimeAt(saidNotReady, QVL_LOGLEVEL_WARN);
    QVL_LOG(logsrc(), level, "Port groups not ready (see the agent's log)")
        .add("response", reply ? reply->toString() : std::string());
    return false;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "HipConfigPlugin::getOverlayPortInfo received overlay portgroup info")
      .add("port_groups", groups->toString());
  out.clear();
  for (const JsonNode* element : *groups) {
    if (element == nullptr) continue;
    OverlayPortGroupInfo info(*element);
    // Ids below 1 have to stay out: the device map uses -1 as its bypass mark, and checkPolicy
    // takes only ids above 0 as a port group.
    if (info.ovl_id < 1) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
              "HipConfigPlugin::getOverlayPortInfo invalid PortGroup ID, ignoring Port Group")
          .addInt("invalid_id", info.ovl_id);
      continue;
    }
    // emplace() does not overwrite, so if an id occurs twice the first group stays.
    out.emplace(info.ovl_id, std::move(info));
  }
  return true;
}

// Hands the port groups to the caller as a calloc'ed array, which the caller then owns and has to
// free(). Both pointers must be non-null. With no port groups the array is null and the count 0,
// and the return value tells a platform that is unusable from one that is merely not ready yet.
int HipConfigPlugin::getOverlayPortInfo(overlay_port_info** out, unsigned* count) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  bool unusable = false;
  // Asked only until the agent has answered once: the port groups stay for
  // the life of the process.
  if (overlay_port_groups.empty()) {
    std::string path;
    ProfileUtils::file_in_current(path, "velomar.sock");
    if (!FileUtils::pathExists(path)) {
      const qvl_loglevel level = firstTimeAt(saidNoSocket, QVL_LOGLEVEL_INFO);
      QVL_LOG(logsrc(), level, "Can't connect to vnm2 JSON RPC socket (path does not exist)")
          .add("endpoint", path)
          .add("error", std::strerror(ENOENT));
    } else {
      JsonRpcClient client(path);
      if (!client.connect()) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Failed to connect to vnm2 rpc");
      } else {
        const int id = client.sendRequest("get_port_groups", "{}");
        if (id < 1) {
          QVL_LOG(logsrc(), QVL_LOGLEVEL_WARN, "Failed to send get_port_groups JSON-RPC message");
        } else {
          // No reply within the wait is handed on as null, which portGroupsFromReply treats as not
          // ready, so a later call asks again.
          std::unique_ptr<JsonRpcMessage> reply(client.receiveResult(id, kPortGroupsWait));
          if (portGroupsFromReply(reply.get(), overlay_port_groups, unusable))
            writeOvlInfo(overlay_port_groups);
        }
        client.disconnect();
      }
    }
  }
  *out = nullptr;
  *count = 0;
  if (overlay_port_groups.empty()) return unusable ? HIPCFG_PLATFORM_UNUSABLE : 0;
  // Zeroed memory is a requirement and not a convenience: copyName relies on it for the
  // terminating NUL of the names.
  auto* array =
      static_cast<overlay_port_info*>(std::calloc(overlay_port_groups.size(), sizeof(overlay_port_info)));
  if (array == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Memory allocation failed!");
    return 0;
  }
  unsigned n = 0;
  for (const auto& [id, g] : overlay_port_groups) {
    // The array has exactly one slot for each map entry, so n ends at its size. The map is
    // ordered, so the entries come out by ascending ovl_id.
    overlay_port_info& e = array[n++];
    e.link_id = static_cast<uint32_t>(g.ovl_id);
    copyName(e.netns, g.ovl_ns);
    copyName(e.bridge, g.bridge_device);
    copyName(e.tap, g.tap_device);
    e.l3_only = g.l3_only ? 1 : 0;
    e.bypass = g.bypass ? 1 : 0;
  }
  *out = array;
  *count = n;
  return 0;
}

// Builds the new map without the lock, then compares and swaps it in under the lock, which keeps
// the parsing away from packet decisions. A message without "map" changes nothing, and an entry
// that cannot be read is skipped without losing the rest.
void HipConfigPlugin::portGroupMapping(const JsonHash& message) {
  const JsonArray* map = message.getArrayValue("map");
  if (map == nullptr) return;
  IPTrie<std::set<int>> fresh;
  // Inserts an empty set or finds the one already there, then adds the id. Two entries for the
  // same prefix with groups 1 and 2 therefore merge into {1, 2}.
  auto add = [&fresh](const IPCidr& prefix, int id) { fresh.insert({prefix, {}}).first->second.insert(id); };
  for (const JsonNode* element : *map) {
    const JsonHash* entry = element == nullptr ? nullptr : element->asObject();
    if (entry == nullptr) continue;
    const JsonArray* groups = entry->getArrayValue("groups");
    if (groups == nullptr) continue;
    IPCidr prefix;
    try {
      prefix = IPCidr(entry->getStringValue("ip"));
    } catch (const std::exception&) {
      continue;
    }
    if (!prefix.isValid()) continue;
    const bool bypass = entry->getBoolValue("bypass");
    for (const JsonNode* group : *groups) {
      if (group == nullptr || group->asNumValue() == nullptr) continue;
      // A bypass entry is stored as -1 whatever its group numbers are, so groups 4 and 5 collapse
      // into {-1}. The real port group is looked up only when an address is matched.
      add(prefix, bypass ? -1 : group->asInt());
    }
  }
  const int defaultBypass = message.getIntValue("default_bypass_id");

  {
    qvl::ScopedLock guard(hipcfgmap_rwlock);
    // Resolved bypass host names are bypass destinations too, when this
    // device is its own bypass gateway.
    if (overlay_config && overlay_config->localPeer &&
        overlay_config->lookupBypassPeer() == overlay_config->localPeer) {
      size_t addresses = 0;
      for (const auto& [name, host] : overlay_config->bypassHosts) {
        if (!host) continue;
        for (const IPAddress& a : host->resolvedIPs) {
          add(IPCidr(a), -1);
          ++addresses;
        }
      }
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE,
              "HipConfigPlugin::portGroupMapping inserting DNS bypass IP mappings into local device map")
          .addInt("name_count", static_cast<long>(overlay_config->bypassHosts.size()))
          .addInt("address_count", static_cast<long>(addresses));
    }
    if (fresh.size() == local_device_map.size() && fresh.size(true) == local_device_map.size(true) &&
        fresh.sentinel() == local_device_map.sentinel() && defaultBypass == lm_status.default_bypass_pg)
      return;
    local_device_map = std::move(fresh);
    lm_status.default_bypass_pg = defaultBypass;
  }
  // Cached actions were chosen with the old map, so they have to go once the new one is in place;
  // clearing earlier would let a frame cache an old answer again.
  clearPolicyCache("portGroupMapping");
}

// Appends the port groups behind an address, as far as the option bits ask for them; with neither
// kind selected nothing is added. It takes no lock itself: checkPolicy calls it with
// hipcfgmap_rwlock held, under which portGroupMapping replaces the map. out should come in empty,
// since the walk stops as soon as it holds something.
void HipConfigPlugin::lookupPortGroupIDs(const IPAddress& ip, std::vector<PortGroupID>& out, int match_opts) {
  const bool ordinary = (match_opts & (0x02 | 0x40)) != 0;
  const bool bypass = (match_opts & 0x80) != 0;
  // The bypass port group, when there is one; false lets the walk go on.
  auto addBypass = [&] {
    const int pg = lm_status.bypassPortGroup();
    if (pg < 1) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "no bypass port group found for bypass destination")
          .add("ip", ip);
      return;
    }
    out.push_back({pg, true});
  };
  // From the longest enclosing prefix towards the shortest: the first one
  // that yields anything decides.
  const IPTrie<std::set<int>>& map = local_device_map;
  // Take a /24 holding {-1} inside a /8 holding {2}. With only ordinary groups wanted, the /24
  // yields nothing and the walk moves on to give 2; with bypass wanted as well, the /24 already
  // decides.
  for (auto it = map.find(ip); it != map.end() && out.empty(); --it) {
    const std::set<int>& ids = it->second;
    // The set is sorted, so a bypass mark of -1 can only be its first element.
    const bool hasBypass = !ids.empty() && *ids.begin() < 0;
    if (ordinary && bypass) {
      // With both kinds wanted, the bypass mark outranks ordinary ids in the same set: {-1, 3}
      // gives the bypass port group and not 3.
      if (hasBypass) {
        addBypass();
      } else {
        for (int id : ids) out.push_back({id, false});
      }
    } else if (ordinary) {
      for (int id : ids)
        if (id >= 0) out.push_back({id, false});
    } else if (bypass && hasBypass) {
      addBypass();
    }
  }
  if (policy_debug) {
    char opts[16];
    std::snprintf(opts, sizeof opts, "0x%08x", static_cast<unsigned>(match_opts));
    QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "lookupPortGroupIDs")
        .add("ip", ip)
        .add("match_opts", opts)
        .add("pg_ids", portGroupListText(out));
  }
}

// Replaces the pairs as a whole or not at all: one bad pair leaves the earlier setting in force.
// An empty set switches the pass-through off and skips the platform check, so it works on a device
// without port groups too.
bool HipConfigPlugin::setDhcpPassthrough(const std::set<std::pair<int, int>>& pairs) {
  qvl::ScopedLock guard(hipcfgmap_rwlock);
  if (!pairs.empty() && (!DeviceUtils::havePlatformConfig() || overlay_port_groups.size() < 2)) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Multiple port groups required for DHCP passthrough");
    return false;
  }
  auto describe = [this](int id) REQUIRES(hipcfgmap_rwlock) {
    const auto it = overlay_port_groups.find(id);
    return it == overlay_port_groups.end() ? "unknown port group id " + std::to_string(id)
                                           : it->second.toJson();
  };
  // Both sides of a pair must be known port groups that are not l3_only.
  auto usable = [this](int id) REQUIRES(hipcfgmap_rwlock) {
    const auto it = overlay_port_groups.find(id);
    return it != overlay_port_groups.end() && !it->second.l3_only;
  };
  for (const auto& [client, server] : pairs) {
    if (usable(client) && usable(server)) continue;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "setDhcpPassthrough() invalid port groups specified")
        .add("clients", describe(client))
        .add("server", describe(server));
    return false;
  }
  // Stored before the cached entries are removed. In the opposite order, a decision cached in
  // between would rest on the old pairs and stay.
  dhcp_allowed_pg_pairs = pairs;
  guard.unlock();
  // Cached broadcast floods would keep DHCP from the pass-through check.
  if (!pairs.empty()) policy_cache.remove(IPAddress(std::string("255.255.255.255")));
  return true;
}
