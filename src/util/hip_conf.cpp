/*
 * Builds the daemon's settings in the globals HCNF and OPT, then brings up the configuration
 * plug-in with them. hip_load_config runs the whole path: defaults, then the command line, then
 * the file, each step writing over the one before. The file arrives as a map of strings; small
 * helpers look up a key, parse its text and store the result, or warn and go on, and checks
 * between fields follow. The plug-in then receives HCNF's address and supplies the host identity.
 * No lock guards the two globals here.
 */
#include "util/hip_conf.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hip/hip_funcs.h"
#include "hip/hip_identity.h"
#include "usermode/hip_umh_main.h"
#include "util/agent/vn_service.h"
#include "util/cfg-qvl/hip_cfg.h"
#include "util/hip_cfg_hooks.h"
#include "util/hip_host_id.h"
#include "util/hip_settings_check.h"
#include "util/hip_version.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

constexpr const char* kConfLogUnit = "util/hip_conf";

// Static storage makes both globals zero before main. hip_conf_set_defaults relies on that: its
// first free() of HCNF.master_interface then gets a null pointer.
hip_conf HCNF;
hip_opt OPT;

namespace {

using Values = std::map<std::string, std::string>;

// The value's leading signed decimal number (white space, a sign, digits);
// false when it does not start with one or does not fit. A key's value
// with more after its number ("1O500") still reads as that number, but a
// typo must not pass unseen: it is named.
bool leadingLong(const std::string& text, long long& out, const char* key = nullptr) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  const char* start = s;
  if (*s == '+' || *s == '-') ++s;
  // strtoll returns 0 for text without a number, which could not be told from a real 0, so a digit
  // is demanded first. This also refuses a lone sign and "+ 5".
  if (*s < '0' || *s > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large. On every failure `out` stays untouched.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(start, &end, 10);
  if (errno == ERANGE) return false;
  out = v;
  while (*end == ' ' || *end == '\t') ++end;
  if (key != nullptr && *end != '\0')
    QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit,
             "%s(): hip.conf: %s '%s' has characters after its number: read as %lld", "read_conf_file", key,
             text.c_str(), v);
  return true;
}

// The same reading, narrowed to int: "3000000000" fits a long long but not an int and is refused,
// leaving `out` as it was.
bool leadingInt(const std::string& text, int& out, const char* key = nullptr) {
  long long v = 0;
  if (!leadingLong(text, v, key) || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// "%u": a leading number, a minus sign wrapping as it does there.
bool leadingUnsigned(const std::string& text, uint32_t& out, const char* key = nullptr) {
  long long v = 0;
  // The lower bound allows one wrap and no more: "-1" becomes 4294967295 and "-4294967295" becomes
  // 1, while "-4294967296" is refused.
  if (!leadingLong(text, v, key) || v > UINT_MAX || v < -static_cast<long long>(UINT_MAX)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Null means the key is absent, which callers keep apart from a key with an empty value. The
// pointer leads into the map and is good only while the map lives unchanged.
const std::string* find_conf(const Values& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// For log lines only: an absent key shows as empty text. That happens when a default, not the
// file, fails a check.
const char* shown(const Values& values, const char* key) {
  const std::string* text = find_conf(values, key);
  return text ? text->c_str() : "";
}

// One warning for a value that is not taken, naming the key and what stays.
void warnKept(const char* key, const std::string& text, const char* why, const std::string& kept) {
  QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit, "%s(): Invalid %s '%s' (%s), keeping %s", "read_conf_file", key,
           text.c_str(), why, kept.c_str());
}

// Numbers are read as int and then cast to the field's type, so in a uint32_t field "-1" becomes
// 4294967295. A number outside int is refused and logged as "not a number" too. The field keeps
// its value when the key is absent or refused.
template <typename T>
void takeInt(const Values& values, const char* key, T& field) {
  int v = 0;
  const std::string* text = find_conf(values, key);
  if (text == nullptr) return;
  if (leadingInt(*text, v, key))
    field = static_cast<T>(v);
  else
    warnKept(key, *text, "not a number", std::to_string(field));
}

// An interval in seconds: a negative one is refused like any other
// value out of range.
template <typename T>
void takeNonNegative(const Values& values, const char* key, T& field) {
  const std::string* text = find_conf(values, key);
  if (text == nullptr) return;
  int v = 0;
  if (!leadingInt(*text, v, key))
    warnKept(key, *text, "not a number", std::to_string(field));
  else if (v < 0)
    warnKept(key, *text, "out of range", std::to_string(field));
  else
    field = static_cast<T>(v);
}

void takeBool(const Values& values, const char* key, uint8_t& field) {
  // Compares only the first three characters, with case: "yes" and "yes please" give 1, while
  // "Yes", "ye", "1" and an empty value give 0. Unlike the number helpers this one never warns.
  if (const std::string* text = find_conf(values, key)) field = text->compare(0, 3, "yes") == 0 ? 1 : 0;
}

// Reads a comma-separated list into the slots from the front. Slots past the last item are not
// touched, so the 0 that ends a shorter list comes from the zeroing in hip_conf_set_defaults.
// Items past the thirteenth are ignored.
void takeTransforms(const Values& values, const char* key, uint16_t (&list)[HIP_CONF_TRANSFORMS]) {
  const std::string* text = find_conf(values, key);
  if (text == nullptr) return;
  size_t pos = 0;
  // `pos` may equal the text's size, so a trailing comma yields one more, empty item: "7,8,"
  // stores 7 and 8, then warns about the empty third item.
  for (int n = 0; n < HIP_CONF_TRANSFORMS && pos <= text->size(); ++n) {
    const size_t comma = text->find(',', pos);
    const std::string item = text->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    int v = 0;
    if (!leadingInt(item, v) || v < 0 || v > 0xffff) {
      // Items before the bad one are already stored. With an empty list and the text "7,x,9", slot
      // 0 holds 7, the loop stops at "x" and the warning says that 7 is kept; 9 is not looked at.
      std::string kept;
      for (int i = 0; i < HIP_CONF_TRANSFORMS && list[i] != 0; ++i) {
        if (!kept.empty()) kept += ',';
        kept += std::to_string(list[i]);
      }
      warnKept(key, *text, "not a list of numbers", kept.empty() ? "none" : kept);
      break;
    }
    // A full list of 13 items leaves no closing 0, so a reader must also stop at
    // HIP_CONF_TRANSFORMS.
    list[n] = static_cast<uint16_t>(v);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

void takePort16(const Values& values, const char* key, uint16_t& field) {
  int v = 0;
  const std::string* text = find_conf(values, key);
  if (text == nullptr) return;
  // Negative numbers down to -32768 pass and wrap in the cast: "-1" gives 65535, which for
  // overlay_mtu means not configured. 70000 is refused as out of range.
  if (!leadingInt(*text, v, key))
    warnKept(key, *text, "not a number", std::to_string(field));
  else if (v < SHRT_MIN || v > 0xffff)
    warnKept(key, *text, "out of range", std::to_string(field));
  else
    field = static_cast<uint16_t>(v);
}

// Every key the daemon and its agent read from the file.
constexpr const char* kKnownKeys[] = {"max_hits",
                                      "cookie_difficulty",
                                      "cookie_lifetime",
                                      "packet_timeout",
                                      "max_retries",
                                      "sa_lifetime",
                                      "loc_lifetime",
                                      "send_hi_name",
                                      "dh_group",
                                      "r1_lifetime",
                                      "failure_timeout",
                                      "msl",
                                      "ual",
                                      "icmp_timeout",
                                      "unknown_spi_timeout",
                                      "esp_sa_transforms",
                                      "hip_sa_transforms",
                                      "disable_notify",
                                      "disable_udp",
                                      "enable_broadcast",
                                      "enable_xdp",
                                      "master_interface",
                                      "vantor_heartbeat_time",
                                      "keep_alive_interval",
                                      "relay_keep_alive_interval",
                                      "relay_probe_interval",
                                      "relay_handoff_interval",
                                      "peer_autoconnect_interval",
                                      "vantor_allow_core_dump",
                                      "dp_watchdog_check_interval",
                                      "udp_port",
                                      "overlay_mtu",
                                      "num_cores",
                                      "sa_stats_interval",
                                      "sa_stats_window",
                                      "enable_test_reflector",
                                      "lsi_prefix",
                                      "policy_drops_hashsz",
                                      "policy_cache_sweep_interval"};

// The first few named, the rest counted: a file of stray keys must not
// fill the log at every start.
void warnUnknownKeys(const Values& values) {
  size_t unknown = 0;
  for (const auto& [key, value] : values) {
    bool known = false;
    for (const char* k : kKnownKeys) known = known || key == k;
    // The && skips the increment for a known key, so `unknown` counts stray keys only. It goes on
    // counting after the naming stops, which gives the summary line below its remainder.
    if (!known && ++unknown <= kUnknownKeysNamed)
      QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit, "%s(): Unknown key '%s' (value '%s') ignored",
               "read_conf_file", key.c_str(), value.c_str());
  }
  if (unknown > kUnknownKeysNamed)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit,
             "%s(): %zu more unknown keys ignored (only the first %zu are named)", "read_conf_file",
             unknown - kUnknownKeysNamed, kUnknownKeysNamed);
}

bool isPowerOfTwoOrZero(uint32_t v) {
  // A power of two has a single bit set, and subtracting 1 flips it and all bits below: 64 & 63 is
  // 0, 48 & 47 is 32. For 0 the subtraction wraps, and the result is 0 again.
  return (v & (v - 1)) == 0;
}

}  // namespace

void hip_conf_set_defaults() {
  // The name is a heap copy, so it must be freed before the memset wipes the only pointer to it.
  // The memsets also clear conf_filename and config_read, so this has to run before the options
  // are parsed.
  std::free(HCNF.master_interface);
  std::memset(&OPT, 0, sizeof OPT);
  std::memset(&HCNF, 0, sizeof HCNF);
  HCNF.max_hits = 1024;
  HCNF.cookie_difficulty = 10;
  HCNF.cookie_lifetime = 39;
  HCNF.packet_timeout = 2;
  HCNF.max_retries = 2;
  HCNF.sa_lifetime = 28800;
  HCNF.loc_lifetime = 1800;
  HCNF.send_hi_name = 1;
  HCNF.dh_group = 4;
  HCNF.r1_lifetime = 300;
  HCNF.failure_timeout = 7;
  HCNF.msl = 5;
  HCNF.ual = 600;
  HCNF.icmp_timeout = 3;
  HCNF.unknown_spi_timeout = 180;
  HCNF.enable_xdp = 1;
  HCNF.keep_alive_interval = 75;
  HCNF.relay_keep_alive_interval = 15;
  HCNF.relay_probe_interval = 30;
  HCNF.relay_handoff_interval = 300;
  HCNF.dp_watchdog_check_interval = 10;
  HCNF.udp_port = 10500;
  HCNF.overlay_mtu = 65535;
  HCNF.lsi_prefix.s_addr = htonl(0x01000000);
  HCNF.sa_stats_window = 300;
  // An exponent, not a count: 6 stands for 64 buckets.
  HCNF.policy_drops_hashsz = 6;
  HCNF.policy_cache_sweep_interval = 300;
}

void hip_conf_parse_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // std::string cannot be built from a null pointer. A null entry becomes empty text, matches no
    // option and ends in the usage branch.
    const std::string arg = argv[i] ? argv[i] : "";
    if (arg == "-v") {
      set_default_loglevel(QVL_LOGLEVEL_DEBUG);
    } else if (arg == "-vv") {
      set_default_loglevel(QVL_LOGLEVEL_TRACE);
    } else if (arg == "-q") {
      set_default_loglevel(QVL_LOGLEVEL_ERROR);
    } else if (arg == "-d" || arg == "-dx") {
      OPT.daemon = 1;
    } else if (arg == "-nr") {
      OPT.no_retransmit = 1;
    } else if (arg == "-u") {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit,
               "The -u option has been deprecated. UDP encapsulation is enabled by default and can be"
               "disabled in hip.conf.");
    } else if (arg == "-conf" && i + 1 < argc) {
      // The precision of 254 leaves room for the closing NUL in the 255-byte field; a longer path
      // is cut. The ++i in the condition is complete before argv[i] is read, so both name the
      // option's value.
      std::snprintf(HCNF.conf_filename, HIP_CONF_FILENAME, "%.254s", argv[++i] ? argv[i] : "");
      QVL_LOGF(QVL_LOGLEVEL_INFO, kConfLogUnit, "Using user-provided hip.conf file location.");
    } else if ((arg == "-nc" || arg == "-mt" || arg == "-p" || arg == "-wd" || arg == "-pd" ||
                arg == "-fld") &&
               i + 1 < argc) {
      // These options have no effect in this pass, but their value must be stepped over. Otherwise
      // the loop would take it for an unknown option and end the process.
      ++i;
    } else {
      // Also an option that takes a value but is the last argument.
      print_usage();
      std::fflush(stdout);
      hip_releaselock();
      exit_process(EXIT_PROCESS_USAGE);
    }
  }
}

int locate_config_file(char* path, int size, const char* name) {
  if (path == nullptr || size <= 0 || name == nullptr) return -1;
  struct stat st {};
  // A path the user gave is only checked, never replaced by a fallback. The search in the two
  // folders is for an empty path, which is what hip_conf_set_defaults leaves behind.
  if (path[0] == '\0') {
    if (!vn_getPath(0, name, path, size)) return -1;
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) return 0;
    // The bare name is relative, so the stat below looks in the working folder. The buffer keeps
    // this name even when the result is -1.
    std::snprintf(path, static_cast<size_t>(size), "%s", name);
  }
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
}

void hip_conf_apply(const Values& values) {
  warnUnknownKeys(values);
  takeInt(values, "max_hits", HCNF.max_hits);
  takeInt(values, "cookie_difficulty", HCNF.cookie_difficulty);
  takeInt(values, "cookie_lifetime", HCNF.cookie_lifetime);
  takeInt(values, "packet_timeout", HCNF.packet_timeout);
  takeInt(values, "max_retries", HCNF.max_retries);
  takeInt(values, "sa_lifetime", HCNF.sa_lifetime);
  takeInt(values, "loc_lifetime", HCNF.loc_lifetime);
  takeBool(values, "send_hi_name", HCNF.send_hi_name);
  if (const std::string* text = find_conf(values, "dh_group")) {
    int v = 0;
    // Groups 3 to 6 are accepted; anything else, such as "2" or "x", leaves the current group in
    // place.
    if (leadingInt(*text, v, "dh_group") && v >= 3 && v <= 6)
      HCNF.dh_group = static_cast<uint8_t>(v);
    else
      QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit, "%s: invalid dh_group \"%s\", ignoring", "util/hip_conf",
               text->c_str());
  }
  takeInt(values, "r1_lifetime", HCNF.r1_lifetime);
  takeInt(values, "failure_timeout", HCNF.failure_timeout);
  takeInt(values, "msl", HCNF.msl);
  takeInt(values, "ual", HCNF.ual);
  takeInt(values, "icmp_timeout", HCNF.icmp_timeout);
  takeInt(values, "unknown_spi_timeout", HCNF.unknown_spi_timeout);
  takeTransforms(values, "esp_sa_transforms", HCNF.esp_transforms);
  takeTransforms(values, "hip_sa_transforms", HCNF.hip_transforms);
  takeBool(values, "disable_notify", HCNF.disable_notify);
  takeBool(values, "disable_udp", HCNF.disable_udp);
  takeBool(values, "enable_broadcast", HCNF.enable_broadcast);
  takeBool(values, "enable_xdp", HCNF.enable_xdp);
  if (const std::string* text = find_conf(values, "master_interface")) {
    // The previous copy is released first, so applying a second file does not leak it. The new
    // copy is needed because read_conf_file frees the map right after this function.
    std::free(HCNF.master_interface);
    HCNF.master_interface = ::strdup(text->c_str());
  }
  takeInt(values, "vantor_heartbeat_time", HCNF.vantor_heartbeat_time);
  takeNonNegative(values, "keep_alive_interval", HCNF.keep_alive_interval);
  takeNonNegative(values, "relay_keep_alive_interval", HCNF.relay_keep_alive_interval);
  takeInt(values, "relay_probe_interval", HCNF.relay_probe_interval);
  takeInt(values, "relay_handoff_interval", HCNF.relay_handoff_interval);
  takeInt(values, "peer_autoconnect_interval", HCNF.peer_autoconnect_interval);
  takeInt(values, "vantor_allow_core_dump", HCNF.vantor_allow_core_dump);
  takeInt(values, "dp_watchdog_check_interval", HCNF.dp_watchdog_check_interval);
  takePort16(values, "udp_port", HCNF.udp_port);
  takePort16(values, "overlay_mtu", HCNF.overlay_mtu);
  // A missing key is written as -1, which keeps it apart from a configured 0.
  if (find_conf(values, "num_cores") == nullptr)
    HCNF.num_cores = -1;
  else
    takeInt(values, "num_cores", HCNF.num_cores);
  takeInt(values, "sa_stats_interval", HCNF.sa_stats_interval);
  takeInt(values, "sa_stats_window", HCNF.sa_stats_window);
  takeBool(values, "enable_test_reflector", HCNF.enable_test_reflector);

  // Probe intervals of 1 to 5 seconds are turned into 0. This must come before the handoff check,
  // which compares against the corrected value: with probe 3 and handoff 2, probe becomes 0 and
  // handoff 2 stays, whereas in the other order handoff would be cleared as well.
  if (HCNF.relay_probe_interval >= 1 && HCNF.relay_probe_interval <= 5) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit, "%s(): Invalid relay probe interval '%s'", "read_conf_file",
             shown(values, "relay_probe_interval"));
    HCNF.relay_probe_interval = 0;
  }
  // A nonzero handoff interval must be longer than the probe interval. The check also covers
  // defaults: a file that sets only a probe interval of 600 meets the default handoff of 300,
  // which becomes 0, and the warning shows an empty value.
  if (HCNF.relay_handoff_interval != 0 && HCNF.relay_handoff_interval <= HCNF.relay_probe_interval) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit, "%s(): Invalid relay handoff interval '%s'", "read_conf_file",
             shown(values, "relay_handoff_interval"));
    HCNF.relay_handoff_interval = 0;
  }
  if (HCNF.peer_autoconnect_interval >= 1 && HCNF.peer_autoconnect_interval <= 5) {
    QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit, "%s(): Invalid peer autoconnect interval '%s'",
             "read_conf_file", shown(values, "peer_autoconnect_interval"));
    HCNF.peer_autoconnect_interval = 0;
  }
  if (find_conf(values, "sa_stats_interval"))
    QVL_LOGF(QVL_LOGLEVEL_TRACE, kConfLogUnit, "config loaded sa_stats_interval=%u", HCNF.sa_stats_interval);
  if (find_conf(values, "sa_stats_window"))
    QVL_LOGF(QVL_LOGLEVEL_TRACE, kConfLogUnit, "config loaded sa_stats_window=%u", HCNF.sa_stats_window);

  if (const std::string* text = find_conf(values, "lsi_prefix")) {
    in_addr parsed{};
    // inet_pton takes a full dotted address and returns 1 only on success, so after bad text the
    // earlier prefix stays.
    if (::inet_pton(AF_INET, text->c_str(), &parsed) == 1)
      HCNF.lsi_prefix = parsed;
    else
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kConfLogUnit, "Invalid LSI prefix address '%s'", text->c_str());
    if ((ntohl(HCNF.lsi_prefix.s_addr) & 0x00ffffff) != 0) {
      char shown[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &HCNF.lsi_prefix, shown, sizeof shown);
      QVL_LOGF(QVL_LOGLEVEL_ERROR, kConfLogUnit, "LSI prefix not an 8-bit network address %s", shown);
    }
  }
  if (const std::string* text = find_conf(values, "policy_drops_hashsz")) {
    uint32_t v = 0;
    if (!leadingUnsigned(*text, v, "policy_drops_hashsz") || !isPowerOfTwoOrZero(v)) {
      QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit,
               "%s(): Invalid policy drops hash size '%s' (Must be a power of 2.)", "read_conf_file",
               text->c_str());
    } else {
      // Turns the bucket count into its exponent: 64 steps `bits` up to 6, where 1 << 6 is no
      // longer below 64. Both 0 and 1 give exponent 0, a single bucket.
      uint32_t bits = 0;
      while ((uint64_t{1} << bits) < v) ++bits;
      HCNF.policy_drops_hashsz = bits;
    }
  }
  if (const std::string* text = find_conf(values, "policy_cache_sweep_interval")) {
    uint32_t v = 0;
    // Both limits are accepted values. A negative number such as "-1" has wrapped to 4294967295 by
    // now and fails the upper limit; a refused value leaves the current interval.
    if (!leadingUnsigned(*text, v, "policy_cache_sweep_interval") || v < 60 || v > 14400)
      QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit,
               "%s(): Invalid policy cache sweep interval '%s' (Must be between 60 and 14400 seconds)",
               "read_conf_file", text->c_str());
    else
      HCNF.policy_cache_sweep_interval = v;
  }
}

int read_conf_file(const char* path) {
  std::printf("Reading config file: %s\n", path ? path : "");
  std::fflush(stdout);
  vn_map* map = vn_mallocMap(path, '=');
  if (map == nullptr) return -1;
  // The map is needed only during this call: numbers are stored by value and the interface name is
  // copied, so HCNF holds no pointer into it when it is freed.
  hip_conf_apply(map->values);
  vn_freeMap(map);
  QVL_LOGF(QVL_LOGLEVEL_INFO, kConfLogUnit, "Preferred transform is %d %d", HCNF.hip_transforms[0],
           HCNF.esp_transforms[0]);
  return 0;
}

bool hip_conf_check_transforms() {
  // A 0 in the first slot means an empty list. Both lists are looked at before returning, so one
  // start reports both gaps.
  const bool hip = HCNF.hip_transforms[0] != 0;
  const bool esp = HCNF.esp_transforms[0] != 0;
  if (!hip)
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kConfLogUnit,
             "No HIP transform configured (hip_sa_transforms in hip.conf): no base exchange can succeed");
  if (!esp)
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kConfLogUnit,
             "No ESP transform configured (esp_sa_transforms in hip.conf): no base exchange can succeed");
  return hip && esp;
}

void log_hipopts() {
  QVL_LOGF(QVL_LOGLEVEL_INFO, kConfLogUnit,
           "Setting options: daemon = %s, debug level = %s, no_retransmit = %s", OPT.daemon ? "yes" : "no",
           loglevel_fullname(get_default_loglevel()), OPT.no_retransmit ? "yes" : "no");
}

int is_config_read() {
  // Becomes 1 once hip_load_config has passed the file step, even if the file could not be used
  // and defaults apply. It does not tell whether the plug-in started.
  return static_cast<int>(HCNF.config_read);
}

int hip_load_config(int argc, char** argv) {
  // The order matters: setting defaults wipes OPT and HCNF, so options parsed earlier would be
  // lost, and the "-conf" path must be in place before the file is looked up.
  hip_conf_set_defaults();
  hip_conf_parse_options(argc, argv);
  QVL_LOGF(QVL_LOGLEVEL_NOTICE, kConfLogUnit, "hipd v%s (%d) started.", HIP_VERSION,
           static_cast<int>(::getpid()));
  log_hipopts();

  // The file is read only if it was located. Either failure is just a warning, and the start goes
  // on with what HCNF holds.
  if (locate_config_file(HCNF.conf_filename, HIP_CONF_FILENAME, "hip.conf") != 0 ||
      read_conf_file(HCNF.conf_filename) != 0)
    QVL_LOGF(QVL_LOGLEVEL_WARN, kConfLogUnit, "Problem with configuration file, using defaults.");
  else
    QVL_LOGF(QVL_LOGLEVEL_INFO, kConfLogUnit, "Using configuration file:\t%s", HCNF.conf_filename);
  // The result is not used: missing transforms are logged as errors but do not stop the start.
  hip_conf_check_transforms();

  QVL_LOGF(QVL_LOGLEVEL_INFO, kConfLogUnit, "Accepted config");
  HCNF.config_read = 1;
  // Empties the list of local identities before the append further down, so a repeated load does
  // not add to the earlier ones.
  hip_local_host_ids_clear();

  // The plug-in keeps the table's address; one entry, then a null word.
  static int (*callbacks[])() = {is_g_state_running, nullptr};
  // The calls have to be installed before hipcfg_init. From here on every failure returns 0, with
  // config_read already set to 1.
  if (!hip_install_plugin_calls()) return 0;
  if (hipcfg_init(&HCNF, callbacks) != 0) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kConfLogUnit, "Error initializing hip config.");
    return 0;
  }
  // The identity is asked for only after the plug-in has been initialised and started; without one
  // the load fails.
  hipcfg_start();
  const _hi_node* id = hipcfg_getMyHostId();
  if (id == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kConfLogUnit, "Error retrieving host identity from cert");
    return 0;
  }
  if (!hip_local_host_id_append(id)) return 0;
  // Having appended an identity is not enough: one must also count as preferred, or the load ends
  // with 0.
  if (hip_local_host_id_preferred() == nullptr) {
    QVL_LOGF(QVL_LOGLEVEL_ERROR, kConfLogUnit, "The preferred HI specified in %s was not found.", "hip.conf");
    return 0;
  }
  return 1;
}
