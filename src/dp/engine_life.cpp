/*
 * Prints how full an engine's four rings are, as length over capacity, working from bare ring
 * pointers so that one ordinary function serves engine records of different types through the
 * template externalize_engine.
 */
#include "dp/engine_life.h"

namespace dp {

// The rings are only read, so nothing is handed on.
void write_engine_rings(FILE* file, const char* title, const void* engine, const pktbuf_ring* free_pkts,
                        const char* underlay_name, const pktbuf_ring* underlay,
                        const pktbuf_ring* policy_engine_pkts, const pktbuf_ring* protocol_engine_pkts) {
  std::fprintf(file, "%s %p\n", title, engine);
  std::fprintf(file, "  free_pkts %u/%u\n", PKTBUF_RING_LEN(free_pkts), PKTBUF_RING_SIZE);
  std::fprintf(file, "  %s %u/%u\n", underlay_name, PKTBUF_RING_LEN(underlay), PKTBUF_RING_SIZE);
  std::fprintf(file, "  policy_engine_pkts %u/%u\n", PKTBUF_RING_LEN(policy_engine_pkts), PKTBUF_RING_SIZE);
  std::fprintf(file, "  protocol_engine_pkts %u/%u\n", PKTBUF_RING_LEN(protocol_engine_pkts),
               PKTBUF_RING_SIZE);
  std::fprintf(file, "End %s\n", title);
}

}  // namespace dp
