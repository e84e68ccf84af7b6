// The test websocket relay as a process of its own, for the end-to-end
// test: listens until SIGTERM or SIGINT.
//   velomar-wsrelay <address> <port> <certificate name> <trust store folder>
//                   [--forward <address>:<port>] [--frames <bytes>]
// With --forward it relays the manager connection instead ("MAP2"): every
// websocket is carried to that address over a TCP connection of its own.
// With --frames what it sends goes in frames of that many bytes (a steady
// stream from the forwarding address in frames of exactly that size).
// The issuing CA goes into the trust store folder, hashed as OpenSSL looks
// it up; "ready" is printed once the relay listens.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Background.h"
#include "WsRelayServer.h"

int main(int argc, char** argv) {
  std::string forward;
  size_t frames = 0;
  bool usage = argc < 5;
  for (int i = 5; !usage && i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc)
      usage = true;
    else if (option == "--forward")
      forward = argv[i + 1];
    else if (option == "--frames")
      frames = std::strtoul(argv[i + 1], nullptr, 10);
    else
      usage = true;
  }
  const size_t colon = forward.rfind(':');
  if (usage || (!forward.empty() && colon == std::string::npos)) {
    std::fprintf(stderr,
                 "usage: %s <address> <port> <certificate name> <trust store folder> "
                 "[--forward <address>:<port>] [--frames <bytes>]\n",
                 argv[0]);
    return 2;
  }
  sigset_t set = velomar::test::blockStopSignals();
  velomar::test::WsRelayServer::Options options;
  options.address = argv[1];
  options.port = std::atoi(argv[2]);
  options.name = argv[3];
  if (!forward.empty()) {
    options.protocol = "MAP2";
    options.forward_address = forward.substr(0, colon);
    options.forward_port = std::atoi(forward.c_str() + colon + 1);
  }
  options.frame_size = frames;
  velomar::test::WsRelayServer relay(options);
  relay.writeTrustStore(argv[4]);
  std::printf("ready %d\n", relay.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&set, &signal);
  if (forward.empty())
    std::printf("forwarded %zu messages\n", relay.received().size());
  else
    std::printf("forwarded %d connections\n", relay.forwarded());
  return 0;
}
