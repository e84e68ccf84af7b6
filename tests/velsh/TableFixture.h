// Statistics tables published in this process's store, which the real
// "tmstat_query" handler answers from on the test daemon's socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace tabletest {

struct Peer {
  char hit[16];
  char name[16];
  uint64_t rx;
  int64_t delta;
  uint32_t internal;
  uint32_t pad;
};

// A key column and both alignments.
inline const tmcol kPeerCols[] = {{"hit", 16, 0, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
                                  {"name", 16, 16, TMCOL_TYPE_TEXT, TMCOL_RULE_MAX},
                                  {"rx", 8, 32, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
                                  {"delta", 8, 40, TMCOL_TYPE_SIGNED, TMCOL_RULE_SUM},
                                  {"internal", 4, 48, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_MAX},
                                  {nullptr, 0, 0, 0, TMCOL_RULE_END}};

struct Link {
  char ifname[16];
  char state[8];
};

inline const tmcol kLinkCols[] = {{"ifname", 16, 0, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
                                  {"state", 8, 16, TMCOL_TYPE_TEXT, TMCOL_RULE_MAX},
                                  {nullptr, 0, 0, 0, TMCOL_RULE_END}};

inline Peer peer(const char* hit, const char* name, uint64_t rx, int64_t delta) {
  Peer p{};
  std::strncpy(p.hit, hit, sizeof p.hit - 1);
  std::strncpy(p.name, name, sizeof p.name - 1);
  p.rx = rx;
  p.delta = delta;
  p.internal = 7;
  return p;
}

// "peers" with three rows, "links" with four (two states), and a table of
// the store's own kind whose name begins with ".".
inline void publishTables() {
  static tmstat::table<Peer> peers(tmstat::Singleton::getSegment(), "peers", kPeerCols);
  for (const Peer& p :
       {peer("hit-a", "alpha", 1200, -5), peer("hit-b", "bravo-long-name", 7, 300), peer("hit-c", "c", 0, 0)})
    tmstat_row_new(peers.getTable(), nullptr, &p);
  static tmstat::table<Link> links(tmstat::Singleton::getSegment(), "links", kLinkCols);
  for (const Link& l : {Link{"eth0", "up"}, Link{"eth1", "down"}, Link{"wlan0", "up"}, Link{"ovl1", "down"}})
    tmstat_row_new(links.getTable(), nullptr, &l);
  static tmstat::table<Link> hidden(tmstat::Singleton::getSegment(), ".private", kLinkCols);
}

// Answers every request on a socket with a set text after its id (the
// members that follow "id", closing brace included), for replies no landed
// server gives, and keeps the params of each. Serves one connection, which
// the shell keeps.
class CannedServer {
 public:
  explicit CannedServer(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(listener_, 4) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    const int fd = connection_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  bool listening() const { return listening_; }
  std::vector<std::string> params() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
  }
  void answer(const std::string& afterId) {
    auto text = std::make_shared<const std::string>(afterId);
    std::atomic_store(&answer_, text);
  }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    connection_ = fd;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::unique_ptr<JsonNode> request(JsonUtil::parse(std::string(buf, static_cast<size_t>(n))));
      {
        const JsonNode* params = request ? request->get("params") : nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        params_.push_back(params ? params->toString() : "");
      }
      const auto answer = std::atomic_load(&answer_);
      const std::string text = R"({"jsonrpc":"2.0","id":)" +
                               std::to_string(request ? request->getIntValue("id") : 0) +
                               (answer ? *answer : std::string("}"));
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  int listener_ = -1;
  bool listening_ = false;
  std::atomic<int> connection_{-1};
  std::shared_ptr<const std::string> answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> params_;
  std::thread thread_;
};

}  // namespace tabletest
