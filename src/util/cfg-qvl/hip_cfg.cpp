/*
 * Forwards the daemon's flat calls to the single HipConfigPlugin instance and turns its bool
 * answers into 1 or 0. hipcfg_init stores the callbacks and loads the configuration; hipcfg_start
 * then sets the message handler running and greets the map client; hipcfg_close shuts the plug-in
 * down. The token getters ask SerializebleUAuthToken directly, and a few calls just answer a
 * constant.
 */
#include "util/cfg-qvl/hip_cfg.h"

#include <cstring>

#include "util/cfg-qvl/ConfigMsgHandler.h"
#include "util/cfg-qvl/MapClientFifoWriter.h"
#include "util/cfg-qvl/PluginLog.h"
#include "util/cfg-qvl/SerializebleUAuthToken.h"
#include "util/hip_conf.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

namespace {

using plugin_detail::logsrc;

HipConfigPlugin* plugin() {
  return HipConfigPlugin::getInstance();
}

template <class T>
void none(T** out, int* count) {
  if (out != nullptr) *out = nullptr;
  if (count != nullptr) *count = 0;
}

}  // namespace

int hipcfg_init(hip_conf* conf, void* callbacks) {
  // Written again once the port groups are known.
  fileutils_remove_file(DeviceUtils::getStatePath("ovl_info").c_str());
  if (conf != nullptr) conf->vantor_heartbeat_time = 10;
  // A static member, set before loadCfg() so that code reached from the load already finds the
  // callbacks.
  HipConfigPlugin::hipd_callbacks = callbacks;
  const int rc = plugin()->loadCfg(conf);
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "hipcfg_init() loadCfg()").add("rc", rc);
  return rc;
}

void hipcfg_start() {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_DEBUG, "starting Message Handler");
  ConfigMsgHandler::getInstance()->start();
  MapClientFifoWriter::getInstance()->hello("hip");
}

int hipcfg_close() {
  return plugin()->HipConfigPlugin::closeCfg();
}

void* hipcfg_get_instance() {
  return plugin();
}

WebSocketPeerInfo hipcfg_getPeerWebSocketAddress(const in6_addr& hit) {
  return plugin()->getPeerWebSocketAddress(hit);
}

int hipcfg_staticallyInitialized() {
  return DeviceUtils::staticallyInitialized() ? 1 : 0;
}

_hi_node* hipcfg_getMyHostId() {
  HipConfigPlugin* p = plugin();
  // Covers the read of my_host_id and ends with the return.
  qvl::ScopedLock guard(p->hipcfgmap_rwlock);
  return p->my_host_id;
}

int hipcfg_reconnect_dirigon() {
  return 1;
}

int hipcfg_getUpdatedUauthToken(qvl_uauth_token* token) {
  return SerializebleUAuthToken::getUpdatedUauthToken(token) ? 1 : 0;
}

int hipcfg_getCurrentUauthToken(qvl_uauth_token* token) {
  return SerializebleUAuthToken::getCurrentUauthToken(token) ? 1 : 0;
}

int hipcfg_validateReceivedUauthToken(_hip_assoc* association, const qvl_uauth_token* token) {
  HipConfigPlugin* p = plugin();
  // The plug-in's method takes the token by reference, so a null one is answered here as not
  // valid.
  if (token == nullptr) return 0;
  return p->validateReceivedUauthToken(association, *token) ? 1 : 0;
}

int hipcfg_setUnderlayIpAddress(const char* address) {
  // A std::string must not be built from a null pointer, so null is passed on as the empty string.
  return plugin()->setUnderlayIpAddress(address == nullptr ? std::string() : std::string(address));
}

int hipcfg_selectUnderlay(lm_addr_info** out, int* count, int request) {
  return plugin()->selectUnderlay(out, count, request);
}

policy_check_result hipcfg_checkPacketPolicy2(void* instance, pkt_buf* frame, uint64_t now) {
  // The cast is unchecked: instance has to be the pointer hipcfg_get_instance() returned. Taking
  // it as an argument spares the caller a getInstance() for each frame.
  return static_cast<HipConfigPlugin*>(instance)->packetPolicyCheck(frame, static_cast<int64_t>(now));
}

policy_check_result hipcfg_checkPacketPolicy(pkt_buf* frame, uint64_t now) {
  return hipcfg_checkPacketPolicy2(plugin(), frame, now);
}

int hipcfg_getOverlayPortInfo(overlay_port_info** out, int* count) {
  // The plug-in counts in unsigned, this interface in int. n starts at 0 and is copied out
  // whatever rc says, so count must not be null.
  unsigned n = 0;
  const int rc = plugin()->getOverlayPortInfo(out, &n);
  *count = static_cast<int>(n);
  return rc;
}

int hipcfg_ping_per_tunnel_dns() {
  return 1;
}

int hipcfg_dns_up_down_update() {
  return 1;
}

std::shared_ptr<std::vector<in6_addr>> hipcfg_get_vlan_to_hit_map() {
  return plugin()->getVLANtoHITMap();
}

std::shared_ptr<std::unordered_map<in6_addr, unsigned, In6AddrHash, In6AddrEqual>>
hipcfg_get_hit_to_vlan_map() {
  return plugin()->getHITtoVLANMap();
}

// The plug-in keeps ownership of the queue; the caller must not delete it.
HipdRequestQueue* hipcfg_getHipdRequestQueue() {
  return plugin()->hipd_queue.get();
}
