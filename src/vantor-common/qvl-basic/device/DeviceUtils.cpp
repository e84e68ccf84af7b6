/*
 * Resolves the device's folders and its product definition on first use and keeps both in static
 * strings. A folder comes from its environment variable if that is set, otherwise from the current
 * profile or the working folder for app products, otherwise from the built-in default. Telling
 * those last cases apart needs the product type, so resolving a folder can load the product
 * definition first. The reset methods return the cached values to their unresolved state, and the
 * next getter works them out again.
 */
#include "vantor-common/qvl-basic/device/DeviceUtils.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>

#include "vantor-common/qvl-basic/device/DeviceLog.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

namespace deviceutils_detail {
BasicLog::Source* logsrc() {
  static auto source = BasicLog::make_logsource_instance("vncommon");
  return source.get();
}
}  // namespace deviceutils_detail

namespace {
const char* const kUndefined = "undefined";

// Resolved folder, overriding environment variable, built-in default.
constexpr int kResolved = 0;
constexpr int kEnvName = 1;
constexpr int kDefault = 2;

// The table is flat with three entries per folder: STATE_PATH (1) with kEnvName (1) gives index 4,
// "QVL_STATE_DIR". Callers use the returned reference to write the resolved folder back.
std::string& pathEntry(std::string* paths, DeviceUtils::PathType type, int entry) {
  return paths[static_cast<int>(type) * 3 + entry];
}

// Empty input becomes the bare separator, which is why determineWorkingDir handles an empty folder
// itself.
std::string appendSeparator(std::string dir) {
  const char sep = OSUtils::pathSeparator();
  if (dir.empty() || dir.back() != sep) dir += sep;
  return dir;
}
}  // namespace

// Rows follow the order of PathType. A new folder type needs a row here, a larger array and an
// entry in both initialize and resetPaths.
std::string DeviceUtils::paths[9] = {kUndefined, "QVL_CONFIG_DIR", "", kUndefined, "QVL_STATE_DIR", "",
                                     kUndefined, "QVL_RUN_DIR",    ""};

std::string DeviceUtils::architecture;
std::string DeviceUtils::product;
std::string DeviceUtils::product_type;
std::string DeviceUtils::model;
std::string DeviceUtils::display_model;
std::string DeviceUtils::platform;

std::string DeviceUtils::device_id;
std::string DeviceUtils::qtf_uid;
std::string DeviceUtils::lsi;
std::string DeviceUtils::lsi_prefix;
std::string DeviceUtils::map_cert_fingerprint;
std::string DeviceUtils::os_release_name;
std::string DeviceUtils::fw_rev;
std::string DeviceUtils::fw_install_date;
std::string DeviceUtils::persist_fw_rev;
std::string DeviceUtils::serial_number;
std::set<std::string> DeviceUtils::capabilities;

bool DeviceUtils::isAppProductType() {
  const std::string type = getProductType();
  return type == "vantor_app" || type == "vantor_app_corvane";
}

std::string DeviceUtils::getPath(PathType type, const char* name) {
  std::string& resolved = pathEntry(paths, type, kResolved);
  // Only the marker triggers the search, so a later change of the environment variable or working
  // folder has no effect until resetPaths puts the marker back.
  if (resolved == kUndefined) {
    const char* env = std::getenv(pathEntry(paths, type, kEnvName).c_str());
    std::string profile;
    if (env != nullptr) {
      resolved = appendSeparator(env);
    } else if (isAppProductType()) {
      // determineWorkingDir already returns a trailing separator, so only the profile path needs
      // one added.
      resolved =
          ProfileUtils::current_profile_path(profile) ? appendSeparator(profile) : determineWorkingDir();
    } else {
      resolved = pathEntry(paths, type, kDefault);
      QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_TRACE, "path type info")
          .addInt("type", type)
          .add("dir", resolved);
    }
  }
  std::string out = resolved;
  if (name != nullptr) out += name;
  return out;
}

std::string DeviceUtils::getConfigPath(const char* name) {
  return getPath(CONFIG_PATH, name);
}

std::string DeviceUtils::getStatePath(const char* name) {
  return getPath(STATE_PATH, name);
}

std::string DeviceUtils::getRunPath(const char* name) {
  return getPath(RUN_PATH, name);
}

void DeviceUtils::initialize() {
  getPath(CONFIG_PATH, "");
  getPath(STATE_PATH, "");
  getPath(RUN_PATH, "");
}

// Looks at the configuration folder alone, so a single getConfigPath call turns it true while the
// other two may still be unresolved.
bool DeviceUtils::staticallyInitialized() {
  return pathEntry(paths, CONFIG_PATH, kResolved) != kUndefined;
}

// Only the first column is reset; the variable names and defaults are needed for the next
// resolution.
void DeviceUtils::resetPaths() {
  for (PathType type : {CONFIG_PATH, STATE_PATH, RUN_PATH}) pathEntry(paths, type, kResolved) = kUndefined;
}

void DeviceUtils::resetCachedVars() {
  resetPaths();
  for (std::string* value : {&architecture, &product, &product_type, &model, &display_model, &platform, &lsi,
                             &lsi_prefix, &map_cert_fingerprint, &os_release_name, &fw_rev, &fw_install_date,
                             &persist_fw_rev, &serial_number}) {
    value->clear();
  }
  capabilities.clear();
  qvl::ScopedLock lock(deviceutils_detail::identityMutex());
  device_id.clear();
  qtf_uid.clear();
  deviceutils_detail::missingIdSaid.store(false);
  deviceutils_detail::missingIdFileSaid.store(false);
  deviceutils_detail::revisionMissingSaid.store(false);
  deviceutils_detail::installMissingSaid.store(false);
}

// For app products this is the process's working folder; the presence of vantor.conf only decides
// whether the trace entry is written. If the working folder is unknown, the result is "./".
std::string DeviceUtils::determineWorkingDir() {
  if (!isAppProductType()) return getConfigPath("");
  std::string cwd;
  bool ok = FileUtils::getWorkingDirectory(cwd).is_success();
  if (ok && !cwd.empty() && FileUtils::fileExists(appendSeparator(cwd) + "vantor.conf"))
    return appendSeparator(cwd);
  std::string dir = cwd.empty() ? "./" : appendSeparator(cwd);
  QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_TRACE, "found working dir").add("dir", dir);
  return dir;
}

std::string DeviceUtils::getArchitecture() {
  // The value "x" counts as unknown too. A failed uname call leaves the field empty, so the next
  // call tries again.
  if (architecture.empty() || architecture == "x") readProductDefinition();
  return architecture;
}

std::string DeviceUtils::getProduct() {
  if (product.empty()) readProductDefinition();
  return product;
}

std::string DeviceUtils::getProductType() {
  if (product_type.empty()) readProductDefinition();
  return product_type;
}

std::string DeviceUtils::getModel() {
  if (model.empty()) readProductDefinition();
  return model;
}

std::string DeviceUtils::getDisplayModel() {
  if (display_model.empty()) readProductDefinition();
  return display_model;
}

std::string DeviceUtils::getPlatform() {
  if (platform.empty()) readProductDefinition();
  return platform;
}

// The model this build is for. An executable built for other hardware
// links its own definition over this weak one; the platform name and the
// display name follow the model.
__attribute__((weak)) const char* velomarBuiltInModel() {
  return "ZVKns";
}

int DeviceUtils::getProductDefinitionFromInclude() {
  struct utsname names;
  if (::uname(&names) == 0) {
    architecture = names.machine;
  } else {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "failed to fetch uname machine").addErrno();
    architecture.clear();
  }
  product = "vantor_app_linux";
  product_type = "vantor_app_corvane";
  model = velomarBuiltInModel();
  // Stays empty for any other model, so that readProductDefinition derives the name. The model
  // must be set before this line and the next, which gives "ZVKns-001" for the built-in one.
  display_model = model == "ZVKns" ? "Velomar-Linux server" : "";
  platform = model + "-001";
  return 0;
}

bool DeviceUtils::readProductDefinition() {
  const char* source = "BuiltIn";
  getProductDefinitionFromInclude();
  // The architecture is not required here, and an empty display model is filled in below.
  if (product.empty() || product_type.empty() || model.empty() || platform.empty()) {
    QVL_LOG(deviceutils_detail::logsrc(), QVL_LOGLEVEL_ERROR, "product definition incomplete")
        .add("product", product)
        .add("product_type", product_type)
        .add("model", model)
        .add("platform", platform)
        .add("definition_file", source);
    return false;
  }
  if (display_model.empty()) {
    // Swaps the letter prefix and keeps the rest: "WKM110" becomes "Velomar110" and "RVMP20"
    // becomes "Dirigon20".
    if (model.rfind("WKM", 0) == 0) {
      display_model = "Velomar" + model.substr(3);
    } else if (model.rfind("RVMP", 0) == 0) {
      display_model = "Dirigon" + model.substr(4);
    } else {
      display_model = model;
    }
  }
  return true;
}
