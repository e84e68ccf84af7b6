/*
 * Runs the calling side over one connection: connect() opens it, sendRequest() returns an id, and
 * the receive methods read until a message with that id or a higher one arrives. receiveResult()
 * and receiveAllResults() share receiveLoop() and differ in who owns the skipped messages. The
 * loop relies on ids rising from request to request to tell when to stop. A reconnect gives up
 * whatever the old connection had not delivered.
 */
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace {
constexpr int kConnectWaits = 5;
constexpr char kHipSocket[] = "velomar.sock";
}  // namespace

JsonRpcClient::JsonRpcClient(const std::string& path) : JsonRpcCommon(path) {
  // Must follow the base constructor, which sets the one-second default. The ten seconds apply to
  // sending and to the later packets of a frame being read.
  packetWait_ = kClientPacketWaitMicros;
}

JsonRpcClient::~JsonRpcClient() {
  // Needed here because the base destructor does not close the socket.
  closeSocket();
}

bool JsonRpcClient::connect() {
  if (connected_) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_DEBUG, "JsonRpcClient::connect() already connected");
    return true;
  }
  if (verbose_) QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcClient::connect()");
  if (!createSocket()) return false;
  const sockaddr* addr = reinterpret_cast<const sockaddr*>(&sockAddr_);
  bool ok = ::connect(sockFd_, addr, kAddrLen) == 0;
  // The socket is non-blocking, so these two can mean "not yet"; other errors fail at once.
  if (!ok && (errno == EAGAIN || errno == EINPROGRESS)) {
    const OSUtils::PollState state =
        OSUtils::pollSocketIO(sockFd_, OSUtils::kPollWrite, kConnectWaits, nullptr);
    // Only these exact states pass; a further bit beside them counts as failure.
    ok = state == OSUtils::kPollWrite || state == (OSUtils::kPollRead | OSUtils::kPollWrite);
    if (!ok) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JSON RPC client failed to connect")
          .add("poll_result", std::to_string(state));
    } else {
      // Writable is not connected: a local listener with a full queue
      // refuses with EAGAIN and leaves the socket unconnected, yet writable.
      // Asking again tells the two apart.
      ok = ::connect(sockFd_, addr, kAddrLen) == 0 || errno == EISCONN;
    }
  }
  if (!ok) {
    // The caller says why the service cannot be reached, in its words.
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_DEBUG, "connect error")
        .add("addr", sockPath_)
        .addSocketErrno();
    // createSocket() overwrites sockFd_ without closing it, so a failed attempt must close its
    // descriptor before the next one.
    closeSocket();
    return false;
  }
  connected_ = true;
  return true;
}

bool JsonRpcClient::disconnect() {
  closeSocket();
  connected_ = false;
  return true;
}

void JsonRpcClient::dropOversized() {
  // The rest of a refused frame would read as frames of its own.
  if (errno == EMSGSIZE) disconnect();
}

int JsonRpcClient::sendRequest(const std::string& method, const std::string& params) {
  // A failed send still uses up its id; the receivers need rising ids, not an unbroken sequence.
  const int id = static_cast<int>(getNextId());
  if (JsonRpcCommon::sendRequest(id, method, params)) return id;
  if (errno != EPIPE) return -1;
  disconnect();
  if (!connect() || !JsonRpcCommon::sendRequest(id, method, params)) return -1;
  return id;
}

bool JsonRpcClient::receiveLoop(int id, long timeout, const char* text, std::vector<JsonRpcMessage*>* keep,
                                JsonRpcMessage** last) {
  const long start = get_monotonic_time();
  JsonRpcMessage* message = nullptr;
  do {
    // Frees the message skipped in the previous round, null in the first. The last one read is not
    // freed here but handed out through last.
    if (keep == nullptr) delete message;
    message = readMessage(timeout, sockFd_);
    if (message == nullptr) {
      dropOversized();
      break;
    }
    if (keep != nullptr) keep->push_back(message);
    if (verbose_)
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, text)
          .add("rx id", message->getMessageId())
          .add("id", id);
    // Each read gets the full timeout again: with 100, a message skipped at 90 and then silence
    // ends near 190.
    if (timeout > 0 && get_monotonic_time() - start > timeout) break;
  } while (message->getMessageId() < id);
  *last = message;
  // Waiting for id 5, a 3 is skipped, a 5 gives true and a 7 gives false. A matching message
  // counts even if the time ran out as it came.
  return message != nullptr && message->getMessageId() == id;
}

JsonRpcMessage* JsonRpcClient::receiveResult(int id, long timeout) {
  JsonRpcMessage* last = nullptr;
  if (receiveLoop(id, timeout, "receiveResult", nullptr, &last)) return last;
  // Frees a message that ended the loop with another id; after a failed read this is null.
  delete last;
  return nullptr;
}

bool JsonRpcClient::receiveAllResults(int id, long timeout, std::vector<JsonRpcMessage*>& messages) {
  JsonRpcMessage* last = nullptr;
  // last is not deleted, since messages already holds the same pointer.
  return receiveLoop(id, timeout, "receiveAllResults", &messages, &last);
}

JsonRpcMessage* JsonRpcClient::receiveNotification(const std::string& method, long timeout) {
  JsonRpcMessage* message = readMessage(timeout, sockFd_);
  if (message == nullptr) dropOversized();
  if (message == nullptr || method.empty() || message->getMessageMethod() == method) return message;
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "receiveNotification")
      .add("mismatch method", method)
      .add("msg_method", message->getMessageMethod());
  // The mismatch has already left the socket, so it is lost to later calls.
  delete message;
  return nullptr;
}

JsonRpcClient* JsonRpcClient::getConnectedInstance(const std::string& name, int retries) {
  std::string path;
  ProfileUtils::file_in_current(path, name);
  // A missing file fails at once, without using the retries.
  if (!FileUtils::pathExists(path)) return nullptr;
  JsonRpcClient* client = new JsonRpcClient(path);
  while (!client->connect()) {
    if (retries < 1) {
      QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_TRACE, "JsonRpcClient: Connection failed")
          .add("sock_name", name);
      delete client;
      return nullptr;
    }
    // With retries at 2 there are up to three attempts and two sleeps.
    --retries;
    OSUtils::qvlSleep(1);
  }
  return client;
}

JsonRpcClient* JsonRpcClient::getConnectedHipInstance(int retries) {
  return getConnectedInstance(kHipSocket, retries);
}

JsonRpcClient* JsonRpcClient::getConnectedVnm2Instance(int retries) {
  // Uses the same socket as getConnectedHipInstance(), over a connection of its own.
  return getConnectedInstance(kHipSocket, retries);
}
