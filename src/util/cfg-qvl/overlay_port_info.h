// One overlay port group as the daemon takes it from the configuration
// plug-in: a plain record, handed out in arrays the daemon frees.
#pragma once

#include <cstdint>

struct overlay_port_info {
  uint32_t link_id;
  char netns[16];   // at most 15 characters, NUL-filled
  char bridge[16];  // empty: none
  char tap[16];
  uint8_t l3_only;
  uint8_t bypass;
};
