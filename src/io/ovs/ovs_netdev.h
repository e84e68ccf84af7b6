// An in-process network device for a set-up in which an outside virtual
// switch owns the interfaces: the switch hands frames to the data plane and
// takes frames from it through two packet queues kept in one channel record.
#pragma once

#include <cstdint>

#include "hip/io_chan.h"

// Frames arrive at this data offset, leaving room for the headers the data
// plane puts in front; a frame must fit the rest of the buffer.
enum : int { OVS_NETDEV_DATA_OFFSET = 66, OVS_NETDEV_MAX_FRAME = 9062 };

using ovs_netdev_frame_cb = void (*)(void* user, const uint8_t* frame, uint32_t len);

// The operations the switch calls, in this order.
struct ovs_netdev_ops {
  // Fills the remembered record (kind IO_CHAN_NETDEV) with the name, the two
  // arguments and the queues; null when there is no record or a netdev
  // exists already. Ends the process when a queue cannot be made.
  io_chan* (*create)(const char* name, uint32_t first, uint32_t second);
  const uint8_t* (*get_mac)();
  // A frame from the switch into the receive queue: 1, or 0 when refused
  // (null, too long, no buffer, queue full).
  int (*send)(io_chan* chan, const uint8_t* frame, uint32_t len);
  // Up to the smaller of max and 32 frames from the transmit queue, each
  // given to the callback and freed; 0. A null callback returns `user`.
  intptr_t (*receive)(io_chan* chan, ovs_netdev_frame_cb callback, void* user, int max);
};

// Remembers `chan` (a free record) as the netdev's channel.
const ovs_netdev_ops* ovs_netdev_init(io_chan* chan);
