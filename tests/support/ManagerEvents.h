// The events that reached the test manager in velomar_events batches.
// Header only: the message classes are the agent's, which the test
// programs of the real executable link and the support library does not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/M2ProtoMessage.h"
#include "proto/m2_message_pb.pb.h"
#include "testmgr/TestManager.h"

namespace velomar::test {

struct ReceivedEvent {
  int conn;
  std::string subtype;
  int64_t time;
  std::string misc;
};

// The events of the batches received on connections `conns`, in the order
// the manager received them.
inline std::vector<ReceivedEvent> eventBatches(const testmgr::TestManager& mgr,
                                               const std::vector<int>& conns) {
  std::vector<ReceivedEvent> out;
  for (const testmgr::Record& r : mgr.records()) {
    if (!r.fromAgent || r.msg.verb != "publish" || !r.msg.proto || !r.msg.proto->has_velomar_events())
      continue;
    if (std::find(conns.begin(), conns.end(), r.conn) == conns.end()) continue;
    for (const VelomarEvent& e : r.msg.proto->velomar_events().events())
      out.push_back({r.conn, e.subtype(), static_cast<int64_t>(e.timestamp()), e.misc()});
  }
  return out;
}

}  // namespace velomar::test
