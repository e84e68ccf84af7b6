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
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {
constexpr int kBacklog = 10;
constexpr int kCommandFailed = -32000;
constexpr int kPassMillis = 1000;

bool readable(const pollfd& entry) {
  return (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
}  // namespace

JsonRpcServer* JsonRpcServer::_singleton = nullptr;
std::mutex JsonRpcServer::_singleton_mutex;

JsonRpcServer::JsonRpcServer(const std::string& path) : JsonRpcCommon(path) {}

JsonRpcServer::~JsonRpcServer() {
  shutdown();
  // Joined before the socket goes, so the listener never sees it change.
  if (threadStarted_) pthread_join(listener_, nullptr);
  closeSocket();
  std::lock_guard<std::mutex> lock(clientLock_);
  while (!clients_.empty()) dropLocked(clients_.begin());
}

void JsonRpcServer::initialize(const std::string& path, bool listen) {
  std::lock_guard<std::mutex> lock(_singleton_mutex);
  if (_singleton != nullptr) return;
  _singleton = new JsonRpcServer(path);
  if (listen) _singleton->listen();
}

JsonRpcServer* JsonRpcServer::get_instance() {
  std::lock_guard<std::mutex> lock(_singleton_mutex);
  return _singleton;
}

bool JsonRpcServer::listen() {
  RPC_LOG(QVL_LOGLEVEL_TRACE, "JsonRpcServer::listen()");
  if (shutdown_.load()) {
    RPC_LOG(QVL_LOGLEVEL_ERROR, "JsonRpcServer attempt to listen after shutdown");
    return false;
  }
  if (threadStarted_) {
    RPC_LOG(QVL_LOGLEVEL_ERROR, "JsonRpcServer attempt to listen twice");
    return false;
  }
  const int rc = pthread_create(&listener_, nullptr, &JsonRpcServer::listener_thread, this);
  if (rc != 0) {
    RPC_LOG(QVL_LOGLEVEL_ERROR, "pthread_create error").add("errno", rc);
    closeSocket();
    return false;
  }
  threadStarted_ = true;
  return true;
}

void JsonRpcServer::shutdown() {
  shutdown_.store(true);
}

void* JsonRpcServer::listener_thread(void* self) {
  thread_setname("jrpcsvr");
  static_cast<JsonRpcServer*>(self)->listener_thread();
  return nullptr;
}

void JsonRpcServer::pause(int seconds) {
  for (int step = 0; step < seconds * 10 && !shutdown_.load(); ++step) thread_nap(100000);
}

void JsonRpcServer::listener_thread() {
  JsonRpcDispatcher* dispatcher = JsonRpcDispatcher::getInstance();
  while (!shutdown_.load()) {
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
        RPC_LOG(QVL_LOGLEVEL_ERROR, "JsonRpcServer listen error").addSocketErrno();
        closeSocket();
        idle();
        pause(1);
        continue;
      }
    }
    std::vector<pollfd> set = pollSet();
    const int rc = ::poll(set.data(), set.size(), kPassMillis);
    if (rc < 0 && errno != EINTR && !shutdown_.load()) {
      RPC_LOG(QVL_LOGLEVEL_ERROR, "JsonRpcServer select()").addSocketErrno();
      pause(1);
    }
    for (size_t i = 0; rc > 0 && i < set.size(); ++i) {
      bool closed = false;
      JsonRpcMessage* message = takeReady(set[i], closed);
      if (closed) break;
      if (message == nullptr) continue;
      const int fd = set[i].fd;
      if (verbose_)
        RPC_LOG(QVL_LOGLEVEL_TRACE, "JsonRpcServer: dispatching message")
            .add("id", message->getMessageId())
            .add("method", message->getMessageMethod())
            .add("fd", fd);
      message->setServer(this);
      dispatcher->dispatchMessage(message);
    }
    idle();
  }
}

std::vector<pollfd> JsonRpcServer::pollSet() {
  std::vector<pollfd> set;
  set.push_back({sockFd_, POLLIN, 0});
  {
    std::lock_guard<std::mutex> lock(clientLock_);
    for (int fd : clients_) set.push_back({fd, POLLIN, 0});
  }
  std::sort(set.begin(), set.end(), [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
  return set;
}

void JsonRpcServer::acceptClient() {
  const int fd = ::accept(sockFd_, nullptr, nullptr);
  if (fd < 0) return;
  if (verbose_) RPC_LOG(QVL_LOGLEVEL_TRACE, "JsonRpcServer: accepted connection").add("new_fd", fd);
  tmstat_record_fd(fd, "JsonRpcServer client");
  std::lock_guard<std::mutex> lock(clientLock_);
  clients_.push_back(fd);
}

JsonRpcMessage* JsonRpcServer::readClient(int fd, bool& known) {
  // Under the lock: a client another thread dropped (and closed) meanwhile
  // must not be read, its number may already name something else.
  std::lock_guard<std::mutex> lock(clientLock_);
  known = std::find(clients_.begin(), clients_.end(), fd) != clients_.end();
  return known ? readMessage(0, fd) : nullptr;
}

void JsonRpcServer::dropLocked(std::vector<int>::iterator client) {
  tmstat_record_fd_close(*client);
  OSUtils::closesocket(*client);
  clients_.erase(client);
}

void JsonRpcServer::cleanupClient(int fd) {
  std::lock_guard<std::mutex> lock(clientLock_);
  auto it = std::find(clients_.begin(), clients_.end(), fd);
  if (it != clients_.end()) dropLocked(it);
}

bool JsonRpcServer::send(int id, const std::string& body, int fd) {
  std::lock_guard<std::mutex> lock(clientLock_);
  auto it = std::find(clients_.begin(), clients_.end(), fd);
  if (it == clients_.end()) {
    RPC_LOG(QVL_LOGLEVEL_WARN, "unknown JSON RPC return socket").add("id", id).add("sock_fd", fd);
    return false;
  }
  const bool sent = JsonRpcCommon::send(id, body, fd);
  if (!sent) dropLocked(it);
  return sent;
}

bool JsonRpcServer::sendNotification(const std::string& method, const std::string& params, int fd) {
  const std::string body = requestBody(method, params);
  if (fd != -1) {
    {
      std::lock_guard<std::mutex> lock(clientLock_);
      if (clients_.empty()) return false;
    }
    return send(0, body, fd);
  }
  std::lock_guard<std::mutex> lock(clientLock_);
  bool any = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (JsonRpcCommon::send(0, body, *it)) {
      any = true;
      ++it;
    } else {
      const auto at = it - clients_.begin();
      dropLocked(it);
      it = clients_.begin() + at;
    }
  }
  return any;
}

bool JsonRpcServer::sendCommandOutput(int id, const std::string& command, int fd) {
  std::string output;
  if (!DeviceUtils::runCmdOutput(command, output, true)) return sendError(id, kCommandFailed, "", fd);
  JsonHash result;
  result.add("cmd", command);
  result.add("stdout", output);
  return sendResult(id, result.toString(), fd);
}

JsonRpcMessage* JsonRpcServer::takeReady(const pollfd& ready, bool& closed) {
  closed = false;
  if (!readable(ready)) return nullptr;
  if (ready.fd == sockFd_) {
    acceptClient();
    return nullptr;
  }
  bool known = false;
  JsonRpcMessage* message = readClient(ready.fd, known);
  if (known && message == nullptr) {
    if (verbose_) RPC_LOG(QVL_LOGLEVEL_TRACE, "JsonRpcServer: closing client").add("fd", ready.fd);
    cleanupClient(ready.fd);
    closed = true;
  }
  return message;
}

JsonRpcMessage* JsonRpcServer::receiveSingleNotify(const std::string& method, long timeout) {
  if (sockFd_ < 0 && (!createSocket() || !bindSocket() || ::listen(sockFd_, kBacklog) < 0)) {
    RPC_LOG(QVL_LOGLEVEL_ERROR, "JsonRpcServer error creating listening socket").addSocketErrno();
    closeSocket();
    return nullptr;
  }
  const long deadline = get_monotonic_time() + timeout;
  for (long left = timeout; left >= 1000000; left = deadline - get_monotonic_time()) {
    std::vector<pollfd> set = pollSet();
    const int rc = ::poll(set.data(), set.size(), static_cast<int>(left / 1000));
    if (rc < 0) {
      if (errno != EINTR && !shutdown_.load()) {
        RPC_LOG(QVL_LOGLEVEL_ERROR, "JsonRpcServer select()").addSocketErrno();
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
        RPC_LOG(QVL_LOGLEVEL_TRACE, "JsonRpcServer: received message")
            .add("id", message->getMessageId())
            .add("method", message->getMessageMethod())
            .add("fd", fd)
            .add("do_return", wanted);
      if (wanted) return message;
      delete message;
    }
  }
  return nullptr;
}

void JsonRpcServer::receiveSingleNotifyCleanup() {
  closeSocket();
}

bool JsonRpcServer::createSocket() {
  cleanupSocketFile();
  return JsonRpcCommon::createSocket();
}

bool JsonRpcServer::closeSocket() {
  JsonRpcCommon::closeSocket();
  return cleanupSocketFile();
}

bool JsonRpcServer::cleanupSocketFile() {
  struct stat st;
  if (::stat(sockPath_.c_str(), &st) < 0) return errno == ENOENT;
  if (S_ISSOCK(st.st_mode)) return ::unlink(sockPath_.c_str()) == 0;
  RPC_LOG(QVL_LOGLEVEL_WARN, "declining to remove socket because file is not a socket")
      .add("addr", sockPath_);
  return false;
}

bool JsonRpcServer::bindSocket() {
  tmstat_record_fd(sockFd_, "JsonRPC server");
  if (::bind(sockFd_, reinterpret_cast<const sockaddr*>(&sockAddr_), kAddrLen) < 0) {
    RPC_LOG(QVL_LOGLEVEL_ERROR, "JsonRpcServer bind error").addSocketErrno();
    closeSocket();
    return false;
  }
  return true;
}

void JsonRpcServer::idle() {}
