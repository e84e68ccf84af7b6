// The agent's local JSON-RPC socket of the test profile, where the plug-in
// finds it inside private mounts.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace plugintest {

inline constexpr char kAgentSocket[] = "/opt/qvl/profiles/p1/velomar.sock";

// The server accepts connections (its socket file appears a moment before).
inline bool agentSocketListening() {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kAgentSocket);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace plugintest
