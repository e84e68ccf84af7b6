// The ports file applied to the OpenWrt network package: the endpoint layout
// (underlay, hipbr, overlay, HA and disabled sections) and the appliance
// layout (one interface per zone), and the underlay file read back.
//
// The current package is read with UCI's own reader, so the sections these
// layouts do not manage come back whole: type, name, options and lists.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/platform/UCI.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

// Only these options are carried from an old section into a rewritten one; takeNetworkOptions and
// swapUnderlayOptions both filter by this set. Options the layouts write for themselves, such as
// ifname, type, metric and macaddr, must stay out of it, or the old values would be written a
// second time beside the new ones.
const std::set<std::string> PlatformUtils::network_config_options = {
    "proto",    "ipaddr",       "netmask", "gateway", "dns",      "mtu",
    "hostname", "restoreproto", "ip6addr", "ip6gw",   "ip6prefix"};

namespace {

using Options = UCISection::Options;

const char* const kOldNetwork = "/tmp/network.old";

bool startsWith(const std::string& text, const char* prefix) {
  // compare() cuts its range at the end of the text, so a text shorter than the prefix compares
  // unequal instead of reading past its end.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The first section of a kind has no number: for base "overlay", n = 1 gives "overlay" and n = 2
// gives "overlay2". Callers count from 1.
std::string numbered(const char* base, size_t n) {
  return n >= 2 ? base + std::to_string(n) : std::string(base);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

bool readPortsFile(std::map<std::string, Port>& ports) {
  if (!PlatformUtils::readPortMap(ports, DeviceUtils::getConfigPath("ports"))) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformUtils::applyPorts: can't read ports file");
    return false;
  }
  // An empty map is refused before anything is written; the endpoint layout would otherwise write
  // an underlay without any port.
  if (ports.empty()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PlatformUtils::applyPorts: ports file is empty");
    return false;
  }
  return true;
}

// The package as it stands, also kept in "/tmp/network.old". A new file is
// renamed over the old one, so a link planted there is replaced, not followed.
bool readCurrentNetwork(UCI& current) {
  std::string shown;
  // Only a negative result counts as failure here. The output is kept because it serves twice, as
  // the text of the backup and as the input of the parser.
  if (UCI::run({"show", "network"}, &shown, false) < 0) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformUtils::applyPorts: uci show network returned error");
    return false;
  }
  string_trim(shown);
  std::string tmp = std::string(kOldNetwork) + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  // The backup is a convenience: if it can't be made or written, the apply still goes on.
  if (fd >= 0) {
    const std::string text = shown + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() stands first so that the descriptor is released even after a short write. Clearing
    // tmp marks the rename as done; a name still set afterwards means a leftover to unlink.
    if (::close(fd) == 0 && ok && ::rename(tmp.c_str(), kOldNetwork) == 0) tmp.clear();
    if (!tmp.empty()) ::unlink(tmp.c_str());
  }
  std::istringstream in(shown);
  current.parseKV(in);
  // Writing back part of a package that did not read whole would lose the rest.
  if (!current.isValid() && !shown.empty()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformUtils::applyPorts: can't read the network package");
    return false;
  }
  return true;
}

// The new package text goes to a fresh file; uci imports it into "network".
class PackageFile {
 public:
  // Call order is open(), writing through out(), importAndCommit(), then remove(). mkstemp() fills
  // in the X characters in place, which is why the name is a writable array, and it creates the
  // file, so the stream then reopens a name that is already reserved.
  bool open() {
    char name[] = "/tmp/portsXXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) {
      ::close(fd);
      path_ = name;
      out_.open(path_, std::ios::out | std::ios::trunc);
    }
    if (fd < 0 || !out_.is_open()) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "PlatformUtils::applyPorts: error creating tmp file");
      return false;
    }
    return true;
  }
  std::ofstream& out() { return out_; }
  // Imports what was written and commits it; a file that did not write
  // whole is not imported.
  bool importAndCommit(bool withPackageName) {
    // The stream buffers, so a full disk may show only at the flush; good() has to be asked after
    // it and before the close.
    out_.flush();
    const bool written = out_.good();
    out_.close();
    std::vector<std::string> import{"-f", path_, "import"};
    // The flag adds the package name to the uci command itself; both layouts also start their text
    // with a "package network" line.
    if (withPackageName) import.push_back("network");
    // The && chain keeps the order: nothing is imported unless the text was written whole, and
    // nothing is committed unless the import returned 0.
    const bool ok = written && UCI::run(import, nullptr, true) == 0 &&
                    UCI::run({"commit", "network"}, nullptr, true) == 0;
    if (!ok)
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "PlatformUtils::applyPorts: error running uci commit network");
    return ok;
  }
  void remove() { FileUtils::removeFile(path_); }

 private:
  std::string path_;
  std::ofstream out_;
};

// Finds the ports that carry a VLAN port of the same map. For "eth1.10" the suffix is ".10", and
// the candidate "eth1" matches because "eth1" + ".10" gives the full name. A VLAN whose parent
// isn't in the map adds nothing.
std::set<std::string> vlanParents(const std::map<std::string, Port>& ports) {
  std::set<std::string> parents;
  for (const auto& [name, port] : ports) {
    if (port.getType() != PORT_TYPE_VLAN) continue;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "VLAN port interface name has no tag suffix")
          .add("interface", name);
      continue;
    }
    const std::string suffix = name.substr(dot);
    for (const auto& [candidate, unused] : ports) {
      if (candidate + suffix == name) {
        parents.insert(candidate);
        break;
      }
    }
  }
  return parents;
}

bool isManaged(const std::string& name) {
  return name == "underlay" || name == "ha" || name == "hip1" || startsWith(name, "overlay") ||
         startsWith(name, "disabled");
}

// divide() asks this before isManaged(), which doesn't know route names; in the other order routes
// would be copied as kept sections and then written again.
bool isRoute(const std::string& name) {
  return startsWith(name, "underlay_route") || startsWith(name, "hipbr_route");
}

void takeNetworkOptions(const UCISection& section, Options& into) {
  for (const auto& [name, values] : section.getOptions())
    if (PlatformUtils::network_config_options.count(name) != 0) into[name] = values;
}

void writeOptions(std::ostream& out, const Options& options) {
  for (const auto& [name, values] : options) UCI::writeOption(out, name, values);
}

void writeMac(std::ostream& out, const std::map<std::string, std::string>& macs, const std::string& ifname) {
  auto it = macs.find(ifname);
  if (it != macs.end()) out << "\toption macaddr " << UCI::quote(it->second) << "\n";
}

// The current package divided as the endpoint layout needs it.
struct CurrentNetwork {
  // Sections copied back unchanged, ahead of the ones the layout writes.
  std::vector<UCISection> kept;
  Options underlay;
  Options hip1;
  // Keyed by interface and not by section, so a port that moves from "overlay2" to "disabled"
  // still finds its address.
  std::map<std::string, std::string> macs;  // interface name to "macaddr"
  // The position in this vector becomes the number in "underlay_route_N" when the routes are
  // written.
  std::vector<Options> routes;
};

void divide(const UCI& current, CurrentNetwork& into) {
  for (const UCISection& s : current.getSections()) {
    const std::string& name = s.getName();
    if (isRoute(name)) {
      // The number after the last underscore picks the slot. The check for negative values matters
      // because the slot is used as an index below.
      int slot = -1;
      const size_t sep = name.rfind('_');
      if (!parse_decimal32(slot, name.substr(sep + 1)) || slot < 0) {
        QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
                "PlatformUtils::applyPorts: route section name holds no number")
            .add("section", name);
        continue;
      }
      // A number already in range merges into that slot, later options replacing earlier ones of
      // the same name: "hipbr_route_0" read after "underlay_route_0" adds to the same route. A
      // higher number is appended at the end, so gaps close up: a lone "underlay_route_4" lands in
      // slot 0.
      if (static_cast<size_t>(slot) < into.routes.size()) {
        for (const auto& [option, values] : s.getOptions()) into.routes[slot][option] = values;
      } else {
        into.routes.push_back(s.getOptions());
      }
      continue;
    }
    if (!isManaged(name)) {
      into.kept.push_back(s);
      continue;
    }
    const std::string ifname = s.getOption("ifname");
    const std::string mac = s.getOption("macaddr");
    // Both values are needed, since an address without an interface couldn't be matched to a port
    // later.
    if (!ifname.empty() && !mac.empty()) into.macs[ifname] = mac;
    if (name == "underlay") takeNetworkOptions(s, into.underlay);
    if (name == "hip1") takeNetworkOptions(s, into.hip1);
  }
}

}  // namespace

// Moves the network options out of hip1 and into underlay. insert() leaves an option that underlay
// already has as it is, yet hip1 loses its copy all the same. erase() returns the next iterator,
// which keeps the loop valid while it removes entries.
void PlatformUtils::swapUnderlayOptions(Options& underlay, Options& hip1) {
  for (auto it = hip1.begin(); it != hip1.end();) {
    if (network_config_options.count(it->first) == 0) {
      ++it;
      continue;
    }
    underlay.insert(*it);
    it = hip1.erase(it);
  }
}

// Sorts the ports by mode, updates vantor.conf, the underlay file and hip.conf, then rebuilds the
// network package and imports it. Failing to set one of those files only turns the result false
// and the work goes on; failing to read the ports or the current package, or to create the new
// file, ends the run at once.
bool PlatformUtils::applyPortsVantor(bool) {
  std::map<std::string, Port> ports;
  if (!readPortsFile(ports)) return false;
  const std::set<std::string> parents = vlanParents(ports);

  std::vector<std::string> underlay, overlay, ha, disabled;
  int wired = 0;
  for (const auto& [name, port] : ports) {
    const std::string& mode = port.getMode();
    // A shared port that carries a VLAN port fails this test and, as its mode is neither "device"
    // nor "ha", ends among the disabled ones. With "eth0" and "eth0.5" both shared, only "eth0.5"
    // joins the underlay.
    if (mode == "shared" && parents.count(name) == 0) {
      underlay.push_back(name);
      if (!isWirelessDev(name)) ++wired;
    } else if (mode == "device") {
      overlay.push_back(name);
    } else if (mode == "ha") {
      ha.push_back(name);
    } else {
      disabled.push_back(name);
    }
  }
  // Only wired ports are bridged. Two wired ports and a wireless one make a bridge of two; one
  // wired and one wireless port make no bridge.
  const bool bridge = wired > 1;
  bool result = true;

  const std::string vantorConf = DeviceUtils::getConfigPath("vantor.conf");
  // With no HA port the value is set to an empty string, so an interface from an earlier layout
  // doesn't linger.
  if (!ConfigUtils::setConfigValue(vantorConf, "ha_broadcast_interface",
                                   ha.empty() ? std::string() : ha.front())) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformUtils::applyPorts: error setting ha_broadcast_interface")
        .add("file", vantorConf);
    result = false;
  }

  std::string master;
  std::vector<std::string> underlayFile;
  // The underlay file names the bridge instead of its members, followed by the wireless ports:
  // eth0, eth1 and wlan0 give "underlay wlan0". Without a bridge the ports are listed themselves
  // and the first wired one becomes the master. readUnderlayInterfaces() relies on this form.
  if (bridge) {
    master = "underlay";
    underlayFile.push_back(master);
    for (const std::string& name : underlay)
      if (isWirelessDev(name)) underlayFile.push_back(name);
  } else {
    for (const std::string& name : underlay) {
      if (!isWirelessDev(name)) {
        master = name;
        break;
      }
    }
    underlayFile = underlay;
  }
  const std::string underlayPath = DeviceUtils::getConfigPath("underlay");
  if (!FileUtils::writeFile(underlayPath, joined(underlayFile), true).is_success()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "PlatformUtils::applyPorts: can't write file")
        .add("file", underlayPath);
    result = false;
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "applyPortsVantor").add("master_dev", master);
  const std::string hipConf = DeviceUtils::getConfigPath("hip.conf");
  if (!ConfigUtils::setConfigValue(hipConf, "master_interface", master)) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformUtils::applyPorts: error setting master_interface")
        .add("path", hipConf);
    result = false;
  }

  UCI current("network");
  if (!readCurrentNetwork(current)) return false;
  CurrentNetwork network;
  divide(current, network);
  // Covers a package whose network settings sit on hip1 while underlay has none. They move to the
  // underlay, and hipbr is then written without them.
  if (network.underlay.empty() && !network.hip1.empty()) swapUnderlayOptions(network.underlay, network.hip1);

  PackageFile file;
  if (!file.open()) return false;
  std::ostream& out = file.out();
  out << "package network\n";
  // Kept sections go right after the package line, before any section of the new layout.
  for (const UCISection& s : network.kept) UCI::writeSection(out, s);

  std::string stpLine;
  FileUtils::readOneLine(stpLine, "stp");
  const bool stp = stpLine == "on";
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "applying ports").addBool("STP", stp);
  const char* const stpOptions = "\toption stp '1'\n\toption priority '61440'\n";

  out << "\nconfig interface 'underlay'\n";
  if (bridge) {
    out << "\toption type 'bridge'\n";
    if (stp) out << stpOptions;
    for (const std::string& name : underlay)
      if (!isWirelessDev(name)) out << "\tlist ifname " << UCI::quote(name) << "\n";
  } else {
    // The metric is the master port's priority; it falls back to 0 when the master isn't a key of
    // the map.
    auto it = ports.find(master);
    out << "\toption ifname " << UCI::quote(master) << "\n\toption force_link 0\n\toption metric "
        << (it == ports.end() ? 0 : it->second.getPriority()) << "\n";
    writeMac(out, network.macs, master);
  }
  writeOptions(out, network.underlay);

  // hipbr gets a fixed static proto in the next statement, so the old one must not be written
  // after it.
  network.hip1.erase("proto");
  out << "\nconfig interface 'hipbr'\n\toption type 'bridge'\n\toption proto 'static'\n\toption mtu '1500'\n";
  if (stp && overlay.size() > 1) out << stpOptions;
  out << "\tlist ifname 'hip0'\n";
  // A VLAN parent stays out of the bridge but still gets its own overlay section below. With
  // "eth1" and "eth1.10" both in mode "device", hipbr lists "eth1.10", while the sections are
  // "overlay" for eth1 and "overlay2" for eth1.10.
  for (const std::string& name : overlay)
    if (parents.count(name) == 0) out << "\tlist ifname " << UCI::quote(name) << "\n";
  writeOptions(out, network.hip1);

  for (size_t n = 1; n <= overlay.size(); ++n) {
    const std::string& name = overlay[n - 1];
    out << "\nconfig interface '" << numbered("overlay", n) << "'\n\toption ifname " << UCI::quote(name)
        << "\n\toption proto 'static'\n";
    writeMac(out, network.macs, name);
    out << "\n";
  }
  for (size_t n = 1; n <= ha.size(); ++n)
    out << "config interface '" << numbered("ha", n) << "'\n\toption ifname " << UCI::quote(ha[n - 1])
        << "\n\toption proto 'static'\n\n";
  for (size_t n = 1; n <= disabled.size(); ++n) {
    const std::string& name = disabled[n - 1];
    out << "config interface '" << numbered("disabled", n) << "'\n\toption ifname " << UCI::quote(name)
        << "\n\toption enabled '0'\n\toption proto 'static'\n\n";
    // A blank line doesn't end a section in UCI syntax, so the address still belongs to the
    // disabled section above it.
    writeMac(out, network.macs, name);
    out << "\n";
  }
  // Routes are renumbered from 0 and all bound to the underlay, including those that came from
  // "hipbr_route" sections; their other options stay as read.
  for (size_t k = 0; k < network.routes.size(); ++k) {
    out << "config route 'underlay_route_" << k << "'\n";
    for (const auto& [name, values] : network.routes[k])
      UCI::writeOption(out, name, name == "interface" ? std::vector<std::string>{"underlay"} : values);
    out << "\n";
  }

  if (!file.importAndCommit(true)) result = false;
  // This must follow the import, which brings in the package text that the wireless options are
  // then set on. It makes its own commit.
  wirelessApplyPortsPostProcess(ports);
  file.remove();
  // The results are ignored and don't affect the return value; -q keeps uci quiet when there is no
  // such entry to delete.
  UCI::run({"-q", "del_list", "firewall.shared_network.network=hipbr"}, nullptr, true);
  UCI::run({"commit", "firewall"}, nullptr, true);
  return result;
}

// Builds one interface section per zone from the shared ports. Ports in a mode other than shared,
// disabled or empty get no section. The new text is written from the options saved per zone, so
// the current package has to be read and divided first.
bool PlatformUtils::applyPortsDirigon(bool) {
  std::map<std::string, Port> ports;
  if (!readPortsFile(ports)) return false;
  std::map<std::string, std::vector<std::string>> groups;
  std::set<std::string> zones;
  for (const auto& [name, port] : ports) {
    const std::string& mode = port.getMode();
    if (mode.empty() || mode == "disabled") {
      groups["disabled"].push_back(name);
    } else if (mode == "shared") {
      groups[port.getZone()].push_back(name);
      zones.insert(port.getZone());
    }
  }

  UCI current("network");
  if (!readCurrentNetwork(current)) return false;
  std::map<std::string, Options> zoneOptions;
  std::vector<UCISection> kept;
  for (const UCISection& s : current.getSections()) {
    // A section named like a zone in use is rebuilt, and only its network options survive. Old
    // "disabled" sections are dropped because they are numbered afresh; the rest is copied whole.
    if (zones.count(s.getName()) != 0)
      takeNetworkOptions(s, zoneOptions[s.getName()]);
    else if (!startsWith(s.getName(), "disabled"))
      kept.push_back(s);
  }

  PackageFile file;
  if (!file.open()) return false;
  std::ostream& out = file.out();
  out << "package network\n";
  for (const UCISection& s : kept) UCI::writeSection(out, s);
  for (const auto& [zone, members] : groups) {
    if (zone == "disabled") continue;
    out << "\nconfig interface " << UCI::quote(zone) << "\n";
    // One member gives a plain interface, two or more give a bridge with STP switched on.
    if (members.size() == 1) {
      out << "\toption ifname " << UCI::quote(members.front()) << "\n";
    } else {
      out << "\toption type 'bridge'\n\toption stp '1'\n";
      for (const std::string& name : members) out << "\tlist ifname " << UCI::quote(name) << "\n";
    }
    auto it = zoneOptions.find(zone);
    // A zone with no earlier settings starts on DHCP; otherwise its old proto and addresses are
    // put back.
    if (it == zoneOptions.end() || it->second.empty())
      out << "\toption proto 'dhcp'\n";
    else
      writeOptions(out, it->second);
  }
  // operator[] makes an empty list when no port is disabled, so the loop below simply doesn't run.
  const std::vector<std::string>& off = groups["disabled"];
  for (size_t n = 1; n <= off.size(); ++n)
    out << "\nconfig interface '" << numbered("disabled", n) << "'\n\toption ifname "
        << UCI::quote(off[n - 1]) << "\n\toption proto 'static'\n";

  const bool result = file.importAndCommit(false);
  file.remove();
  return result;
}

// Turns the file written by applyPortsVantor() back into ports, expanding the word "underlay" into
// the bridge's members as uci shows them. With a bridge of eth0 and eth1, "underlay wlan0" yields
// eth0, eth1 and wlan0. The ports are appended to the caller's vector, which isn't cleared here.
// False means that the file could not be read.
bool PlatformUtils::readUnderlayInterfaces(std::vector<Port>& ports) {
  std::vector<std::string> lines;
  if (!DeviceUtils::readFile2(DeviceUtils::getConfigPath("underlay"), lines)) return false;
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    for (const std::string& word : split_string(line, ' ')) {
      if (word.empty()) continue;
      if (word != "underlay") {
        names.push_back(word);
        continue;
      }
      if (!FileUtils::fileExists("/etc/config/network")) continue;
      // The bridge's members, each value possibly a blank-separated list.
      std::string shown;
      UCI::run({"-q", "show", "network.underlay.ifname"}, &shown, false);
      std::istringstream in(shown);
      std::string showLine, key, value;
      while (std::getline(in, showLine)) {
        if (!UCI::splitShowLine(showLine, key, value)) continue;
        std::vector<std::string> values;
        UCI::parseOptionValues(value, values);
        for (const std::string& v : values) split_string_by_ws(v, names);
      }
    }
  }
  for (const std::string& name : names) {
    if (name.empty()) continue;
    Port port(name);
    // The file holds names only; the mode is known because just the shared ports are written to
    // it.
    port.setMode("shared");
    ports.push_back(port);
  }
  return true;
}
