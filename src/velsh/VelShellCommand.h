// One shell command: its name, help line, usage text, help group, the
// function that runs it and an optional completion of its parameters.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velsh/lineedit/LineEditor.h"

class VelShell;

class VelShellCommand {
 public:
  // Help groups, listed in this order by "help".
  enum CommandGroup { GROUP_BUILTIN = 0, GROUP_CONFIG, GROUP_DIAG, GROUP_HIP, GROUP_STATUS, GROUP_TABLE };
  static constexpr int kGroupCount = GROUP_TABLE + 1;

  using Completion = lineedit::LineEditor::Completion;
  // Runs the command with the whole line as typed; true when it did its work.
  using Callback = std::function<bool(VelShell& shell, const std::string& line)>;
  using CompletionFunction =
      std::function<void(VelShell& shell, const std::string& line, std::vector<Completion>& out)>;

  VelShellCommand() = default;
  VelShellCommand(std::string name, std::string help, std::string usage, CommandGroup group,
                  Callback callback, CompletionFunction completion = {});
  VelShellCommand(const VelShellCommand&) = default;
  VelShellCommand& operator=(const VelShellCommand&) = default;
  virtual ~VelShellCommand() = default;

  // The callback's result; false without a callback.
  bool invoke(VelShell& shell, const std::string& line) const;
  // Appends the literal parameter words of every usage line, in order: the
  // words after the name up to the line's last "-", stopping at the first
  // placeholder ("[" or "<"). Lines that do not begin with the name, or hold
  // no "-", give none.
  void getParamsFromHelp(std::vector<std::string>& params) const;
  // Completes the parameter being typed (`word`): the completion function
  // when there is one, else the literal parameters beginning with `word`.
  void tabCompletion(VelShell& shell, const std::string& line, const std::string& word,
                     std::vector<Completion>& out) const;

  std::string name;
  std::string help;   // empty: not in the help listing
  std::string usage;  // one line per form of the command
  CommandGroup group = GROUP_BUILTIN;
  Callback callback;
  CompletionFunction completion;
};

// The shell's tokenizer: words separated by white space, with no quoting
// and no escaping. A line of white space only gives an empty first word.
void split_command_line(const std::string& line, std::string& first, std::vector<std::string>& rest);
