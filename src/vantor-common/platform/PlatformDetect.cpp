/*
 * Works out the platform code of the running machine. A container check comes first, then the CPU
 * architecture chooses between the ARM detection and the DMI path, which reads manufacturer and
 * product from dmidecode and falls back to Xen and CPU-flag checks when they are missing.
 * productToPlatform maps the names found to a code, which is moved to another family when the
 * product type is "yrd". An empty result means the platform was not recognised.
 */
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"

namespace {

// "820v-101" becomes "921v-101": the management appliance's own codes.
std::string toApplianceFamily(const std::string& code) {
  // Needs a code of at least three characters; substr(3) throws std::out_of_range on a shorter
  // one.
  return "921" + code.substr(3);
}

bool runDMI(const char* cmd, std::string& output) {
  if (!DeviceUtils::runCmdOutput(cmd, output, false)) {
    std::cout << "error running dmidecode" << std::endl;
    return false;
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "PlatformUtils::detectPlatformDMI")
      .add("cmd", cmd)
      .add("return", output);
  return true;
}

}  // namespace

// The gateway service skips the container check, so it is detected by architecture even inside a
// container. skipDeviceScan matters on ARM alone.
std::string PlatformUtils::detectPlatform(bool skipDeviceScan) {
  const std::string arch = getArch();
  if (!DeviceUtils::isGatewayService() && detectPlatformDocker()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Docker hypervisor").add("arch", arch);
    std::string code = productToPlatform("Docker");
    if (DeviceUtils::getProductType() == "yrd") code = toApplianceFamily(code);
    return code;
  }
  if (arch == "x86_64") return detectPlatformDMI();
  if (arch == "armv7l" || arch == "aarch64") return detectPlatformARM(arch, skipDeviceScan);
  return {};
}

// Looks at the control group of process 1, whose path can name the container runtime. An
// unreadable file counts as not being in a container.
bool PlatformUtils::detectPlatformDocker() {
  std::string text;
  if (!DeviceUtils::readFile1("/proc/1/cgroup", text)) return false;
  return text.find("container") != std::string::npos || text.find("docker") != std::string::npos;
}

// dmidecode indents its fields, hence the left trim of the key: "\tManufacturer: Xen" sets
// manufacturer to "Xen". Without withProduct the scan runs to the end, and the last manufacturer
// line wins.
void PlatformUtils::parseDMIOutput(const std::string& output, bool withProduct, std::string& manufacturer,
                                   std::string& product) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string key;
    std::string value;
    if (!split_string(line, key, value, ":")) continue;
    string_ltrim(key);
    if (key == "Manufacturer") {
      manufacturer = string_trim(value);
    } else if (withProduct && key == "Product Name") {
      product = string_trim(value);
      return;
    }
  }
}

// When the command fails both outputs keep their values, so the caller's empty strings lead it
// into the fallbacks.
void PlatformUtils::detectPlatformDetailsDMI(std::string& manufacturer, std::string& product) {
  std::string output;
  if (!runDMI("/usr/sbin/dmidecode --type 1", output)) return;
  parseDMIOutput(output, true, manufacturer, product);
}

void PlatformUtils::detectPlatformOpenStackHypervisor(std::string& manufacturer) {
  std::string output;
  if (!runDMI("/usr/sbin/dmidecode --type 3", output)) return;
  std::string unused;
  parseDMIOutput(output, false, manufacturer, unused);
}

bool PlatformUtils::detectPlatformCPUInfo(const std::string& first, const std::string& second) {
  // An empty needle would be found in any text and make the test meaningless.
  if (first.empty() || second.empty()) return false;
  std::ifstream in("/proc/cpuinfo");
  if (!in.is_open()) return false;
  // Records end at a NUL byte, so the whole file is usually one record.
  std::string record;
  while (std::getline(in, record, '\0')) {
    if (record.find(first) != std::string::npos && record.find(second) != std::string::npos) return true;
  }
  return false;
}

bool PlatformUtils::detectPlatformHasHypervisor() {
  return detectPlatformCPUInfo("flags", "hypervisor");
}

bool PlatformUtils::detectPlatformIsXen() {
  return ::access("/proc/xen", F_OK) == 0;
}

bool PlatformUtils::detectPlatformIsXenPVOPS() {
  return detectPlatformHasHypervisor() && detectPlatformIsXen();
}

std::string PlatformUtils::detectPlatformDMI() {
  if (DeviceUtils::isGatewayService()) return productToPlatform("Service");

  std::string manufacturer;
  std::string product;
  detectPlatformDetailsDMI(manufacturer, product);
  // The Xen guess needs both names missing, and it fills both, so the QEMU guess below cannot
  // replace it. That second guess needs just one gap, and then overwrites the name that was known
  // too.
  if (manufacturer.empty() && product.empty()) {
    if (detectPlatformIsXenPVOPS()) {
      manufacturer = "Xen";
      product = "PVOPS domU";
    }
  }
  if ((manufacturer.empty() || product.empty()) && detectPlatformHasHypervisor()) {
    manufacturer = "QEMU";
    product = "KVM";
  }
  if (!knownManufacturer(manufacturer)) return {};

  std::string code;
  // For this product the system record does not settle the code, so the chassis manufacturer is
  // mapped instead; if that is missing the code stays empty.
  if (product != "OpenStack Nova") {
    code = productToPlatform(product);
  } else {
    std::string chassis;
    detectPlatformOpenStackHypervisor(chassis);
    if (!chassis.empty()) code = productToPlatform(chassis);
  }
  // Replaces whatever the product name was mapped to.
  if (manufacturer == "Amazon EC2") code = "820v-103";

  // A virtual "820v-103" becomes "921v-103", and "920-102" becomes "921-102". Other codes are
  // returned unchanged, with a console message unless their family is one of the three listed.
  if (DeviceUtils::getProductType() == "yrd") {
    const std::string family = code.substr(0, 3);
    if (isPlatformVirtual(code) && family == "820") {
      code = toApplianceFamily(code);
    } else if (code == "920-102" || code == "820-102") {
      code = "921-102";
    } else if (family != "940" && family != "941" && family != "952") {
      std::cout << "did not match a Dirigon platform transformation" << std::endl;
    }
  }
  return code;
}
