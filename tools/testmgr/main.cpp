// velomar-testmgr: the test manager as a program of its own, for the
// two-device demo and for tests that run the agent as a separate process.
// It makes a certificate authority (with an authority file, the one it kept
// from its last start), writes each device's TLS files, listens
// as asked, answers the manager protocol and prints every message. With a
// site it also writes each device's managed profile and serves the channels
// that let the devices' hosts reach each other; a control socket changes
// channels while the agents run.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ManagedHost.h"
#include "testmgr/ManagedDevice.h"
#include "testmgr/TestManager.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

using namespace velomar::testmgr;

namespace {

// Goes to standard error with exit code 2 when the arguments are wrong, and to standard output
// with code 0 for --help. The option loop in main parses by hand, so a change there has to be made
// here too.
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
    "  --web PATH=FILE            the web interface answers granted requests for PATH with FILE\n"
    "                             (on every listener; --tls ones then also accept clients without a\n"
    "                             certificate, which must show a live session's cookie and HIT)\n"
    "  --ready FILE               write the listeners' addresses as JSON once listening\n"
    "  --site FILE                managed devices described in FILE (JSON, see below): writes each\n"
    "                             one's profile and certificate and serves the channels between them\n"
    "  --authority FILE           write the authority the manager's certificate comes from (PEM),\n"
    "                             for a device's \"ca-certs\" folder; its keys and the manager's are\n"
    "                             kept beside it (FILE with \".key\" for \".pem\", mode 0600) and used\n"
    "                             again at the next start, so that devices trusting FILE accept the\n"
    "                             manager after a restart\n"
    "  --control PATH             unix socket taking one line a connection:\n"
    "                               set CHANNEL JSON | update CHANNEL JSON | remove CHANNEL\n"
    "                             answered \"ok\" or \"error: ...\"\n"
    "Runs until SIGINT or SIGTERM; prints one line per message (\"<-\" received, \"->\" sent).\n"
    "\n"
    "A site: {\"devices\": [{\"name\": \"a\", \"folder\": DIR, \"device_id\": ID, \"underlay\": ADDR,\n"
    "                        \"host\": ADDR, \"peer_id\": N}, ...], \"overlay_mtu\": 1400}\n"
    "Each device's profile goes to DIR/qvl/profiles/default/, its manager being the first --tls\n"
    "or --zerocert listener. A device of your own has \"public_key\": FILE (its key's public half,\n"
    "PEM) instead of \"folder\": the manager then writes no profile and knows it by that key. The\n"
    "devices' own hosts form group 1, all hosts group 2, and each device's policy joins the two on\n"
    "overlay 1. Each device's attributes carry \"overlay_mtu\" (default 1400; null: none set), as a\n"
    "manager's do. The ready file and standard output name each device's uid and HIT.\n"
    "\n"
    "Clients of a running agent or manager (each prints the answer and exits):\n"
    "  velomar-testmgr --send PATH LINE             one line to a control socket\n"
    "  velomar-testmgr --ask SOCKET METHOD [PARAMS] a method on an agent's JSON-RPC socket\n";

// Cuts at the last colon, so the colons of an IPv6 host stay in the host: "[::1]:443" gives "::1"
// and 443. Port 0 passes, 65536 is refused, and text that is no number makes stoul throw, which
// ends as false. On false, host may already have been overwritten.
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

// A message with a fault is shown by its raw text, since its parsed fields may not hold anything
// useful. Other messages show verb, id, the session id if there is one, and the body.
std::string line(const Record& r) {
  std::ostringstream out;
  out << (r.fromAgent ? "<- " : "-> ") << r.conn << " ";
  if (!r.msg.fault.empty()) {
    out << "fault=" << r.msg.fault << " " << r.msg.raw.substr(0, 200);
    // Raw text can bring its own line ends. They are taken off the end here because the caller
    // adds one.
    std::string s = out.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  out << r.msg.verb << " " << r.msg.id;
  if (!r.msg.sessionId.empty()) out << " " << r.msg.sessionId;
  // A protobuf body is shown by its size alone, so 48 bytes print as "@48".
  out << " " << (r.msg.isProto ? "@" + std::to_string(r.msg.protoBytes.size()) : r.msg.json.dump());
  return out.str();
}

// One entry of the site file with what is worked out from it. Exactly one of folder and publicKey
// is filled, and installSite chooses by that whether it issues an identity or reads one. The
// managed member holds pointers to identities, its own and the next device's, so entries must stay
// where they are once those are set.
struct SiteDevice {
  std::string name, folder, publicKey, deviceId, underlay, host;
  long peerId = 0;
  Credential identity;
  ManagedDevice managed;
};

// Missing, not a string and empty all count as absent, the same test by which field() throws.
bool hasField(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() && !j[key].get<std::string>().empty();
}

std::string field(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string() || j[key].get<std::string>().empty())
    throw std::runtime_error(std::string("site device without \"") + key + "\"");
  return j[key].get<std::string>();
}

// The UID the executable derives from the device id in its profile.
std::string uidFor(const std::string& profile) {
  ::setenv("QVL_CONFIG_DIR", profile.c_str(), 1);
  // The variable is set for the whole process, and values cached from an earlier profile would
  // otherwise answer for this one.
  DeviceUtils::resetCachedVars();
  const std::string uid = DeviceUtils::getQTF_UID();
  ::unsetenv("QVL_CONFIG_DIR");
  // Dropped again so that nothing read from this profile outlives the call.
  DeviceUtils::resetCachedVars();
  if (uid.empty()) throw std::runtime_error("no uid for the profile " + profile);
  return uid;
}

// The UID of a device whose profile is not here: derived the same way, from
// a scratch profile holding its ID alone.
std::string uidForId(const std::string& deviceId) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char scratch[] = "/tmp/velomar-testmgr-uid.XXXXXX";
  if (::mkdtemp(scratch) == nullptr) throw std::runtime_error("no scratch folder for a uid");
  // File names are appended to the profile path directly, so it has to end in a slash.
  const std::string profile = std::string(scratch) + "/";
  try {
    writeFileOrThrow(profile + "device_id", deviceId + "\n");
    const std::string uid = uidFor(profile);
    std::filesystem::remove_all(scratch);
    return uid;
  } catch (...) {
    // The folder goes on failure too, for instance when uidFor finds no UID, and the error then
    // passes on to the caller.
    std::filesystem::remove_all(scratch);
    throw;
  }
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What each device's attributes say of the overlay MTU: a manager sets one
// (the device's plug-in takes it at run time); null says none is set.
Json siteOverlayMtu(const Json& site, const std::string& file) {
  // Only a missing key gives the default. A null that is written out is returned as null and ends
  // up in the attributes as such.
  if (!site.contains("overlay_mtu")) return 1400;
  const Json& mtu = site["overlay_mtu"];
  if (mtu.is_null()) return mtu;
  // 0 and 1280 to 65535 pass, so 1279 is refused, and so is 1400.0, which is not an integer in
  // JSON.
  if (!mtu.is_number_integer() ||
      (mtu.get<long>() != 0 && (mtu.get<long>() < 1280 || mtu.get<long>() > 65535)))
    throw std::runtime_error("site " + file + ": \"overlay_mtu\" is not null, 0 or 1280 to 65535");
  return mtu;
}

// Writes the devices' profiles and sets every channel, key and certificate
// the manager serves them, as the two-device test of the executable does.
std::vector<SiteDevice> installSite(const std::string& file, const std::string& managerUri, TestManager& mgr,
                                    const TestPki& pki) {
  std::ifstream in(file);
  // Parsing without exceptions yields a value that is no object when the file is missing or
  // malformed, so the check below reports those cases as well.
  const Json site = Json::parse(in, nullptr, false);
  if (!site.is_object() || !site.contains("devices") || !site["devices"].is_array() ||
      site["devices"].empty())
    throw std::runtime_error("site " + file + ": no \"devices\" array");
  std::vector<SiteDevice> devices;
  // This first pass only reads and checks. A mistake in the last device is therefore found before
  // a profile is written or a channel set for the first.
  for (const Json& d : site["devices"]) {
    if (!d.is_object()) throw std::runtime_error("site " + file + ": a device is no object");
    SiteDevice s;
    s.name = field(d, "name");
    // Equal answers mean both fields or neither, and both cases are refused.
    if (hasField(d, "folder") == hasField(d, "public_key"))
      throw std::runtime_error("site device " + s.name + " needs either \"folder\" or \"public_key\"");
    if (hasField(d, "folder"))
      s.folder = field(d, "folder");
    else
      s.publicKey = field(d, "public_key");
    s.deviceId = field(d, "device_id");
    s.underlay = field(d, "underlay");
    s.host = field(d, "host");
    if (!d.contains("peer_id") || !d["peer_id"].is_number_integer() || d["peer_id"].get<long>() <= 0)
      throw std::runtime_error("site device " + s.name + " without a positive \"peer_id\"");
    s.peerId = d["peer_id"].get<long>();
    // Compares with the devices accepted so far, which is enough to catch a repeat wherever it
    // stands. Folders, hosts and underlay addresses are not compared.
    for (const SiteDevice& other : devices)
      if (other.name == s.name || other.peerId == s.peerId || other.deviceId == s.deviceId)
        throw std::runtime_error("site device " + s.name + " repeats a name, peer id or device id");
    devices.push_back(std::move(s));
  }
  // Checked before the next loop starts writing profiles.
  const Json overlayMtu = siteOverlayMtu(site, file);
  // The second pass gives every device its identity and UID. It has to finish before the pass
  // after it, where a device takes the UID of the one that follows it in the list.
  for (SiteDevice& s : devices) {
    s.managed.peerId = s.peerId;
    if (!s.publicKey.empty()) {
      // A device of your own: its key pair is its own, its profile not here.
      try {
        s.identity = publicKeyCredential(readWhole(s.publicKey));
        (void)s.identity.hit();
      } catch (const std::exception& e) {
        throw std::runtime_error("site device " + s.name + ": " + s.publicKey + ": " + e.what());
      }
      // The UID comes from the device ID and not from the key, so a scratch profile with that ID
      // is enough.
      s.managed.uid = uidForId(s.deviceId);
      continue;
    }
    // The configuration plug-in loads the host identity only from a
    // certificate that names the device.
    s.identity = pki.intermediate().issue(s.deviceId);
    const std::string profile = s.folder + "/qvl/profiles/default/";
    velomar::test::writeTextFile(s.folder + "/qvl/profiles/.current", "default\n");
    velomar::test::writeManagedProfile(
        profile, {.deviceId = s.deviceId, .managerUri = managerUri, .identity = &s.identity, .pki = &pki});
    // Comes after writeManagedProfile because the UID is read from the profile just written.
    s.managed.uid = uidFor(profile);
  }
  Json group = Json::object();
  for (size_t i = 0; i < devices.size(); ++i) {
    // With three devices the second peers run 0 to 1, 1 to 2 and 2 back to 0. With two, each is
    // the other's, and a single device becomes its own.
    SiteDevice& s = devices[i];
    // Each device's second peer is the next one: its channel and keys are served too.
    const SiteDevice& next = devices[(i + 1) % devices.size()];
    s.managed.secondPeerId = next.peerId;
    s.managed.secondUid = next.managed.uid;
    // These pointers lead into the elements of the devices vector, so nothing may be added to it
    // or removed from it from here on. Returning the vector leaves its elements in place.
    s.managed.self = &s.identity;
    s.managed.second = &next.identity;
    group["m" + std::to_string(i + 1)] = {{"peer_id", s.peerId}, {"ip", s.host + "/32"}};
  }
  // Runs before the setChannel calls below, so that the site's own values are the last ones
  // written to any channel both of them set.
  for (const SiteDevice& s : devices) s.managed.install(mgr);
  mgr.setChannel("overlay:1:attributes", {{"name", "site"}, {"enabled", true}});
  mgr.setChannel(ManagedDevice::group(2), group);
  for (const SiteDevice& s : devices) {
    Json own = s.managed.ownAttributes();
    // Added to the attributes that ownAttributes() returns, replacing any "advanced_networking"
    // already there as a whole.
    own["advanced_networking"] = {{"overlay_mtu", overlayMtu}};
    mgr.setChannel(s.managed.own("attributes"), own);
    // The host is listed in group 1 here, while the group 2 channel set above lists the hosts of
    // all devices. The policy below names both groups.
    mgr.setChannel(s.managed.own("devices"), {{"d1", {{"ip", s.host + "/32"}, {"dg", Json::array({1})}}}});
    mgr.setChannel(s.managed.own("policy"),
                   {{"p1", {{"device_groups", Json::array({1, 2})}, {"overlay", 1}}}});
    Json peer = s.managed.peerAttributes(false);
    // The inner Json makes an object of the two pairs and Json::array wraps it, so the value is a
    // list with one address in it.
    peer["underlay_ips"] = Json::array({Json{{"ip", s.underlay}, {"priority", 1}}});
    peer["enabled"] = true;
    mgr.setChannel(s.managed.peer(), peer);
  }
  return devices;
}

// One control line: "set|update CHANNEL JSON" or "remove CHANNEL".
std::string control(TestManager& mgr, const std::string& text) {
  // The stream takes two words and leaves the rest of the line as it is, so the JSON may contain
  // spaces. In "set a {"x": 1}" the channel is "a" and everything after it is the data.
  std::istringstream in(text);
  std::string verb, channel;
  in >> verb >> channel;
  // Tested before the verb, so a lone unknown word is answered with "no channel".
  if (channel.empty()) return "error: no channel";
  if (verb == "remove") {
    mgr.removeChannel(channel);
    return "ok";
  }
  if (verb != "set" && verb != "update") return "error: unknown command " + verb;
  std::string rest;
  std::getline(in, rest);
  const Json data = Json::parse(rest, nullptr, false);
  // Also covers a line without any data, because empty text does not parse to an object.
  if (!data.is_object()) return "error: no JSON object";
  if (verb == "set")
    mgr.setChannel(channel, data);
  else
    mgr.pushUpdate(channel, data);
  return "ok";
}

// Fills addr for bind or connect and returns a new socket that the caller must close. -1 stands
// for a path that is too long as well as for a failed socket call.
int unixSocket(const std::string& path, sockaddr_un& addr) {
  // The terminating null must fit too, so a path as long as the array is already refused.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int listenControl(const std::string& path) {
  sockaddr_un addr;
  const int fd = unixSocket(path, addr);
  if (fd < 0) throw std::runtime_error("control socket " + path + ": bad path");
  ::unlink(path.c_str());
  // The path was unlinked first because bind fails on one that exists, such as a socket file left
  // by a run that was killed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    // Taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("control socket " + path + ": " + why);
  }
  return fd;
}

// Reads one line from a control client (a second at most) and answers it.
void serveControl(int listener, TestManager& mgr) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string text;
  char buffer[4096];
  // Ends at a newline, when the client closes its side, or when a read fails or times out. It may
  // take in more than one line.
  for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  // Keeps the first line only. Without a newline, find gives npos and the whole text is kept, so a
  // command sent without a line end is still carried out.
  text = text.substr(0, text.find('\n'));
  std::string answer;
  // An exception becomes the client's answer. If it got out, it would reach the handler in main
  // and end the manager.
  try {
    answer = control(mgr, text);
  } catch (const std::exception& e) {
    answer = std::string("error: ") + e.what();
  }
  std::cout << "control " << text.substr(0, 200) << " -> " << answer << std::endl;
  answer += "\n";
  (void)!::write(fd, answer.data(), answer.size());
  ::close(fd);
}

int sendControl(const std::string& path, const std::string& text) {
  sockaddr_un addr;
  const int fd = unixSocket(path, addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "velomar-testmgr: cannot reach " << path << "\n";
    return 1;
  }
  const std::string out = text + "\n";
  std::string answer;
  if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
    char buffer[4096];
    // Reads until the other side closes, which serveControl does right after its answer.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  std::cout << answer;
  // An empty answer, as after a failed write, counts as failure, as does anything that does not
  // begin with "ok".
  return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

// The result of one method on an agent's local socket, printed as JSON.
int ask(const std::string& socket, const std::string& method, const std::string& params) {
  JsonRpcClient rpc(socket);
  if (!rpc.connect()) {
    std::cerr << "velomar-testmgr: cannot reach " << socket << "\n";
    return 1;
  }
  const int id = rpc.sendRequest(method, params);
  // If sending gives no positive id there is nothing to wait for, and the null reply leads to the
  // same message and exit code as a reply without an object as its "result".
  std::unique_ptr<JsonRpcMessage> reply(id > 0 ? rpc.receiveResult(id, 10'000'000) : nullptr);
  // A bare pointer obtained from reply, which is therefore kept until the result has been printed.
  const JsonHash* result = reply ? reply->getObjectValue("result") : nullptr;
  if (result == nullptr) {
    std::cerr << "velomar-testmgr: no result for " << method << "\n";
    return 1;
  }
  std::cout << result->toString() << std::endl;
  return 0;
}

// Where the authority's keys are kept: beside the authority, "x.pem" -> "x.key".
std::string keptKeysFile(const std::string& authority) {
  const std::string pem = ".pem";
  // Something must stand before the ending: "ca.pem" gives "ca.key" and "ca" gives "ca.key", but a
  // file named just ".pem" gives ".pem.key".
  const bool named = authority.size() > pem.size() && authority.ends_with(pem);
  return (named ? authority.substr(0, authority.size() - pem.size()) : authority) + ".key";
}

}  // namespace

int main(int argc, char** argv) {
  // The client forms are recognised only as the first argument and with the exact number of
  // arguments. Otherwise the option loop below meets --send or --ask and reports it as unknown.
  if (argc == 4 && std::string(argv[1]) == "--send") return sendControl(argv[2], argv[3]);
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--ask")
    return ask(argv[2], argv[3], argc == 5 ? argv[4] : "{}");
  // A listener as asked for, opened only after all options are read. The kind is kept as text
  // because --tls and --zerocert share one transport and must still be told apart in the ready
  // file.
  struct Want {
    ListenerOptions options;
    std::string kind;
  };
  std::vector<Want> wants;
  std::vector<std::pair<std::string, std::string>> devices, channels, webReplies;
  std::string netns, readyFile, siteFile, controlPath, authorityFile;
  bool auth = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // Moves i on to the value, so a branch may call it only after testing hasValue, and only once.
    // An option whose value is missing matches no branch and is reported as unknown.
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
      // Copies the namespace as it stands at this point, so a --netns affects the listeners after
      // it and not those before.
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
      // The first colon separates, so a pass phrase may contain colons but the folder may not:
      // "/d:a:b" gives "/d" and "a:b".
      const size_t colon = v.find(':');
      devices.emplace_back(v.substr(0, colon), colon == std::string::npos ? "" : v.substr(colon + 1));
    } else if (arg == "--channel" && hasValue) {
      const std::string v = value();
      // The first "=" separates, so the file name may contain more of them.
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "bad --channel\n" << kUsage;
        return 2;
      }
      channels.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--web" && hasValue) {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || v[0] != '/') {
        std::cerr << "bad --web\n" << kUsage;
        return 2;
      }
      webReplies.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--auth") {
      auth = true;
    } else if (arg == "--ready" && hasValue) {
      readyFile = value();
    } else if (arg == "--authority" && hasValue) {
      authorityFile = value();
    } else if (arg == "--site" && hasValue) {
      siteFile = value();
    } else if (arg == "--control" && hasValue) {
      controlPath = value();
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

  // Blocked before the manager is made, because threads started later inherit the mask. The
  // signals then stay pending until the main loop asks for them, instead of ending the process
  // with its socket file still there.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Declared outside the try block so that the handler can tell whether there is a socket file to
  // remove.
  int controlFd = -1;
  try {
    // One set for the devices, the site's profiles and the manager; with
    // an authority file, the one its keys file keeps across restarts.
    std::optional<TestPki> kept;
    // The reference leads either to the shared set or into kept. Since kept is declared before
    // mgr, it is destroyed after it and the manager can use it to the end.
    const TestPki& pki = authorityFile.empty() ? TestPki::shared()
                                               : kept.emplace(TestPki::keptIn(keptKeysFile(authorityFile)));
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
    // Channels and web replies are set before a listener opens, so the first client to connect
    // already finds them.
    for (const auto& [name, file] : channels) {
      std::ifstream in(file);
      Json data = Json::parse(in, nullptr, false);
      if (!data.is_object()) {
        std::cerr << "channel " << name << ": " << file << " holds no JSON object\n";
        return 2;
      }
      mgr.setChannel(name, data);
    }
    for (const auto& [path, file] : webReplies) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::cerr << "web reply " << path << ": cannot read " << file << "\n";
        return 2;
      }
      mgr.setWebReply(path, 200, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    Json ready{{"manager_hit", pki.manager().hitText()}, {"listeners", Json::array()}};
    std::string managerUri;
    for (Want& w : wants) {
      w.options.server = &pki.manager();
      w.options.trusted = pki.trustedClientCas();
      // Only listeners that insist on a certificate are relaxed, and only when there are web
      // replies. A --zerocert listener keeps asking for none.
      if (!webReplies.empty() && w.options.clientAuth == ClientAuth::Require)
        w.options.clientAuth = ClientAuth::Optional;
      Listener& l = mgr.listen(w.options);
      // The address and port are read back from the listener and not taken from the options, so
      // the ready file tells what is in use.
      ready["listeners"].push_back({{"kind", w.kind}, {"address", l.address()}, {"port", l.port()}});
      std::cout << "listening " << w.kind << " " << l.address() << " " << l.port() << std::endl;
      if ((w.kind == "tls" || w.kind == "zerocert") && managerUri.empty()) {
        const bool v6 = l.address().find(':') != std::string::npos;
        managerUri =
            "https://" + (v6 ? "[" + l.address() + "]" : l.address()) + ":" + std::to_string(l.port());
      }
    }
    // Has to follow the listeners, because the manager's address goes into each profile that is
    // written.
    if (!siteFile.empty()) {
      if (managerUri.empty()) throw std::runtime_error("a site needs a --tls or --zerocert listener");
      ready["devices"] = Json::object();
      for (const SiteDevice& s : installSite(siteFile, managerUri, mgr, pki)) {
        ready["devices"][s.name] = {
            {"uid", s.managed.uid}, {"hit", s.identity.hitText()}, {"peer_id", s.peerId}};
        std::cout << "site " << s.name << " uid " << s.managed.uid << " hit " << s.identity.hitText()
                  << std::endl;
      }
    }
    if (!authorityFile.empty()) writeFileOrThrow(authorityFile, pki.root().credential().certPem());
    if (!controlPath.empty()) controlFd = listenControl(controlPath);
    // Written last, so that whoever waits for this file finds the listeners, profiles, authority
    // file and control socket in place.
    if (!readyFile.empty()) writeFileOrThrow(readyFile, ready.dump() + "\n");

    // The number of records already printed. It serves as an index into the list that records()
    // returns, so it relies on that list only growing at its end.
    size_t shown = 0;
    for (;;) {
      pollfd p{controlFd, POLLIN, 0};
      // Each round lasts up to 200 ms, in poll or, without a control socket, in the sleep. That is
      // about how long a message or a stop signal can wait, while a control client ends the wait
      // early.
      if (controlFd < 0 || ::poll(&p, 1, 200) <= 0) {
        if (controlFd < 0) ::usleep(200 * 1000);
      } else {
        serveControl(controlFd, mgr);
      }
      // A zero timeout makes this a look at pending signals without waiting.
      const timespec now{0, 0};
      const int sig = sigtimedwait(&stop, nullptr, &now);
      // Fetched after the signal check and printed before the loop ends, so messages recorded up
      // to the stop signal still appear.
      const auto records = mgr.records();
      for (; shown < records.size(); ++shown) std::cout << line(records[shown]) << std::endl;
      if (sig == SIGINT || sig == SIGTERM) break;
    }
  } catch (const std::exception& e) {
    std::cerr << "velomar-testmgr: " << e.what() << "\n";
    // The early returns with code 2 need no such step, as they all come before the control socket
    // is opened.
    if (controlFd >= 0) ::unlink(controlPath.c_str());
    return 1;
  }
  if (controlFd >= 0) {
    ::close(controlFd);
    ::unlink(controlPath.c_str());
  }
  return 0;
}
