/*
 * Stores the local LSI and HIT, passes the LSI on for the TAP MAC and keeps that MAC's
 * 17-character text form.
 */
#include "usermode/hip_lsi.h"

#include <cstdio>

#include "vantor-common/qvl-basic/net/SockAddr.h"

lsi_globals g_lsi;

void set_lsi_globals(const in_addr* lsi, const in6_addr* hit) {
  g_lsi.lsi = *lsi;
  g_lsi.hit = *hit;
  iputils_qvlmac(g_lsi.tap_mac, lsi);
  const uint8_t* m = g_lsi.tap_mac;
  std::snprintf(g_lsi.tap_mac_text, sizeof g_lsi.tap_mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1],
                m[2], m[3], m[4], m[5]);
}
