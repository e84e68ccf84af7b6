/*
 * Turns a port group's DHCP settings from JSON into a dnsmasq configuration file and keeps one
 * dnsmasq process per namespace in line with it. The v4 and v6 halves parse their own fields,
 * check them with invalidField() and append their own lines to the shared file.
 * DhcpConfig::configure() looks up the port group, then either removes process, files and firewall
 * rules, or stops the running instance, writes the file and queues a job. That job, launch(),
 * opens the DHCP ports, reconfigures the group and starts dnsmasq inside the namespace, retrying
 * while the replaced instance still holds its sockets.
 */
#include "map2/features/DhcpConfig.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cctype>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "map2/cache/M2Cache.h"
#include "map2/client/M2Client.h"
#include "map2/feature/JobQueue.h"
#include "map2/feature/interfaces/PlatformFeature.h"
#include "map2/platform/PortGroup.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

namespace {

// The static shared pointer keeps the log source alive for the whole run, so the raw pointer
// handed out stays valid.
BasicLog::Source* dhcpConfigLog() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("map2");
  return src.get();
}

using Platform = PluggableFeature<PlatformFeatureInterface>;

const char kDnsmasq[] = "/usr/sbin/dnsmasq";
constexpr int kLaunchRetries = 5;
// With five retries, launch() makes at most six attempts, the last about ten seconds of pauses
// after the first.
constexpr int64_t kRetryPauseMicros = 2'000'000;

// Dotted-quad IPv4 text and nothing else.
bool isIPv4(const std::string& text) {
  in_addr a{};
  // inet_pton reads only up to the first NUL, so a text with an embedded NUL could pass on its
  // front part alone while the whole string went into the configuration file.
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// An IPv6 address text and nothing else.
bool isIPv6(const std::string& text) {
  in6_addr a{};
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// Labels of letters, digits and inner hyphens, joined by dots.
bool isDomainName(const std::string& text) {
  // 253 characters for a name and 63 for a label are the DNS limits. Since only letters, digits,
  // hyphens and dots pass, a value can't break out of its line in the dnsmasq file.
  if (text.empty() || text.size() > 253) return false;
  size_t label = 0;
  char last = '.';
  for (char c : text) {
    if (c == '.') {
      // Refuses an empty label and one that ends in a hyphen: "a..b" arrives here with label 0,
      // "a-.b" with last '-'.
      if (label == 0 || last == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && label > 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it, so it is checked here. A trailing dot leaves label at 0,
  // which refuses "lan.".
  return label > 0 && last != '-';
}

// dnsmasq's lease times: seconds, or a number of minutes, hours, days or
// weeks, or "infinite".
bool isLeaseTime(const std::string& text) {
  if (text == "infinite") return true;
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 9) return false;
  if (digits == text.size()) return true;
  // Exactly one unit letter may follow the digits: "12h" has digits 2 and size 3 and passes,
  // "12hr" has size 4 and does not.
  return digits + 1 == text.size() && std::string("smhdwSMHDW").find(text.back()) != std::string::npos;
}

// Reads the process number on the first line; 0 when there is none.
int readPid(const std::string& pidFile) {
  std::string line;
  if (!FileUtils::readOneLine(line, pidFile).is_success()) return 0;
  size_t end = 0;
  while (end < line.size() && std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  const size_t start = end;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  // Nine digits at most keep the value within an int, so std::stoi below can't throw.
  if (end == start || end - start > 9) return 0;
  for (size_t i = end; i < line.size(); ++i)
    if (!std::isspace(static_cast<unsigned char>(line[i]))) return 0;
  const int pid = std::stoi(line.substr(start, end - start));
  // Zero has to mean "none": kill() with process number 0 would signal the agent's own process
  // group.
  return pid > 0 ? pid : 0;
}

// Only sends the signal and doesn't wait for the process to end, which is why launch() has to cope
// with sockets that are still taken.
void terminate(int pid, const std::string& ns) {
  const int rc = ::kill(pid, SIGTERM);
  if (rc != 0)
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_WARN, "Error terminating dnsmasq")
        .add("rc", rc)
        .add("ovl", ns)
        .add("pid", pid);
}

// configure() and then clean, or dirty with every group applied again.
void reapply(PortGroup& group, int pgId) {
  try {
    group.configure();
    // The flag is cleared only after configure() has returned without throwing; the handler sets
    // it again before asking the platform to reapply the settings.
    group.setDirty(false);
  } catch (const std::runtime_error& e) {
    group.setDirty(true);
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "DhcpConfig::configure() error reconfiguring port group")
        .add("pg_id", pgId)
        .add("error", e.what());
    Platform::getWrapper (&PlatformFeatureInterface::reApplyPortGroupSettings)();
  }
}

// The launch job's work; what it needs of the settings travels with it.
void launch(const std::shared_ptr<PortGroup>& group, int pgId, const std::string& cmd, bool v4, bool v6) {
  // Ports 67 and 68 are the DHCPv4 server and client ports, 547 and 546 those of DHCPv6. Both
  // families share the rule set name "dhcp", the name under which DhcpConfig::configure() empties
  // them when DHCP is switched off.
  if (v4) group->setIptablesRuleSet({"-p udp --dport 67 --sport 68 -j ACCEPT"}, "dhcp", AF_INET);
  if (v6) group->setIptablesRuleSet({"-p udp --dport 547 --sport 546 -j ACCEPT"}, "dhcp", AF_INET6);
  reapply(*group, pgId);
  int rc = -1;
  try {
    group->inNamespace([&] {
      // Status 2: dnsmasq found its sockets taken, as a moment after the
      // instance it replaces was told to stop.
      DeviceUtils::runCmd(cmd, rc, true, {});
      // Only status 2 is worth another try. Any other status, success included, ends the loop at
      // once and is judged after the namespace has been left.
      for (int retry = 0; rc == 2 && retry < kLaunchRetries; ++retry) {
        qvl::currentClock().sleepMicros(kRetryPauseMicros);
        DeviceUtils::runCmd(cmd, rc, true, {});
      }
      if (rc == 2) qvl::currentClock().sleepMicros(kRetryPauseMicros);
    });
  } catch (const std::exception&) {
    // Logged by the group; nothing started for this request.
    return;
  }
  if (rc != 0) QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "Failed to launch dnsmasq").add("rc", rc);
}

}  // namespace

// ---- Dhcpv4Config

Dhcpv4Config::Dhcpv4Config(const JsonHash* json) {
  // Values are stored as they come; invalidField() judges them before anything is written. An
  // unknown dhcp_type sets nothing but pg_id.
  pg_id = DhcpConfig::getPortGroupID(json);
  const std::string& type = json->getStringValue("dhcp_type");
  if (type.empty()) {
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR,
            "DHCP configuration using 2.1 JSON format no longer supported");
  } else if (type == "server") {
    dhcp_type = SERVER;
    range_begin = json->getStringValue("range_begin");
    range_end = json->getStringValue("range_end");
    gateway = json->getStringValue("gateway");
    netmask = json->getStringValue("netmask");
    dns1 = json->getStringValue("dns1");
    dns2 = json->getStringValue("dns2");
    domain = json->getStringValue("domain");
    lease_time = json->getStringValue("lease_time");
  } else if (type == "relay") {
    dhcp_type = RELAY;
    upstream_server = json->getStringValue("upstream_server");
  } else if (type == "passthrough") {
    dhcp_type = PASSTHROUGH;
    passthrough_pg_id = json->getIntValue("passthrough_pg_id");
  }
}

// Clears the settings of every mode but keeps pg_id, so the object still says which port group it
// belongs to.
void Dhcpv4Config::disable() {
  dhcp_type = NONE;
  passthrough_pg_id = -1;
  for (std::string* s :
       {&range_begin, &range_end, &gateway, &netmask, &dns1, &dns2, &domain, &lease_time, &upstream_server})
    s->clear();
}

// Appends to the caller's list without clearing it, so one list can gather the pairs of several
// configurations. The own group comes first, the group passed through to second.
void Dhcpv4Config::collectPassthroughCfg(std::vector<std::pair<int, int>>& pairs) const {
  if (dhcp_type == PASSTHROUGH) pairs.emplace_back(pg_id, passthrough_pg_id);
}

std::string Dhcpv4Config::toString() const {
  std::ostringstream out;
  out << "DhcpConfig( dhcp_type=" << dhcp_type << ", pg_id=" << pg_id << ", range=" << range_begin << "-"
      << range_end << ", gateway=" << gateway << ", netmask=" << netmask << ", domain=" << domain
      << ", dns=" << dns1 << " " << dns2 << ", lease_time=" << lease_time
      << ", upstream_server=" << upstream_server << ", passthrough_pg_id=" << passthrough_pg_id << ")";
  return out.str();
}

// Names the first field that fails, or returns an empty string when all pass. A server needs both
// range ends, the netmask and a lease time; gateway, DNS servers and domain may be empty. Modes
// other than server and relay have nothing to check.
std::string Dhcpv4Config::invalidField() const {
  if (dhcp_type == SERVER) {
    if (!isIPv4(range_begin)) return "range_begin";
    if (!isIPv4(range_end)) return "range_end";
    if (!isIPv4(netmask)) return "netmask";
    if (!gateway.empty() && gateway != "auto" && !isIPv4(gateway)) return "gateway";
    if (!dns1.empty() && !isIPv4(dns1)) return "dns1";
    if (!dns2.empty() && !isIPv4(dns2)) return "dns2";
    if (!domain.empty() && !isDomainName(domain)) return "domain";
    if (!isLeaseTime(lease_time)) return "lease_time";
  } else if (dhcp_type == RELAY) {
    if (!isIPv4(upstream_server)) return "upstream_server";
  }
  return std::string();
}

// Relay mode needs a local IPv4 address that isn't in the settings, so it is read from the group's
// primary interface here. The other modes go straight to writeLines() with an unset relay address.
bool Dhcpv4Config::configure(std::ostream& out, std::shared_ptr<PortGroup> group) const {
  IPAddress relay;
  if (dhcp_type == RELAY && group != nullptr) {
    const std::string lsiText =
        M2Client::getInstance() != nullptr ? M2Client::getInstance()->getCache()->getLocalLSI(AF_INET) : "";
    const IPAddress lsi(lsiText);
    std::vector<IPCidr> addrs;
    try {
      group->inNamespace(
          [&](const InterfaceInfo& primary) { OSUtils::getAddrs(primary.ifname, addrs, AF_INET); });
    } catch (const std::exception&) {
      addrs.clear();  // logged by the group: no address found
    }
    // The first address other than the agent's LSI wins: if the interface lists the LSI and then
    // an overlay address, the overlay address is taken.
    for (const IPCidr& a : addrs) {
      if (a.address() != lsi) {
        relay = a.address();
        break;
      }
    }
    if (!relay.isValid()) {
      std::string ips;
      for (const IPCidr& a : addrs) ips += (ips.empty() ? "" : ", ") + a.toString();
      QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "Failed to determine overlay IP for dnsmasq relay")
          .add("config", toString())
          .add("lsi", lsiText)
          .add("ips", ips);
    }
  }
  return writeLines(out, relay);
}

bool Dhcpv4Config::writeLines(std::ostream& out, const IPAddress& relay) const {
  // Having nothing to write counts as success; false is kept for refused settings and for a relay
  // without an address.
  if (!needsDnsMasq()) return true;
  const std::string invalid = invalidField();
  if (!invalid.empty()) {
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "Overlay DHCP config refused")
        .add("pg_id", pg_id)
        .add("field", invalid);
    return false;
  }
  if (dhcp_type == SERVER) {
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_INFO, "Configuring dnsmasq as server");
    out << "dhcp-range=" << range_begin << "," << range_end << "," << netmask << "," << lease_time << "\n";
    out << "dhcp-authoritative\n";
    // Option 3 is the router. Without a value it makes dnsmasq send no router at all; for "auto"
    // no line is written, and dnsmasq falls back to offering its own address.
    if (gateway.empty())
      out << "dhcp-option=3\n";
    else if (gateway != "auto")
      out << "dhcp-option=3," << gateway << "\n";
    // Option 6 lists the DNS servers. If both are empty the line stays a bare "dhcp-option=6",
    // which tells dnsmasq to send none.
    out << "dhcp-option=6";
    if (!dns1.empty()) out << "," << dns1;
    if (!dns2.empty()) out << "," << dns2;
    out << "\n";
    if (!domain.empty()) out << "domain=" << domain << "\n";
    return true;
  }
  QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_INFO, "Configuring dnsmasq as relay");
  // An address that configure() failed to find ends here, before a dhcp-relay line with no usable
  // local end is written.
  if (relay.addressFamily() != AF_INET) return false;
  out << "dhcp-relay=" << relay.toString() << "," << upstream_server << "\n";
  out << "log-dhcp\n";
  return true;
}

// ---- Dhcpv6Config

Dhcpv6Config::Dhcpv6Config(const JsonHash* json) {
  const JsonHash* v6 = json->getObjectValue("dhcp6");
  // Without a "dhcp6" object in stateless mode the remaining members keep their defaults, and
  // writeLines() adds nothing.
  if (v6 == nullptr || v6->getStringValue("mode") != "stateless") return;
  dhcp_type = STATELESS;
  // The parser throws on a length that is no number: an invalid prefix then.
  try {
    // Normalizing drops the host bits, so two spellings of the same network compare equal in
    // operator==.
    prefix = IPCidr(v6->getStringValue("prefix")).normalized();
  } catch (const std::logic_error&) {
    prefix = IPCidr();
  }
  if (const JsonArray* servers = v6->getArrayValue("nameservers")) {
    for (size_t i = 0; i < servers->size(); ++i) {
      const JsonNode* n = (*servers)[static_cast<unsigned>(i)];
      // Null entries and those of another type are passed over without harm. A text that is no
      // IPv6 address clears nameserversValid instead, and invalidField() then refuses the whole v6
      // part.
      if (n == nullptr || n->getType() != 1) continue;
      // dnsmasq would not start with an address it cannot read.
      if (isIPv6(n->asString()))
        nameservers.emplace_back(n->asString());
      else
        nameserversValid = false;
    }
  }
  domain = v6->getStringValue("domain");
}

void Dhcpv6Config::disable() {
  dhcp_type = NONE;
  prefix = IPCidr();
  nameservers.clear();
  // Must be reset along with the list, or a bad entry of the old settings would go on refusing the
  // object.
  nameserversValid = true;
  domain.clear();
}

std::string Dhcpv6Config::toString() const {
  std::ostringstream out;
  out << "Dhcpv6Config( dhcp_type=" << dhcp_type << ", prefix=" << prefix << ", domain=" << domain
      << ", pg_id=" << pg_id << ")";
  return out.str();
}

// The prefix isn't covered here; writeLines() checks it separately.
std::string Dhcpv6Config::invalidField() const {
  if (dhcp_type != STATELESS) return std::string();
  if (!domain.empty() && !isDomainName(domain)) return "domain";
  if (!nameserversValid) return "nameservers";
  return std::string();
}

bool Dhcpv6Config::operator==(const Dhcpv6Config& o) const {
  return dhcp_type == o.dhcp_type && pg_id == o.pg_id && prefix == o.prefix && domain == o.domain &&
         nameservers == o.nameservers;
}

bool Dhcpv6Config::configure(std::ostream& out, std::shared_ptr<PortGroup>) const {
  writeLines(out);
  return true;
}

void Dhcpv6Config::writeLines(std::ostream& out) const {
  if (dhcp_type != STATELESS) return;
  // Hosts build their own addresses from the advertised prefix, which takes a prefix length of
  // exactly 64.
  if (!prefix.isValid() || prefix.addressFamily() != AF_INET6 || prefix.prefix_length() != 64) {
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "Dhcpv6Config::configure invalid prefix")
        .add("config", toString());
    return;
  }
  if (const std::string invalid = invalidField(); !invalid.empty()) {
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "Overlay DHCP config refused")
        .add("pg_id", pg_id)
        .add("field", invalid);
    return;
  }
  // With ra-stateless dnsmasq sends router advertisements and hands out only the other settings,
  // such as DNS servers, over DHCPv6; it leases no addresses.
  out << "dhcp-range=" << prefix.networkAddress().toString() << ",ra-stateless\n";
  if (!domain.empty()) out << "domain=" << domain << "\n";
  if (!nameservers.empty()) {
    out << "dhcp-option=option6:dns-server";
    // dnsmasq expects IPv6 addresses in options to stand in square brackets.
    for (const IPAddress& a : nameservers) out << ",[" << a.toString() << "]";
    out << "\n";
  }
}

// ---- DhcpConfig

DhcpConfig::DhcpConfig(const JsonHash* json) : pg_id(getPortGroupID(json)), v4(json), v6(json) {}

// A negative id is logged but still returned. Both DhcpConfig and its v4 part call this, so one
// faulty object is logged twice.
int DhcpConfig::getPortGroupID(const JsonHash* json) {
  const int id = json->getIntValue("pg_id");
  if (id < 0)
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "Overlay DHCP config: Missing pg_id")
        .add("json", json->toString());
  return id;
}

// pg_id stays, because configure() needs it afterwards to find the group whose dnsmasq is to be
// removed.
void DhcpConfig::disable() {
  v4.disable();
  v6.disable();
}

std::string DhcpConfig::toString() const {
  std::ostringstream out;
  out << "DhcpConfig( pg_id=" << pg_id << ", v4=" << v4.toString() << ", v6=" << v6.toString() << ")";
  return out.str();
}

// The prefix tells which half failed, as in "v4.lease_time". The v4 half is asked first, so a v6
// fault shows only once v4 passes.
std::string DhcpConfig::invalidField() const {
  std::string field = v4.invalidField();
  if (!field.empty()) return "v4." + field;
  field = v6.invalidField();
  return field.empty() ? field : "v6." + field;
}

// Holds what both address families share. "port=0" turns off dnsmasq's DNS service and leaves DHCP
// and router advertisements.
void DhcpConfig::writeHeader(std::ostream& out, const std::string& ifname, const std::string& leasePath) {
  out << "# Automatically generated by vnm2\n"
         "no-hosts\n"
         "localise-queries\n"
         "server=/lan/\n"
      << "interface=" << ifname << "\n"
      << "dhcp-leasefile=" << leasePath << "\n"
      << "resolv-file=/tmp/resolv.conf.auto\n"
         "stop-dns-rebind\n"
         "rebind-localhost-ok\n"
         "port=0\n";
}

// This path also identifies the process: ownDnsmasq() compares it with the running instance's -C
// argument. If its form changes, instances started with the old form are no longer recognised or
// stopped.
std::string DhcpConfig::configPath(const std::string& ns) {
  return DeviceUtils::getConfigPath(("dnsmasq-" + ns + ".conf").c_str());
}

std::string DhcpConfig::pidPath(const std::string& ns) {
  return DeviceUtils::getRunPath(("dnsmasq-" + ns + ".pid").c_str());
}

std::string DhcpConfig::leasePath(const std::string& ns) {
  return DeviceUtils::getConfigPath(("dhcp-leases." + ns).c_str());
}

// Returns the process number only if that process is dnsmasq running with this very configuration
// file, otherwise 0. A stale pid file whose number now belongs to another program, or to the
// dnsmasq of another namespace, therefore gives 0.
int DhcpConfig::ownDnsmasq(const std::string& pidFile, const std::string& configFile) {
  const int pid = readPid(pidFile);
  if (pid == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return 0;
  std::vector<std::string> argv;
  // The kernel separates the arguments in cmdline with NUL bytes, so the command built in
  // configure() comes back as five entries: program, -C, its path, -x and its path.
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  if (argv.empty()) return 0;
  const std::string& program = argv.front();
  const bool isDnsmasq = program == "dnsmasq" || program.ends_with("/dnsmasq");
  for (size_t i = 1; isDnsmasq && i + 1 < argv.size(); ++i)
    if (argv[i] == "-C" && argv[i + 1] == configFile) return pid;
  return 0;
}

// Removal is done at once by the caller; starting is left to a queued job, since launch() may
// sleep for seconds between its attempts.
void DhcpConfig::configure() const {
  QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_TRACE, "DhcpConfig::configure").add("config", toString());
  std::shared_ptr<PortGroup> group;
  if (!Platform::getWrapper(&PlatformFeatureInterface::getPortGroup)(pg_id, group) || group == nullptr) {
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "Port group not found").add("pg_id", pg_id);
    return;
  }
  const std::string ns = group->getNamespace();
  const std::string conf = configPath(ns);
  const std::string pidFile = pidPath(ns);
  const std::string leases = leasePath(ns);

  if (!needsDnsMasq()) {
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_INFO, "Deconfiguring dnsmasq").add("port_group_id", pg_id);
    // A pid file outlives its process: the number may name another one now.
    if (const int pid = ownDnsmasq(pidFile, conf)) terminate(pid, ns);
    // The files go even when no process was found, so leftovers of an instance that died by itself
    // are cleared too.
    FileUtils::removeFile(pidFile);
    FileUtils::removeFile(conf);
    FileUtils::removeFile(leases);
    group->setIptablesRuleSet({}, "dhcp", AF_INET);
    group->setIptablesRuleSet({}, "dhcp", AF_INET6);
    reapply(*group, pg_id);
    return;
  }

  if (const int pid = ownDnsmasq(pidFile, conf)) {
    QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_INFO,
            "Found dnsmasq instance with different config. Will kill and re-launch new instance");
    terminate(pid, ns);
  }
  // The old number must not be taken for the new instance before that has written its own. The
  // lease file is left in place here, so known leases survive a restart.
  FileUtils::removeFile(pidFile);

  {
    // The enclosing block closes the stream and so flushes the file before the job that starts
    // dnsmasq on it is queued.
    std::ofstream out(conf, std::ios::trunc);
    if (!out) {
      QVL_LOG(dhcpConfigLog(), QVL_LOGLEVEL_ERROR, "Error writing dnsmasq config file").add("path", conf);
      return;
    }
    writeHeader(out, group->getPrimaryInterface().ifname, leases);
    v4.configure(out, group);
    v6.configure(out, group);
  }

  // ownDnsmasq() looks for "-C" and the path as two neighbouring arguments, so this form has to
  // stay in step with it.
  const std::string cmd = std::string(kDnsmasq) + " -C " + conf + " -x " + pidFile;
  // Copied to locals because the job may run after this object has changed or gone; the captured
  // shared pointer keeps the port group alive until then.
  const bool v4on = v4.isEnabled();
  const bool v6on = v6.isEnabled();
  const int id = pg_id;
  JobQueue::getInstance()->addJob(
      new AsyncJob([group, id, cmd, v4on, v6on](AsyncJob*) { launch(group, id, cmd, v4on, v6on); },
                   "launch_dnsmasq", nullptr));
}
