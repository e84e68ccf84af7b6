// Configuration profiles: folders under a fixed root, one of them current
// (named by the root's ".current" file), each with its display caption in
// "profile_name". Nothing here logs; every failure is a false result.
#pragma once

#include <string>
#include <vector>

// A profile name is one folder level: empty names and names holding "/" or
// ".." are refused wherever a name becomes a path.
bool profile_name_is_plain(const std::string& name);

class ProfileInfo {
 public:
  static const std::string PROFILES_ROOTDIR;
  static const std::string CURRENT_PROFILE_FILENAME;
  static const std::string PROFILE_NAME_FILE;

  ProfileInfo() = default;

  // Each refills the record from the disk and returns it.
  ProfileInfo& from_profiledir(const std::string& title);
  ProfileInfo& from_caption(const std::string& caption);
  ProfileInfo& from_dotcurrent();

  // Every profile, captions made unique (and written back), sorted by caption.
  // A caption that cannot be written fails the load; `unwritten` then names
  // its file.
  static bool load_profiles(std::vector<ProfileInfo*>& list, std::string* unwritten = nullptr);
  // The folders load_profiles reads, in the root's order; false when the
  // root cannot be listed.
  static bool profile_folders(std::vector<std::string>& titles);
  static int find_caption(const std::vector<ProfileInfo*>& list, const std::string& caption);

  void assign(const ProfileInfo& other);
  void assign(const std::string& title, const std::string& caption);
  void clear();

  bool is_valid() const { return valid_; }
  const std::string& dir_title() const { return dir_title_; }
  const std::string& caption() const { return caption_; }

 private:
  bool valid_ = false;
  std::string path_;
  std::string dir_title_;
  std::string caption_;
};

class ProfileUtils {
 public:
  // The current profile is the folder ".current" names, as the daemon
  // takes it: never found by its caption, which a folder may lack or share
  // with another.
  class DotCurrentProfile {
   public:
    DotCurrentProfile();
    bool is_valid() const { return valid_; }
    const std::string& dotcurrent_value() const { return value_; }
    const std::string& currentprofile_dir() const { return profile_dir_; }
    // ".current" names a folder that is there.
    bool has_folder() const;

   private:
    bool valid_ = false;
    std::string dotcurrent_path_;
    std::string value_;
    std::string profile_dir_;
    std::string profiles_root_;
  };

  static std::string& installation_path(std::string& out);
  static bool profile_path(std::string& out, const std::string& name);
  static bool factory_path(std::string& out);
  static bool dotcurrent_path(std::string& out);
  static bool current_profile_path(std::string& out);
  static bool file_in_profile(std::string& out, const std::string& profile, const std::string& file);
  static bool file_in_current(std::string& out, const std::string& file);
  static bool write_dot_current(const std::string& name);
  // Makes the current profile (repairing ".current" when needed) the
  // process's working folder; out = that profile's "hip.conf".
  static bool set_current_profile(std::string& out);
};

// For the daemon's flat code: 1 when the operation succeeded and the whole
// text fitted into buf, else 0 (buf then holds what fitted).
extern "C" {
int profileutils_installation_path(char* buf, int size);
int profileutils_profile_path(char* buf, int size, const char* name);
int profileutils_factory_path(char* buf, int size);
int profileutils_dotcurrent_path(char* buf, int size);
int profileutils_current_profile_path(char* buf, int size);
int profileutils_file_in_profile(char* buf, int size, const char* profile, const char* file);
int profileutils_file_in_current(char* buf, int size, const char* file);
int profileutils_set_current_profile(char* buf, int size);
int profileutils_write_dot_current(const char* name);
}
