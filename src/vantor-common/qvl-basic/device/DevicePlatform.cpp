/*
 * Tells which system the process runs on and compares version numbers. The isPlatform checks go
 * through isLinuxPlatform, which caches the NAME from the os-release file after the first
 * successful read; isGatewayService and getContainerOrchestrator build on them. Several other
 * answers depend on whether a marker file exists. Both version comparisons read their parts with
 * leadingInt, but isMinimumVersion insists on three parts while versionCompare takes any number.
 */
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

namespace {

enum class OsReleaseRead { CannotOpen, NotFound, Found };

// The value of the first "<prefix>..." line. A last line without a newline
// may be cut short by a writer still at work, so it is not looked at.
OsReleaseRead readOsReleaseValue(const char* file, const std::string& prefix, std::string& out) {
  // Building a stream from a null name is undefined, so null becomes an empty name, which fails to
  // open and is reported as CannotOpen.
  std::ifstream in(file != nullptr ? file : "");
  if (!in.is_open()) return OsReleaseRead::CannotOpen;
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;
    string_trim(line);
    if (line.empty() || line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(prefix.size());
    // Three characters are the least that leave something between two quotes: NAME="Ubuntu" gives
    // Ubuntu.
    if (value.size() >= 3 && (value.front() == '"' || value.front() == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    out = value;
    return OsReleaseRead::Found;
  }
  return OsReleaseRead::NotFound;
}

// The leading decimal number of a text, 0 when there is none; clamped to int
// rather than overflowing on a long run of digits.
int leadingInt(const std::string& text) {
  long v = std::strtol(text.c_str(), nullptr, 10);
  // strtol already stops at the limits of long, which can be wider than int, so the value is
  // narrowed here in a second step.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

const char* const kOsRelease = "/etc/os-release";

}  // namespace

bool DeviceUtils::isLinuxPlatform(const std::string& name, const char* file) {
  // Once the name is cached, the file argument is no longer looked at. A failed read leaves the
  // cache empty, so the next call tries the file again.
  if (os_release_name.empty()) {
    std::string value;
    switch (readOsReleaseValue(file, "NAME=", value)) {
      case OsReleaseRead::CannotOpen:
        QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_INFO,
                "cannot read /etc/os-release, assuming non-linux machine");
        return false;
      case OsReleaseRead::NotFound:
        return false;
      case OsReleaseRead::Found:
        os_release_name = value;
        break;
    }
    if (os_release_name.empty()) return false;
  }
  // The whole name must match, apart from case: "debian gnu/linux" passes for Debian, "Debian"
  // alone does not.
  return equals_nocase(os_release_name, name);
}

bool DeviceUtils::isPlatformUbuntu() {
  return isLinuxPlatform("Ubuntu", kOsRelease);
}

bool DeviceUtils::isPlatformDebian() {
  return isLinuxPlatform("Debian GNU/Linux", kOsRelease);
}

bool DeviceUtils::isPlatformWindRiver() {
  return isLinuxPlatform("ZQK-Linux (ZQK Embedded Linux Distro)", kOsRelease);
}

bool DeviceUtils::isPlatformOpenWrt() {
  return isLinuxPlatform("OpenWrt", kOsRelease);
}

bool DeviceUtils::isPlatformRhel() {
  return isLinuxPlatform("Red Hat Enterprise Linux", kOsRelease);
}

bool DeviceUtils::isGatewayService() {
  return isPlatformUbuntu() || isPlatformDebian() || isPlatformWindRiver() || isPlatformRhel();
}

bool DeviceUtils::getLinuxCodename(std::string& out, const char* file) {
  std::string value;
  switch (readOsReleaseValue(file, "VERSION_CODENAME=", value)) {
    case OsReleaseRead::CannotOpen:
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "cannot read /etc/os-release");
      return false;
    case OsReleaseRead::NotFound:
      return false;
    case OsReleaseRead::Found:
      break;
  }
  // Set on success alone, so a caller's text survives both failure cases. Unlike the name, the
  // codename is read afresh on each call.
  out = value;
  return true;
}

bool DeviceUtils::runningOnTarget() {
  // Goes by the marker file, not by the NAME that isPlatformOpenWrt compares, so the two are
  // independent tests.
  return FileUtils::fileExists("/etc/openwrt_release");
}

std::string DeviceUtils::getContainerOrchestrator() {
  if (!isGatewayService()) return "none";
  // "docker" is the answer whenever the k3s binary is absent; no check is made that docker is
  // installed.
  return FileUtils::fileExists("/usr/local/bin/k3s") ? "k3s" : "docker";
}

bool DeviceUtils::havePelorinNetconfig() {
  return isFirmware() && isPlatformUbuntu() && FileUtils::fileExists("/usr/bin/netconfig");
}

bool DeviceUtils::isHipMapEnabled() {
  return FileUtils::fileExists("/etc/kavrid/enable_hipmap");
}

// Counts the processors the calling thread may run on, not those installed: a process bound to 2
// of 8 gets 2. If the mask cannot be read the answer is 1, so callers do not get zero.
int DeviceUtils::getNumberOfProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_WARN, "getNumberOfProcessors sched_getaffinity")
        .addErrno();
    return 1;
  }
  return CPU_COUNT(&set);
}

std::string DeviceUtils::getHostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte still ends the name if
  // gethostname cuts it short.
  if (::gethostname(name, 255) != 0) return {};
  return name;
}

std::string DeviceUtils::getVersion() {
  std::string text;
  if (!readFile1(getConfigPath("version"), text)) return {};
  return text;
}

bool DeviceUtils::hasRequiredVersion(const std::string& minimum) {
  // Without a version file the version is empty, lacks the three parts and fails the check.
  return isMinimumVersion(getVersion(), minimum);
}

std::vector<int> DeviceUtils::toIntVector(const std::vector<std::string>& parts) {
  std::vector<int> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(leadingInt(p));
  return out;
}

bool DeviceUtils::isMinimumVersion(const std::string& version, const std::string& minimum) {
  std::vector<int> have = toIntVector(split_string(version, '.'));
  std::vector<int> want = toIntVector(split_string(minimum, '.'));
  // Both sides need exactly three parts, so "1.2" does not satisfy "1.2.0".
  if (have.size() != 3 || want.size() != 3) return false;
  // The first part that differs decides, by number and not by text: 1.10.0 meets 1.9.5 because 10
  // is above 9. The last part uses >=, so an equal version passes.
  if (have[0] != want[0]) return have[0] > want[0];
  if (have[1] != want[1]) return have[1] > want[1];
  return have[2] >= want[2];
}

int DeviceUtils::versionCompare(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = split_string(a, '.');
  std::vector<std::string> pb = split_string(b, '.');
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    // A part that is not there counts as 0, so "1.2" equals "1.2.0". Text after the digits is
    // ignored, so "2-rc" counts as 2.
    int x = leadingInt(i < pa.size() ? pa[i] : "0");
    int y = leadingInt(i < pb.size() ? pb[i] : "0");
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool DeviceUtils::checkCloudAttributes(std::string& out) {
  const std::string m = getModel();
  QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_TRACE, "checkCloudAttributes").add("model", m);
  std::string file;
  if (m == "WKM-820v") {
    file = getConfigPath("cloud_attributes");
  } else if (m == "ZVKns") {
    file = "/opt/qvl/cloud_attributes";
  } else {
    // Models other than these two have no attributes file. As in the failed read below, out is
    // left as it was.
    return false;
  }
  std::string text;
  if (!FileUtils::fileExists(file) || !readFile1(file, text)) return false;
  out = text;
  return true;
}
