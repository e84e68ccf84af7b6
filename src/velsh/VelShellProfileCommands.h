// The "profile" command: lists, creates, changes, activates and deletes the
// device's configuration profiles by working on their folders directly; the
// daemon takes a newly activated profile when it is next restarted.
#pragma once

#include <string>
#include <vector>

#include "velsh/VelShellCommand.h"

class VelShellProfileCommand : public VelShellCommand {
 public:
  VelShellProfileCommand(std::string name, std::string help, std::string usage, Callback callback,
                         CompletionFunction completion);
  ~VelShellProfileCommand() override;
};

class VelShellProfileCommands {
 public:
  static const char* const kUsage;

  static void loadCommands(VelShell& shell);
  static bool profile_callback(VelShell& shell, const std::string& line);

  // The list, or the one profile whose folder is the last component of
  // `dir`; `verbose` gives the detail form. Always true.
  static bool displayProfiles(VelShell& shell, const std::string& dir, bool verbose);
  // False, with the error naming the file or lock, when the user may not
  // read what the list is made of (the root, ".current" and every
  // profile's name file) or, for the profiles shown (every one when `dir`
  // is empty, else the one it names), their ID and managers and, with
  // `verbose`, their settings: the list would show no profiles, or
  // profiles without their names and managers.
  static bool requireProfilesReadable(VelShell& shell, const std::string& dir, bool verbose);
  // What "profile modify" does once it has found the profile: applies the
  // settings args[from..] ("name=", "dirigon=", "act=") to the profile in
  // `dir`, then shows it. False when a setting could not be applied.
  static bool modifyProfileDir(VelShell& shell, const std::string& dir, const std::vector<std::string>& args,
                               size_t from);
  // By display name or 1-based number in the list; on success `dir` is the
  // profile's folder, else it is empty and the error has been printed.
  static bool getProfileDirFromNameOrNumber(VelShell& shell, const std::string& text, std::string& dir);
  // The first "profile" + number (at least four digits) that is no folder yet.
  static std::string getNewProfileDir();
  // Joins a double-quoted name that the line's splitting cut into several
  // arguments; `index` is left at the last argument used. False when the
  // closing quote never comes.
  static bool joinQuotedProfileName(std::string& value, const std::vector<std::string>& args, size_t& index);
};
