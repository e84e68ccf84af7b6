/*
 * Passes frames between an outside switch and the data plane through two packet queues held in one
 * channel record. ovs_netdev_init remembers the record and hands out the operation table, so it
 * has to run before create, which fills that record and attaches the queues. After that, send
 * copies a frame into a new buffer on the receive queue, and receive hands frames from the
 * transmit queue to a callback.
 */
#include "io/ovs/ovs_netdev.h"

#include <cstdlib>
#include <cstring>

#include "linux/hip_linux_utils.h"
#include "pktbuf.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

constexpr const char* kOvsNetdevFile = "io/ovs/ovs_netdev";
constexpr int kReceiveBatch = 32;

io_chan* g_netdev_chan = nullptr;
int g_num_netdevs = 0;

pkt_queue* makeQueue(const char* name) {
  pkt_queue* q = alloc_pkt_queue(name, 0, true);
  if (q == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kOvsNetdevFile, "%s: failed to allocate circular queue",
             "ovs_netdev_create");
    exit_process(EXIT_PROCESS_INIT);
  }
  return q;
}

io_chan* netdevCreate(const char* name, uint32_t first, uint32_t second) {
  // The count goes from 0 to 1 at the first success and is not lowered here, so a second create
  // leaves the record in use untouched.
  if (g_netdev_chan == nullptr || g_num_netdevs != 0) {
    QVL_LOGF(QVL_LOGLEVEL_INFO, kOvsNetdevFile,
             "%s: already initilized. hip_netdev_io_chan=%p, num_hip_netdevs=%d", "ovs_netdev_create",
             static_cast<void*>(g_netdev_chan), g_num_netdevs);
    return nullptr;
  }
  io_chan* chan = g_netdev_chan;
  *chan = io_chan{};
  chan->kind = IO_CHAN_NETDEV;
  chan->name = ::strdup(name ? name : "");
  chan->queue_index = 0;
  chan->fd = static_cast<int32_t>(first);
  chan->u.netdev.second = second;
  io_chan_set_netdev_queue(chan, IO_CHAN_NETDEV_RX, makeQueue("ovs_netdev_rx"));
  io_chan_set_netdev_queue(chan, IO_CHAN_NETDEV_TX, makeQueue("ovs_netdev_tx"));
  g_num_netdevs++;
  return chan;
}

int netdevSend(io_chan* chan, const uint8_t* frame, uint32_t len) {
  if (frame == nullptr || len > OVS_NETDEV_MAX_FRAME) return 0;
  pkt_buf* pkt = pkt_alloc();
  if (pkt == nullptr) return 0;
  pkt_reset(pkt);
  // The longest frame, 9062 bytes, ends at byte 66 + 9062 = 9128 of the buffer; the length check
  // above keeps the copy within that.
  pkt->offset = OVS_NETDEV_DATA_OFFSET;
  pkt->len = static_cast<int32_t>(len);
  std::memcpy(pkt->data + OVS_NETDEV_DATA_OFFSET, frame, len);
  // Once the queue reports one packet taken, the buffer is no longer ours; on any other result it
  // still is, and is freed below.
  if (pkt_queue_enqueue_batch(io_chan_netdev_queue(chan, IO_CHAN_NETDEV_RX), &pkt, 1) == 1) return 1;
  std::free(pkt);
  return 0;
}

intptr_t netdevReceive(io_chan* chan, ovs_netdev_frame_cb callback, void* user, int max) {
  if (callback == nullptr) return reinterpret_cast<intptr_t>(user);
  // A max of 100 asks for 32, the size of the array, and a max of 5 for 5. Zero and negative
  // values must return before the cast to unsigned, which would turn -1 into a huge count.
  const int n = max < kReceiveBatch ? max : kReceiveBatch;
  if (n <= 0) return 0;
  pkt_buf* pkts[kReceiveBatch];
  const uint32_t got =
      pkt_queue_dequeue_batch(io_chan_netdev_queue(chan, IO_CHAN_NETDEV_TX), pkts, static_cast<uint32_t>(n));
  for (uint32_t i = 0; i < got; ++i) {
    // The frame bytes last only for the duration of the callback, because the buffer is freed
    // right after it.
    callback(user, pkt_cdata(pkts[i], 0), static_cast<uint32_t>(pkts[i]->len));
    std::free(pkts[i]);
  }
  return 0;
}

const ovs_netdev_ops kOps{netdevCreate, get_tap_mac, netdevSend, netdevReceive};

}  // namespace

const ovs_netdev_ops* ovs_netdev_init(io_chan* chan) {
  g_netdev_chan = chan;
  return &kOps;
}
