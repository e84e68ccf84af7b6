/*
 * Turns profile names into paths, keeps the captions unique and selects the current profile. The C
 * functions at the end convert their arguments, call ProfileUtils and copy the text out through
 * copyOut. Names pass profile_name_is_plain before they become a path. Several lookups also write:
 * a missing caption is filled in, duplicates are renamed on disk, and set_current_profile may
 * rewrite ".current".
 */
#include "vantor-common/qvl-basic/profiles/ProfileUtils.h"

#include <unistd.h>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/StringVector.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

// The doubled slash resolves like a single one, but comparing these paths as text with a
// differently spelled one fails.
const std::string ProfileInfo::PROFILES_ROOTDIR = "/opt/qvl//profiles/";
const std::string ProfileInfo::CURRENT_PROFILE_FILENAME = "/opt/qvl//profiles/.current";
const std::string ProfileInfo::PROFILE_NAME_FILE = "profile_name";

namespace {
const char* const kInstallationDir = "/opt/qvl/";
const char* const kDotCurrent = ".current";
const char* const kFactory = ".factory";
const char* const kCompleteMarker = "hip.conf";
const char* const kDefaultCaption = "profile";
constexpr int kMaxDuplicateNumber = 999999;

// Only root may change which profile is current.
constexpr mode_t kDotCurrentMode = 0644;

// Reading can write: when the caption file is missing, unreadable or empty, the default caption is
// stored there and returned. It fails when that write fails, and it does not check whether another
// folder has the same caption.
bool readCaption(const std::string& folder, std::string& caption) {
  caption.clear();
  if (folder.empty()) return false;
  std::string file;
  FileUtils::join_filename(file, folder, ProfileInfo::PROFILE_NAME_FILE);
  if (FileUtils::readOneLine(caption, file).is_success() && !caption.empty()) return true;
  if (!FileUtils::writeFile(file, kDefaultCaption, true).is_success()) return false;
  caption = kDefaultCaption;
  return true;
}

// The leading dot is tested here because profile_name_is_plain accepts it: ".factory" is a valid
// name for a path but must not be listed as a profile.
bool isProfileEntry(const std::string& name) {
  return !name.empty() && name[0] != '.' && profile_name_is_plain(name);
}

// The bare caption goes to its first holder and numbering starts at 2: with "Home" and "Home#2"
// held, "Home" becomes "Home#3". If every number is taken, the caption comes back unchanged.
std::string uniqueCaption(const std::string& caption, const StringVector& held) {
  if (held.cased_find(caption) < 0) return caption;
  for (int n = 2; n <= kMaxDuplicateNumber; ++n) {
    std::string candidate = caption + "#" + std::to_string(n);
    if (held.cased_find(candidate) < 0) return candidate;
  }
  return caption;
}

// Writes the unique form of the caption into the folder's caption file and
// accepts the folder with it; `unwritten` names the file when it cannot.
bool acceptUnique(const std::string& folder, const std::string& caption, StringVector& titles,
                  StringVector& captions, std::string* unwritten) {
  std::string unique = uniqueCaption(caption, captions);
  std::string file;
  FileUtils::join_filename(file, ProfileInfo::PROFILES_ROOTDIR, folder, ProfileInfo::PROFILE_NAME_FILE);
  if (!FileUtils::writeFile(file, unique, true).is_success()) {
    if (unwritten != nullptr) *unwritten = file;
    return false;
  }
  // Both lists grow together, since the same index in each describes one profile, and only after
  // the file holds the new caption.
  titles.append(folder);
  captions.append(unique);
  return true;
}

// A short copy shows as a count below the text's length and gives 0. The text is copied even when
// ok is false. A null buf also gives 0, although the operation before it may already have taken
// effect.
int copyOut(char* buf, int size, bool ok, const std::string& text) {
  if (buf == nullptr) return 0;
  int copied = string_copy(buf, size, text);
  return ok && copied == static_cast<int>(text.size()) ? 1 : 0;
}

// Null becomes the empty string, which the name and file checks then refuse like any other empty
// argument.
std::string fromC(const char* text) {
  return text ? std::string(text) : std::string();
}
}  // namespace

// The two dots are refused anywhere in the name, so "a..b" fails as well, while a single leading
// dot passes.
bool profile_name_is_plain(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// The old contents go first, so a refused name leaves an invalid record that still shows the name
// asked for in dir_title_. A valid result may have created the caption file, see readCaption.
ProfileInfo& ProfileInfo::from_profiledir(const std::string& title) {
  valid_ = false;
  path_.clear();
  dir_title_ = title;
  caption_.clear();
  if (!profile_name_is_plain(title)) return *this;
  FileUtils::join_filename(path_, PROFILES_ROOTDIR, title);
  valid_ = readCaption(path_, caption_);
  return *this;
}

// Takes the first folder in listing order whose caption file reads exactly as asked. Nothing is
// written, so a folder without a caption is not found under the default one. Without a match the
// record stays invalid but keeps the requested caption.
ProfileInfo& ProfileInfo::from_caption(const std::string& caption) {
  valid_ = false;
  path_.clear();
  dir_title_.clear();
  caption_ = caption;
  FileUtils::DirectoryContents listing(PROFILES_ROOTDIR);
  if (!listing.is_success()) return *this;
  for (int i = 0; i < listing.dirs.size(); ++i) {
    const std::string& name = listing.dirs.fetch(i);
    if (!isProfileEntry(name)) continue;
    std::string file;
    FileUtils::join_filename(file, PROFILES_ROOTDIR, name, PROFILE_NAME_FILE);
    std::string text;
    if (FileUtils::readOneLine(text, file).is_success() && text == caption) {
      path_ = file;
      dir_title_ = name;
      valid_ = true;
      break;
    }
  }
  return *this;
}

ProfileInfo& ProfileInfo::from_dotcurrent() {
  valid_ = false;
  path_.clear();
  dir_title_.clear();
  caption_.clear();
  std::string value;
  // The file holds a folder name, not a caption, so the lookup goes by folder and applies the same
  // name check.
  if (FileUtils::readOneLine(value, CURRENT_PROFILE_FILENAME).is_success()) from_profiledir(value);
  return *this;
}

bool ProfileInfo::profile_folders(std::vector<std::string>& titles) {
  titles.clear();
  FileUtils::DirectoryContents listing(PROFILES_ROOTDIR);
  if (!listing.is_success()) return false;
  for (int i = 0; i < listing.dirs.size(); ++i) {
    const std::string& name = listing.dirs.fetch(i);
    if (isProfileEntry(name)) titles.push_back(name);
  }
  return true;
}

// Captions already unique on disk are claimed first, and only then are the others renamed. With
// "Home", "Home" and "Home#2" in that order, the second becomes "Home#3"; renaming it at once
// would have taken the third one's caption. On failure the list stays empty, but captions
// rewritten so far remain on disk. The caller owns the records.
bool ProfileInfo::load_profiles(std::vector<ProfileInfo*>& list, std::string* unwritten) {
  clear_vector(list);
  if (unwritten != nullptr) unwritten->clear();
  std::vector<std::string> folders;
  if (!profile_folders(folders)) return false;

  StringVector titles, captions;
  std::vector<std::string> uncaptioned;
  std::vector<std::pair<std::string, std::string>> duplicates;
  for (const std::string& name : folders) {
    std::string file, caption;
    FileUtils::join_filename(file, PROFILES_ROOTDIR, name, PROFILE_NAME_FILE);
    if (!FileUtils::readOneLine(caption, file).is_success() || caption.empty()) {
      uncaptioned.push_back(name);
    } else if (captions.cased_find(caption) >= 0) {
      duplicates.emplace_back(name, caption);
    } else {
      titles.append(name);
      captions.append(caption);
    }
  }
  for (const auto& [name, caption] : duplicates) {
    if (!acceptUnique(name, caption, titles, captions, unwritten)) return false;
  }
  // These come last, so a folder that really has the caption "profile" keeps it and the
  // uncaptioned ones become "profile#2" and so on.
  for (const std::string& name : uncaptioned) {
    if (!acceptUnique(name, kDefaultCaption, titles, captions, unwritten)) return false;
  }

  // Sorts by caption and has to move the titles in step, or captions would end up with other
  // folders.
  StringVector::sort_strings(captions, titles);
  for (int i = 0; i < captions.size(); ++i) {
    auto* info = new ProfileInfo;
    info->assign(titles.fetch(i), captions.fetch(i));
    list.push_back(info);
  }
  return true;
}

// Returns the index of the first exact match, skipping null entries, or -1.
int ProfileInfo::find_caption(const std::vector<ProfileInfo*>& list, const std::string& caption) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != nullptr && list[i]->caption_ == caption) return static_cast<int>(i);
  }
  return -1;
}

void ProfileInfo::assign(const ProfileInfo& other) {
  if (&other == this) return;
  valid_ = other.valid_;
  path_ = other.path_;
  dir_title_ = other.dir_title_;
  caption_ = other.caption_;
}

// Leaves valid_ and path_ alone, so the records load_profiles builds keep their defaults there:
// not valid, empty path.
void ProfileInfo::assign(const std::string& title, const std::string& caption) {
  dir_title_ = title;
  caption_ = caption;
}

void ProfileInfo::clear() {
  valid_ = false;
  dir_title_.clear();
  caption_.clear();
}

ProfileUtils::DotCurrentProfile::DotCurrentProfile() {
  ProfileUtils::dotcurrent_path(dotcurrent_path_);
  if (!FileUtils::readOneLine(value_, dotcurrent_path_).is_success()) return;
  // A value that is no plain name names no profile: it reads as none.
  if (!value_.empty() && !profile_name_is_plain(value_)) return;
  // An empty value gets this far: profile_path refuses it and leaves profile_dir_ empty, so the
  // object is valid while has_folder() is false.
  ProfileUtils::profile_path(profile_dir_, value_);
  valid_ = true;
  profiles_root_ = ProfileInfo::PROFILES_ROOTDIR;
}

bool ProfileUtils::DotCurrentProfile::has_folder() const {
  return valid_ && !profile_dir_.empty() && FileUtils::dirExists(profile_dir_);
}

std::string& ProfileUtils::installation_path(std::string& out) {
  out = kInstallationDir;
  return out;
}

// Composes text without looking at the disk, so success does not mean that the folder exists. A
// refused name leaves out empty.
bool ProfileUtils::profile_path(std::string& out, const std::string& name) {
  out.clear();
  if (!profile_name_is_plain(name)) return false;
  join_string(out, ProfileInfo::PROFILES_ROOTDIR, name);
  return true;
}

bool ProfileUtils::factory_path(std::string& out) {
  out.clear();
  join_string(out, ProfileInfo::PROFILES_ROOTDIR, kFactory);
  return true;
}

bool ProfileUtils::dotcurrent_path(std::string& out) {
  out.clear();
  join_string(out, ProfileInfo::PROFILES_ROOTDIR, kDotCurrent);
  return true;
}

// Reads ".current" anew on each call, so a change of profile shows at once. An unreadable file or
// a refused name gives false and an empty out.
bool ProfileUtils::current_profile_path(std::string& out) {
  out.clear();
  std::string path, value;
  dotcurrent_path(path);
  if (!FileUtils::readOneLine(value, path).is_success()) return false;
  return profile_path(out, value);
}

bool ProfileUtils::file_in_profile(std::string& out, const std::string& profile, const std::string& file) {
  out.clear();
  if (file.empty() || !profile_path(out, profile)) {
    out.clear();
    return false;
  }
  out += "/";
  out += file;
  return true;
}

bool ProfileUtils::file_in_current(std::string& out, const std::string& file) {
  if (file.empty()) return false;
  std::string folder;
  current_profile_path(folder);
  out.clear();
  join_string(out, folder, "/", file);
  return true;
}

bool ProfileUtils::write_dot_current(const std::string& name) {
  if (!profile_name_is_plain(name)) return false;
  std::string path;
  dotcurrent_path(path);
  if (!FileUtils::writeFile(path, name, true).is_success()) return false;
  // The mode is set after the write, so a false result here can mean that the new name is already
  // in the file.
  return FileUtils::setAccess(ProfileInfo::CURRENT_PROFILE_FILENAME, kDotCurrentMode).is_success();
}

// Keeps the current profile if its folder holds "hip.conf"; otherwise the first profile by caption
// becomes current. The working folder belongs to the whole process, so relative paths in all
// threads move with it.
bool ProfileUtils::set_current_profile(std::string& out) {
  {
    DotCurrentProfile current;
    std::string marker;
    if (current.is_valid() && file_in_profile(marker, current.dotcurrent_value(), kCompleteMarker) &&
        FileUtils::fileExists(marker)) {
      // A complete profile that cannot be entered fails the call; no other profile is tried.
      if (::chdir(current.currentprofile_dir().c_str()) != 0) return false;
      out = marker;
      return true;
    }
  }
  std::vector<ProfileInfo*> profiles;
  // Frees the loaded records on each way out below.
  ClearVectorPolicy<ProfileInfo> release(profiles);
  if (!ProfileInfo::load_profiles(profiles) || profiles.empty()) return false;
  const std::string title = profiles.front()->dir_title();
  // Stored before the folder is entered, so ".current" stays changed even if the chdir below
  // fails.
  if (!write_dot_current(title)) return false;
  std::string folder;
  profile_path(folder, title);
  if (::chdir(folder.c_str()) != 0) return false;
  // Read again, because the object above held the value from before the repair. "hip.conf" is not
  // looked for this time, so out may name a file that does not exist.
  DotCurrentProfile current;
  file_in_profile(out, current.dotcurrent_value(), kCompleteMarker);
  return true;
}

extern "C" {
int profileutils_installation_path(char* buf, int size) {
  std::string out;
  ProfileUtils::installation_path(out);
  return copyOut(buf, size, true, out);
}

int profileutils_profile_path(char* buf, int size, const char* name) {
  std::string out;
  bool ok = ProfileUtils::profile_path(out, fromC(name));
  return copyOut(buf, size, ok, out);
}

int profileutils_factory_path(char* buf, int size) {
  std::string out;
  bool ok = ProfileUtils::factory_path(out);
  return copyOut(buf, size, ok, out);
}

int profileutils_dotcurrent_path(char* buf, int size) {
  std::string out;
  bool ok = ProfileUtils::dotcurrent_path(out);
  return copyOut(buf, size, ok, out);
}

int profileutils_current_profile_path(char* buf, int size) {
  std::string out;
  bool ok = ProfileUtils::current_profile_path(out);
  return copyOut(buf, size, ok, out);
}

int profileutils_file_in_profile(char* buf, int size, const char* profile, const char* file) {
  std::string out;
  bool ok = ProfileUtils::file_in_profile(out, fromC(profile), fromC(file));
  return copyOut(buf, size, ok, out);
}

int profileutils_file_in_current(char* buf, int size, const char* file) {
  std::string out;
  bool ok = ProfileUtils::file_in_current(out, fromC(file));
  return copyOut(buf, size, ok, out);
}

// A buffer that is too small gives 0 although the profile is already selected and the working
// folder changed.
int profileutils_set_current_profile(char* buf, int size) {
  std::string out;
  bool ok = ProfileUtils::set_current_profile(out);
  return copyOut(buf, size, ok, out);
}

int profileutils_write_dot_current(const char* name) {
  return ProfileUtils::write_dot_current(fromC(name)) ? 1 : 0;
}
}
