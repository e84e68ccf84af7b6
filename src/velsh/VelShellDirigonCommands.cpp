#include "velsh/VelShellDirigonCommands.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/conn/MapServerInfo.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellDiagCommands.h"
#include "velsh/VelShellProfileCommands.h"

using lineedit::Color;

const char* const VelShellDirigonCommands::kUsage =
    "dirigon status                    - show Dirigon settings and status\n"
    "dirigon set <ip|host|url>[:port]  - set Dirigon URL(s) (default port is 8096)\n"
    "dirigon sync             - trigger reconnect to Dirigon in disconnected mode\n"
    "dirigon ping                      - test port 8096 or 443 connectivity\n";

namespace {

constexpr long kDirigonSecond = 1000000;
constexpr long kSyncTimeout = 3 * kDirigonSecond;
constexpr char kLocalRelay[] = "127.0.0.1:8096";
constexpr char kSrvPrefix[] = "map_uri=";

std::list<MapServerInfo> configuredManagers() {
  std::list<MapServerInfo> servers;
  M2Utils::loadConfig(DeviceUtils::getConfigPath("mapconfig.static"), servers);
  return servers;
}

std::string coloured(const VelShell& shell, Color colour, const std::string& text) {
  std::string on, off;
  shell.colorStr(colour, on);
  shell.colorStr(Color::DEFAULT, off);
  return on + text + off;
}

// Where a URL's user information begins and the '@' that ends it: the last
// one before the host, as clients read it. False without user information.
bool userInfo(const std::string& url, size_t& start, size_t& at) {
  const size_t scheme = url.find("://");
  start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#\"' \t\n\v\f\r", start), url.size());
  at = url.rfind('@', end == 0 ? 0 : end - 1);
  return at != std::string::npos && at >= start && at < end;
}

// A password is not for the screen: "user:secret@" shows as
// "user:<redacted>@", as in the support report.
std::string withoutPassword(const std::string& url) {
  size_t start = 0, at = 0;
  if (!userInfo(url, start, at)) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "<redacted>" + url.substr(at);
}

// A URL for the screen: without its password, its control bytes escaped.
std::string shownUrl(const std::string& url) {
  return escape_control_characters(withoutPassword(url));
}

// The manager's host: the one after the user information, which the URI
// parser takes for the host.
std::string hostName(const MapServerInfo& server) {
  const std::string uri = server.getUri();
  size_t start = 0, at = 0;
  if (!userInfo(uri, start, at)) return server.getName();
  MapServerInfo bare;
  bare.setUri(uri.substr(0, start) + uri.substr(at + 1));
  return bare.getName();
}

bool isHttpCode200(const std::string& code) {
  return code == "200";
}

// Unreadable, the managers' list and the session's state would show as
// "none configured" and "Disconnected".
bool stateReadable(VelShell& shell) {
  return shell.requireReadable(
      {}, {DeviceUtils::getConfigPath("mapconfig.static"), DeviceUtils::getStatePath("map.state"),
           DeviceUtils::getConfigPath("vantor.conf")});
}

}  // namespace

bool dirigon_connection_age(const std::string& connectedAt, long nowMicros, long& ageMicros) {
  if (connectedAt.empty() || connectedAt.size() > 19) return false;
  long seconds = 0;
  for (char c : connectedAt) {
    if (c < '0' || c > '9') return false;
    if (seconds > (LONG_MAX - (c - '0')) / 10) return false;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds > LONG_MAX / kDirigonSecond) return false;
  const long then = seconds * kDirigonSecond;
  // Both are non-negative here only for the connection time; the clock may be
  // anywhere, so the difference is checked too.
  if (nowMicros < 0 && then > LONG_MAX + nowMicros) return false;
  ageMicros = nowMicros - then;
  return true;
}

int velsh_run_program(const std::string& path, const std::vector<std::string>& args, std::string* out,
                      const std::string& input) {
  int fds[2] = {-1, -1};
  if (out != nullptr && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // The input goes through a pipe, never a file or the command line: it
  // may hold a secret. It must fit the pipe's buffer, as the write comes
  // before the program runs.
  int in[2] = {-1, -1};
  if (!input.empty()) {
    if (input.size() > 4096 || ::pipe2(in, O_CLOEXEC) != 0 ||
        ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      for (int fd : {fds[0], fds[1], in[0], in[1]})
        if (fd >= 0) ::close(fd);
      return -1;
    }
    ::close(in[1]);
  }
  const auto [pid, status] = doExecCmd(path, args, 0, out != nullptr ? fds[1] : -1, -1, in[0]);
  (void)status;
  if (in[0] >= 0) ::close(in[0]);
  if (out != nullptr) {
    ::close(fds[1]);
    char buf[4096];
    for (;;) {
      const ssize_t n = pid > 0 ? ::read(fds[0], buf, sizeof buf) : 0;
      if (n > 0) {
        out->append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fds[0]);
  }
  if (pid <= 0) return -1;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

int dirigon_run_program(const std::string& path, const std::vector<std::string>& args, std::string& out,
                        const std::string& input) {
  out.clear();
  const int status = velsh_run_program(path, args, &out, input);
  string_trim(out);
  return status;
}

std::string dirigon_curl_failure(int status, const std::string& trace) {
  // curl's exit statuses ("EXIT CODES" of its manual page).
  switch (status) {
    case 0:
      return std::string();
    case 5:
      return "proxy name not found";
    case 6:
      return "name not found";
    case 7: {
      // "* connect to 192.0.2.1 port 8096 failed: Connection refused": the
      // last address tried says why.
      std::string why;
      constexpr std::string_view kFailed = " failed: ";
      size_t at = 0;
      while (at < trace.size()) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string_view line(trace.data() + at, end - at);
        const size_t failed = line.find(kFailed);
        if (line.rfind("* connect to ", 0) == 0 && failed != std::string_view::npos)
          why = std::string(line.substr(failed + kFailed.size()));
        at = end + 1;
      }
      string_trim(why);
      return why.empty() ? "cannot connect" : "cannot connect: " + why;
    }
    case 28:
      return "timed out";
    case 35:
      return "TLS handshake failed";
    case 51:
    case 60:
      return "the manager's certificate was refused";
    case 52:
      return "no answer (empty reply)";
    case 56:
      return "the connection was closed or reset";
    case 58:
    case 59:
    case 77:
      return "the device's certificate or key cannot be used";
    case 47:
      return "too many redirects";
    case 97:
      return "proxy handshake failed";
    default:
      if (status < 0) return "curl could not be run";
      // curl's status is libcurl's error code; one this libcurl does not
      // know keeps its number.
      if (status < CURL_LAST) {
        const char* text = curl_easy_strerror(static_cast<CURLcode>(status));
        if (text != nullptr && std::string_view(text) != "Unknown error") return text;
      }
      return "curl error " + std::to_string(status);
  }
}

std::string dirigon_curl_identity() {
  // As the agent's session: a provisioned device shows its certificate and
  // key; one in zero-certificate mode shows none.
  const std::string cert = DeviceUtils::getMapDeviceCertPath();
  if (!FileUtils::fileExists(cert)) return std::string();
  auto quoted = [](const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  return "cert = " + quoted(cert) + "\nkey = " + quoted(DeviceUtils::getMapPrivateKeyPath()) +
         "\npass = " + quoted(DeviceUtils::getKeystorePassword()) + "\n";
}

void dirigon_status_print(VelShell& shell, bool detail) {
  std::string state = coloured(shell, Color::RED, "Disconnected");

  const std::list<MapServerInfo> servers = configuredManagers();
  if (detail) shell.printColor("Configured Dirigon URL(s): ", Color::BRIGHTBLUE, true);
  std::string firstUri;
  for (const auto& server : servers) {
    const std::string uri = server.getUri();
    if (detail) {
      shell.print("  ");
      shell.printColor(uri.c_str(), Color::GREEN, true);
    }
    if (firstUri.empty()) firstUri = uri;
  }
  if (detail && servers.empty()) shell.printColor("  (none)", Color::GRAY, true);

  if (detail) shell.print("\nActive Dirigon URL: ");
  ConfigUtils::Values values;
  const bool haveState = ConfigUtils::getConfig(DeviceUtils::getStatePath("map.state"), values, '=');
  auto value = [&values](const char* key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  std::string activeUrl;
  if (haveState && value("map.url") != nullptr) {
    activeUrl = *value("map.url");
    if (detail) shell.printColor(activeUrl.c_str(), Color::BRIGHTBLUE, true);
    const std::string* connected = value("map.connected");
    if (connected != nullptr && *connected == "true") {
      std::string on;
      state = shell.colorStr(Color::GREEN, on) + "Connected";
      const std::string* at = value("map.connected_at");
      long age = 0;
      if (at != nullptr && dirigon_connection_age(*at, current_time_usec1970(), age)) {
        std::string text;
        render_interval(text, age);
        state += " (" + text + ")";
      }
      std::string off;
      state += shell.colorStr(Color::DEFAULT, off);
    }
  } else if (detail) {
    shell.printColor("(none)", Color::GRAY, true);
  }

  std::string modeText, intervalText, relayText;
  if (haveState) {
    const std::string* mode = value("map.disconnected_mode");
    if (mode != nullptr && *mode == "true") {
      modeText = coloured(shell, Color::GREEN, "on");
    } else if (DeviceUtils::haveCapability("disconnected_mode")) {
      modeText = coloured(shell, Color::BLUE, "off");
    }
    if (const std::string* interval = value("map.disconnected_timeout"))
      intervalText = coloured(shell, Color::BLUE, *interval);
    if (const std::string* relay = value("map.relay")) relayText = *relay;
  } else if (DeviceUtils::haveCapability("disconnected_mode")) {
    modeText = coloured(shell, Color::BLUE, "off");
  }

  if (detail) {
    shell.print("\nConnection status: %s\n", state.c_str());
    shell.print("WebSocket relay: ");
    if (!relayText.empty())
      shell.printColor(relayText.c_str(), Color::BRIGHTBLUE, true);
    else
      shell.printColor("(not used)", Color::GRAY, true);

    shell.print("Dirigon DNS SRV: ");
    std::string srv;
    const size_t prefix = sizeof kSrvPrefix - 1;
    if (FileUtils::readOneLine(srv, DeviceUtils::getStatePath("dns_srv")).is_success() &&
        srv.compare(0, prefix, kSrvPrefix) == 0)
      shell.printColor(srv.substr(prefix).c_str(), Color::BRIGHTBLUE, true);
    else
      shell.printColor("(not used)", Color::GRAY, true);

    const std::string conf = DeviceUtils::getConfigPath("vantor.conf");
    const struct {
      const char* label;
      const char* key;
    } proxyRows[] = {{"Websocket relay http_proxy: ", "http_proxy"},
                     {"DNS for http_proxy: ", "http_proxy_dns"}};
    for (const auto& row : proxyRows) {
      shell.print("%s", row.label);
      const std::string setting = ConfigUtils::getConfigValue(conf, row.key);
      if (!setting.empty())
        shell.printColor(withoutPassword(setting).c_str(), Color::BRIGHTBLUE, true);
      else
        shell.printColor("(not set)", Color::GRAY, true);
    }

    if (!modeText.empty()) {
      shell.print("Disconnected mode: %s\n", modeText.c_str());
      if (!intervalText.empty()) shell.print("Reconnect interval (minutes): %s\n", intervalText.c_str());
    }
    std::string on, off;
    shell.print("Velomar Device ID: %s%s%s\n", shell.colorStr(Color::BRIGHTBLUE, on).c_str(),
                DeviceUtils::getDeviceID().c_str(), shell.colorStr(Color::DEFAULT, off).c_str());
    return;
  }

  std::string shown;
  if (!activeUrl.empty())
    shown = activeUrl;
  else if (!firstUri.empty())
    shown = firstUri + "(" + std::to_string(servers.size()) + ")";
  else
    shown = "none configured";
  if (shown.find(kLocalRelay) != std::string::npos && !relayText.empty()) shown = relayText;
  shell.print("%s (%s)\n", state.c_str(), shown.c_str());
}

namespace {

// The name lookup of one manager; what the tool printed is shown below.
// False when the lookup failed.
bool lookupName(VelShell& shell, const std::string& name) {
  shell.printColor("  name lookup", Color::BRIGHTBLUE, false);
  std::string output;
  int verdict = -1;
  auto run = [&](const char* label, const std::string& program, std::vector<std::string> args) {
    shell.printColor(label, Color::BRIGHTBLUE, false);
    // Whatever the tool writes to its error stream shows in this colour.
    shell.print("%s", shell.colorStr(Color::BRIGHTBLUE));
    dirigon_run_program(program, args, output);
  };
  if (IPAddress(name).isValid()) {
    shell.printColor(": ", Color::BRIGHTBLUE, false);
    output = "(skipping IP address)";
  } else if (FileUtils::fileExists(VelShellDirigonCommands::kResolvectl)) {
    // "--" keeps a name that begins with "-" from being read as an option.
    run(" (resolvectl): ", VelShellDirigonCommands::kResolvectl, {"query", "--", name});
    verdict = output.find(name) != std::string::npos ? 1 : 0;
  } else if (FileUtils::fileExists(VelShellDirigonCommands::kNslookup)) {
    if (name[0] == '-') {
      // nslookup has no end of its options: such a name is no host name.
      shell.printColor(" (nslookup): ", Color::BRIGHTBLUE, false);
      output = "(not a host name)";
      verdict = 0;
    } else {
      run(" (nslookup): ", VelShellDirigonCommands::kNslookup, {name});
      verdict = output.find("\nName:") != std::string::npos ? 1 : 0;
    }
  } else {
    shell.printColor(": ", Color::BRIGHTBLUE, false);
    output = "(resolvectl/nslookup not available)";
  }
  if (verdict == 1)
    shell.printColor("OK", Color::GREEN, true);
  else if (verdict == 0)
    shell.printColor("failed", Color::RED, true);
  shell.printColor(output.c_str(), Color::GRAY, true);
  return verdict != 0;
}

// False when the manager did not answer the check.
bool checkTls(VelShell& shell, const MapServerInfo& server) {
  shell.printColor("  TLS connect (curl): ", Color::BRIGHTBLUE, false);
  if (!FileUtils::fileExists(VelShellDirigonCommands::kCurl)) {
    shell.printColor("(curl not available)", Color::GRAY, true);
    return true;
  }
  std::string uri = server.getUri();
  const M2Proto proto = server.getProto();
  std::string url;
  if (proto == M2PROTO_TLS) {
    url = uri + "/m2_check";
  } else if (proto == M2PROTO_WSS) {
    if (uri.compare(0, 6, "wss://") == 0) uri.replace(0, 6, "https://");
    url = uri;
  } else {
    shell.printColor(("(skipping for " + shownUrl(uri) + ")").c_str(), Color::GRAY, false);
    return true;
  }
  // A HEAD request following redirects; the status code is printed last,
  // after curl's verbose lines, which name the error of a connect that
  // failed. The check is about reachability, so the manager's certificate
  // is not verified. The URL is taken as it stands: no globbing of "[]{}",
  // and "--url" keeps one that begins with "-" from being an option.
  std::vector<std::string> args{"--head",
                                "--location",
                                "--connect-timeout",
                                "3",
                                "--write-out",
                                "\n%{http_code}",
                                "--silent",
                                "--verbose",
                                "--stderr",
                                "-",
                                "--output",
                                "/dev/null",
                                "-H",
                                "X-QVL-Proxy: true",
                                "-k",
                                "--globoff",
                                "--url",
                                url};
  // The device's identity, as its session shows it: a manager that asks
  // for the client's certificate refuses a check without it. Read by curl
  // from its standard input, so the pass phrase is on no command line.
  const std::string identity = dirigon_curl_identity();
  if (!identity.empty()) args.insert(args.begin(), {"--config", "-"});
  std::string output;
  const int status = dirigon_run_program(VelShellDirigonCommands::kCurl, args, output, identity);
  const size_t lastLine = output.rfind('\n');
  const std::string code = lastLine == std::string::npos ? output : output.substr(lastLine + 1);
  const std::string shown = " (" + shownUrl(uri) + ")";
  if (isHttpCode200(code)) {
    shell.printColor("OK", Color::GREEN, false);
    shell.printColor(shown.c_str(), Color::GRAY, true);
    return true;
  }
  shell.printColor("failed", Color::RED, false);
  shell.printColor(shown.c_str(), Color::GRAY, false);
  if (!code.empty() && code != "000") {
    shell.printColor((" (HTTP code " + escape_control_characters(code) + ")").c_str(), Color::GRAY, true);
  } else {
    const std::string why = dirigon_curl_failure(status, output);
    shell.printColor((" (" + (why.empty() ? std::string("no answer") : why) + ")").c_str(), Color::GRAY,
                     true);
  }
  return false;
}

bool dirigonPing(VelShell& shell) {
  const std::list<MapServerInfo> servers = configuredManagers();
  if (servers.empty()) {
    shell.printColor("no Dirigons configured - first use 'dirigon set'", Color::RED, true);
    return true;
  }
  bool first = true;
  bool failed = false;
  for (const auto& server : servers) {
    if (!first) shell.print("\n");
    first = false;
    const std::string name = hostName(server);
    shell.printColor("Dirigon: ", Color::BRIGHTBLUE, false);
    if (name.empty()) {
      shell.printColor("(none)", Color::GRAY, true);
      continue;
    }
    shell.print("%s\n", escape_control_characters(name).c_str());
    const bool named = lookupName(shell, name);
    if (!checkTls(shell, server) || !named) failed = true;
  }
  // For scripts: a manager that failed its check fails the command (exit
  // 255); the lines above already say which.
  if (failed) ++shell.errorsReported;
  return true;
}

bool dirigonSync(VelShell& shell) {
  JsonHash params;
  params.add("command", "connect");
  std::unique_ptr<JsonRpcMessage> reply(
      shell.sendJsonRpcRequest("map_control", params.toString(), kSyncTimeout, VelShell::RPC_VNM2));
  if (shell.checkErrorResult(reply.get(), true)) return true;
  shell.printColor("Dirigon sync (reconnect) started...\n", Color::GREEN, true);
  dirigon_status_print(shell, true);
  return true;
}

bool dirigonSet(VelShell& shell, const std::vector<std::string>& args) {
  if (args.size() < 2)
    return !shell.printErr(
        "error: ", "the 'dirigon' setting for a profile can be modified but not deleted; see 'help profile'");
  if (!shell.dragonAllows("dirigon set")) return false;
  // Refused before anything changes: unreadable, the current profile would
  // not be found, and the status after it would show a connected device as
  // disconnected.
  ProfileUtils::DotCurrentProfile current;
  if (!VelShellProfileCommands::requireProfilesReadable(shell, current.currentprofile_dir(), true) ||
      !stateReadable(shell))
    return true;
  shell.print("Setting Dirigon URL:\n");
  std::string list;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string url;
    if (!make_dirigon_url(args[i], url)) return shell.printErr("invalid URL:", args[i]);
    if (!list.empty()) list += ",";
    list += url;
    std::string on, off;
    shell.print("  %s%s%s\n", shell.colorStr(Color::BRIGHTBLUE, on).c_str(), url.c_str(),
                shell.colorStr(Color::DEFAULT, off).c_str());
  }
  shell.print("\n");
  // The current profile is the folder ".current" names, as the daemon takes
  // it. Its caption would find none for a folder without "profile_name" (the
  // README's), and another profile for a caption two folders share or one
  // that is another profile's number in the list.
  if (!current.has_folder())
    return !shell.printErr("error: ", "failed to determine current profile name; see 'profile list' command");
  DeviceUtils::removeChars(list, "\"");
  const int errors = shell.errorsReported;
  if (!VelShellProfileCommands::modifyProfileDir(shell, current.currentprofile_dir(), {"dirigon=" + list}, 0))
    return false;
  // Managers not written are no change.
  if (shell.errorsReported != errors) return true;
  shell.printColor("OK", Color::GREEN, true);
  dirigon_status_print(shell, true);
  return true;
}

}  // namespace

void VelShellDirigonCommands::loadCommands(VelShell& shell) {
  shell.registerCommand(VelShellDiagCommand("dirigon", "configure Dirigon URL", kUsage, dirigon_callback));
}

bool VelShellDirigonCommands::dirigon_callback(VelShell& shell, const std::string& line) {
  std::string first;
  std::vector<std::string> args;
  split_command_line(line, first, args);
  if (args.empty()) return shell.showHelp("help " + first);
  if ((args[0] == "ping" || args[0] == "status") && !stateReadable(shell)) return true;
  if (args[0] == "ping") return dirigonPing(shell);
  if (args[0] == "status") {
    dirigon_status_print(shell, true);
    return true;
  }
  if (args[0] == "sync") return dirigonSync(shell);
  if (args[0] == "set") return dirigonSet(shell, args);
  return false;
}

namespace {
[[maybe_unused]] const bool dirigonRegistered =
    (VelShell::addCommandLoader(VelShell::LOAD_DIAG, VelShellDirigonCommands::loadCommands), true);
}  // namespace
