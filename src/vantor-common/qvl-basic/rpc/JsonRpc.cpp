/*
 * Builds JSON-RPC frames as text and moves them over a non-blocking packet socket, cut into pieces
 * of packetSize_ bytes and joined again by packet length alone. The request, result and error
 * forms all end in the three-argument send(), which wraps the body with frame() and writes it
 * piece by piece; readMessage() does the reverse. Replies to a message go to its return
 * descriptor, requests to sockFd_. Failures come back as false or null, and errno is kept across
 * the logging of a failed transfer because callers act on it.
 */
#include "vantor-common/qvl-basic/rpc/JsonRpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"
#include "vantor-common/qvl-basic/time/Clock.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {

// Passes false because requestBody() and errorBody() write the surrounding quotes themselves.
std::string escaped(const std::string& text) {
  std::ostringstream out;
  JsonUtil::encodeString(text, out, false);
  return out.str();
}

// Waits for the events on fd for up to timeout microseconds on the process
// clock, resuming after signals; poll has no limit on descriptor numbers.
bool waitFor(int fd, short events, long timeout) {
  const long deadline = get_monotonic_time() + timeout;
  for (;;) {
    // The deadline is fixed before the loop, so repeated signals cannot stretch the wait; a
    // timeout of 0 or less fails without polling.
    if (deadline - get_monotonic_time() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int rc = qvl::waitReadable({&entry, 1}, deadline);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

JsonRpcCommon::JsonRpcCommon(const std::string& path) {
  setAddr(path);
  std::string conf;
  ProfileUtils::file_in_current(conf, "vantor.conf");
  // Any non-empty value turns tracing on, whatever it says.
  verbose_ = !ConfigUtils::getConfigValue(conf, "jrpc_verbose").empty();
}

JsonRpcCommon::~JsonRpcCommon() = default;

void JsonRpcCommon::setAddr(const std::string& path) {
  // An empty path leaves the earlier address in place.
  if (path.empty()) return;
  sockPath_ = path;
  memset(&sockAddr_, 0, sizeof sockAddr_);
  sockAddr_.sun_family = AF_UNIX;
  // Linux gives sun_path 108 bytes; copying at most 107 leaves the last one zero from the memset,
  // which ends the string.
  memcpy(sockAddr_.sun_path, path.data(), std::min(path.size(), kPathMax));
}

bool JsonRpcCommon::createSocket() {
  // Sequenced packets keep their boundaries, which readMessage() needs to see where a frame ends.
  sockFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
  if (sockFd_ < 0) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcCommon::createSocket socket error")
        .addSocketErrno();
  } else {
    int on = 1;
    if (setsockopt(sockFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcCommon::createSocket setsockopt error")
          .addSocketErrno();
      closeSocket();
    }
  }
  if (verbose_)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcCommon::createSocket()")
        .add("_sock_fd", sockFd_);
  return sockFd_ >= 0;
}

bool JsonRpcCommon::closeSocket() {
  // The -1 test makes a second close harmless, as when a client disconnects and is then destroyed.
  if (sockFd_ != -1) OSUtils::closesocket(sockFd_);
  sockFd_ = -1;
  return true;
}

std::string JsonRpcCommon::requestBody(const std::string& method, const std::string& params) {
  std::string body = "\"method\":\"" + escaped(method) + "\"";
  // The parameters go in unescaped, so they must already be valid JSON; only the method name is
  // escaped.
  if (!params.empty()) body += ",\"params\":" + params;
  return body;
}

std::string JsonRpcCommon::resultBody(const std::string& result) {
  // The result must be JSON text too: a plain string has to bring its own quotes.
  return "\"result\":" + result;
}

std::string JsonRpcCommon::errorBody(int code, const std::string& message) {
  return "\"error\": {\"code\":" + std::to_string(code) + ",\"message\": \"" + escaped(message) + "\"}";
}

std::string JsonRpcCommon::frame(int id, const std::string& body) {
  std::string text = "{\"jsonrpc\":\"2.0\",";
  text += body;
  // An id of 0 or less is left out, which makes a request a notification. Id 7 with method "ping"
  // and no parameters gives {"jsonrpc":"2.0","method":"ping","id":7}.
  if (id > 0) text += ",\"id\":" + std::to_string(id);
  text += '}';
  return text;
}

bool JsonRpcCommon::send(int id, const std::string& body, int fd) {
  std::string text = frame(id, body);
  if (verbose_)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcCommon::send()")
        .add("total length", text.size())
        .add("id", id)
        .add("fd", fd);
  // A frame of 131072 bytes becomes 131073 and travels as one full packet and one of a single
  // byte, so the reader does not wait for more. JSON ignores the blank after the closing brace.
  if (text.size() % size_t(packetSize_) == 0) text += ' ';
  size_t done = 0;
  while (done < text.size()) {
    const size_t piece = std::min(size_t(packetSize_), text.size() - done);
    // Never block and never raise SIGPIPE: a peer that does not take the
    // packet within the bound fails the write, one that left gives EPIPE.
    const ssize_t n = ::send(fd, text.data() + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The same piece is tried again, as done has not moved. Each wait gets the full packetWait_,
    // so the bound holds for a packet and not for the whole frame.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, packetWait_)) continue;
    if (n < 0) {
      // Logging may change errno, and JsonRpcClient::sendRequest() tests it for EPIPE to decide on
      // a reconnect.
      const int err = errno;
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcCommon::send() error")
          .add("message", text)
          .addSocketErrno();
      errno = err;
      return false;
    }
    if (verbose_)
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcCommon::send()").add("bytes sent", n);
    if (size_t(n) < piece)
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN, "send warning").add("requested", piece).add("sent", n);
    done += size_t(n);
  }
  return true;
}

bool JsonRpcCommon::send(int id, const std::string& body) {
  return send(id, body, sockFd_);
}

bool JsonRpcCommon::sendRequest(int id, const std::string& method, const std::string& params) {
  return send(id, requestBody(method, params));
}

bool JsonRpcCommon::sendNotification(const std::string& method, const std::string& params) {
  // Id 0 makes frame() leave the id out. The call stays within this class, so a client's
  // notification does not get the reconnect that its requests do.
  return sendRequest(0, method, params);
}

bool JsonRpcCommon::sendResult(int id, const std::string& result, int fd) {
  return send(id, resultBody(result), fd);
}

bool JsonRpcCommon::sendError(int id, int code, const std::string& message, int fd) {
  return send(id, errorBody(code, message), fd);
}

bool JsonRpcCommon::sendResult(JsonRpcMessage* message, const std::string& result) {
  return sendResult(message->getMessageId(), result, message->getReturnFd());
}

bool JsonRpcCommon::sendError(JsonRpcMessage* message, int code, const std::string& text) {
  return sendError(message->getMessageId(), code, text, message->getReturnFd());
}

bool JsonRpcCommon::hasMessage(long timeout, int fd) {
  pollfd entry{fd, POLLIN, 0};
  // Fixed once, so a wait resumed after a signal only gets the time that remains.
  const long deadline = get_monotonic_time() + timeout;
  for (;;) {
    const int rc = qvl::waitReadable({&entry, 1}, deadline);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcCommon::hasMessage select error")
          .addSocketErrno();
      return false;
    }
  }
}

JsonRpcMessage* JsonRpcCommon::readMessage(long timeout, int fd) {
  // Without a wait, the recv below fails with EAGAIN when nothing has arrived, and the result is
  // null.
  if (timeout >= 1 && !hasMessage(timeout, fd)) return nullptr;
  std::vector<char> buffer(size_t(packetSize_), 0);
  std::string text;
  bool more = false;  // a full packet came: the frame goes on
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The rest of a frame may still be on its way: wait for it, within bounds.
    if (n < 0 && more && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, packetWait_))
      continue;
    if (verbose_)
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcCommon::recv()").add("bytes received", n);
    // Zero means the peer has closed; any packets of an unfinished frame are discarded with it.
    if (n == 0) return nullptr;
    if (n < 0) {
      const int err = errno;
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcCommon::recv() error").addSocketErrno();
      errno = err;
      return nullptr;
    }
    // Checked before the append, so text never grows past maxFrame_. The rest of the frame stays
    // unread in the socket, which is why the connection cannot be used further.
    if (text.size() + size_t(n) > maxFrame_) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN, "JsonRpcCommon frame too large, dropped")
          .add("fd", fd)
          .add("bytes", text.size() + size_t(n))
          .add("limit", maxFrame_);
      errno = EMSGSIZE;
      return nullptr;
    }
    text.append(buffer.data(), size_t(n));
    more = n == packetSize_;
    if (!more) break;
  }
  // The message ends at the first NUL; bytes after it do not reach the parser.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return new JsonRpcMessage(text, fd);
}
