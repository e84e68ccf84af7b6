// The test DNS server as a process of its own, for the end-to-end tests:
// answers A questions for the given names on UDP port 53 of one address
// inside a network namespace, until SIGTERM or SIGINT.
//   velomar-dnsserver <netns> <address> <name>=<IPv4 address>...
// "ready" is printed once it listens, then "asked <name> <count>" as
// questions come.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "Background.h"
#include "DnsTestServer.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <netns> <address> <name>=<IPv4 address>...\n", argv[0]);
    return 2;
  }
  sigset_t set = velomar::test::blockStopSignals();
  velomar::test::DnsTestServer dns(argv[1], argv[2]);
  for (int i = 3; i < argc; ++i) {
    const std::string rule = argv[i];
    const size_t eq = rule.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "not name=address: %s\n", argv[i]);
      return 2;
    }
    dns.setRule(
        rule.substr(0, eq), 1,
        {velomar::test::DnsTestServer::Reply::Answers, {velomar::test::dnsA(rule.substr(eq + 1), 300)}});
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Each question is told as it comes: "asked <name> <count>".
  std::map<std::string, int> told;
  const timespec tick{0, 100'000'000};
  for (;;) {
    for (int i = 3; i < argc; ++i) {
      const std::string rule = argv[i];
      const std::string name = rule.substr(0, rule.find('='));
      const int asked = dns.queries(name, 1);
      if (asked != told[name]) {
        told[name] = asked;
        std::printf("asked %s %d\n", name.c_str(), asked);
        std::fflush(stdout);
      }
    }
    if (sigtimedwait(&set, nullptr, &tick) > 0) return 0;
  }
}
