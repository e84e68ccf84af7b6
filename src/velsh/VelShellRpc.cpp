// The shell's requests to the daemon: one kept client of the current
// profile's socket for every request and wait of the session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "velsh/VelShell.h"

namespace {

constexpr char kSocketName[] = "velomar.sock";

struct Target {
  const char* name;
  const char* service;
};

constexpr Target kTargets[] = {
    {"vnm2", "the device's agent"},
    {"hip", "the daemon"},
    {"vswitch", "the device's switch"},
};

}  // namespace

JsonRpcClient* VelShell::getJsonRpcClient(rpc_server kind) {
  std::string path;
  ProfileUtils::file_in_current(path, kSocketName);
  // A profile switched during the session has a socket of its own: the
  // client of the former profile would fail every request from then on.
  if (!rpcClient || path != rpcSocketPath) {
    rpcClient = std::make_shared<JsonRpcClient>(path);
    rpcSocketPath = path;
  }
  if (rpcClient->isConnected() || rpcClient->connect()) return rpcClient.get();
  const int index = kind >= RPC_VNM2 && kind <= RPC_VSWITCH ? kind : RPC_VNM2;
  printErr("error: ", unreachableAgentText(path, kTargets[index].service));
  return nullptr;
}

std::string unreachableAgentText(const std::string& socketPath, const std::string& service) {
  const std::string head = "cannot reach " + service + ": ";
  const std::string check = ". Check with \"service status\".";
  const std::string denied =
      head + "you lack the right to use " + socketPath + ". Run velsh as root or as the service's user.";
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0)
    return errno == EACCES ? denied : head + "it is not running (no socket " + socketPath + ")" + check;
  if (::access(socketPath.c_str(), R_OK | W_OK) != 0) return denied;
  return head + "it is not running or still starting (no answer on " + socketPath + ")" + check;
}

namespace {

std::string deniedText(const std::string& path, const std::string& what = "read") {
  return "you lack the right to " + what + " " + path + ". Run velsh as root or as the service's user.";
}

// Every key=value read takes the file's lock first: a lock file that is the
// service's alone (or a lock folder closed to the user) fails the read as
// surely as the file's own mode, and the view would show an empty device.
std::string deniedLock(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  std::string lock;
  FileUtils::makeLockFilename(lock, (cut == std::string::npos ? path : path.substr(cut + 1)) + ".lock");
  // Opened as a read's lock would be (and so made, as that read would).
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return std::string();
  }
  return errno == EACCES || errno == EPERM ? deniedText(lock) : std::string();
}

}  // namespace

std::string unreadableText(const std::vector<std::string>& paths,
                           const std::vector<std::string>& keyValueFiles) {
  for (const auto* list : {&paths, &keyValueFiles}) {
    for (const std::string& path : *list) {
      // A file that is not there is the command's own matter; one that is
      // there but hidden by its mode or its folder's is the user's rights.
      if (::access(path.c_str(), R_OK) != 0) {
        if (errno == EACCES) return deniedText(path);
        continue;
      }
      // Root takes every lock but a planted one, which the read reports.
      if (list == &paths || ::geteuid() == 0) continue;
      if (std::string denied = deniedLock(path); !denied.empty()) return denied;
    }
  }
  return std::string();
}

std::string unwritableText(const std::string& path) {
  // A file that is there is written in place; one that is not is made in
  // its folder.
  const size_t cut = path.find_last_of('/');
  const std::string target =
      ::access(path.c_str(), F_OK) == 0 || cut == std::string::npos ? path : path.substr(0, cut);
  if (::access(target.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM))
    return deniedText(path, "write");
  return "cannot write " + path;
}

bool VelShell::requireReadable(const std::vector<std::string>& paths,
                               const std::vector<std::string>& keyValueFiles) {
  const std::string denied = unreadableText(paths, keyValueFiles);
  if (denied.empty()) return true;
  printErr("error: ", denied);
  return false;
}

JsonRpcMessage* VelShell::sendJsonRpcRequest(const std::string& method, const std::string& params,
                                             long timeout, rpc_server kind) {
  JsonRpcClient* client = getJsonRpcClient(kind);
  if (client == nullptr) return nullptr;
  const int id = client->sendRequest(method, params);
  if (id < 0) return nullptr;
  return client->receiveResult(id, timeout);
}

JsonRpcMessage* VelShell::sendJsonRpcRequest(const std::string& target, const std::string& method,
                                             const std::string& params, long timeout) {
  for (int kind = RPC_VNM2; kind <= RPC_VSWITCH; ++kind) {
    if (target == kTargets[kind].name)
      return sendJsonRpcRequest(method, params, timeout, static_cast<rpc_server>(kind));
  }
  return nullptr;
}

JsonRpcMessage* VelShell::waitJsonRpcNotification(const std::string& method, long timeout, rpc_server kind) {
  JsonRpcClient* client = getJsonRpcClient(kind);
  if (client == nullptr) return nullptr;
  return client->receiveNotification(method, timeout);
}

bool VelShell::checkErrorResult(const JsonRpcMessage* reply, bool print) {
  if (reply == nullptr) {
    if (print) printErr("error: ", "failed to receive a response");
    return true;
  }
  const JsonHash* error = reply->getObjectValue("error");
  if (error == nullptr) return false;
  if (!print) return true;
  printErr("error: ", error->getStringValue("message") + " (" +
                          std::to_string(JsonRpcMessage::intMember(*error, "code")) + ")");
  return true;
}

const JsonHash* VelShell::getMessageResult(const JsonRpcMessage* reply, bool print) {
  if (checkErrorResult(reply, print)) return nullptr;
  const JsonHash* result = reply->getObjectValue("result");
  if (result == nullptr && print) printErr("error: ", "missing result");
  return result;
}
