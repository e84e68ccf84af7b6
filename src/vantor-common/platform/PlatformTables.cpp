/*
 * Translates hardware names into platform codes and platform codes into product model names, using
 * static maps that start out empty. The two lookups fill the maps they need through call_once
 * before they search, so they work without a PlatformUtils object. The loaders share one mutex and
 * add only absent keys, which makes repeated loading harmless; the lookups then read without the
 * lock. The rest stands apart from the maps: a manufacturer test, the machine architecture, sysfs
 * paths and the log source for the platform units.
 */
#include <sys/utsname.h>

#include <utility>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/core/Mutex.h"

namespace platform_detail {
// The source is made at the first call and kept by the static pointer until the program ends.
// Callers get a borrowed pointer and must not delete it.
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> source = BasicLog::make_logsource_instance("vncommon");
  return source.get();
}
}  // namespace platform_detail

namespace {

// The maps are filled on first use from any thread; a second load writes
// nothing new, so readers never see an entry change under them.
qvl::Mutex& tablesMutex() {
  // Built at the first call, so the mutex exists before anyone can lock it.
  static qvl::Mutex m;
  return m;
}

// The caller holds the tables mutex. emplace() leaves an existing key alone, so the first entry
// for a key wins and a repeated load keeps the values already there.
void fill(std::map<std::string, std::string>& table,
          std::initializer_list<std::pair<const char*, const char*>> entries) {
  for (const auto& [key, value] : entries) table.emplace(key, value);
}

}  // namespace

// Code that reads these maps directly has to call the matching loader first, or it may find them
// empty.
std::map<std::string, std::string> PlatformUtils::platforms;
std::map<std::string, std::string> PlatformUtils::modelNameTransforms;
std::map<std::string, std::string> PlatformUtils::displayModelNameTransforms;

// knownManufacturer() walks this list up to the first entry without characters, so new names go
// before the last one. The size is fixed here and in the class declaration; both must grow
// together.
const char* const PlatformUtils::manufacturers[23] = {"Quarvel Systems",
                                                      "Supermicro",
                                                      "VMware, Inc.",
                                                      "innotek GmbH",
                                                      "To be filled by O.E.M.",
                                                      "CompuLab",
                                                      "Microsoft Corporation",
                                                      "Xen",
                                                      "Bochs",
                                                      "QEMU KVM",
                                                      "QEMU",
                                                      "Alibaba Cloud",
                                                      "OpenStack Foundation",
                                                      "Red Hat",
                                                      "Rugged Science",
                                                      "Google",
                                                      "Axiomtek",
                                                      "Amazon EC2",
                                                      "Docker",
                                                      "Advantech",
                                                      "Dell Inc.",
                                                      "Insyde",
                                                      ""};

// Loads the maps for code that reads them directly. Any number of objects may be built, since a
// later load adds nothing.
PlatformUtils::PlatformUtils() {
  loadPlatformsMap();
  loadModelNameTransformsMap();
}

PlatformUtils::~PlatformUtils() = default;

// Several names may share a code: "KVM" and "QEMU" both give "820v-105". The map therefore cannot
// be turned round to get a name from a code.
void PlatformUtils::loadPlatformsMap() {
  qvl::ScopedLock lock(tablesMutex());
  fill(platforms, {
                      {"Globalscale Marvell ESPRESSOBin Board", "64-101"},
                      {"Globalscale Marvell ESPRESSOBin eMMC Board", "64-102"},
                      {"Globalscale Marvell ESPRESSOBin with Wifi", "64w-103"},
                      {"Globalscale Marvell ESPRESSOBin Ultra Board", "670-102"},
                      {"Globalscale Marvell ESPRESSOBin Ultra Board WiFi", "670w-103"},
                      {"Globalscale Marvell ESPRESSOBin Ultra Board Cell", "670g-104"},
                      {"Globalscale Marvell ESPRESSOBin Ultra Board Cell+WiFi", "670u-105"},
                      {"Raspberry Pi 3", "620rpi3-101"},
                      {"tervan480", "720-401"},
                      {"ADLINK LEC-iMX8M", "730-401"},
                      {"VMware Virtual Platform", "820v-101"},
                      {"VirtualBox", "820v-102"},
                      {"HVM domU", "820v-103"},
                      {"Xen", "820v-103"},
                      {"PVOPS domU", "820v-104"},
                      {"KVM", "820v-105"},
                      {"Standard PC (i440FX + PIIX, 1996)", "820v-105"},
                      {"QEMU", "820v-105"},
                      {"Virtual Machine", "820v-106"},
                      {"azure", "820v-107"},
                      {"Google Compute Engine", "820v-108"},
                      {"Alibaba Cloud ECS", "820v-109"},
                      {"OpenStack Nova", "820v-110"},
                      {"Openstack", "820v-110"},
                      {"Oracle", "820v-111"},
                      {"Docker", "820v-112"},
                      {"Service", "820s-401"},
                      {"CM-iTC", "631-102"},
                      {"OLD:CM-iTC", "831-102"},
                      {"ApolloLakeRuggedComPkg", "830rc-301"},
                      {"X7SPA-HF", "820-102"},
                      {"SYS-5015A-EHF-D525", "820-102"},
                      {"820-201", "820-201"},
                      {"X10SLL-F", "920-102"},
                      {"SYS-5018D-MF", "920-102"},
                      {"920-201", "920-201"},
                      {"920-r-201", "920-r-201"},
                      {"To be filled by O.E.M.", "920-202"},
                      {"920-202", "920-202"},
                      {"920-203", "920-203"},
                      {"ECS-8000", "921-205"},
                      {"SPC-2845R", "860-101"},
                      {"SPC-3010", "861-101"},
                      {"Kestrix-940", "940-201"},
                      {"Velomar-940", "940-201"},
                      {"Dirigon-940", "941-201"},
                      {"PowerEdge R240", "941-302"},
                      {"FWA-3033", "952-301"},
                  });
}

// Keys here are families, the part of a code before "-". They are matched whole, so "921" and
// "921v" need separate entries: "921-205" becomes "2p" and "921v-107" becomes "2v".
void PlatformUtils::loadModelNameTransformsMap() {
  qvl::ScopedLock lock(tablesMutex());
  fill(modelNameTransforms,
       {{"631", "620rc"}, {"831", "820rc"}, {"921", "2p"}, {"941", "2p"}, {"921v", "2v"}});
  fill(displayModelNameTransforms, {{"632e", "MX4810e"},
                                    {"632g", "MX4810g"},
                                    {"632w", "MX4810w"},
                                    {"632u", "MX4810u"},
                                    {"720", "QXG-200"},
                                    {"730", "XJQ"},
                                    {"952", "MX4850"}});
}

// The name must match a key exactly, including case and spaces. An unknown name gives an empty
// text.
std::string PlatformUtils::productToPlatform(const std::string& name) {
  static std::once_flag once;
  // Other threads wait here until the load has finished, so find() does not run on a half-filled
  // map.
  std::call_once(once, [] { loadPlatformsMap(); });
  auto it = platforms.find(name);
  return it == platforms.end() ? std::string() : it->second;
}

// Compares whole names, case included; a longer text that merely contains a listed name is not
// known.
bool PlatformUtils::knownManufacturer(const std::string& name) {
  for (const char* const* m = manufacturers; **m != '\0'; ++m)
    if (name == *m) return true;
  return false;
}

// Builds a model name from the family part of a code. With prefix "P", "831-102" has family "831",
// which the first map turns into "820rc", giving "P-820rc". With the default prefix the product
// type picks the name, and the display map is consulted too.
std::string PlatformUtils::platformToProductModel(const std::string& platform, const std::string& prefix) {
  // Without "-" find() returns npos and the whole code is the family, so "x" stays "x". An empty
  // code, or one starting with "-", gives an empty result.
  std::string family = platform.substr(0, platform.find('-'));
  if (family.empty()) return {};
  const bool isDefault = prefix == "DEFAULT_PREFIX";
  std::string name = prefix;
  if (isDefault) name = DeviceUtils::getProductType() == "yrd" ? "Dirigon" : "Velomar";

  static std::once_flag once;
  std::call_once(once, [] { loadModelNameTransformsMap(); });
  // The display lookup below uses the family as rewritten here, so the order of the two lookups
  // matters.
  if (auto it = modelNameTransforms.find(family); it != modelNameTransforms.end()) family = it->second;
  if (isDefault) {
    if (auto it = displayModelNameTransforms.find(family); it != displayModelNameTransforms.end())
      family = it->second;
  }
  if (name != "Dirigon") return name + "-" + family;
  // This product's name carries no family, only a "-940" for three of them. The test goes back to
  // the code, because the family may be rewritten by now: "941-201" has become "2p" but must still
  // match "941".
  const std::string f3 = platform.substr(0, 3);
  return (f3 == "940" || f3 == "941" || f3 == "952") ? "Dirigon-940" : "Dirigon";
}

// Gives the kernel's machine name, such as "x86_64" or "aarch64". An empty text means that uname
// failed.
std::string PlatformUtils::getArch() {
  struct utsname names;
  if (::uname(&names) != 0) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_TRACE, "PlatformUtils::getArch: uname failed");
    return {};
  }
  return names.machine;
}

// An empty namespace and "default" both mean the host's own sysfs. For "eth0" in "ns1" the result
// is the "ns" state path followed by "/ns1/sys/class/net/eth0". Only the text is built; the folder
// need not exist.
std::string PlatformUtils::sysClassNet(const std::string& ifname, const std::string& ns) {
  if (ns.empty() || ns == "default") return "/sys/class/net/" + ifname;
  return DeviceUtils::getStatePath("ns") + "/" + ns + "/sys/class/net/" + ifname;
}
