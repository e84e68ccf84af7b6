// The shell's hooks of the line editor: completion on Tab, hints below the
// line and colouring of the line.
#include "velsh/VelShellHooks.h"

#include <algorithm>
#include <cstring>

#include "velsh/VelShell.h"

using lineedit::Color;

namespace {

// The hooks' own word breaks; the editor has a set of its own.
const char kWordBreaks[] = " \t\n\r\v\f=+*&^%$#@!,./?<>;:`~'\"[]{}()\\|";

// strchr also finds the terminating NUL, so '\0' is excluded first. '-' and '_' are not in the
// set: "a-b" is one word.
bool isWordBreak(char c) {
  return c != '\0' && std::strchr(kWordBreaks, c) != nullptr;
}

// The word under the cursor at the end of the line, in bytes.
std::string wordAtEnd(const std::string& line) {
  size_t n = static_cast<size_t>(context_len(line.c_str()));
  // context_len stops at a NUL byte; what follows it is not the word.
  if (n > line.size()) n = line.size();
  return line.substr(line.size() - n);
}

// Converts a word's bytes into the unit in which the hooks report contextLen.
int codePoints(const std::string& text) {
  return utf8str_codepoint_len(text.c_str(), static_cast<int>(text.size()));
}

// An empty prefix fits every text, so Tab on an empty line offers all commands.
bool hookBeginsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Stops at the end of the list, so a range reaching past it is cut off.
void colourBytes(std::vector<Color>& colours, size_t from, size_t count, Color colour) {
  for (size_t i = from; i < from + count && i < colours.size(); ++i) colours[i] = colour;
}

}  // namespace

// "tunnel op" gives 2, "tunnel " gives 0, and null gives 0.
int context_len(const char* text) {
  if (text == nullptr) return 0;
  const size_t size = std::strlen(text);
  size_t n = 0;
  while (n < size && !isWordBreak(text[size - 1 - n])) ++n;
  return static_cast<int>(n);
}

// Looks only at lead bytes within the limit, so a character cut off at the end still counts as one
// and nothing beyond `bytes` is read. The bytes C3 A9 count 1; a stray continuation byte also
// counts 1.
int utf8str_codepoint_len(const char* text, int bytes) {
  int count = 0;
  for (int i = 0; i < bytes; ++count) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0xC0)
      i += 1;
    else if (lead < 0xE0)
      i += 2;
    else if (lead < 0xF0)
      i += 3;
    else
      i += 4;
  }
  return count;
}

// The order decides the result. For "1.5" the dot is first magenta, the digits turn yellow, and
// the decimal rule then makes all three yellow. The quote rules stand last, so numbers and signs
// inside a closed quotation end up green.
std::vector<HighlightRule> defaultHighlightRules() {
  return {
      {"\\`", Color::BRIGHTCYAN},
      {"\\'", Color::BRIGHTBLUE},
      {"\\\"", Color::BRIGHTBLUE},
      {"\\-", Color::BRIGHTBLUE},
      {"\\+", Color::BRIGHTBLUE},
      {"\\=", Color::BRIGHTBLUE},
      {"\\/", Color::BRIGHTBLUE},
      {"\\*", Color::BRIGHTBLUE},
      {"\\^", Color::BRIGHTBLUE},
      {"\\.", Color::BRIGHTMAGENTA},
      {"\\(", Color::BRIGHTMAGENTA},
      {"\\)", Color::BRIGHTMAGENTA},
      {"\\[", Color::BRIGHTMAGENTA},
      {"\\]", Color::BRIGHTMAGENTA},
      {"\\{", Color::BRIGHTMAGENTA},
      {"\\}", Color::BRIGHTMAGENTA},
      {"[\\-|+]{0,1}[0-9]+", Color::YELLOW},
      {"[\\-|+]{0,1}[0-9]*\\.[0-9]+", Color::YELLOW},
      {"[\\-|+]{0,1}[0-9]+e[\\-|+]{0,1}[0-9]+", Color::YELLOW},
      {"\".*?\"", Color::BRIGHTGREEN},
      {"'.*?'", Color::BRIGHTGREEN},
  };
}

// Compiling is the costly part, so it is kept apart from applying the rules. A pattern that is not
// a valid expression makes std::regex throw.
std::vector<CompiledHighlightRule> compileHighlightRules(const std::vector<HighlightRule>& rules) {
  std::vector<CompiledHighlightRule> out;
  out.reserve(rules.size());
  for (const auto& rule : rules)
    out.push_back({std::regex(rule.pattern, std::regex::ECMAScript | std::regex::optimize), rule.color});
  return out;
}

void applyHighlightRules(const std::vector<CompiledHighlightRule>& rules, const std::string& line,
                         std::vector<Color>& colours) {
  const char* text = line.c_str();
  // The limit is in bytes; text beyond it takes part in no match and keeps the colours it had.
  const auto end = line.cbegin() + static_cast<long>(std::min(line.size(), kHighlightRulesMaxBytes));
  for (const auto& rule : rules) {
    auto from = line.cbegin();
    // Code points before `from`, kept as the search moves on.
    int before = 0;
    std::smatch match;
    // Each search resumes behind the last match, so only the newly passed bytes need counting. In
    // "é 12 34" the first number starts after 3 bytes but at code point 2; `before` becomes 4, and
    // the second number starts at 4 + 1 = 5.
    while (from != end && std::regex_search(from, end, match, rule.regex)) {
      const int skipped = static_cast<int>(match[0].first - from);
      const int length = static_cast<int>(match.length(0));
      const size_t offset = static_cast<size_t>(match[0].first - line.cbegin());
      const int start = before + utf8str_codepoint_len(text + (from - line.cbegin()), skipped);
      const int count = utf8str_codepoint_len(text + offset, length);
      // `colours` has one entry per code point, hence the converted positions; the bound guards
      // against a list shorter than the text.
      for (int i = start; i < start + count && static_cast<size_t>(i) < colours.size(); ++i)
        colours[static_cast<size_t>(i)] = rule.color;
      before = start + count;
      from = match[0].second;
      // Every rule matches at least one character; an empty match still moves on.
      if (length == 0) {
        if (from == end) break;
        before += utf8str_codepoint_len(text + (from - line.cbegin()), 1);
        ++from;
      }
    }
  }
}

// Without a blank the word is completed as a command name; with one, the command named before the
// first blank supplies the completions. `contextLen` is set on every path.
std::vector<VelShell::Completion> VelShell::tabCompletionHook(const std::string& line, int& contextLen) {
  std::vector<Completion> out;
  std::string word = wordAtEnd(line);
  // The backslash is itself a word break, so wordAtEnd leaves it out. It is put back before the
  // length is counted: for "\ab" the word has 3 code points, not 2.
  if (word.size() < line.size() && line[line.size() - word.size() - 1] == '\\') word.insert(0, 1, '\\');
  contextLen = codePoints(word);
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    for (const auto& [name, command] : commands)
      if (hookBeginsWith(name, word)) out.push_back({name, Color::DEFAULT});
    return out;
  }
  // A line that starts with a blank has no command name in front of it.
  if (blank == 0) return out;
  auto it = commands.find(line.substr(0, blank));
  if (it == commands.end()) return out;
  // A completion function may rebuild the registry: it runs on a copy.
  const VelShellCommand command = it->second;
  command.tabCompletion(*this, line, word, out);
  return out;
}

// Offers names only while the first word is being typed and has at least two bytes, which keeps a
// single letter from listing many commands.
std::vector<std::string> VelShell::hintHook(const std::string& line, int& contextLen, Color& hintColour) {
  std::vector<std::string> hints;
  const std::string word = wordAtEnd(line);
  contextLen = codePoints(word);
  if (line.find(' ') != std::string::npos) return hints;
  if (word.size() >= 2) {
    for (const auto& [name, command] : commands)
      if (hookBeginsWith(name, word)) hints.push_back(name);
  }
  // Otherwise `hintColour` keeps the value the caller gave it.
  if (hints.size() == 1 && colorEnabled) hintColour = Color::GREEN;
  return hints;
}

// Colours the first registered name found anywhere in the line, with its parameters, and then
// stops looking. The rules run last and overwrite: a digit inside a command name turns yellow.
void VelShell::syntaxHighlighterHook(const std::string& line, std::vector<Color>& colours) {
  if (!colorEnabled) return;
  for (const auto& [name, command] : commands) {
    const size_t at = line.find(name);
    if (at == std::string::npos) continue;
    // Byte offsets: before any non-ASCII text they are also code points.
    colourBytes(colours, at, name.size(), Color::BRIGHTMAGENTA);
    syntaxHighlightParameters(command, line, colours);
    break;
  }
  applyHighlightRules(compiledRules_, line, colours);
}

// Only the first occurrence of each parameter is looked at.
void VelShell::syntaxHighlightParameters(const VelShellCommand& command, const std::string& line,
                                         std::vector<Color>& colours) {
  if (!colorEnabled) return;
  std::vector<std::string> params;
  command.getParamsFromHelp(params);
  for (const auto& param : params) {
    const size_t at = line.find(param);
    if (at == std::string::npos) continue;
    const size_t end = at + param.size();
    // The parameter must end at a blank or at the end of the line: "dump" is coloured in "policy
    // dump" but not in "policy dumpx".
    if (end < line.size() && line[end] != ' ') continue;
    colourBytes(colours, at, param.size(), Color::BRIGHTMAGENTA);
  }
}
