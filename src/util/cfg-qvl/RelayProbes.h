// The relay probe history: per path (relay HIT, local address, relay
// address) a smoothed round-trip time, the score, kept in microseconds and
// published in milliseconds in the statistics table "relay_probes" and the
// state file "relays". Paths are ranked by score for relay selection, and a
// relay whose UDP paths all go unanswered is reached over its WebSocket
// transport instead.
//
// Not locked: the plug-in's lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/tmstat/tmcol.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

class RelayProbes {
 public:
  struct Key {
    IPAddress hit;
    SockAddr local_addr;
    SockAddr relay_addr;  // a HIT when the probe went over the WebSocket transport

    bool operator<(const Key& other) const;
  };

  // One row of "relay_probes": 76 bytes.
  struct relay_stat {
    uint8_t relay_hit[16];
    uint8_t local_addr[28];
    uint8_t relay_addr[28];
    float score;  // milliseconds

    static const tmcol* cols();
  };

  struct relay_data {
    float score = 0;  // microseconds
    uint32_t tx_count = 0;
    int64_t last_tx = 0;  // monotonic microseconds of the outstanding probe; 0: none
    tmstat::row<relay_stat> row;
  };

  // Rows go to the process's "relay_probes" table.
  RelayProbes();
  // Rows go to `table`, which outlives this history.
  explicit RelayProbes(tmstat::table<relay_stat>* table);
  RelayProbes(RelayProbes&&) = default;
  RelayProbes& operator=(RelayProbes&&) = default;

  // A probe sent at `now` (monotonic microseconds): -1 for a new path, 1
  // when the previous probe on the path went unanswered for `interval`
  // seconds (the score takes a penalty), else 0. A statistics table or row
  // that cannot be made throws std::logic_error; the path is then not kept.
  int txProbe(int64_t now, const IPAddress& hit, const SockAddr& local, const SockAddr& relay, int interval);
  // 0 when it answered the outstanding probe, -1 otherwise.
  int rxProbe(int64_t now, const IPAddress& hit, const SockAddr& local, const SockAddr& relay);
  // Every path by score, ascending; equal scores in key order.
  std::multimap<float, Key> getRankedRelays() const;
  bool isUdpRelayFailing(const IPAddress& hit, int interval) const;
  // Drops every path and its row.
  void clear();

  void serialize(std::ostream& out) const;
  std::string toString() const;
  // Rewrites the state file "relays"; best effort.
  void externalize() const;

  const std::map<Key, relay_data>& paths() const { return paths_; }

 private:
  tmstat::table<relay_stat>* table_;
  std::map<Key, relay_data> paths_;
};

static_assert(sizeof(RelayProbes::relay_stat) == 76);

std::ostream& operator<<(std::ostream& out, const RelayProbes::Key& key);
std::ostream& operator<<(std::ostream& out, const RelayProbes& probes);
