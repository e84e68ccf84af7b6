// The local LSI, HIT and synthetic TAP MAC of the data plane: written once
// before its threads start, only read afterwards.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct lsi_globals {
  in_addr lsi;
  in6_addr hit;
  uint8_t tap_mac[6];
  char tap_mac_text[18];
};
extern lsi_globals g_lsi;

// Fills them from the given LSI and HIT.
void set_lsi_globals(const in_addr* lsi, const in6_addr* hit);
