// velomar-testmgr: the test manager as a program of its own, for the
// two-device demo and for tests that run the agent as a separate process.
// It makes a certificate authority, writes each device's TLS files, listens
// as asked, answers the manager protocol and prints every message.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testmgr/TestManager.h"

using namespace velomar::testmgr;

namespace {

const char* kUsage =
    "usage: velomar-testmgr [options]\n"
    "  --device DIR[:PASSPHRASE]  write a new device certificate and its TLS files into DIR\n"
    "  --netns NAME               open the listeners that follow inside this namespace\n"
    "  --tls ADDR:PORT            TLS listener requiring a client certificate\n"
    "  --zerocert ADDR:PORT       TLS listener without client certificate\n"
    "  --plain ADDR:PORT          plain TCP listener\n"
    "  --unix PATH                unix socket listener\n"
    "  --channel NAME=FILE        channel data: a JSON object read from FILE\n"
    "  --auth                     ask for a signed challenge at session start\n"
    "  --ready FILE               write the listeners' addresses as JSON once listening\n"
    "Runs until SIGINT or SIGTERM; prints one line per message (\"<-\" received, \"->\" sent).\n";

bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    const unsigned long p = std::stoul(text.substr(colon + 1));
    if (p > 65535) return false;
    port = static_cast<uint16_t>(p);
  } catch (...) {
    return false;
  }
  return !host.empty();
}

std::string line(const Record& r) {
  std::ostringstream out;
  out << (r.fromAgent ? "<- " : "-> ") << r.conn << " ";
  if (!r.msg.fault.empty()) {
    out << "fault=" << r.msg.fault << " " << r.msg.raw.substr(0, 200);
    std::string s = out.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  out << r.msg.verb << " " << r.msg.id;
  if (!r.msg.sessionId.empty()) out << " " << r.msg.sessionId;
  out << " " << (r.msg.isProto ? "@" + std::to_string(r.msg.protoBytes.size()) : r.msg.json.dump());
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  struct Want {
    ListenerOptions options;
    std::string kind;
  };
  std::vector<Want> wants;
  std::vector<std::pair<std::string, std::string>> devices, channels;
  std::string netns, readyFile;
  bool auth = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    auto value = [&]() { return std::string(argv[++i]); };
    if ((arg == "--tls" || arg == "--zerocert" || arg == "--plain") && hasValue) {
      Want w;
      w.kind = arg.substr(2);
      w.options.transport = arg == "--plain" ? Transport::Plain : Transport::Tls;
      if (arg == "--zerocert") w.options.clientAuth = ClientAuth::None;
      if (!splitHostPort(value(), w.options.address, w.options.port)) {
        std::cerr << "bad address for " << arg << "\n" << kUsage;
        return 2;
      }
      w.options.netns = netns;
      wants.push_back(w);
    } else if (arg == "--unix" && hasValue) {
      Want w;
      w.kind = "unix";
      w.options.transport = Transport::Unix;
      w.options.address = value();
      w.options.netns = netns;
      wants.push_back(w);
    } else if (arg == "--netns" && hasValue) {
      netns = value();
    } else if (arg == "--device" && hasValue) {
      const std::string v = value();
      const size_t colon = v.find(':');
      devices.emplace_back(v.substr(0, colon), colon == std::string::npos ? "" : v.substr(colon + 1));
    } else if (arg == "--channel" && hasValue) {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "bad --channel\n" << kUsage;
        return 2;
      }
      channels.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--auth") {
      auth = true;
    } else if (arg == "--ready" && hasValue) {
      readyFile = value();
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (wants.empty()) {
    std::cerr << "no listener asked for\n" << kUsage;
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    TestPki pki;
    int n = 0;
    for (const auto& [dir, phrase] : devices) {
      const Credential device = pki.intermediate().issue("device" + std::to_string(++n) + ".test");
      // Without a pass phrase the keystore falls back to the device ID; one is needed for the key file.
      pki.installDevice(dir, phrase.empty() ? "velomar-test" : phrase, false, &device);
      std::cout << "device " << dir << " hit " << device.hitText() << std::endl;
    }
    TestManager mgr(pki);
    SessionPolicy policy;
    policy.authCert = nullptr;
    if (auth) policy.mode = SessionPolicy::AuthRequired;
    mgr.setSessionPolicy(policy);
    for (const auto& [name, file] : channels) {
      std::ifstream in(file);
      Json data = Json::parse(in, nullptr, false);
      if (!data.is_object()) {
        std::cerr << "channel " << name << ": " << file << " holds no JSON object\n";
        return 2;
      }
      mgr.setChannel(name, data);
    }
    Json ready{{"manager_hit", pki.manager().hitText()}, {"listeners", Json::array()}};
    for (Want& w : wants) {
      w.options.server = &pki.manager();
      w.options.trusted = pki.trustedClientCas();
      Listener& l = mgr.listen(w.options);
      ready["listeners"].push_back({{"kind", w.kind}, {"address", l.address()}, {"port", l.port()}});
      std::cout << "listening " << w.kind << " " << l.address() << " " << l.port() << std::endl;
    }
    if (!readyFile.empty()) writeFileOrThrow(readyFile, ready.dump() + "\n");

    size_t shown = 0;
    for (;;) {
      const timespec wait{0, 200 * 1000 * 1000};
      const int sig = sigtimedwait(&stop, nullptr, &wait);
      const auto records = mgr.records();
      for (; shown < records.size(); ++shown) std::cout << line(records[shown]) << std::endl;
      if (sig == SIGINT || sig == SIGTERM) break;
    }
  } catch (const std::exception& e) {
    std::cerr << "velomar-testmgr: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
