// The websocket transport as a data-plane thread sees it: a queue of its
// own, handed out on each start, with the starts counted. Installed through
// wsclient_start_for_workers() (io/sockets-select/wsclient.h).
#pragma once

#include "util/pkt_queue.h"

namespace velomar::test::io {

struct FakeTransport {
  static FakeTransport*& current() {
    static FakeTransport* t = nullptr;
    return t;
  }
  static pkt_queue* start(pkt_queue* reply, bool protocol_thread) {
    current()->starts++;
    current()->reply = reply;
    current()->protocol_thread = protocol_thread;
    return current()->queue;
  }
  // No transport at all: every start fails.
  static pkt_queue* none(pkt_queue*, bool) { return nullptr; }
  pkt_queue* queue = nullptr;
  pkt_queue* reply = nullptr;
  int starts = 0;
  bool protocol_thread = false;
};

}  // namespace velomar::test::io
