/*
 * Prints how the host's local traffic is routed, working from one map of settings read from the
 * constants file. The map changes along the way: the listed settings are expanded in place, then
 * the overlay address entry is replaced by display text, so the steps depend on their order.
 * Numbered veths and static routes follow, and each of these lists ends at its first gap.
 */
#include "velsh/VelShellStatusCapture.h"

#include <string>
#include <utility>
#include <vector>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "velsh/VelShell.h"

using lineedit::Color;

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Each step must succeed for the echoed line to count: a missing script or
// function leaves the configured address.
const char* const kOverlayAddressCmd =
    "bash -c 'source /usr/bin/plat_utils.sh && set_overlay_veth_vars && echo $overlay_ip/$overlay_prefix'";

// An absent key reads the same as an empty value, which is what ends the numbered loops below.
std::string valueOf(const ConfigUtils::Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

}  // namespace

bool status_capture(VelShell& shell) {
  if (!shell.hasCapability(VelShellStatusCapture::kCapability)) {
    shell.printErr("",
                   std::string("This feature is not available on this platform: it needs the capability \"") +
                       VelShellStatusCapture::kCapability + "\", which this device does not have.\n");
    return true;
  }
  ConfigUtils::Values values;
  const std::string path = DeviceUtils::getConfigPath(VelShellStatusCapture::kConstantsFile);
  if (!ConfigUtils::getConfig(path, values, '=')) {
    // The view goes on without settings: whatever a failed read left in the map is dropped.
    values.clear();
    shell.printErr("Error reading config file: ", path);
  }

  const Rows switches = {
      {"route Docker containers via Velomar: ", "route_docker"},
      {"route k3s pods via Velomar:          ", "route_k3s"},
      {"route host processes via Velomar:    ", "route_host_procs"},
      {"route DNS requests:                  ", "route_dns"},
  };
  // The width returned here is handed to the second printPairs call, so this table has to come
  // first.
  const unsigned long width = shell.printPairs(switches, values, Color::BRIGHTBLUE, Color::DEFAULT, 0, true);

  const std::string orchestrator = DeviceUtils::getContainerOrchestrator();
  shell.printColor("routing mode:                        ", Color::BRIGHTBLUE, false);
  shell.printColor(orchestrator.c_str(), Color::DEFAULT, true);
  // With "k3s" the keys become overlay_ip_k3s, overlay_name_k3s and so on; the DNS keys and the
  // numbered entries have no such variant.
  const std::string suffix = orchestrator == "k3s" ? "_k3s" : "";

  const Rows settings = {
      {"route via overlay IP: ", "overlay_ip" + suffix},
      {"overlay name:         ", "overlay_name" + suffix},
      {"overlay bridge device:", "overlay_bridge" + suffix},
      {"overlay veth:         ", "overlay_veth" + suffix},
      {"trusted DNS server 1: ", "dns"},
      {"trusted DNS server 2: ", "dns2"},
  };
  for (const auto& [label, key] : settings) {
    // The lookup uses find because operator[] would add an empty entry for a missing key.
    auto it = values.find(key);
    if (it != values.end()) ConfigUtils::expandConfigValue(it->second, values);
  }

  const std::string configured =
      valueOf(values, "overlay_ip" + suffix) + "/" + valueOf(values, "overlay_prefix" + suffix);
  std::string live;
  // Hosts without the script (no capture set up) get no complaint from bash.
  if (FileUtils::fileExists(VelShellStatusCapture::kPlatformScript))
    DeviceUtils::runCmdOutput(kOverlayAddressCmd, live, true);
  values["overlay_ip" + suffix] =
      !live.empty() && live != configured ? live + " (default: " + configured + ")" : configured;
  shell.printPairs(settings, values, Color::BRIGHTBLUE, Color::DEFAULT, width, false);

  for (int n = 2;; ++n) {
    const std::string num = std::to_string(n);
    const std::string veth = valueOf(values, "overlay_veth" + num);
    if (veth.empty()) break;
    shell.printColor(("overlay veth (" + num + "):     ").c_str(), Color::BRIGHTBLUE, false);
    std::string text = veth;
    const std::string ip = valueOf(values, "overlay_ip" + num);
    if (!ip.empty()) {
      text += " (" + ip;
      const std::string prefix = valueOf(values, "overlay_prefix" + num);
      if (!prefix.empty()) text += "/" + prefix;
      text += ")";
    }
    text += " / " + veth + "_0";
    const std::string host = valueOf(values, "overlay_ip_host" + num);
    if (!host.empty()) text += " (" + host + ")";
    shell.printColor(text.c_str(), Color::DEFAULT, true);
  }

  // Routes count from 1, and the gateway is optional: without one the line is the route alone.
  for (int n = 1;; ++n) {
    const std::string num = std::to_string(n);
    const std::string route = valueOf(values, "static_route" + num);
    if (route.empty()) break;
    shell.printColor(("static route (" + num + "):     ").c_str(), Color::BRIGHTBLUE, false);
    std::string text = route;
    const std::string gw = valueOf(values, "static_route_gw" + num);
    if (!gw.empty()) text += " via " + gw;
    shell.printColor(text.c_str(), Color::DEFAULT, true);
  }
  return true;
}
