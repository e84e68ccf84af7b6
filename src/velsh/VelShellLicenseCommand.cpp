/*
 * Answers the "license" command: without arguments it prints the version, platform, model and
 * device ID, and two platforms also keep a local copy of the notices. license_callback picks the
 * action from the first argument; on those platforms license_summary starts the same download as
 * the "download" argument when the sources folder is absent. NoticeDownload works in strict order:
 * it makes a staging folder, then downloads, checks and unpacks one archive after the other, and
 * finally renames the results into osc_path. Whether the data is there is judged by the sources
 * folder, so that one is moved in last.
 */
#include "velsh/VelShellLicenseCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellDirigonCommands.h"
#include "velsh/VelShellLicenseArchive.h"

#ifndef VELOMAR_NOTICE_URL
#define VELOMAR_NOTICE_URL "https://osc.quarvel.com/osc/"
#endif

namespace fs = std::filesystem;
using lineedit::Color;

const std::string osc_path = "/var/quarvel/osc/";
// Can be changed at run time, so NoticeDownload checks its scheme at the start of each run.
// Archive names are appended as they stand, which is why the final slash is needed.
std::string download_uri = VELOMAR_NOTICE_URL;

namespace {

const char* const kNoticeUsage =
    "license          - show summary of open source licenses\n"
    "license sources  - list sources\n"
    "license licenses - list licenses\n";
const char* const kSummaryUsage = "license          - show summary of open source licenses\n";

// Each name serves both as the end of the URL and as the file name in the staging folder.
const char* const kArchives[] = {"sources.tar.gz", "licenses.tar.gz"};

bool isHttpsUrl(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  DeviceUtils::toLower(scheme);
  return scheme == "https://";
}

// Unpacked files get the modes of files we make ourselves, whatever the
// archive said (set-id bits, world-writable folders).
void normaliseModes(const fs::path& top) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    // Looks at the entry itself, not at what a link points to. chmod follows links, so a link
    // taken for its target would get that target's mode changed.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    // A folder gets its new mode before the iterator steps into it, so one archived without read
    // or search permission can still be walked by its owner.
    if (fs::is_directory(st))
      ::chmod(it->path().c_str(), 0755);
    else if (fs::is_regular_file(st))
      ::chmod(it->path().c_str(), 0644);
  }
}

// One download: a private staging folder inside the notice folder (so the
// final moves are renames), removed whatever happens.
class NoticeDownload {
 public:
  explicit NoticeDownload(VelShell& shell) : shell_(shell) {}
  ~NoticeDownload() {
    std::error_code ec;
    // stage_ stays empty until mkdtemp has succeeded, so a run that failed earlier removes
    // nothing. The error code keeps the destructor from throwing.
    if (!stage_.empty()) fs::remove_all(stage_, ec);
  }

  bool run() {
    if (!isHttpsUrl(download_uri))
      return shell_.printErr("error: ", "the notice repository is no https:// URL: " + download_uri);
    if (!FileUtils::dirExists(osc_path)) return shell_.printErr("error: ", "no notice folder " + osc_path);
    for (const char* tool : {VelShellLicenseCommand::kCurl, VelShellLicenseCommand::kTar})
      if (!FileUtils::fileExists(tool)) return shell_.printErr("error: ", std::string(tool) + " not found");
    std::string stage = osc_path + ".download.XXXXXX";
    // mkdtemp writes the final name over the six X characters in place, so it needs the string's
    // own buffer; the folder is made with mode 0700.
    if (::mkdtemp(stage.data()) == nullptr)
      return shell_.printErr("error: ", "cannot make a staging folder in " + osc_path);
    // Set as soon as the folder exists, so that the destructor clears it after a failure in a
    // later step.
    stage_ = stage;
    unpacked_ = stage_ + "/unpacked";
    if (::mkdir(unpacked_.c_str(), 0700) != 0)
      return shell_.printErr("error: ", "cannot make a staging folder in " + osc_path);
    for (const char* archive : kArchives)
      if (!fetch(archive)) return false;
    // Reached only once both archives are unpacked; until then nothing in the notice folder has
    // changed except for the staging folder.
    return install();
  }

 private:
  bool fetch(const std::string& archive) {
    const std::string url = download_uri + archive;
    const std::string file = stage_ + "/" + archive;
    // What the tools write to their error stream shows in this colour.
    shell_.print("%s", shell_.colorStr(Color::BRIGHTBLUE));
    // HTTPS only, redirects included; an error status is a failure, not a
    // page saved as the archive.
    const std::vector<std::string> curlArgs{
        "--fail", "--silent",          "--show-error", "--location", "--proto",  "=https", "--proto-redir",
        "=https", "--connect-timeout", "30",           "--globoff",  "--output", file,     "--url",
        url};
    if (velsh_run_program(VelShellLicenseCommand::kCurl, curlArgs, nullptr) != 0) {
      shell_.print("%s", shell_.colorStr(Color::DEFAULT));
      return shell_.printErr("error: ", "download of " + url + " failed");
    }
    std::string listing;
    // With -P tar lists names as stored, leading "/" and ".." included, so that the check sees
    // them. The unpacking below leaves -P out, which keeps tar's own handling of such names in
    // force as well.
    const std::vector<std::string> listArgs{"-t", "-v", "-z", "-P", "--numeric-owner", "--quoting-style=c",
                                            "-f", file};
    if (velsh_run_program(VelShellLicenseCommand::kTar, listArgs, &listing) != 0) {
      shell_.print("%s", shell_.colorStr(Color::DEFAULT));
      return shell_.printErr("error: ", archive + " is no readable archive");
    }
    // Both archives unpack into one folder: checked alone, links of the
    // first could combine with members of the second into a path that
    // leaves it. So each listing is checked with those unpacked before it.
    if (!listing.empty() && listing.back() != '\n') listing += '\n';
    // The newline added above keeps the last line of one listing from running into the first line
    // of the next.
    listed_ += listing;
    const std::string refused = check_notice_listing(listed_);
    if (!refused.empty()) {
      shell_.print("%s", shell_.colorStr(Color::DEFAULT));
      return shell_.printErr("error: ", archive + " refused: " + refused);
    }
    std::string shown;
    const std::vector<std::string> unpackArgs{
        "-x", "-v", "-z", "--no-same-owner", "--no-same-permissions", "-C", unpacked_, "-f", file};
    // Kept until the names have been shown, so that a partly failed unpacking still lists what was
    // written before the error.
    const int status = velsh_run_program(VelShellLicenseCommand::kTar, unpackArgs, &shown);
    string_trim(shown);
    // Laid out as other command output: the unpacked names between blank lines.
    shell_.print("%s\n", shell_.colorStr(Color::DEFAULT));
    if (!shown.empty()) shell_.print("%s", shown.c_str());
    shell_.print("%s\n", shell_.colorStr(Color::DEFAULT));
    if (status != 0) return shell_.printErr("error: ", "unpacking " + archive + " failed");
    normaliseModes(unpacked_);
    return true;
  }

  // Moves what was unpacked into the notice folder, "sources" last: its
  // presence is what tells the summary the notice data is there.
  bool install() {
    // The names are collected first because the renames below empty the folder that is being read.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(unpacked_, ec)) names.push_back(entry.path().filename());
    // {"sources", "licenses"} becomes {"licenses", "sources"}. If a move fails, "sources" is not
    // yet in place.
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "sources"; });
    for (const auto& name : names) {
      const std::string target = osc_path + name;
      // rename cannot replace a folder that has content, so an older copy goes first. If the
      // removal fails, the rename reports it.
      fs::remove_all(target, ec);
      if (::rename((unpacked_ + "/" + name).c_str(), target.c_str()) != 0)
        return shell_.printErr("error: ", "cannot move " + name + " into " + osc_path);
    }
    return true;
  }

  VelShell& shell_;
  std::string listed_;  // the listings of the archives fetched so far
  std::string stage_;
  std::string unpacked_;
};

}  // namespace

bool is_notice_platform(const std::string& platform) {
  return platform == "820v-108" || platform == "921v-108";
}

VelShellCommand VelShellLicenseCommand::makeCommand(VelShell& shell) {
  const bool notice = is_notice_platform(shell.platformCode());
  return VelShellCommand("license", "display open source license information",
                         notice ? kNoticeUsage : kSummaryUsage, VelShellCommand::GROUP_STATUS,
                         license_callback);
}

bool license_callback(VelShell& shell, const std::string& line) {
  std::string word;
  std::vector<std::string> args;
  split_command_line(line, word, args);
  // A bare "license" works on each platform; the words tested below are known on notice platforms
  // only, and elsewhere they lead to the help text.
  if (args.empty()) return license_summary(shell);
  if (is_notice_platform(shell.platformCode())) {
    if (args[0] == "sources" || args[0] == "licenses") return license_datapath(shell, args);
    if (args[0] == "download") return license_download(shell);
  }
  shell.showHelpCommand("license");
  return false;
}

bool license_summary(VelShell& shell) {
  // Unreadable, the device's ID would show empty.
  if (!shell.requireReadable({DeviceUtils::getConfigPath("device_id")})) return true;
  // Two buffers, because both colour texts are used within the same print call.
  char label[16], reset[16];
  shell.colorStr(Color::BRIGHTBLUE, label, sizeof label);
  shell.colorStr(Color::DEFAULT, reset, sizeof reset);
  const std::string platform = shell.platformCode();
  const bool notice = is_notice_platform(platform);
  shell.print(
      "%sQuarvel Open Source Compliance \n\nThe Velomar software was developed with open source\nand is "
      "available to the public for use as listed\nbelow, available for download, and the documentation "
      "is\nat the respective project repositories.\n\nGo to: %s        %s\n\n",
      label, reset, download_uri.c_str());
  shell.print("%sVersion:%s       %s\n", label, reset, DeviceUtils::getVersion().c_str());
  shell.print("%sPlatform:%s      %s\n", label, reset, platform.c_str());
  shell.print("%sModel:%s         %s\n", label, reset, DeviceUtils::getDisplayModel().c_str());
  shell.print("%sDevice ID:%s     %s\n", label, reset, DeviceUtils::getDeviceID().c_str());
  if (notice) shell.print("%sOSC Path:%s      %s\n", label, reset, osc_path.c_str());
  shell.print("\n");
  // Data already in place is left alone, so only the first summary on a notice platform has to
  // wait for the download.
  if (notice && !FileUtils::dirExists(osc_path + "sources/")) {
    shell.print("Preparing license data...\n");
    license_download(shell);
  }
  return true;
}

bool license_download(VelShell& shell) {
  const std::string sources = osc_path + "sources/";
  if (FileUtils::dirExists(sources)) return false;
  shell.print("OSC Path: %s\n", osc_path.c_str());
  // The temporary is destroyed at the end of this statement, which clears the staging folder
  // before the result is looked up. That result is read from the disk, not from run().
  NoticeDownload(shell).run();
  return FileUtils::dirExists(sources);
}

bool license_datapath(VelShell& shell, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "licenses")
    return shell.showCmdOutput("du -a " + osc_path + "licenses", Color::DEFAULT);
  // Reached for "sources" and also for an empty argument list.
  return shell.showCmdOutput("ls " + osc_path + "sources", Color::DEFAULT);
}
