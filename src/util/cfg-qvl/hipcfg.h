// The configuration plug-in's flat interface as the daemon calls it. Until
// the plug-in is built these do the least start-up needs: the device key
// gives the host identity and the agent's local socket the port groups.
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>

#include <cstdint>

#include "util/cfg-qvl/WebSocketPeerInfo.h"
#include "util/cfg-qvl/overlay_port_info.h"
#include "util/cfg-qvl/policy_check_result.h"

struct hip_conf;
struct pkt_buf;

// Callbacks the plug-in keeps; the first asks whether the daemon runs.
struct hipcfg_callbacks {
  int (*is_g_state_running)();
};

// The device's own host identity.
struct hipcfg_host_id {
  EVP_PKEY* key;  // the device key, owned
  in6_addr hit;
  in_addr lsi;
};

int hipcfg_init(hip_conf* settings, const hipcfg_callbacks* callbacks);
int hipcfg_start();
// A new record (free with hipcfg_freeHostId), or null without a device key.
hipcfg_host_id* hipcfg_getMyHostId();
void hipcfg_freeHostId(hipcfg_host_id* id);
void hipcfg_close();
// Asks the agent for the port groups ("get_port_groups" on the local socket);
// *array (free()) and *count when it answered ready, else *count 0.
void hipcfg_getOverlayPortInfo(overlay_port_info** array, int* count);
// The answer's "port_groups" turned into records; groups whose names do not
// fit or could name another path are left out. Returns the count.
int hipcfg_parsePortGroups(const char* answer, overlay_port_info** array);

// The packet policy as the data plane asks it. Until the plug-in is linked
// there is no instance and every frame is dropped.
void* hipcfg_get_instance();
policy_check_result hipcfg_checkPacketPolicy2(void* plugin, pkt_buf* frame, uint64_t now);

// How the peer is reached through its websocket relay, asked by the
// websocket transport for a peer that has no session yet. An empty host or
// no address: the peer is not reached that way.
WebSocketPeerInfo hipcfg_getPeerWebSocketAddress(const in6_addr& hit);
