// The overlay's DNS servers and search domain set per link in
// systemd-resolved, over D-Bus through the busctl tool.
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/linux/LinuxLog.h"
#include "vantor-common/qvl-basic/os/InterfaceDNSSettings.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"

namespace {

// setInterfaceDNSSettings looks this link up by name and configures it, whichever NetInterface it
// is given.
const char* const kCleartextInterface = "hip1";

// Runs busctl with the resolve1 manager's method and its arguments, as
// separate words: values from the manager never pass through a shell.
int callResolved(const std::vector<std::string>& methodArgs, const char* failure) {
  // busctl call takes the service, object path and interface, then the method, its signature and
  // the arguments, so methodArgs has to begin with the method name and its D-Bus signature.
  std::vector<std::string> args{"call", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                "org.freedesktop.resolve1.Manager"};
  args.insert(args.end(), methodArgs.begin(), methodArgs.end());
  // The joined text serves the log lines only; execCmd gets the words as a vector.
  const std::string cmd = "busctl " + DeviceUtils::join(args, " ");
  const std::string busctl = OSUtils::findOnPath("busctl");
  // When busctl is not found on the path, -1 stays here, so that case is logged and returned like
  // a failed call.
  int status = -1;
  if (!busctl.empty()) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "DeviceUtils::execCmd").add("cmd", cmd);
    status = DeviceUtils::execCmd(busctl, args, true, 0).second;
  }
  if (status != 0)
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, failure).add("cmd", cmd).addInt("rc", status);
  return status;
}

// At most three digits, so std::stoi cannot throw: "255" passes, "256" fails on its value, "1000"
// on its length and "-1" on its sign.
bool isByte(const std::string& word) {
  if (word.empty() || word.size() > 3) return false;
  for (char c : word)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return std::stoi(word) <= 255;
}

// A host name in letters, digits and hyphens: labels of 1 to 63 characters
// that neither begin nor end with a hyphen, at most 253 characters in all
// (one trailing dot allowed).
bool isDnsName(std::string name) {
  // This changes the by-value copy, not the caller's string. A lone "." becomes empty here and is
  // refused by the next check.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The <= lets an empty last label be seen: "a.." has become "a.", start reaches 2, which is the
  // size, and len is 0. After a proper last label start is size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    const size_t len = end - start;
    // len == 0 is tested first, which keeps name[end - 1] inside the label.
    if (len == 0 || len > 63 || name[start] == '-' || name[end - 1] == '-') return false;
    for (size_t i = start; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (!std::isalnum(c) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

// inet_pton with AF_INET takes only four decimal numbers up to 255 joined by dots, so an accepted
// server splits into the four byte words that SetLinkDNS needs.
bool isIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

// servers holds six number words per address: family, byte count and the four bytes, as in "2 4 10
// 0 0 1". Returns busctl's status, 0 on success, or -1 when the input is refused before any call.
int dbus_systemd_resolve1_set_link_dns(int ifindex, int count, const char* servers) {
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_INFO, "dbus_systemd_resolve1_set_link_dns");
  std::vector<std::string> words;
  if (servers != nullptr) split_string_by_ws(servers, words);
  // Ruling out a count below 1 here keeps the cast to size_t below from turning a negative count
  // into a huge one.
  if (count <= 0 || words.empty()) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "dbus_systemd_resolve1_set_link_dns no addresses to add to interface");
    return -1;
  }
  // Every word is a number of the address list; the count must match it.
  bool valid = words.size() == 6 * static_cast<size_t>(count);
  for (size_t i = 0; valid && i < words.size(); ++i) valid = isByte(words[i]);
  if (!valid) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "dbus_systemd_resolve1_set_link_dns bad address list")
        .add("servers", servers)
        .addInt("count", count);
    return -1;
  }
  std::vector<std::string> args{"SetLinkDNS", "ia(iay)", std::to_string(ifindex), std::to_string(count)};
  args.insert(args.end(), words.begin(), words.end());
  return callResolved(args, "dbus_systemd_resolve1_set_link_dns DeviceUtils::runCmd busctl");
}

// Returns 0 on success. Null is turned away before isDnsName, whose std::string parameter cannot
// be built from it.
int dbus_systemd_resolve1_set_link_domains(int ifindex, const char* domain) {
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_INFO, "dbus_systemd_resolve1_set_link_domains");
  if (domain == nullptr || *domain == '\0') {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "dbus_systemd_resolve1_set_link_domains no addresses to add");
    return -1;
  }
  if (!isDnsName(domain)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "dbus_systemd_resolve1_set_link_domains bad domain")
        .add("domain", domain);
    return -1;
  }
  // One search domain, not a routing-only one.
  return callResolved({"SetLinkDomains", "ia(sb)", std::to_string(ifindex), "1", domain, "false"},
                      "dbus_systemd_resolve1_set_link_domains DeviceUtils::runCmd busctl");
}

// RevertLink drops the link's own settings in resolved, so servers or a domain from an earlier
// call do not linger when the new settings lack them.
int dbus_systemd_resolve1_revert_link(int ifindex) {
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_INFO, "dbus_systemd_resolve1_revert_link")
      .addInt("ifindex", ifindex);
  return callResolved({"RevertLink", "i", std::to_string(ifindex)},
                      "dbus_systemd_resolve1_revert_link DeviceUtils::runCmd busctl");
}

bool OSUtils::setInterfaceDNSSettings(const NetInterface&, const InterfaceDNSSettings& settings) {
  const unsigned index = ::if_nametoindex(kCleartextInterface);
  if (index == 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "OSUtils::setInterfaceDNSSettings bad ")
        .add("intf", kCleartextInterface);
    return false;
  }
  QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "OSUtils::setInterfaceDNSSettings ");
  // The settings come from the manager: check them all before the link is
  // touched, so a bad value leaves the link as it was.
  std::string servers;
  for (const std::string& server : settings.dnsServers) {
    if (!isIPv4(server)) {
      QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "OSUtils::setInterfaceDNSSettings bad DNS server")
          .add("server", server);
      return false;
    }
    std::string bytes = server;
    for (char& c : bytes)
      if (c == '.') c = ' ';
    servers += "2 4 " + bytes + " ";
  }
  if (!settings.searchDomain.empty() && !isDnsName(settings.searchDomain)) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR, "OSUtils::setInterfaceDNSSettings bad search domain")
        .add("domain", settings.searchDomain);
    return false;
  }
  const int ifindex = static_cast<int>(index);
  // Once this succeeds the earlier settings are gone, and a false from a later step does not bring
  // them back.
  if (dbus_systemd_resolve1_revert_link(ifindex) != 0) {
    QVL_LOG(linux_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "dbus_systemd_resolve1_revert_link failed to clear interface");
    return false;
  }
  // Without servers the call is skipped, since set_link_dns treats an empty list as an error.
  // Settings with neither servers nor domain thus only clear the link and return true.
  if (!servers.empty() && dbus_systemd_resolve1_set_link_dns(
                              ifindex, static_cast<int>(settings.dnsServers.size()), servers.c_str()) != 0)
    return false;
  if (settings.searchDomain.empty()) return true;
  return dbus_systemd_resolve1_set_link_domains(ifindex, settings.searchDomain.c_str()) == 0;
}
