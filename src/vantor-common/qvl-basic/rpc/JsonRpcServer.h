// The process's local JSON-RPC server: a listening sequenced-packet socket and
// one thread, "jrpcsvr", that accepts clients, reads their messages and
// dispatches them; method handlers run on that thread.
//
// The client lock guards the client list and every write to a client, so
// frames to one client never interleave; a client is closed only by the
// thread that removes it from the list.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/rpc/JsonRpc.h"

class JsonRpcServer : public JsonRpcCommon {
 public:
  explicit JsonRpcServer(const std::string& path);
  ~JsonRpcServer() override;

  // The first call makes the server (and starts it when listen is true).
  static void initialize(const std::string& path, bool listen);
  static JsonRpcServer* get_instance();

  bool listen();
  // The listener ends at the start of its next pass, within about a second.
  void shutdown();
  bool isShutdown() const { return shutdown_.load(); }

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
  // One message of a client still in the list, read under the client lock;
  // null when the client left or failed, or is no longer in the list.
  JsonRpcMessage* readClient(int fd, bool& known);
  // Accepts a new client or reads a message from a readable descriptor;
  // null when there is none, `closed` when a client went away.
  JsonRpcMessage* takeReady(const pollfd& ready, bool& closed);
  // The listening socket and the clients, ascending by descriptor.
  std::vector<struct pollfd> pollSet();
  void dropLocked(std::vector<int>::iterator client);

  pthread_t listener_{};
  std::atomic<bool> shutdown_{false};
  std::mutex clientLock_;
  std::vector<int> clients_;
  bool threadStarted_ = false;

  static JsonRpcServer* _singleton;
  static std::mutex _singleton_mutex;
};
