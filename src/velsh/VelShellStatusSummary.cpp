// "status" alone: the device's identity, firmware, profile, HIP identity, key,
// manager connection and addresses, with the addresses of the links the link
// manager selected in bright green.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantor-common/platform/NetInterface.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/crypto/Keystore.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellDirigonCommands.h"
#include "velsh/VelShellStatusCommands.h"

using lineedit::Color;

namespace {

// The labels in status_summary are padded by hand to this same width: "Model:" is 6 characters
// plus 9 blanks. Change both together.
constexpr int kSummaryLabelWidth = 15;
constexpr int kAddressesPerLine = 3;

// Splits at every occurrence of the separator: neighbours give empty parts.
// A prefix length the link manager wrote: decimal digits only. Anything else
// reads as 0, so the token is skipped like one of length 0.
long prefixLength(const std::string& text) {
  // Nine digits at most keep the value below one billion, so strtol cannot overflow even a 32-bit
  // long. "64" gives 64; "", "+64" and "64x" give 0.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtol(text.c_str(), nullptr, 10);
}

// False when there is no current profile or its name file cannot be read.
bool profileName(std::string& name) {
  std::string folder, path;
  if (!ProfileUtils::current_profile_path(folder)) return false;
  if (!ProfileUtils::file_in_current(path, "profile_name") || !FileUtils::fileExists(path)) return false;
  return FileUtils::readOneLine(name, path).is_success();
}

// The order decides: a provisioned device is reported as such even when a zerocert file exists
// too.
std::string identityText() {
  if (DeviceUtils::isProvisioned()) return "Using Quarvel provisioned identity";
  if (FileUtils::fileExists(DeviceUtils::getConfigPath("zerocert"))) return "Using HIP identity";
  return "Unprovisioned";
}

// The key file is looked up only for the "file" type; other keystore types are shown by name
// alone.
std::string deviceKeyText() {
  const std::string type = KeystoreFactory::getActiveKeystoreType();
  if (type != "file") return type;
  return type + (FileUtils::fileExists(DeviceUtils::getQVLPrivateKeyPath()) ? " (present)" : " (missing)");
}

void printPaddedLabel(VelShell& shell, const char* label) {
  std::string text = label;
  // The label must not be longer than kSummaryLabelWidth: the subtraction is unsigned and would
  // wrap to a huge count. "IP address:" has 11 characters and gets 4 blanks.
  text.append(kSummaryLabelWidth - text.size(), ' ');
  shell.printColor(text.c_str(), Color::BRIGHTBLUE, false);
}

// Prints the addresses of the live interfaces and highlights those that parse_lm_state collected.
// The match is by text, so both sides must spell an address the same way. With no readable link
// manager state the list is empty and nothing is highlighted.
void printAddresses(VelShell& shell) {
  std::vector<std::string> selected;
  parse_lm_state(selected);
  printPaddedLabel(shell, "IP address:");
  std::vector<NetInterface> interfaces;
  DeviceUtils::getInterfaces(interfaces, false);
  int count = 0;
  for (const auto& iface : interfaces) {
    if (iface.getName() == "lo" || iface.getName() == "hip1") continue;
    std::vector<IPCidr> addrs;
    OSUtils::getAddrs(iface.getName(), addrs, 0);
    for (const auto& addr : addrs) {
      // Skipped before counting, so link-local addresses take no place in a line.
      if (addr.address().isLinkLocal()) continue;
      const std::string text = addr.plain();
      const bool chosen = std::find(selected.begin(), selected.end(), text) != selected.end();
      shell.printColor(text.c_str(), chosen ? Color::BRIGHTGREEN : Color::DEFAULT, false);
      ++count;
      // After every third address the next line starts with 15 blanks, which puts its addresses
      // below the first one.
      if (count % kAddressesPerLine == 0)
        shell.print("\n%*s", kSummaryLabelWidth, "");
      else
        shell.print(" ");
    }
  }
  shell.print("\n");
}

}  // namespace

void parse_lm_state_ips(const std::string& value, std::vector<std::string>& out, bool ipv6) {
  // A trailing blank gives no extra token.
  const std::vector<std::string> tokens = split_string(value, ' ');
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::vector<std::string> parts = split_string(tokens[i], '/');
    // The first token carries the device name before its address.
    const size_t at = i == 0 ? 1 : 0;
    if (parts.size() < at + 2) continue;
    if (prefixLength(parts[at + 1]) < 1) continue;
    const IPAddress address(parts[at]);
    if (address.addressFamily() != (ipv6 ? AF_INET6 : AF_INET)) continue;
    out.push_back(address.toString());
  }
}

void parse_lm_state(std::vector<std::string>& out) {
  ConfigUtils::Values values;
  if (!ConfigUtils::getConfig(DeviceUtils::getStatePath("lm"), values, '=')) return;
  const std::pair<const char*, bool> selections[] = {{"selected[4]", false}, {"selected[6]", true}};
  for (const auto& [key, ipv6] : selections) {
    auto selection = values.find(key);
    if (selection == values.end()) continue;
    auto link = values.find(selection->second);
    if (link == values.end()) continue;
    parse_lm_state_ips(link->second, out, ipv6);
  }
}

bool status_summary(VelShell& shell) {
  char label[16], value[16];
  // These hold the terminal sequences that switch colour, so one print can show a coloured label
  // and a plain value.
  shell.colorStr(Color::BRIGHTBLUE, label, sizeof label);
  shell.colorStr(Color::DEFAULT, value, sizeof value);

  const std::string hipState = DeviceUtils::getStatePath("hip.state");
  std::string profile;
  const bool haveProfile = profileName(profile);
  shell.print("%sModel:%s         %s\n", label, value, DeviceUtils::getDisplayModel().c_str());
  shell.print("%sPlatform:%s      %s\n", label, value, DeviceUtils::getPlatform().c_str());
  shell.print("%sDevice ID:%s     %s\n", label, value, DeviceUtils::getDeviceID().c_str());
  shell.print("%sFirmware ver.:%s %s\n", label, value, DeviceUtils::getVersion().c_str());
  shell.print("%sFirmware rev.:%s %s\n", label, value, DeviceUtils::getFirmwareRev().c_str());
  shell.print("%sHostname:%s      %s\n", label, value, DeviceUtils::getHostName().c_str());
  if (!haveProfile)
    shell.print("%sProfile:%s       (unknown)\n", label, value);
  else
    shell.print("%sProfile:%s       %s\n", label, value, profile.c_str());
  shell.print("%sHIT:%s           %s\n", label, value, ConfigUtils::getConfigValue(hipState, "_HIT").c_str());
  shell.print("%sLSI:%s           %s\n", label, value, ConfigUtils::getConfigValue(hipState, "_LSI").c_str());
  shell.print("%sIdentity:%s      %s\n", label, value, identityText().c_str());
  shell.print("%sDevice key:%s    %s%s\n", label, value, deviceKeyText().c_str(), "");

  printPaddedLabel(shell, "Dirigon:");
  dirigon_status_print(shell, false);
  printAddresses(shell);
  return true;
}
