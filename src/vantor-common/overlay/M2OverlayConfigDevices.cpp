// Devices, device groups and the address map of the overlay configuration:
// the local and agile devices of this gateway, the members of device groups,
// the bypass devices and their resolved addresses.
#include <algorithm>

#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/overlay/M2OverlayConfig.h"
#include "vantor-common/overlay/OverlayLog.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"

using overlay_detail::logsrc;
using overlay_detail::readCidr;

namespace {

// A missing or wrongly typed node becomes the shared empty object, so callers can chain lookups
// without null checks. The result is a reference into the parsed tree or to that constant, so it
// must not be used after the tree is gone.
const JsonHash& objectOrEmpty(const JsonNode* node) {
  const JsonHash* h = overlay_detail::asObject(node);
  return h == nullptr ? JsonHash::EMPTY_HASH : *h;
}

// The member `name` of `parent`'s object member `folder`, taken as one name:
// an ident holding "/" or brackets names no deeper path.
const JsonHash& memberObject(const JsonHash& parent, const char* folder, const std::string& name) {
  const JsonHash* h = parent.getObjectValue(folder);
  return h == nullptr ? JsonHash::EMPTY_HASH : objectOrEmpty(h->get(name));
}

}  // namespace

// The group is put in `built` but not in `deviceGroups`; the caller has to enter it there under
// its id.
std::shared_ptr<M2DeviceGroup> M2OverlayConfig::newGroup(int64_t id) {
  return keep(std::make_shared<M2DeviceGroup>(id));
}

void M2OverlayConfig::removeDeviceMapping(const IPCidr& prefix, long id) {
  auto it = deviceMap.find_exact(prefix);
  if (it == deviceMap.end()) return;
  if (id == -1) {
    deviceMap.erase(it);
    return;
  }
  DeviceSet& set = it->second;
  // The set is ordered by pointer, not by id, so finding an id takes a linear search.
  auto device =
      std::find_if(set.begin(), set.end(), [id](const std::shared_ptr<M2Device>& d) { return d->id == id; });
  if (device == set.end()) return;
  set.erase(device);
  // An entry that loses its last device goes too, so a removal leaves no prefix mapped to an empty
  // set.
  if (set.empty()) deviceMap.erase(it);
}

namespace {

// A logged value as the entry has it, without copying a string (the line
// keeps only its start); "" for none.
std::string valueText(const JsonNode* node) {
  if (node == nullptr) return {};
  if (const JsonString* text = node->asStringValue())
    return BasicLog::bounded_value(text->getStr(), BasicLog::MessageContent::kMaxValueBytes);
  return node->getValue();
}

}  // namespace

// Turns each entry of the devices channel into a plain or agile device of the local peer, then
// enters it by id, by address and in its groups. `attrs.uid` and `localPeer` must be set before.
// It has to run ahead of loadDeviceGroups, whose local members are looked up among the devices
// loaded here. Bad entries are skipped and logged; they do not fail the load.
bool M2OverlayConfig::loadLocalDevices(const M2DataSource* source) {
  const JsonHash* devices = source->getChannel(M2Utils::makeChannel("vantor", attrs.uid, "devices"));
  const JsonHash* localChannel = source->getChannel("local::attributes");
  const JsonHash& local = localChannel == nullptr ? JsonHash::EMPTY_HASH : *localChannel;
  // No devices channel means no local devices, which is a valid configuration.
  if (devices == nullptr) return true;

  // A manager message may hold any number of bad entries: one line each kind.
  long withoutIp = 0;
  long firstWithoutIp = 0;
  // This and `firstBadGroupId` point into the source's tree and are read only by the summary lines
  // at the end of this method.
  const JsonNode* firstBadIp = nullptr;
  long badGroupIds = 0;
  long firstBadGroupDevice = 0;
  const JsonNode* firstBadGroupId = nullptr;
  for (const auto& [key, node] : devices->getMap()) {
    const long id = M2Utils::parseID(key);
    const JsonHash& object = objectOrEmpty(node);
    const std::string& ident = object.getStringValue("ident");
    std::shared_ptr<M2LocalDevice> device;
    if (ident.empty()) {
      device = std::make_shared<M2LocalDevice>(id, localPeer, &object);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test. An ident such
      // as "pg_net:a" is looked up under "pg_ips", and one such as "web" under "agile_ips".
      const bool portGroupIdent = ident.rfind("pg_ip:", 0) == 0 || ident.rfind("pg_net:", 0) == 0;
      const JsonHash& agile = memberObject(local, portGroupIdent ? "pg_ips" : "agile_ips", ident);
      const IPCidr priv = readCidr(agile.getStringValue("ip_priv"));
      // An agile device gets its private address from the local attributes. Without one it is
      // skipped before it enters a map, and it does not count in the summary of devices without an
      // ip.
      if (!priv.isValid()) {
        QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG,
                "M2OverlayConfig::loadLocalDevices: No address found for agile device")
            .add("ident", ident);
        continue;
      }
      auto agileDevice = std::make_shared<M2AgileDevice>(id, localPeer, &object);
      agileDevice->ipPriv = priv;
      // An entry without a usable ip of its own goes by its private address, so it passes the
      // validity check further down.
      if (!agileDevice->ip.isValid()) agileDevice->ip = priv;
      if (const JsonArray* ports = agile.getArrayValue("ports")) {
        for (const JsonNode* element : *ports) {
          const JsonHash& port = objectOrEmpty(element);
          const PortForward::Source from(IPAddress(port.getStringValue("ip")), port.getStringValue("proto"),
                                         static_cast<uint16_t>(port.getIntValue("src")));
          agileDevice->portForwards.emplace(from, static_cast<uint16_t>(port.getIntValue("dst")));
        }
      }
      // A port group below 1 counts as unset. The fallback is the number "pg" in the local
      // attribute object named by the ident; if that is absent or no number, the value stays as it
      // was.
      if (agileDevice->portGroup < 1) {
        const JsonNode* pg = objectOrEmpty(local.get(ident)).get("pg");
        const JsonNum* number = pg == nullptr ? nullptr : pg->asNumValue();
        if (number != nullptr) agileDevice->portGroup = number->intValue();
      }
      QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "M2OverlayConfig::loadLocalDevices - Load agile device")
          .add("ident", ident)
          .add("ip", agileDevice->ip)
          .add("ip_priv", agileDevice->ipPriv)
          .addInt("port_group", agileDevice->portGroup);
      device = agileDevice;
    }
    // A prefix that does not parse keys no trie: the device is left out.
    if (!device->ip.isValid()) {
      // The post-increment counts every bad entry but records only the first: three bad entries
      // log count 3 with the id and ip of the first one.
      if (withoutIp++ == 0) {
        firstWithoutIp = id;
        firstBadIp = object.get("ip");
      }
      continue;
    }
    // Ownership must be settled before the groups below store raw pointers to the device; `built`
    // holds it as long as this object lives.
    keep(device);
    localDevicesByKey[static_cast<uint64_t>(id)] = device;
    // A shared address is a warning, not a failure, and the later device is still entered in the
    // address map, which holds a set per prefix. The check must come before the insert, or the
    // search could find this very device.
    if (auto earlier = localDeviceTrie.find_exact(device->ip); earlier != localDeviceTrie.end()) {
      warnings.push_back("Local device overlay IP conflict: , device1 = " + earlier->second->toString() +
                         ", device2 = " + device->toString());
    }
    localDeviceTrie.insert(device->ip, device);
    addDeviceMapping(device->ip, device);

    // Read element by element: a long list of numbers stays its text. Only
    // a list of numbers alone is held as text, so an element that is no
    // number is a node of the tree and may be pointed at.
    if (const JsonArray* groupIds = object.getArrayValue("dg")) {
      groupIds->forEachElement([&](const JsonNode& element) {
        const JsonNum* number = element.asNumValue();
        if (number == nullptr) {
          if (badGroupIds++ == 0) {
            firstBadGroupDevice = id;
            firstBadGroupId = &element;
          }
          return;
        }
        const int64_t groupId = number->longValue();
        // The subscript creates an empty slot for a new id. It is filled at once, because other
        // code uses the groups in this map without a null check.
        std::shared_ptr<M2DeviceGroup>& group = deviceGroups[groupId];
        if (group == nullptr) {
          group = newGroup(groupId);
          group->flags |= M2DeviceGroup::kLocal;
        }
        // The link is kept on both sides with plain pointers, which is sound because `built` owns
        // group and device alike.
        group->add(device.get());
        device->groups.insert(group.get());
      });
    }
  }
  if (withoutIp > 0)
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
            "M2OverlayConfig::loadLocalDevices: Local devices without a valid ip")
        .addInt("count", withoutIp)
        .addInt("device_id", firstWithoutIp)
        .add("ip", valueText(firstBadIp));
  if (badGroupIds > 0)
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR,
            "M2OverlayConfig::loadLocalDevices: Device group ids that are no number")
        .addInt("count", badGroupIds)
        .addInt("device_id", firstBadGroupDevice)
        .add("dg", firstBadGroupId != nullptr ? firstBadGroupId->toString() : std::string());
  return true;
}

// Fills each group from its channel, sorting members by "peer_id" into local, remote and bypass
// devices. It continues with a group that loadLocalDevices already made, so members named from
// either side end up in one object.
bool M2OverlayConfig::loadDeviceGroups(const M2DataSource* source) {
  for (const auto& [channel, node] : source->matchChannels("device_group", "attributes")) {
    const long groupId = M2Utils::parseChannelID(channel);
    auto existing = deviceGroups.find(groupId);
    std::shared_ptr<M2DeviceGroup> group =
        existing != deviceGroups.end() ? existing->second : newGroup(groupId);
    for (const auto& [key, member] : objectOrEmpty(node).getMap()) {
      const long id = M2Utils::parseID(key);
      const JsonHash& object = objectOrEmpty(member);
      const JsonNode* peerNode = object.get("peer_id");
      const JsonNum* peerNum = peerNode == nullptr ? nullptr : peerNode->asNumValue();
      // A missing or non-numeric "peer_id" reads as 0 and marks a bypass member. With a local peer
      // id of 12, a member with 12 is local, one with 15 is remote and one without the field is
      // bypass.
      const int peerId = peerNum == nullptr ? 0 : peerNum->intValue();
      // The test against 0 matters while `attrs.peerId` is itself 0: without it, bypass members
      // would be taken for local ones.
      if (peerId != 0 && peerId == attrs.peerId) {
        addLocalDevice(id, group, readCidr(object.getStringValue("ip")), object.getStringValue("ident"));
      } else if (peerId != 0) {
        addRemoteDevice(id, group, readCidr(object.getStringValue("ip")), peerId,
                        object.getSharedText("name"));
      } else {
        addBypassDevice(id, group, &object);
      }
    }
    // This does nothing for a group that was already in the map. A channel without members still
    // yields an empty group.
    deviceGroups.emplace(groupId, group);
  }
  return true;
}

// Links a device that loadLocalDevices has made and never creates one; `id` serves only the log
// line.
void M2OverlayConfig::addLocalDevice(long id, std::shared_ptr<M2DeviceGroup> group, const IPCidr& prefix,
                                     const std::string& ident) {
  // The local peer is noted on the group even when the device itself is not found below.
  if (localPeer != nullptr) group->peerIds.insert(localPeer->id);
  M2LocalDevice* found = nullptr;
  if (prefix.isValid() || !ident.empty()) {
    for (const auto& [key, device] : localDevicesByKey) {
      const bool match = prefix.isValid() ? device->ip == prefix
                                          : device->getType() == M2AgileDevice::kType &&
                                                static_cast<const M2AgileDevice&>(*device).ident == ident;
      if (match) {
        found = device.get();
        break;
      }
    }
  }
  if (found == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Missing local device referenced in DG")
        .addInt("dg_id", group->id)
        .addInt("device_id", id)
        .add("ip", prefix)
        .add("ident", ident);
    return;
  }
  group->add(found);
  group->flags |= M2DeviceGroup::kLocal;
  found->groups.insert(group.get());
}

void M2OverlayConfig::addRemoteDevice(long id, std::shared_ptr<M2DeviceGroup> group, const IPCidr& prefix,
                                      long peerId, const qvl::SharedText& name) {
  // A prefix that does not parse keys no trie: the member is left out.
  if (!prefix.isValid()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Remote device in DG without a valid ip")
        .addInt("device_id", id)
        .addInt("peer_id", peerId)
        .addInt("dg_id", group->id);
    return;
  }
  // Each peer has its own trie, so one prefix under two peers gives two devices, and both are
  // entered in the address map.
  auto& trie = remoteDeviceTries[peerId];
  std::shared_ptr<M2RemoteDevice> device;
  if (auto it = trie.find_exact(prefix); it != trie.end()) {
    // Groups that name the same peer and prefix share one device, which keeps the name it was
    // first made with.
    device = it->second;
  } else {
    std::shared_ptr<M2Peer> peer = lookupPeer(static_cast<int64_t>(peerId));
    if (peer == nullptr) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Remote device in DG is missing peer")
          .add("ip", prefix)
          .addInt("peer_id", peerId)
          .addInt("dg_id", group->id);
      return;
    }
    // A bypass gateway without local devices takes remote devices only from its listed bypass
    // peers; with at least one local device it takes those of other peers too. The test relies on
    // the local devices being loaded already.
    if (localDeviceTrie.empty() && isBypassGateway() && attrs.bypassPeers.count(peerId) == 0) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "Remote peer in DG not one of my bypass peers (ignored)")
          .addInt("peer_id", peerId)
          .addInt("dg_id", group->id);
      return;
    }
    device = keep(std::make_shared<M2RemoteDevice>(id, peer, prefix, name));
    trie.insert(prefix, device);
    addDeviceMapping(prefix, device);
  }
  group->add(device.get());
  group->flags |= M2DeviceGroup::kRemote;
  group->peerIds.insert(device->peerId());
  // An id of 0 is a gap that a later member may fill: 0 then 42 gives 42, while 42 then 43 stays
  // 42. Changing it in place does not disturb the address map, whose sets are ordered by pointer.
  if (device->id == 0) device->id = id;
}

std::shared_ptr<M2BypassIP> M2OverlayConfig::bypassIPFor(const IPCidr& prefix,
                                                         const std::shared_ptr<M2Peer>& peer, int64_t id,
                                                         const qvl::SharedText& name) {
  // For a known prefix the other arguments are ignored, so the first peer, id and name stay. The
  // address map is written only when the device is made.
  if (auto it = bypassIPs.find_exact(prefix); it != bypassIPs.end()) return it->second;
  auto device = keep(std::make_shared<M2BypassIP>(id, peer, prefix, name));
  bypassIPs.insert(prefix, device);
  addDeviceMapping(prefix, device);
  return device;
}

// Adds a member that names no peer. Its owner is whatever lookupBypassPeer gives, so the
// attributes must be loaded first. The member is either an IP device, mapped at once, or a host,
// which gets mapped only as its addresses resolve.
void M2OverlayConfig::addBypassDevice(long id, std::shared_ptr<M2DeviceGroup> group, const JsonNode* json) {
  const JsonHash& object = objectOrEmpty(json);
  std::shared_ptr<M2Peer> bypassPeer = lookupBypassPeer();
  if (bypassPeer == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "No bypass peer configured. Dropping bypass device")
        .add("json", object.toString())
        .addInt("dg_id", group->id);
    return;
  }
  // Group and peer are marked before the member is checked, so the marks stay even if it is
  // dropped below.
  group->peerIds.insert(bypassPeer->id);
  bypassPeer->flags |= M2Peer::kBypassGateway;

  const JsonNode* ipNode = object.get("ip");
  // A JSON null counts as no ip and leads on to the host name. Any other value settles the kind:
  // an ip that does not parse drops the member, without a try at "hostname".
  if (ipNode != nullptr && !ipNode->isNull()) {
    const IPCidr prefix = readCidr(object.getStringValue("ip"));
    // A prefix that does not parse keys no trie: the member is left out.
    if (!prefix.isValid()) {
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Bypass device without a valid ip")
          .add("device", object.toString())
          .addInt("dg_id", group->id);
      return;
    }
    auto device = bypassIPFor(prefix, bypassPeer, id, object.getSharedText("name"));
    group->add(device.get());
    group->flags |= M2DeviceGroup::kBypassIP;
    device->groups.insert(group.get());
    return;
  }

  // Lower-casing a copy makes "Files.Local" and "files.local" one host. The map therefore holds
  // lower-case keys, and addRemoveResolvedIP, which searches with the name as given, must be
  // passed that form.
  std::string hostname = object.getStringValue("hostname");
  string_tolower(hostname);
  if (hostname.empty()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Bypass device has neither ip nor hostname")
        .add("device", object.toString())
        .addInt("dg_id", group->id);
    return;
  }
  // The reference is to the map's own slot, so the assignment below fills it. An empty name has to
  // be turned away before this, or the subscript would add a host for it.
  std::shared_ptr<M2BypassHost>& host = bypassHosts[hostname];
  if (host == nullptr)
    host = keep(std::make_shared<M2BypassHost>(id, bypassPeer, hostname, object.getSharedText("name")));
  group->add(host.get());
  group->flags |= M2DeviceGroup::kBypassHost;
  host->groups.insert(group.get());
}

// Keeps a host's resolved addresses and the address map in step. Repeating a call is harmless:
// adding an address already held, or removing one not held, changes nothing and returns false.
bool M2OverlayConfig::addRemoveResolvedIP(const std::string& hostname, const IPAddress& address, bool add) {
  if (lookupBypassPeer() == nullptr) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Dropping resolved hostname (no bypass gateway configured)")
        .add("name", hostname)
        .add("addr", address)
        .add("add", add);
    return false;
  }
  auto it = bypassHosts.find(hostname);
  if (it == bypassHosts.end()) {
    QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Dropping resolved hostname (not found)")
        .add("name", hostname)
        .add("addr", address)
        .add("add", add);
    return false;
  }
  const std::shared_ptr<M2BypassHost>& host = it->second;
  const bool held = host->resolvedIPs.count(address) != 0;
  bool changed = false;
  if (add && !held) {
    host->resolvedIPs.insert(address);
    addDeviceMapping(IPCidr(address), host);
    changed = true;
  } else if (!add && held) {
    host->resolvedIPs.erase(address);
    // The host's own id is passed so that other devices mapped at this address keep their place;
    // -1 would clear the whole entry.
    removeDeviceMapping(IPCidr(address), host->id);
    changed = true;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "M2OverlayConfig::addRemoveResolvedIP")
      .add("name", hostname)
      .add("addr", address)
      .add("add", add)
      .add("changed", changed)
      .addInt("ips", static_cast<long>(host->resolvedIPs.size()));
  return changed;
}

// Only names that both configurations hold are carried over: from old hosts a and b to new hosts b
// and c, only b gets its addresses. It has to run after this object's bypass hosts are loaded.
void M2OverlayConfig::loadBypassNameMappings(const M2OverlayConfig& previous) {
  if (lookupBypassPeer() == nullptr) return;
  long names = 0;
  long addresses = 0;
  for (const auto& [name, old] : previous.bypassHosts) {
    auto it = bypassHosts.find(name);
    if (it == bypassHosts.end()) continue;
    ++names;
    addresses += static_cast<long>(old->resolvedIPs.size());
    for (const IPAddress& a : old->resolvedIPs) {
      it->second->resolvedIPs.insert(a);
      // The address is mapped to this object's host, not to the old one, so nothing here depends
      // on the previous configuration afterwards.
      addDeviceMapping(IPCidr(a), it->second);
    }
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "M2OverlayConfig::loadBypassNameMappings loaded mappings")
      .addInt("name_count", names)
      .addInt("address_count", addresses);
}

// The local peer comes first, even if another gateway is configured. Without a positive gateway id
// the result is null, as it is when the peer looked up is unknown, so callers must check it.
std::shared_ptr<M2Peer> M2OverlayConfig::lookupBypassPeer() const {
  if (attrs.localBypass || attrs.isBypassGateway) return localPeer;
  if (attrs.bypassGateway > 0) return lookupPeer(attrs.bypassGateway);
  return nullptr;
}

bool M2OverlayConfig::hitAllowed(const IPAddress& address) const {
  std::shared_ptr<M2Peer> peer = lookupPeer(address);
  return peer != nullptr && !peer->hasOnlyBlockingPolicy();
}

// Groups of bypass devices count as local only when this device bypasses itself; being a bypass
// gateway is not enough. `group` must not be null.
bool M2OverlayConfig::isLocalDeviceGroup(const M2DeviceGroup* group) const {
  if ((group->flags & M2DeviceGroup::kLocal) != 0) return true;
  return haveLocalBypass() && (group->flags & (M2DeviceGroup::kBypassIP | M2DeviceGroup::kBypassHost)) != 0;
}
