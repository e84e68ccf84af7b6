/*
 * Turns the addresses in g_lsi into an L3 domain, and writes fixed-layout engine messages into a
 * buffer the caller owns. The two functions share no state, but g_lsi must be filled in before the
 * domain is set up.
 */
#include "dp/engine_support.h"

#include <arpa/inet.h>

#include <cstring>

#include "usermode/hip_l3_domain.h"
#include "usermode/hip_lsi.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {

// Logged under the packet path's name, as these were before they moved here.
constexpr const char* kEngineSupportLogFile = "io/sockets-select/pkt_path";

}  // namespace

l3_domain* setup_lsi_l3_domain() {
  l3_domain* domain = init_l3_domain(g_lsi.tap_mac_text);
  if (domain == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kEngineSupportLogFile, "%s: failed to initialize L3 domain with %s", __func__,
             g_lsi.tap_mac_text);
    return nullptr;
  }
  // INET_ADDRSTRLEN already counts the terminating zero, so the extra bytes hold the prefix
  // length, with one to spare.
  char lsi[INET_ADDRSTRLEN + 3], hit[INET6_ADDRSTRLEN + 4];
  inet_ntop(AF_INET, &g_lsi.lsi, lsi, INET_ADDRSTRLEN);
  inet_ntop(AF_INET6, &g_lsi.hit, hit, INET6_ADDRSTRLEN);
  std::strcat(lsi, "/8");
  std::strcat(hit, "/28");
  for (const char* cidr : {static_cast<const char*>(lsi), static_cast<const char*>(hit)}) {
    if (!l3_domain_add_local_ip(domain, cidr)) {
      QVL_LOGF(QVL_LOGLEVEL_INFO, kEngineSupportLogFile, "%s: failed to add %s to L3 domain", __func__, cidr);
      // A domain with just one of the two addresses is never returned.
      shutdown_l3_domain(domain);
      return nullptr;
    }
  }
  return domain;
}

void build_engine_msg(pkt_buf* pkt, uint32_t type, uint32_t spi, const in6_addr* local_hit,
                      const in6_addr* peer_hit, int reason) {
  pkt_reset(pkt);
  pkt->flags = PKT_FLAG_ENGINE_MSG;
  uint8_t* p = pkt_data(pkt, 0);
  std::memset(p, 0, ENGINE_MSG_LEN_WITH_REASON);
  std::memcpy(p + ENGINE_MSG_SPI, &spi, 4);
  if (local_hit) std::memcpy(p + ENGINE_MSG_LOCAL_HIT, local_hit, 16);
  if (peer_hit) std::memcpy(p + ENGINE_MSG_PEER_HIT, peer_hit, 16);
  std::memcpy(p + ENGINE_MSG_TYPE, &type, 4);
  pkt->len = ENGINE_MSG_LEN;
  // Reason 0 is still written. The cast keeps the low byte, so 256 would read as 0.
  if (reason >= 0) {
    p[ENGINE_MSG_REASON] = static_cast<uint8_t>(reason);
    pkt->len = ENGINE_MSG_LEN_WITH_REASON;
  }
}
