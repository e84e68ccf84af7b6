/*
 * Moves the device's essential configuration files to a storage folder chosen by platform and
 * leaves symbolic links in their old places, so other code goes on using the usual paths. The
 * folder is prepared first, then each entry is moved and linked in turn. Entries that are already
 * links are passed over, which lets the setup run again. What already lies in the storage takes
 * precedence over the local copy.
 */
#include <unistd.h>

#include <vector>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/platform/PlatformUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"

const std::map<std::string, std::string> PlatformUtils::persistentStoragePaths = {
    {"820s-401", "/persist"},
    {"720-401", "/zqksecure/qvl"},
    {"730-401", "/var/data/qvl"},
};

namespace {

// A configuration folder with everything below it: sub-folders, and links
// whose target does not resolve from here (relative ones) as they stand. An
// entry that cannot be copied (a FIFO, a socket) fails the copy, so the
// folder is kept rather than removed without it.
bool copyTree(const std::string& from, const std::string& to) {
  // The target folder must exist before its contents are copied, and a retry may find it already
  // made.
  if (!FileUtils::dirExists(to) && !FileUtils::makeDir(to, 0750).is_success()) return false;
  FileUtils::DirectoryContents contents(from);
  if (!contents.is_success()) return false;
  bool ok = FileUtils::copyDir(from, to, false, true).is_success();
  for (const std::string* name : contents.others) {
    const std::string path = from + "/" + *name;
    // An empty readLink() means the entry isn't a link, and the copy counts as failed. Having ok
    // last lets the remaining entries be tried after a failure; the recursive call below does the
    // same.
    ok = !FileUtils::readLink(path).empty() &&
         FileUtils::copySymlink(path, to + "/" + *name, false).is_success() && ok;
  }
  for (const std::string* name : contents.dirs) ok = copyTree(from + "/" + *name, to + "/" + *name) && ok;
  return ok;
}

}  // namespace

bool PlatformUtils::getPersistentStoragePath(const std::string& platform, std::string& path) {
  auto it = persistentStoragePaths.find(platform);
  if (it == persistentStoragePaths.end()) {
    path.clear();
    return false;
  }
  path = it->second;
  return true;
}

// The message is set on every return, for success too. True means that the folder is ready;
// trouble with a single entry is only logged.
bool PlatformUtils::setupPersistentStorage(std::string& message) {
  std::string folder;
  if (!getPersistentStoragePath(DeviceUtils::getPlatform(), folder)) {
    message = "no persistent storage path defined";
    return false;
  }
  if (!FileUtils::pathExists(folder)) {
    std::string parent;
    FileUtils::path_dirname(folder, parent);
    // Just the last path component is ever created. A missing "/persist" is refused because its
    // parent is the root, while "/var/data/qvl" is made if "/var/data" exists.
    if (parent == "/" || parent.empty()) {
      message = "persistent dir (" + folder + ") missing";
      return false;
    }
    if (!FileUtils::pathExists(parent)) {
      message = "missing base dir (" + parent + ") for persistent dir (" + folder + ")";
      return false;
    }
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "making persistent dir")
        .add("persist_path", folder);
    if (!FileUtils::makeDir(folder, 0750).is_success()) {
      message = "failed to make persistent path (" + folder + ")";
      return false;
    }
  }

  std::vector<std::string> entries;
  DeviceUtils::getEssentialConfigFiles(entries);
  for (const std::string& name : entries) {
    const std::string configPath = DeviceUtils::getConfigPath(name.c_str());
    const std::string persistPath = folder + "/" + name;
    // This test comes before the existence check, so a link from an earlier run is left alone even
    // when its target is gone.
    if (!FileUtils::readLink(configPath).empty()) continue;
    if (!FileUtils::pathExists(configPath)) continue;
    if (FileUtils::pathExists(persistPath)) {
      FileUtils::removeFile(configPath);
    } else if (FileUtils::dirExists(configPath)) {
      // A folder whose copy failed stays where it is, unlinked: removing it
      // would lose what did not reach the storage.
      if (!copyTree(configPath, persistPath)) {
        QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_WARN, "error copying to persistent path")
            .add("config_filepath", configPath);
        // A partial copy must go. The next run would otherwise find persistPath present, take the
        // first branch and drop the local original in favour of an incomplete one.
        FileUtils::removeRecursively(persistPath);
        continue;
      }
      FileUtils::removeRecursively(configPath);
    } else {
      FileUtils::moveFile(configPath, persistPath, false);
    }
    const std::string setting = "setting up " + configPath + " -> " + persistPath;
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_DEBUG, setting.c_str());
    // symlink() doesn't replace an existing name, which is why the original has to be moved or
    // removed before this point.
    if (::symlink(persistPath.c_str(), configPath.c_str()) != 0) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_WARN, "error setting up symlink")
          .add("config_filepath", configPath)
          .addErrno();
    }
  }
  message = "set up persistent path " + folder;
  return true;
}
