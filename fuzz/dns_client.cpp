// Outside "dns" objects (from the manager's attributes channels) through the
// HIP configuration feature's DNS client. The first byte picks the kind
// (bit 0: per-client) and sets (bit 1) or removes (bit 2) the
// follows-tunnel key; the rest is the object's JSON. The process has a
// network namespace of its own holding "hip1", so the settings go all the
// way to a stand-in busctl, the only one on PATH, which records its words.
// After each input: the servers below each stored count are IPv4
// addresses, and busctl got only numbers and plain names.
#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/features/HipConfigFeature.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

// The feature pauses a second before each change of the host: not here.
class FuzzClock : public qvl::Clock {
 public:
  int64_t monotonicTicks() const override { return 1'000'000'000; }
  int64_t wallTicks() const override { return 1'700'000'000'000'000; }
  void sleepMicros(int64_t) const override {}
};

FuzzClock fuzzClock;

const std::string& argsFile() {
  static const std::string path = [] {
    quietLogging();
    const std::string& dir = fuzzWorkFolder("dns_client");
    // Without the rights for a namespace the link is missing and nothing
    // reaches busctl; the state checks still hold.
    if (::unshare(CLONE_NEWNET) == 0)
      (void)std::system("ip link add hip1 type veth peer name hip1p >/dev/null 2>&1");
    const std::string bin = dir + "/bin";
    ::mkdir(bin.c_str(), 0700);
    const std::string args = dir + "/args";
    std::ofstream(bin + "/busctl") << "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >> '" << args << "'\n";
    ::chmod((bin + "/busctl").c_str(), 0700);
    ::setenv("PATH", bin.c_str(), 1);
    qvl::setClock(&fuzzClock);
    HipConfigFeaturePluggableImpl_ementation.setRegistred();
    return args;
  }();
  return path;
}

// Each busctl call's words, taken.
std::vector<std::vector<std::string>> calls() {
  std::vector<std::vector<std::string>> out(1);
  std::ifstream in(argsFile());
  for (std::string w; std::getline(in, w);) {
    if (w == "--") {
      out.emplace_back();
    } else {
      out.back().push_back(w);
    }
  }
  out.pop_back();
  ::unlink(argsFile().c_str());
  return out;
}

bool isIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool plain(const std::string& s, bool digitsOnly) {
  if (s.empty() || s.size() > 253) return false;
  for (unsigned char c : s)
    if (!(std::isdigit(c) || (!digitsOnly && (std::isalnum(c) || c == '-' || c == '.')))) return false;
  return true;
}

void checkStored(const char* prefix) {
  GlobalState& state = *GlobalState::getInstance();
  std::string text;
  if (!state.fetch(std::string(prefix) + ".count", text)) return;
  const long count = std::strtol(text.c_str(), nullptr, 10);
  for (long n = 0; n < count && n < 4096; ++n) {
    std::string server;
    if (state.fetch(std::string(prefix) + "." + std::to_string(n), server) && !isIPv4(server)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  argsFile();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::unique_ptr<JsonNode> node(
      JsonUtil::parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  const JsonHash* cfg = node ? node->asObject() : nullptr;
  if (cfg == nullptr) return 0;
  if (flags & 2) GlobalState::getInstance()->push("dns.dns_follows_tunnel", "1");
  if (flags & 4) GlobalState::getInstance()->clear("dns.dns_follows_tunnel");

  HipConfigFeaturePluggableImpl_ementation.configureDnsClient(cfg, (flags & 1) != 0);

  checkStored("dns.data.server");
  checkStored("dns.data.agent_server");
  for (const std::vector<std::string>& argv : calls()) {
    // call <service> <object> <interface> <method> <signature> <words...>
    if (argv.size() < 7) std::abort();
    const bool domains = argv[4] == "SetLinkDomains";
    for (size_t i = 6; i < argv.size(); ++i) {
      bool ok = plain(argv[i], true);
      if (domains && i == 8) ok = plain(argv[i], false);
      if (domains && i == 9) ok = argv[i] == "false";
      if (!ok) std::abort();
    }
  }
  return 0;
}
