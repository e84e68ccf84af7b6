#include "velsh/VelShellCommand.h"

#include <sstream>

VelShellCommand::VelShellCommand(std::string name_, std::string help_, std::string usage_,
                                 CommandGroup group_, Callback callback_, CompletionFunction completion_)
    : name(std::move(name_)),
      help(std::move(help_)),
      usage(std::move(usage_)),
      group(group_),
      callback(std::move(callback_)),
      completion(std::move(completion_)) {}

bool VelShellCommand::invoke(VelShell& shell, const std::string& line) const {
  if (!callback) return false;
  return callback(shell, line);
}

void VelShellCommand::getParamsFromHelp(std::vector<std::string>& params) const {
  if (usage.empty()) return;
  std::istringstream lines(usage);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, name.size(), name) != 0) continue;
    size_t dash = line.rfind('-');
    if (dash == std::string::npos) continue;
    size_t end = dash < name.size() ? line.size() : dash;
    std::istringstream words(line.substr(name.size(), end - name.size()));
    std::string word;
    while (words >> word) {
      if (word[0] == '[' || word[0] == '<') break;
      params.push_back(word);
    }
  }
}

void VelShellCommand::tabCompletion(VelShell& shell, const std::string& line, const std::string& word,
                                    std::vector<Completion>& out) const {
  if (completion) {
    completion(shell, line, out);
    return;
  }
  std::vector<std::string> params;
  getParamsFromHelp(params);
  for (const auto& p : params)
    if (p.compare(0, word.size(), word) == 0) out.push_back({p, lineedit::Color::DEFAULT});
}

void split_command_line(const std::string& line, std::string& first, std::vector<std::string>& rest) {
  std::istringstream words(line);
  first.clear();
  words >> first;
  std::string word;
  while (words >> word) rest.push_back(word);
}
