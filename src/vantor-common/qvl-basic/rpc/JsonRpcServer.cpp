/*
 * Polls a wake-up descriptor, the listening socket and the clients in one loop, joins each
 * client's packets into frames and hands whole frames to the dispatcher as messages. The loop also
 * opens the socket, and opens it again whenever sockFd_ is negative. Partial frames belong to the
 * reading thread and have no lock, while the client list is shared with sending threads, so a
 * descriptor is looked up there under the lock before it is read or written. receiveSingleNotify()
 * takes the same steps on its caller's thread and must not run beside the listener.
 */
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {
constexpr int kBacklog = 10;
constexpr int kCommandFailed = -32000;
constexpr int kPassMillis = 1000;

// Hang-ups and errors count as readable so that the recv() that follows meets them and the client
// is dropped; otherwise poll() would report them again in each pass.
bool rpcReadable(const pollfd& entry) {
  return (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
}  // namespace

JsonRpcServer* JsonRpcServer::_singleton = nullptr;
qvl::Mutex JsonRpcServer::_singleton_mutex;

JsonRpcServer::JsonRpcServer(const std::string& path) : JsonRpcCommon(path) {}

JsonRpcServer::~JsonRpcServer() {
  // Joined before the socket goes, so the listener never sees it change.
  shutdownAndWait();
  closeSocket();
  {
    qvl::ScopedLock lock(clientLock_);
    while (!clients_.empty()) dropLocked(clients_.begin());
  }
}

void JsonRpcServer::initialize(const std::string& path, bool listen) {
  qvl::ScopedLock lock(_singleton_mutex);
  // The first call decides: a later one changes neither the path nor whether the server listens.
  if (_singleton != nullptr) return;
  _singleton = new JsonRpcServer(path);
  if (listen) _singleton->listen();
}

JsonRpcServer* JsonRpcServer::get_instance() {
  qvl::ScopedLock lock(_singleton_mutex);
  return _singleton;
}

bool JsonRpcServer::listen() {
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcServer::listen()");
  if (shutdown_.load()) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcServer attempt to listen after shutdown");
    return false;
  }
  // Held until threadStarted_ is set, so shutdownAndWait() cannot miss a thread that was just
  // created.
  qvl::ScopedLock lock(threadLock_);
  if (threadStarted_) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcServer attempt to listen twice");
    return false;
  }
  const int rc = pthread_create(&listener_, nullptr, &JsonRpcServer::listener_thread, this);
  if (rc != 0) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "pthread_create error").add("errno", rc);
    closeSocket();
    return false;
  }
  thread_setname(listener_, "jrpcsvr");
  threadStarted_ = true;
  return true;
}

void JsonRpcServer::shutdownAndWait() {
  shutdown();
  // Claimed under the lock, joined outside it: a handler still running
  // may call into the server.
  pthread_t listener;
  {
    qvl::ScopedLock lock(threadLock_);
    // A thread can be joined once and cannot join itself, so a later caller, or a handler on the
    // listener, returns here without waiting.
    if (!threadStarted_ || threadJoined_ || pthread_equal(pthread_self(), listener_)) return;
    threadJoined_ = true;
    listener = listener_;
  }
  pthread_join(listener, nullptr);
}

void JsonRpcServer::shutdown() {
  // The flag is set before the wake-up; in the other order the listener could wake, still read
  // false and wait again.
  shutdown_.store(true);
  wake_.notify();
}

void* JsonRpcServer::listener_thread(void* self) {
  thread_setname("jrpcsvr");
  static_cast<JsonRpcServer*>(self)->listener_thread();
  return nullptr;
}

void JsonRpcServer::pause(int seconds) {
  // Ten naps make a second: pause(3) tests the flag before each of its 30 naps.
  for (int step = 0; step < seconds * 10 && !shutdown_.load(); ++step) thread_nap(100000);
}

void JsonRpcServer::listener_thread() {
  JsonRpcDispatcher* dispatcher = JsonRpcDispatcher::getInstance();
  while (!shutdown_.load()) {
    // A failed step has to leave the socket closed, so that the next pass starts again from
    // createSocket() and does not wait on a socket that never listened. bindSocket() closes it
    // itself; a failed listen is closed here.
    if (sockFd_ < 0) {
      if (!createSocket()) {
        idle();
        pause(1);
        continue;
      }
      if (!bindSocket()) {
        idle();
        pause(3);
        continue;
      }
      if (::listen(sockFd_, kBacklog) < 0) {
        QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcServer listen error").addSocketErrno();
        closeSocket();
        idle();
        pause(1);
        continue;
      }
    }
    std::vector<pollfd> set = pollSet();
    const int rc = qvl::waitReadable(set, passDeadline());
    if (rc < 0 && errno != EINTR && !shutdown_.load()) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcServer select()").addSocketErrno();
      pause(1);
    }
    for (size_t i = 0; rc > 0 && i < set.size(); ++i) {
      bool closed = false;
      JsonRpcMessage* message = takeReady(set[i], closed);
      // Closing a client frees its number, so the rest of this set is given up. Packets still
      // waiting there are reported again by the next poll.
      if (closed) break;
      if (message == nullptr) continue;
      const int fd = set[i].fd;
      if (verbose_)
        QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcServer: dispatching message")
            .add("id", message->getMessageId())
            .add("method", message->getMessageMethod())
            .add("fd", fd);
      // Needed before dispatch: without a server, replyResult() and replyError() return false and
      // send nothing.
      message->setServer(this);
      dispatcher->dispatchMessage(message);
    }
    if (rc >= 0) expireFrames();
    idle();
  }
}

// A pass waits at most 1,000,000 microseconds, less when a partial frame runs out sooner. For a
// frame begun 9.5 seconds ago the 10 second bound leaves 500,000, or less if its next packet is
// due before that.
int64_t JsonRpcServer::passDeadline() const {
  int64_t deadline = get_monotonic_time() + int64_t{kPassMillis} * 1000;
  for (const auto& [fd, p] : partial_)
    deadline = std::min({deadline, p.last + packetWait_, p.started + kFrameWaitMicros});
  return deadline;
}

// Only counts and logs; the caller must erase the partial frame and see that the client is closed.
void JsonRpcServer::refuse(int fd, const char* why, size_t bytes) {
  refused_++;
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN, why)
      .add("fd", fd)
      .add("bytes", bytes)
      .add("refused", static_cast<unsigned long>(refused_.load()));
}

void JsonRpcServer::expireFrames() {
  const int64_t now = get_monotonic_time();
  for (auto it = partial_.begin(); it != partial_.end();) {
    const int fd = it->first;
    const Partial& p = it->second;
    // A packet waiting to be read is no stall: the server was busy (in a
    // handler, say), not the client.
    pollfd entry{fd, POLLIN, 0};
    const bool waiting = ::poll(&entry, 1, 0) > 0;
    // The bound on the whole frame holds even with a packet waiting, so a client that keeps
    // sending small pieces in time cannot keep one frame open for good.
    const bool late = now - p.started >= kFrameWaitMicros;
    if (late || (!waiting && now - p.last >= packetWait_)) {
      refuse(fd,
             late ? "JsonRpcServer frame not whole in time, client dropped"
                  : "JsonRpcServer frame stalled, client dropped",
             p.text.size());
      // p refers into this entry, so its size is reported before the erase.
      it = partial_.erase(it);
      cleanupClient(fd);
    } else {
      ++it;
    }
  }
}

std::vector<pollfd> JsonRpcServer::pollSet() {
  std::vector<pollfd> set;
  // Without this descriptor a shutdown is still seen when the wait ends, at most one pass later.
  if (wake_.fd() >= 0) set.push_back({wake_.fd(), POLLIN, 0});
  set.push_back({sockFd_, POLLIN, 0});
  {
    qvl::ScopedLock lock(clientLock_);
    for (int fd : clients_) set.push_back({fd, POLLIN, 0});
  }
  std::sort(set.begin(), set.end(), [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
  return set;
}

void JsonRpcServer::acceptClient() {
  const int fd = ::accept(sockFd_, nullptr, nullptr);
  if (fd < 0) return;
  if (verbose_)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcServer: accepted connection").add("new_fd", fd);
  tmstat_record_fd(fd, "JsonRpcServer client");
  // The number may have named a client dropped by another thread.
  partial_.erase(fd);
  qvl::ScopedLock lock(clientLock_);
  clients_.push_back(fd);
}

JsonRpcMessage* JsonRpcServer::readClient(int fd, bool& gone) {
  gone = false;
  packet_.resize(size_t(packetSize_));
  ssize_t n = 0;
  {
    // Under the lock, but only for one packet that is already there: a
    // client another thread dropped (and closed) meanwhile must not be read,
    // its number may already name something else.
    qvl::ScopedLock lock(clientLock_);
    if (std::find(clients_.begin(), clients_.end(), fd) == clients_.end()) {
      partial_.erase(fd);
      return nullptr;
    }
    do n = ::recv(fd, packet_.data(), packet_.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  }
  if (verbose_)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcServer::recv()")
        .add("bytes received", n)
        .add("fd", fd);
  // No packet waiting is not an error: the client and its partial frame stay.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return nullptr;
  if (n <= 0) {
    if (n < 0)
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcServer::recv() error").addSocketErrno();
    partial_.erase(fd);
    gone = true;
    return nullptr;
  }
  const int64_t now = get_monotonic_time();
  auto [it, fresh] = partial_.try_emplace(fd);
  Partial& p = it->second;
  // Set by the first packet only, while last moves with each one; the two time bounds are measured
  // from these.
  if (fresh) p.started = now;
  p.last = now;
  // Tested before the append, so a partial frame never grows past maxFrame_; a frame of exactly
  // that size still passes. The client goes too, since the rest of its frame would otherwise be
  // read as the start of a new one.
  if (p.text.size() + size_t(n) > maxFrame_) {
    refuse(fd, "JsonRpcServer frame too large, client dropped", p.text.size() + size_t(n));
    partial_.erase(it);
    gone = true;
    return nullptr;
  }
  p.text.append(packet_.data(), size_t(n));
  // A full packet means that more follows, a shorter one ends the frame. If packetSize_ were 4096,
  // a frame of 10000 bytes would come as 4096, 4096 and 1808, and the third would complete it. A
  // frame that fills its last packet needs one more, not empty, because a read of 0 bytes counts
  // as a client that left.
  if (n == packetSize_) return nullptr;  // the frame goes on
  std::string text = std::move(p.text);
  partial_.erase(it);
  const size_t nul = text.find('\0');
  // The text ends at the first NUL; bytes after it in the same frame are dropped.
  if (nul != std::string::npos) text.resize(nul);
  return new JsonRpcMessage(text, fd);
}

// Closing and erasing happen under one hold of the lock, so no sender finds a number in the list
// that is already closed. The iterator is invalid afterwards.
void JsonRpcServer::dropLocked(std::vector<int>::iterator client) {
  tmstat_record_fd_close(*client);
  OSUtils::closesocket(*client);
  clients_.erase(client);
}

void JsonRpcServer::cleanupClient(int fd) {
  qvl::ScopedLock lock(clientLock_);
  auto it = std::find(clients_.begin(), clients_.end(), fd);
  // A descriptor no longer in the list is left alone: another thread has closed it, and its number
  // may be in use again.
  if (it != clients_.end()) dropLocked(it);
}

bool JsonRpcServer::send(int id, const std::string& body, int fd) {
  qvl::ScopedLock lock(clientLock_);
  auto it = std::find(clients_.begin(), clients_.end(), fd);
  if (it == clients_.end()) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN, "unknown JSON RPC return socket")
        .add("id", id)
        .add("sock_fd", fd);
    return false;
  }
  const bool sent = JsonRpcCommon::send(id, body, fd);
  // The partial frame stays, as partial_ belongs to the reading thread; acceptClient() clears it
  // when the number returns, or expireFrames() when its time is up.
  if (!sent) dropLocked(it);
  return sent;
}

bool JsonRpcServer::sendNotification(const std::string& method, const std::string& params, int fd) {
  const std::string body = requestBody(method, params);
  if (fd != -1) {
    {
      // Released before send(), which takes the lock itself.
      qvl::ScopedLock lock(clientLock_);
      if (clients_.empty()) return false;
    }
    return send(0, body, fd);
  }
  qvl::ScopedLock lock(clientLock_);
  bool any = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (JsonRpcCommon::send(0, body, *it)) {
      any = true;
      ++it;
    } else {
      // The erase invalidates the iterator, so the position is kept as an index. With clients 7, 8
      // and 9 and a failed write to 8, at is 1, and after the erase begin() + 1 is 9.
      const auto at = it - clients_.begin();
      dropLocked(it);
      it = clients_.begin() + at;
    }
  }
  return any;
}

bool JsonRpcServer::sendCommandOutput(int id, const std::string& command, int fd) {
  std::string output;
  // Nothing is sent before the output is there, so a handler that calls this holds up the reading
  // of all clients meanwhile.
  if (!DeviceUtils::runCmdOutput(command, output, true)) return sendError(id, kCommandFailed, "", fd);
  JsonHash result;
  result.add("cmd", command);
  result.add("stdout", output);
  return sendResult(id, result.toString(), fd);
}

JsonRpcMessage* JsonRpcServer::takeReady(const pollfd& ready, bool& closed) {
  closed = false;
  if (!rpcReadable(ready) || ready.fd == wake_.fd()) return nullptr;
  if (ready.fd == sockFd_) {
    acceptClient();
    return nullptr;
  }
  bool gone = false;
  JsonRpcMessage* message = readClient(ready.fd, gone);
  if (gone) {
    if (verbose_)
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcServer: closing client").add("fd", ready.fd);
    cleanupClient(ready.fd);
    closed = true;
  }
  return message;
}

JsonRpcMessage* JsonRpcServer::receiveSingleNotify(const std::string& method, long timeout) {
  if (sockFd_ < 0 && (!createSocket() || !bindSocket() || ::listen(sockFd_, kBacklog) < 0)) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcServer error creating listening socket")
        .addSocketErrno();
    closeSocket();
    return nullptr;
  }
  const long deadline = get_monotonic_time() + timeout;
  // Another wait begins only with at least 1,000,000 microseconds left: of 2,500,000, two full
  // passes leave 500,000 and the loop ends.
  for (long left = timeout; left >= 1000000 && !shutdown_.load(); left = deadline - get_monotonic_time()) {
    std::vector<pollfd> set = pollSet();
    const int rc = qvl::waitReadable(set, std::min<int64_t>(deadline, passDeadline()));
    if (rc < 0) {
      if (errno != EINTR && !shutdown_.load()) {
        QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcServer select()").addSocketErrno();
        return nullptr;
      }
      continue;
    }
    for (size_t i = 0; rc > 0 && i < set.size(); ++i) {
      bool closed = false;
      JsonRpcMessage* message = takeReady(set[i], closed);
      if (message == nullptr) continue;
      const int fd = set[i].fd;
      const bool wanted = message->getMessageMethod() == method;
      if (verbose_)
        QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcServer: received message")
            .add("id", message->getMessageId())
            .add("method", message->getMessageMethod())
            .add("fd", fd)
            .add("do_return", wanted);
      // No server is set on this path, so the message cannot be answered through replyResult()
      // unless the caller sets one. Partial frames of other clients are kept for the next call.
      if (wanted) return message;
      delete message;
    }
    expireFrames();
  }
  return nullptr;
}

void JsonRpcServer::receiveSingleNotifyCleanup() {
  closeSocket();
}

bool JsonRpcServer::createSocket() {
  // Binding to a path that already exists fails, so a socket file left behind is removed first.
  cleanupSocketFile();
  return JsonRpcCommon::createSocket();
}

bool JsonRpcServer::closeSocket() {
  JsonRpcCommon::closeSocket();
  return cleanupSocketFile();
}

bool JsonRpcServer::cleanupSocketFile() {
  struct stat st;
  // A missing file counts as success, since there is nothing to remove.
  if (::stat(sockPath_.c_str(), &st) < 0) return errno == ENOENT;
  if (S_ISSOCK(st.st_mode)) return ::unlink(sockPath_.c_str()) == 0;
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN, "declining to remove socket because file is not a socket")
      .add("addr", sockPath_);
  return false;
}

bool JsonRpcServer::bindSocket() {
  tmstat_record_fd(sockFd_, "JsonRPC server");
  if (::bind(sockFd_, reinterpret_cast<const sockaddr*>(&sockAddr_), kAddrLen) < 0) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcServer bind error").addSocketErrno();
    closeSocket();
    return false;
  }
  return true;
}

// Called at the end of each listener pass and before the pause after a failed set-up, so work
// added here would delay the reading of clients.
void JsonRpcServer::idle() {}
