// The capability names the agent's features offer, built into the software
// agent products, which ship no capability files. The list belongs to the
// agent's feature definitions (map2/feature/FeatureNames.h exports it); it
// sits in the base library so the device utilities read the one list
// without the base library depending on the agent.
#pragma once

#include <array>

namespace feature_names {

// "overlay_activity" is listed twice: the set built from it has 42 names.
inline constexpr std::array<const char*, 43> builtinCapabilityNames = {
    "agent_tunnel",
    "backhaul_bypass",
    "block",
    "bypass",
    "bypass_dns",
    "check_online",
    "config_cloud_refresh",
    "device_activity",
    "devices_basic",
    "diag",
    "diag_check_sas",
    "diag_cloud_refresh",
    "diag_pcap",
    "diag_ping",
    "diag_ping_peers",
    "diag_probes",
    "diag_report",
    "diag_tmstat",
    "diag_tracert",
    "diag_tcp",
    "diag_http",
    "disconnected_mode",
    "dns_per_vl",
    "eth",
    "fw_upgrade",
    "hipopt.port",
    "lm",
    "lm_multi",
    "log_level",
    "lsi_prefix",
    "net_devices",
    "overlay_activity",
    "overlay_activity",
    "overlay_flows",
    "pcap_snaplen",
    "platform_config",
    "port_config",
    "port_stats",
    "reboot",
    "reboot_host",
    "relay_probes",
    "support_bundle",
    "zerocert",
};

}  // namespace feature_names
