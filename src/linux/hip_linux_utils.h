// The data plane's overlay-side channels: the queues of a TAP device (the
// plain "hip0" or one per overlay port group), and raw packet sockets on an
// interface that an outside virtual switch owns.
#pragma once

#include <cstdint>

#include "hip/io_chan.h"

struct ifreq;
struct overlay_port_info;

// The daemon's TAP MAC address (set with the LSI globals).
const uint8_t* get_tap_mac();

// The MTU a TAP device gets: `overlay_mtu` is the setting (65535 when not
// configured); `overlay` null for the plain device.
uint32_t tap_device_mtu(const overlay_port_info* overlay, uint32_t overlay_mtu);

// Opens one queue of a TAP device with the request's name and flags. With
// `offloads` its frames carry virtio-net headers and the kernel may hand
// over TCP super-frames and frames whose checksum is left to us. The
// descriptor, or kTapOpenFailed / kTapAttachFailed with errno set.
enum : int { kTapOpenFailed = -2, kTapAttachFailed = -3 };
int tap_open_queue(const ifreq& request, bool offloads);
// The request that turns the offloads on; a test makes it fail.
extern int (*g_tap_offload_ioctl)(int fd, unsigned long request, void* arg);

// Creates the TAP device and fills `queue_count` records from `channels` on,
// one per queue. The plain device is made in the caller's namespace, a port
// group's inside its own. The device's offloads are asked for; when the
// kernel refuses them its queues carry plain frames (one INFO line).
// Returns the queue count, -1 (logged) on failure; descriptors opened so
// far stay in the records.
int init_mq_taps(const overlay_port_info* overlay, io_chan* channels, int queue_count);

// Raw packet sockets on `ifname`, one per record; with more than one they
// share a fan-out group. Waits for the interface to appear. Returns the
// count, or -1 (logged) after closing and zeroing every record of the call.
int init_packet_sockets(const char* ifname, io_chan* channels, int count);
