// Channel records as start-up fills them, for the data-plane I/O tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "hip/io_chan.h"

namespace velomar::test::io {

using Mac = std::array<uint8_t, 6>;

// A TAP (kind 1) or frame (kind 5) channel of a port group; other kinds get
// the TAP layout.
inline io_chan frameChannel(int kind, int32_t port_group, const Mac& mac, int fd = -1, int tx_fd = -1) {
  io_chan c{};
  c.kind = kind;
  c.fd = fd;
  uint8_t* area = c.u.bytes;
  if (kind == IO_CHAN_FETH) {
    std::memcpy(area, &tx_fd, 4);
    area += 4;
  }
  std::memcpy(area, &port_group, 4);
  std::memcpy(area + 4, mac.data(), 6);
  return c;
}

// A UDP channel without a socket behind it.
inline io_chan socketChannel(int kind) {
  io_chan c{};
  c.kind = kind;
  c.fd = -1;
  return c;
}

}  // namespace velomar::test::io
