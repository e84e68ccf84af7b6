// The daemon's protocol settings: defaults, the second pass over the command
// line and the key=value file "hip.conf", with range checks.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>

constexpr int HIP_CONF_TRANSFORMS = 13;
constexpr int HIP_CONF_FILENAME = 255;

struct hip_opt {
  int32_t daemon;         // "-d" / "-dx"
  int32_t no_retransmit;  // "-nr"
};

struct hip_conf {
  uint32_t max_hits;
  uint32_t cookie_difficulty;
  uint32_t cookie_lifetime;
  uint32_t packet_timeout;
  uint32_t max_retries;
  uint32_t sa_lifetime;
  uint32_t loc_lifetime;
  uint8_t send_hi_name;
  uint8_t dh_group;
  uint32_t r1_lifetime;
  uint32_t failure_timeout;
  uint32_t msl;
  uint32_t ual;
  uint32_t icmp_timeout;
  uint32_t unknown_spi_timeout;
  uint16_t esp_transforms[HIP_CONF_TRANSFORMS];  // in order of preference; 0 ends the list
  uint16_t hip_transforms[HIP_CONF_TRANSFORMS];
  uint8_t disable_notify;
  uint8_t disable_udp;
  uint8_t enable_broadcast;
  uint8_t enable_xdp;
  char* master_interface;  // heap copy or null
  uint32_t vantor_heartbeat_time;
  uint32_t keep_alive_interval;
  uint32_t relay_keep_alive_interval;
  uint32_t relay_probe_interval;
  uint32_t relay_handoff_interval;
  uint32_t peer_autoconnect_interval;
  uint32_t vantor_allow_core_dump;
  uint32_t dp_watchdog_check_interval;
  uint16_t udp_port;
  uint16_t overlay_mtu;  // 65535: not configured
  int32_t num_cores;
  in_addr lsi_prefix;  // network order
  char conf_filename[HIP_CONF_FILENAME];
  uint32_t config_read;
  uint32_t sa_stats_interval;
  uint32_t sa_stats_window;
  uint8_t enable_test_reflector;
  uint8_t dscp_passthrough;
  uint32_t policy_drops_hashsz;  // log2 of the bucket count
  uint32_t policy_cache_sweep_interval;
};

extern hip_conf HCNF;
extern hip_opt OPT;

// 0 and 65535 both mean no overlay MTU was set.
inline bool overlay_mtu_configured() {
  return HCNF.overlay_mtu != 0 && HCNF.overlay_mtu != 65535;
}

// 1 when the settings are loaded and the host identity is known, else 0.
int hip_load_config(int argc, char** argv);
// 0 when `path` names a regular file; an empty path is first filled with
// `name` in the configuration folder, else in the working folder.
int locate_config_file(char* path, int size, const char* name);
// 0 when the file was read (bad values only warn), -1 when it could not be.
int read_conf_file(const char* path);
void log_hipopts();
int is_config_read();

// The parts of hip_load_config, each usable on its own.
// Zeroes OPT and HCNF and sets the defaults.
void hip_conf_set_defaults();
// The settings pass over the arguments after the program name; an argument
// it does not know prints the usage and ends the process (status 0).
void hip_conf_parse_options(int argc, char** argv);
// Applies a file's key=value pairs to HCNF, with the range checks.
void hip_conf_apply(const std::map<std::string, std::string>& values);
// Logs when no HIP or no ESP transform is configured; true when both are.
bool hip_conf_check_transforms();
