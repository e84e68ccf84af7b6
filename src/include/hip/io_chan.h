// One I/O channel of the daemon: a UDP socket of the HIP port or a TAP queue.
#pragma once

#include <sys/socket.h>

// Kinds of channel; 0 is an empty record.
enum io_chan_kind { IO_CHAN_NONE = 0, IO_CHAN_TAP = 1, IO_CHAN_UDP4 = 3, IO_CHAN_UDP6 = 4 };

struct io_chan {
  int kind;
  int fd;
  char* name;  // heap copy, freed at shutdown
  int queue_index;
  struct sockaddr_storage addr;  // the bound address of a socket
};
