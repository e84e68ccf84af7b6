// The batch I/O's channel copies, one per thread and channel, and their
// "io_channel" table. The reading and writing is per kind of channel: TAP
// queues and frame channels in io_posix_tap.cpp, UDP sockets in
// io_posix_udp.cpp.
#include "io/sockets-select/io_posix_batch.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/tmstat.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"

namespace {

// Builds one thread's private copies of the channels that belong to its queue, and tears them down
// again. Each copy tries to get a row in the statistics table described here; the copy keeps the
// row's handle, and the receive and send counters reach the row through it. The ring checks and
// the pending and release helpers choose their behaviour by channel kind. Copies made by
// filter_channels_by_id must go back through free_channel_copies, which drops the rows and reading
// state before the array.
const tmcol kIoPosixCols[] = {
    TMCOL_MEMBER(io_channel_row, "pid", pid, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    {"name", 16, offsetof(io_channel_row, name), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    TMCOL_MEMBER(io_channel_row, "id", id, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    {"pg_id", 4, offsetof(io_channel_row, pg_id), TMCOL_TYPE_SIGNED, TMCOL_RULE_KEY},
    {"next_hop_mac", 6, offsetof(io_channel_row, next_hop_mac), TMCOL_TYPE_HEX, TMCOL_RULE_KEY},
    TMCOL_MEMBER(io_channel_row, "rx_bytes", rx_bytes, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_channel_row, "tx_bytes", tx_bytes, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_channel_row, "rx_packets", rx_packets, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_channel_row, "tx_packets", tx_packets, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    TMCOL_MEMBER(io_channel_row, "tx_drops", tx_drops, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY),
    // Every column a key: a channel's row is its own, never combined.
    TMCOL_BATCH_HIST_RULE(io_channel_row, rx, rx_hist, TMCOL_RULE_KEY),
    TMCOL_BATCH_HIST_RULE(io_channel_row, tx, tx_hist, TMCOL_RULE_KEY),
};

}  // namespace

// The input is tested first, so a call with both an empty input and a full output logs only the
// empty input.
bool io_rings_usable(const char* fn, const pktbuf_ring* in, const pktbuf_ring* out) {
  if (PKTBUF_RING_LEN(in) == 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s called with empty pkts_in", fn);
    return false;
  }
  if (PKTBUF_RING_ROOM(out) == 0) {
    QVL_LOGF_AS(QVL_LOGLEVEL_NOTICE, kIoPosixFile, fn, "%s called with full pkts_out", fn);
    return false;
  }
  return true;
}

// The conditions are tested again one by one so that the assertion names the ring that broke the
// rule, after the notice is logged.
void io_check_send_rings(const char* fn, const pktbuf_ring* pkts_in, const pktbuf_ring* pkts_out) {
  if (!io_rings_usable(fn, pkts_in, pkts_out)) {
    IOP_ASSERT(PKTBUF_RING_LEN(pkts_in) != 0);
    IOP_ASSERT(PKTBUF_RING_ROOM(pkts_out) != 0);
  }
}

// A true result keeps wait_set from blocking: packets already read no longer make the descriptor
// readable. Frame channels and TAP queues without vnet answer false.
bool io_chan_rx_pending(const io_chan* chan) {
  if (is_udp_kind(chan->kind)) return udp_rx_pending(chan);
  if (chan->kind != IO_CHAN_TAP || chan->u.tap.vnet == 0) return false;
  return tap_rx_pending(chan);
}

void io_chan_release_state(io_chan* chan) {
  if (is_udp_kind(chan->kind))
    udp_release_state(chan);
  else if (chan->kind == IO_CHAN_TAP)
    tap_release_state(chan);
}

HIP_TMDECL(io_channel_decl, "io_channel", kIoPosixCols,
           static_cast<int>(sizeof kIoPosixCols / sizeof kIoPosixCols[0]), sizeof(io_channel_row));

int32_t io_chan_port_group(const io_chan* chan) {
  switch (chan->kind) {
    case IO_CHAN_TAP:
      return static_cast<int32_t>(chan->u.tap.link_id);
    case IO_CHAN_FETH:
      return io_chan_feth(chan).port_group;
    default:
      return 0;
  }
}

// Points into the channel itself, so it lives no longer than the channel. A frame channel's
// address is found by offset because io_chan_feth returns a temporary copy.
const uint8_t* io_chan_mac(const io_chan* chan) {
  switch (chan->kind) {
    case IO_CHAN_TAP:
      return chan->u.tap.mac;
    case IO_CHAN_FETH:
      return chan->u.bytes + offsetof(io_feth_area, mac);
    default:
      return nullptr;
  }
}

// stats holds the row's handle, not its data. Null means the channel has no row, and the counters
// then skip it.
io_channel_row* io_chan_row(const io_chan* chan) {
  return chan->stats != nullptr ? static_cast<io_channel_row*>(tmrow_data(static_cast<tmrow*>(chan->stats)))
                                : nullptr;
}

// Null means either no match or no memory, and count_out is then left untouched, so the caller
// must set it beforehand. With queue indexes 0, 1, 1 and queue_index 1, the result is two copies
// in source order.
io_chan* filter_channels_by_id(const io_chan* chans, int count, int queue_index, int* count_out) {
  int matches = 0;
  for (int i = 0; i < count; ++i)
    if (chans[i].queue_index == queue_index) matches++;
  if (matches == 0) return nullptr;
  auto* copies = static_cast<io_chan*>(std::calloc(static_cast<size_t>(matches), sizeof(io_chan)));
  if (copies == nullptr) {
    QVL_LOGF_AS(QVL_LOGLEVEL_ERROR, kIoPosixFile, "filter_channels_by_id", "%s: calloc() error: %s",
                "filter_channels_by_id", std::strerror(errno));
    return nullptr;
  }
  int k = 0;
  for (int i = 0; i < count; ++i) {
    if (chans[i].queue_index != queue_index) continue;
    io_chan* copy = &copies[k++];
    *copy = chans[i];
    // The assignment above is shallow and brought the source's reading state along; releasing that
    // through this copy would hit state it does not own.
    if (copy->kind == IO_CHAN_TAP) tap_clear_state(copy);
    if (is_udp_kind(copy->kind)) udp_socket_restart(copy->fd);
    // Zeroed first, so short names are zero-padded and UDP rows keep a zero pg_id and
    // next_hop_mac.
    io_channel_row initial{};
    initial.pid = static_cast<uint32_t>(getpid());
    initial.id = static_cast<uint32_t>(queue_index);
    // A fixed-width column: a name of its full width has no terminator.
    if (copy->name != nullptr)
      std::memcpy(initial.name, copy->name, strnlen(copy->name, sizeof initial.name));
    // Only these kinds have a MAC; for others io_chan_mac returns null, which memcpy must not get.
    if (copy->kind == IO_CHAN_TAP || copy->kind == IO_CHAN_FETH) {
      initial.pg_id = io_chan_port_group(copy);
      std::memcpy(initial.next_hop_mac, io_chan_mac(copy), 6);
    }
    tmrow* row = nullptr;
    // Clears the handle copied from the source. Otherwise, without a new row, this copy would
    // count into the source's row and later drop it.
    copy->stats = nullptr;
    if (io_channel_decl.table != nullptr && hip_tmdecl_new(&io_channel_decl, &row, &initial) != nullptr)
      copy->stats = row;
  }
  *count_out = matches;
  return copies;
}

// The count must be the one filter_channels_by_id reported. Names and descriptors are shared with
// the source channels, so this loop does not free or close them itself.
void free_channel_copies(io_chan* copies, int count) {
  if (copies == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (copies[i].stats != nullptr) hip_tmdecl_drop(&io_channel_decl, static_cast<tmrow*>(copies[i].stats));
    io_chan_release_state(&copies[i]);
  }
  std::free(copies);
}
