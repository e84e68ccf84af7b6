/*
 * Works out the platform code, such as "64w-103", of an ARM device. A gateway service is
 * recognised from its device-tree model alone. Other devices are scanned for USB modems and PCI
 * Wi-Fi cards, and the findings are gathered in a DeviceScan. A part number known to the table
 * then decides the code; without one the device-tree model is matched, and the scan picks between
 * the variants of a board. An empty result means that nothing matched or that a listing program
 * could not be started.
 */
#include <iostream>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/time/Clock.h"

// Most numbers appear both with a suffix and bare. The bare entry sets the code for suffixes that
// are not listed, because fromPartNumber falls back to it: "GKX-4440-07" is no key, so it gets the
// "64-102" of "GKX-4440".
const std::map<std::string, std::string> PlatformUtils::partNumberPlatforms = {
    {"GKX-4440-01", "64-101"},    {"GKX-4440-02", "64-102"},   {"GKX-4440", "64-102"},
    {"GKX-4460-01", "64w-103"},   {"GKX-4460", "64w-103"},     {"GKX-4480-01", "630e-101"},
    {"GKX-4480", "630e-101"},     {"GKX-4490-01", "630g-101"}, {"GKX-4490", "630g-101"},
    {"GKX-4470-01", "650-201"},   {"GKX-4450-01", "650-201"},  {"GKX-4470-02", "650-202"},
    {"GKX-4470-03", "650-202"},   {"GKX-4470", "650-202"},     {"GKX-4450-02", "650-202"},
    {"GKX-4450-03", "650-202"},   {"GKX-4450", "650-202"},     {"GKX-4410-01", "750e-202"},
    {"GKX-4410-02", "750e-203"},  {"GKX-4410", "750e-203"},    {"GKX-4420-01", "750g-202"},
    {"GKX-4420-02", "750g-203"},  {"GKX-4420", "750g-203"},    {"GKX-4430-01", "750gd-202"},
    {"GKX-4430-02", "750gd-203"}, {"GKX-4430", "750gd-203"},
};

namespace {

const char* const kDeviceTreeModel = "/proc/device-tree/model";

// A late modem or Wi-Fi card gets this long to show before the code is given.
constexpr int64_t kLateDeviceWaitMicros = 20'000'000;

// The defaults mean that nothing was found, and they also stand when the scan is skipped or the
// listing program is absent. modemCount is above 0 only when modem is true.
struct DeviceScan {
  bool modem = false;
  bool wifi = false;
  int modemCount = 0;
};

// Counts matches that do not overlap, since each search resumes behind the last match. `what` must
// not be empty, or the search would stay at one place forever.
int countOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool armContains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// Runs the device listing `cmd` into `out`: false when it could not be
// started.
bool listDevices(const std::string& cmd, std::string& out) {
  if (!DeviceUtils::runCmdOutput(cmd, out, false)) {
    std::cout << "error running " << cmd << std::endl;
    return false;
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "PlatformUtils::detectPlatformARM")
      .add("cmd", cmd)
      .add("return", out);
  return true;
}

// False when the program could not be started.
bool scanUSB(DeviceScan& scan) {
  const std::string cmd = "/usr/bin/lsusb";
  // An absent lsusb counts as "nothing found", so detection goes on; only a program that is there
  // but cannot be started ends it.
  if (!FileUtils::fileExists(cmd)) return true;
  std::string out;
  if (!listDevices(cmd, out)) return false;
  // The first ID that matches ends the chain, so modems of different kinds are not added up. This
  // kind is counted as 1 however often it is listed; the other two are counted by occurrence,
  // which kestrix750 needs to tell one modem from two.
  if (armContains(out, "1199:68c0")) {
    scan.modem = true;
    scan.modemCount = 1;
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "Detected Sierra MC7354 modem.");
  } else if (armContains(out, "1519:0443")) {
    scan.modem = true;
    scan.modemCount = countOccurrences(out, "1519:0443");
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "detected Sierra HL7588 LTE / UMTS modem(s).")
        .addInt("cellcount", scan.modemCount);
  } else if (armContains(out, "2c7c:0125")) {
    scan.modem = true;
    scan.modemCount = countOccurrences(out, "2c7c:0125");
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "Detected Quectel EX25 modem.")
        .addInt("cellcount", scan.modemCount);
  } else {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "No USB devices detected.");
  }
  return true;
}

bool scanPCI(DeviceScan& scan) {
  std::string program;
  if (FileUtils::fileExists("/usr/bin/lspci")) {
    program = "/usr/bin/lspci";
  } else if (FileUtils::fileExists("/usr/sbin/lspci")) {
    program = "/usr/sbin/lspci";
  } else {
    return true;
  }
  // With -n lspci prints numeric vendor:device IDs, which is what the table below is compared
  // with.
  const std::string cmd = program + " -n";
  std::string out;
  if (!listDevices(cmd, out)) return false;
  static const std::pair<const char*, const char*> cards[] = {
      {"168c:003c", "Detected QCA989X WiFi card."},
      {"10ec:8821", "Detected Realtek RTL8821AE WiFi card."},
      {"11ab:2b38", "Detected Marvell 88W8897 WiFi card."},
      {"1b4b:2b42", "Detected Marvell 88W8997 WiFi card."},
  };
  // The first card found ends the search. Each entry sets the same flag, so the order of the table
  // only decides which line is logged.
  for (const auto& [id, line] : cards) {
    if (armContains(out, id)) {
      scan.wifi = true;
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, line);
      return true;
    }
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_INFO, "No PCI devices detected.");
  return true;
}

std::string fromPartNumber(const std::string& partNumber) {
  const auto& table = PlatformUtils::partNumberPlatforms;
  auto it = table.find(partNumber);
  // Cuts at the last dash and tries again. Without a dash rfind gives npos and substr keeps the
  // whole text, so an empty or unknown number just misses a second time.
  if (it == table.end()) it = table.find(partNumber.substr(0, partNumber.rfind('-')));
  return it == table.end() ? std::string() : it->second;
}

std::string kestrix750(const DeviceScan& scan, const std::string& revision) {
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-750 based on dts.")
      .add("have-cell", scan.modem)
      .add("have-wifi", scan.wifi)
      .addInt("cell-count", scan.modemCount);
  // Holds when neither device was found, and also for three or more modems, which no branch below
  // covers. The branches for modem and Wi-Fi together must come before those that test the modem
  // alone. Two modems without Wi-Fi and revision "203" give "750gd-203".
  const char* prefix = "750e-";
  if (scan.modem && scan.wifi && scan.modemCount == 1)
    prefix = "750u-";
  else if (scan.modem && scan.wifi && scan.modemCount == 2)
    prefix = "750du-";
  else if (!scan.modem && scan.wifi)
    prefix = "750w-";
  else if (scan.modem && scan.modemCount == 1)
    prefix = "750g-";
  else if (scan.modem && scan.modemCount == 2)
    prefix = "750gd-";
  return prefix + revision;
}

std::string fromDeviceTree(const std::string& model, const DeviceScan& scan) {
  if (armContains(model, "Raspberry Pi 3")) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-RPI3 based on dts.");
    return "620rpi3-101";
  }
  // Has to be tested before the plain board below: the V7 (eMMC) name contains "Globalscale
  // Marvell ESPRESSOBin Board" and would otherwise be taken for the board without eMMC.
  if (armContains(model, "Globalscale Marvell ESPRESSOBin eMMC Board") ||
      armContains(model, "Globalscale Marvell ESPRESSOBin Board V7 (eMMC)")) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-64 (emmc) based on dts.");
    return scan.wifi ? "64w-103" : "64-102";
  }
  if (armContains(model, "Globalscale Marvell ESPRESSOBin Board")) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-64 based on dts.");
    return scan.wifi ? "64w-103" : "64-101";
  }
  if (armContains(model, "Globalscale Marvell ESPRESSOBin Ultra Board")) {
    // The modem test comes last and overwrites the Wi-Fi code: neither gives 670-102, Wi-Fi
    // 670w-103, a modem 670g-104 and both 670u-105.
    std::string code = "670-102";
    if (scan.wifi) code = "670w-103";
    if (scan.modem) code = scan.wifi ? "670u-105" : "670g-104";
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-670 based on dts.")
        .add("have_pcie_wifi", scan.wifi)
        .add("have_cell", scan.modem);
    return code;
  }
  // Compared as a whole from here on, because "Quarvel Systems Kestrix 650" is also the beginning
  // of the R2 name; a search within the text would match both revisions.
  if (model == "Quarvel Systems Kestrix 650") {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-650 Rev 1 based on dts.");
    return "650-201";
  }
  if (model == "Quarvel Systems Kestrix 650 R2") {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-650 Rev 2 based on dts.");
    return "650-202";
  }
  if (model == "Quarvel Vadro") {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-630 based on dts.");
    return scan.modem ? "630g-101" : "630e-101";
  }
  if (model == "Conel RBv3") {
    std::string code = "632e-101";
    if (scan.modem && scan.wifi)
      code = "632u-101";
    else if (scan.modem)
      code = "632g-101";
    else if (scan.wifi)
      code = "632w-101";
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-MX4810 based on dts.")
        .add("platform", code);
    return code;
  }
  if (model == "Quarvel Systems Kestrix 750") return kestrix750(scan, "202");
  if (model == "Quarvel Systems Kestrix 750 R2") return kestrix750(scan, "203");
  // An unknown model gives an empty code, unlike an unreadable one, for which detectPlatformARM
  // returns a fixed code.
  return {};
}

}  // namespace

std::string PlatformUtils::detectPlatformARM(const std::string& /*arch*/, bool skipDeviceScan) {
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Starting ARM platform detection");

  // This branch returns in each case, so a gateway service is neither scanned nor looked up by
  // part number. An unreadable or unknown model ends as "Service".
  if (DeviceUtils::isGatewayService()) {
    std::string model;
    if (FileUtils::readOneLine(model, kDeviceTreeModel).is_success()) {
      if (armContains(model, "tervan480")) {
        QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-QXG-200 using dts.");
        return productToPlatform("tervan480");
      }
      if (armContains(model, "ADLINK LEC-iMX8M")) {
        QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected Velomar-XJQ using dts.");
        return "730-401";
      }
    }
    return productToPlatform("Service");
  }

  DeviceScan scan;
  if (!skipDeviceScan) {
    // scanPCI is not run once scanUSB has failed, and either failure gives up with an empty code
    // before the part number is read.
    if (!scanUSB(scan) || !scanPCI(scan)) return {};
  }

  std::string partNumber;
  // Success only decides whether the number is logged; the lookup below runs either way.
  if (FileUtils::readOneLine(partNumber, DeviceUtils::getConfigPath("partnumber")).is_success()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "Detected part number")
        .add("part_number", partNumber);
  }
  const std::string byPart = fromPartNumber(partNumber);
  if (!byPart.empty()) {
    // The wait does not change the result: nothing is scanned again and the part number's code is
    // returned as it is. With skipDeviceScan both flags are still false, so a cellular or wireless
    // code waits the full 20 seconds.
    if ((isPlatformCellular(byPart) && !scan.modem) || (isPlatformWireless(byPart) && !scan.wifi))
      qvl::currentClock().sleepMicros(kLateDeviceWaitMicros);
    return byPart;
  }

  std::string model;
  if (!FileUtils::readOneLine(model, kDeviceTreeModel).is_success()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "PlatformUtils:detectPlatformARM: error reading dts model.");
    return "750e-202";
  }
  QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "detected dts").add("model", model);
  return fromDeviceTree(model, scan);
}
