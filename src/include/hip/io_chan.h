// One I/O channel of the data plane: a UDP socket of the HIP port, a queue of
// a TAP device, a packet socket or the in-process netdev. Start-up fills an
// array of these; each data-plane thread then uses the channels of its queue
// index.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

struct pkt_queue;

// Kinds of channel; 0 is a closed or failed record. Kind 5 is a frame
// channel the data plane knows but start-up never opens.
enum io_chan_kind : int32_t {
  IO_CHAN_NONE = 0,
  IO_CHAN_TAP = 1,
  IO_CHAN_UDP4 = 3,
  IO_CHAN_UDP6 = 4,
  IO_CHAN_FETH = 5,
  IO_CHAN_PACKET = 6,
  IO_CHAN_NETDEV = 7,
};

// TAP queues: the port group they serve and the device's MAC address;
// whether frames carry a virtio-net header (the device's offloads are on),
// and the reading state of a thread's copy (io_posix_tap.cpp), opaque here.
struct io_chan_tap {
  uint32_t link_id;  // 0 for the plain TAP device
  uint8_t mac[6];    // filled for a port group's TAP
  uint8_t vnet;
  uint8_t unused;
  unsigned char rx_state[sizeof(void*)];
};

// The netdev: its second creation argument, then the receive and transmit
// queues. The area is only 4-byte aligned in the record, so the two queue
// pointers are read and written through io_chan_netdev_queue().
struct io_chan_netdev {
  uint32_t second;
  unsigned char queues[2 * sizeof(pkt_queue*)];
};

struct io_chan {
  int32_t kind;         // io_chan_kind
  char* name;           // heap copy, freed when the channel is closed
  int32_t queue_index;  // the data-plane I/O queue (thread) it belongs to
  void* stats;          // the data plane's "io_channel" row; null until then
  int32_t fd;           // -1 for a TAP queue not yet opened
  union {
    unsigned char bytes[28];
    sockaddr_in sin;    // IO_CHAN_UDP4: the bound address
    sockaddr_in6 sin6;  // IO_CHAN_UDP6: the bound address
    io_chan_tap tap;
    io_chan_netdev netdev;
  } u;  // kind-specific, to the end of the record
};

static_assert(sizeof(sockaddr_in6) <= 28 && sizeof(io_chan_netdev) <= 28 && sizeof(io_chan_tap) <= 28,
              "kind-specific area overflows");
static_assert(offsetof(io_chan, u) + 28 == sizeof(io_chan), "kind-specific area ends the record");

enum io_chan_netdev_queue_id { IO_CHAN_NETDEV_RX = 0, IO_CHAN_NETDEV_TX = 1 };

inline pkt_queue* io_chan_netdev_queue(const io_chan* chan, io_chan_netdev_queue_id which) {
  pkt_queue* q = nullptr;
  std::memcpy(&q, chan->u.netdev.queues + which * sizeof q, sizeof q);
  return q;
}

inline void io_chan_set_netdev_queue(io_chan* chan, io_chan_netdev_queue_id which, pkt_queue* q) {
  std::memcpy(chan->u.netdev.queues + which * sizeof q, &q, sizeof q);
}
