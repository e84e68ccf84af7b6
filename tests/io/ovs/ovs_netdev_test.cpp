// The in-process netdev: its one record, the frame size it takes, and the
// way frames cross its two queues. The netdev is process-wide, so each test
// runs in a child of its own.
#include "io/ovs/ovs_netdev.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "io/sockets-select/pkt_path.h"
#include "pktbuf.h"
#include "util/pkt_queue.h"

namespace {

using velomar::test::inChild;

// Keeps a copy of each delivered frame, in order of delivery, so a test can check the bytes after
// receive has returned.
struct Seen {
  std::vector<std::vector<uint8_t>> frames;
};

void collect(void* user, const uint8_t* frame, uint32_t len) {
  static_cast<Seen*>(user)->frames.emplace_back(frame, frame + len);
}

TEST(OvsNetdev, CreateFillsTheRememberedRecordOnce) {
  // Each failed check returns its own number from the child, so the value EXPECT_EQ prints tells
  // which one it was.
  EXPECT_EQ(inChild([] {
              io_chan chan{};
              const ovs_netdev_ops* ops = ovs_netdev_init(&chan);
              io_chan* made = ops->create("ovsdp0", 7, 9);
              if (made != &chan) return 101;
              if (chan.kind != IO_CHAN_NETDEV || std::string(chan.name) != "ovsdp0" || chan.queue_index != 0)
                return 102;
              if (chan.fd != 7 || chan.u.netdev.second != 9) return 103;
              pkt_queue* rx = io_chan_netdev_queue(&chan, IO_CHAN_NETDEV_RX);
              pkt_queue* tx = io_chan_netdev_queue(&chan, IO_CHAN_NETDEV_TX);
              if (rx == nullptr || tx == nullptr || rx == tx) return 104;
              if (std::string(rx->name).rfind("ovs_netdev_rx", 0) != 0) return 105;
              if (std::string(tx->name).rfind("ovs_netdev_tx", 0) != 0) return 106;
              // A second netdev is refused and leaves the first alone.
              if (ops->create("other", 1, 1) != nullptr) return 107;
              if (std::string(chan.name) != "ovsdp0") return 108;
              if (ops->get_mac() != g_lsi.tap_mac) return 109;
              return 0;
            }),
            0);
}

TEST(OvsNetdev, CreateWithoutARecordIsRefused) {
  // Even without a record, init has to return a table that can be called through; the refusal
  // comes from create, as a null pointer.
  EXPECT_EQ(inChild([] { return ovs_netdev_init(nullptr)->create("ovsdp0", 1, 2) == nullptr ? 0 : 1; }), 0);
}

TEST(OvsNetdev, SendTakesFramesUpToTheBufferAndQueuesThemForTheDataPlane) {
  EXPECT_EQ(inChild([] {
              io_chan chan{};
              const ovs_netdev_ops* ops = ovs_netdev_init(&chan);
              if (ops->create("ovsdp0", 0, 0) == nullptr) return 101;
              // One byte more than the largest frame accepted. The marks at 0 and 9061 are the
              // first and last bytes of a 9062-byte frame, so a shifted or shortened copy shows.
              std::vector<uint8_t> frame(9063, 0xab);
              frame[0] = 0x11;
              frame[9061] = 0x22;
              if (ops->send(&chan, frame.data(), 9063) != 0) return 102;
              if (ops->send(&chan, nullptr, 10) != 0) return 103;
              if (ops->send(&chan, frame.data(), 9062) != 1) return 104;

              pkt_buf* pkt = nullptr;
              // RX is named from the data plane's side: what send accepts comes out here.
              if (pkt_queue_dequeue_batch(io_chan_netdev_queue(&chan, IO_CHAN_NETDEV_RX), &pkt, 1) != 1)
                return 105;
              // The result is kept in a flag so that the dequeued buffer, now the test's to free,
              // is released whichever way the check goes.
              const bool placed = pkt->offset == OVS_NETDEV_DATA_OFFSET && pkt->len == 9062 &&
                                  pkt_cdata(pkt, 0)[0] == 0x11 && pkt_cdata(pkt, 9061)[0] == 0x22;
              std::free(pkt);
              if (!placed) return 106;
              // The refused frames left nothing behind.
              if (pkt_queue_dequeue_batch(io_chan_netdev_queue(&chan, IO_CHAN_NETDEV_RX), &pkt, 1) != 0)
                return 107;

              // A full queue refuses the frame.
              int sent = 0;
              while (ops->send(&chan, frame.data(), 60) == 1) sent++;
              // The queue was empty before the loop, so 255 frames fit and the 256th send is the
              // one that ends it.
              if (sent != 255) return 108;
              while (pkt_queue_dequeue_batch(io_chan_netdev_queue(&chan, IO_CHAN_NETDEV_RX), &pkt, 1) == 1)
                std::free(pkt);
              return 0;
            }),
            0);
}

TEST(OvsNetdev, ReceiveHandsAtMostThirtyTwoFramesToTheCallback) {
  EXPECT_EQ(inChild([] {
              io_chan chan{};
              const ovs_netdev_ops* ops = ovs_netdev_init(&chan);
              if (ops->create("ovsdp0", 0, 0) == nullptr) return 101;
              pkt_queue* tx = io_chan_netdev_queue(&chan, IO_CHAN_NETDEV_TX);
              // Forty frames are more than the 32 one call may deliver. Each holds its index and a
              // fixed byte at offset 10, so receive has to start from the packet's offset.
              for (uint8_t i = 0; i < 40; ++i) {
                pkt_buf* p = pkt_alloc();
                pkt_reset(p);
                p->offset = 10;
                p->len = 2;
                p->data[10] = i;
                p->data[11] = 0xee;
                if (pkt_queue_enqueue_batch(tx, &p, 1) != 1) return 102;
              }
              Seen seen;
              int marker = 0;
              // With no callback, receive returns the user pointer as an integer and takes nothing
              // from the queue: the calls below still find all forty frames.
              if (ops->receive(&chan, nullptr, &marker, 5) != reinterpret_cast<intptr_t>(&marker)) return 103;
              if (ops->receive(&chan, collect, &seen, 3) != 0 || seen.frames.size() != 3) return 104;
              // The 100 asked for is cut to 32, giving 3 + 32 = 35; the next call gets the
              // remaining 5.
              if (ops->receive(&chan, collect, &seen, 100) != 0 || seen.frames.size() != 35) return 105;
              if (ops->receive(&chan, collect, &seen, 100) != 0 || seen.frames.size() != 40) return 106;
              // Frame i starting with byte i shows that order holds across the three calls, with
              // none lost or repeated.
              for (size_t i = 0; i < seen.frames.size(); ++i)
                if (seen.frames[i] != std::vector<uint8_t>{static_cast<uint8_t>(i), 0xee}) return 107;
              return 0;
            }),
            0);
}

}  // namespace
