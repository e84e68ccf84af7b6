// The test websocket relay as a process of its own, for the end-to-end
// test: listens until SIGTERM or SIGINT.
//   velomar-wsrelay <address> <port> <certificate name> <trust store folder>
// The issuing CA goes into the trust store folder, hashed as OpenSSL looks
// it up; "ready" is printed once the relay listens.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Background.h"
#include "WsRelayServer.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <address> <port> <certificate name> <trust store folder>\n", argv[0]);
    return 2;
  }
  sigset_t set = velomar::test::blockStopSignals();
  velomar::test::WsRelayServer::Options options;
  options.address = argv[1];
  options.port = std::atoi(argv[2]);
  options.name = argv[3];
  velomar::test::WsRelayServer relay(options);
  relay.writeTrustStore(argv[4]);
  std::printf("ready %d\n", relay.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&set, &signal);
  std::printf("forwarded %zu messages\n", relay.received().size());
  return 0;
}
