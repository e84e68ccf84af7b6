// The process's local JSON-RPC server: a listening sequenced-packet socket and
// one thread, "jrpcsvr", that accepts clients, reads their messages and
// dispatches them; method handlers run on that thread.
//
// The client lock guards the client list and every write to a client, so
// frames to one client never interleave; a client is closed only by the
// thread that removes it from the list. Frames are read a packet at a time,
// one client's packets between another's: the lock is held only while one
// waiting packet is taken, never while a frame is awaited. A frame longer
// than kMaxFrameBytes, or not whole within kFrameWaitMicros, or whose next
// packet is late by more than the packet wait, is refused: counted, logged,
// and its client dropped.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/rpc/JsonRpc.h"
#include "vantor-common/qvl-basic/threads/WakeupEvent.h"

class JsonRpcServer : public JsonRpcCommon {
 public:
  // A frame begun must be whole within this time.
  static constexpr long kFrameWaitMicros = 10000000;

  explicit JsonRpcServer(const std::string& path);
  ~JsonRpcServer() override;

  // The first call makes the server (and starts it when listen is true).
  static void initialize(const std::string& path, bool listen);
  static JsonRpcServer* get_instance();

  bool listen();
  // The listener ends at once, at the latest after the handler it runs.
  void shutdown();
  // shutdown() and then waits for the listener to end, so the process can
  // leave with no thread of the server still running (the process-wide
  // instance is never deleted). From a handler, on the listener itself, it
  // only shuts down.
  void shutdownAndWait();
  bool isShutdown() const { return shutdown_.load(); }
  // Frames refused for their size or their time.
  uint64_t framesRefused() const { return refused_.load(); }

  // Refuses descriptors that are not connected clients; drops a client
  // whose write fails.
  bool send(int id, const std::string& body, int fd) override;
  using JsonRpcCommon::send;
  using JsonRpcCommon::sendError;
  using JsonRpcCommon::sendNotification;
  using JsonRpcCommon::sendResult;
  // fd -1: every client; true when at least one write succeeded.
  bool sendNotification(const std::string& method, const std::string& params, int fd);
  // Replies with {"cmd":..., "stdout":...}, or error -32000 when the command
  // cannot be run.
  bool sendCommandOutput(int id, const std::string& command, int fd);

  // Waits, without the listener thread, for a notification of `method` from
  // any client; the caller owns the result.
  JsonRpcMessage* receiveSingleNotify(const std::string& method, long timeout);
  void receiveSingleNotifyCleanup();

  bool createSocket();
  bool closeSocket();
  bool cleanupSocketFile();
  bool bindSocket();
  void cleanupClient(int fd);
  void idle();

 private:
  static void* listener_thread(void* self);
  void listener_thread();
  // Sleeps in short steps, so a shutdown is not held up.
  void pause(int seconds);
  void acceptClient();
  // Takes one packet of a client still in the list: the message when it
  // ends a frame, else null; `gone` when the client left, failed or was
  // refused.
  JsonRpcMessage* readClient(int fd, bool& gone);
  void dropLocked(std::vector<int>::iterator client) REQUIRES(clientLock_);
  // The end of the next wait: a pass, or the first frame's time bound.
  int64_t passDeadline() const;
  void refuse(int fd, const char* why, size_t bytes);

 protected:
  // One pass's steps, open to a harness that drives the server without its
  // thread (the packet fuzz target).
  // Accepts a new client or reads a packet from a readable descriptor;
  // null when no message is whole, `closed` when a client went away.
  JsonRpcMessage* takeReady(const pollfd& ready, bool& closed);
  // The wake-up descriptor, the listening socket and the clients, ascending
  // by descriptor.
  std::vector<struct pollfd> pollSet();
  // Refuses frames past their time bounds whose client has nothing waiting.
  void expireFrames();

 private:
  // A frame being received: its text so far, when it began, its last packet.
  struct Partial {
    std::string text;
    int64_t started = 0;
    int64_t last = 0;
  };
  // Only the thread that reads clients (the listener, or the caller of
  // receiveSingleNotify) touches these.
  std::map<int, Partial> partial_;
  std::vector<char> packet_;

  pthread_t listener_ GUARDED_BY(threadLock_){};
  std::atomic<bool> shutdown_{false};
  std::atomic<uint64_t> refused_{0};
  WakeupEvent wake_;
  qvl::Mutex clientLock_;
  std::vector<int> clients_ GUARDED_BY(clientLock_);
  qvl::Mutex threadLock_;
  bool threadStarted_ GUARDED_BY(threadLock_) = false;
  bool threadJoined_ GUARDED_BY(threadLock_) = false;

  static qvl::Mutex _singleton_mutex;
  static JsonRpcServer* _singleton GUARDED_BY(_singleton_mutex);
};
