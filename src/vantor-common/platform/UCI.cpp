/*
 * Keeps a UCI package as a vector of sections that callers can search and change in memory. load()
 * runs the uci tool and hands its output to parseKV, while parseUci reads configuration text; both
 * append to sections_ without clearing it, so a second read adds to the first. Edits reach the
 * system only through commit(), which writes the sections to a temporary file and has uci import
 * and commit it. The readers set valid_, which show() checks before printing. Calls to the tool go
 * through run().
 */
#include "vantor-common/platform/UCI.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "vantor-common/platform/PlatformLog.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

extern char** environ;

namespace {

// Compares plain characters, so the result does not depend on the locale and bytes above 127 are
// fine where char is signed.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where the third word of a line begins, or npos.
size_t thirdWordStart(const std::string& line) {
  size_t pos = 0;
  // In "option name 'a b'" the two rounds stop at 6 and 11, and the last loop moves on to 12,
  // where the quote opens.
  for (int word = 0; word < 2; ++word) {
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    while (pos < line.size() && !isSpace(line[pos])) ++pos;
  }
  while (pos < line.size() && isSpace(line[pos])) ++pos;
  return pos < line.size() ? pos : std::string::npos;
}

// UCI's quoting, as a shell reads it: '...' holds any character but a quote,
// \x outside quotes is x (uci writes a quote inside a value as '\''). With
// `split`, blanks outside quotes separate words; otherwise they belong to the
// one word. A word left inside an open quote at the end is not taken: false.
bool readQuoted(const std::string& text, bool split, std::vector<std::string>& words, bool& quoted) {
  std::string word;
  bool inQuote = false;
  // Kept apart from word because a word can be empty: '' must still produce one empty value.
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inQuote) {
      if (c == '\'')
        inQuote = false;
      else
        word += c;
    } else if (c == '\'') {
      // A quote does not end the word, so adjoining pieces join: 'a'\''b' gives a, then the
      // escaped quote, then b, which is a'b. quoted is only ever set here, so the caller has to
      // start it at false.
      inQuote = quoted = inWord = true;
    } else if (split && isSpace(c)) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      // A backslash that is the last character has nothing to escape and is kept as an ordinary
      // character by the branch below.
      word += text[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  // Words completed before the open quote stay in the list even though the result is false.
  if (inQuote) return false;
  if (inWord) words.push_back(word);
  return true;
}

std::string bareOrQuoted(const std::string& word) {
  return UCI::isName(word) ? word : UCI::quote(word);
}

}  // namespace

// ---- UCISection ----

void UCISection::add(const std::string& option, const std::string& value) {
  std::vector<std::string>& list = options_[option];
  for (const std::string& v : list)
    if (v == value) return;
  list.push_back(value);
}

void UCISection::add(const std::string& option, const std::vector<std::string>& values) {
  // An empty vector leaves the option present without values; get() then returns an empty list
  // rather than nullptr, and writeOption writes nothing for it.
  options_[option] = values;
}

const std::vector<std::string>* UCISection::get(const std::string& option) const {
  auto it = options_.find(option);
  // The pointer leads into options_, so it must not be used after clear() or after the option is
  // removed.
  return it == options_.end() ? nullptr : &it->second;
}

std::string UCISection::getOption(const std::string& option) const {
  const std::vector<std::string>* list = get(option);
  // A missing option and one whose value is empty look the same here; use get() to tell them
  // apart.
  return list == nullptr || list->empty() ? std::string() : list->front();
}

void UCISection::clear() {
  name_.clear();
  type_.clear();
  options_.clear();
}

void UCISection::toJson(JsonHash& out) const {
  if (!name_.empty()) out.add("uci_name", name_);
  for (const auto& [option, values] : options_) {
    // The number of values decides the form, so a list with a single element comes out as a
    // string.
    if (values.size() == 1) {
      out.add(option, values.front());
    } else if (values.size() > 1) {
      auto* array = new JsonArray();
      for (const std::string& v : values) array->push_back(v);
      out.add(option, array);
    }
  }
}

// ---- text forms ----

bool UCI::isName(const std::string& name) {
  // A leading "-" is refused because uci would take such an argument for a switch.
  if (name.empty() || name[0] == '-') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string UCI::quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    // The quote is closed, an escaped quote is added and a new quote is opened, so it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string UCI::unquote(const std::string& text) {
  std::string trimmed = text;
  string_trim(trimmed);
  if (trimmed.empty() || trimmed[0] != '\'') return trimmed;
  std::vector<std::string> words;
  bool quoted = false;
  // An unclosed quote is not UCI's quoting: the text keeps its characters.
  if (!readQuoted(trimmed, false, words, quoted) || words.empty()) return removeQuotes(trimmed);
  return words.front();
}

void UCI::writeOption(std::ostream& out, const std::string& name, const std::vector<std::string>& values) {
  if (values.size() == 1) {
    out << "\toption " << bareOrQuoted(name) << ' ' << quote(values.front()) << '\n';
    return;
  }
  for (const std::string& v : values) out << "\tlist " << bareOrQuoted(name) << ' ' << quote(v) << '\n';
}

void UCI::writeSection(std::ostream& out, const UCISection& section) {
  // The empty line has a purpose beyond looks: parseUci closes a section at an empty line, so this
  // keeps the sections apart when the text is read back.
  out << "\nconfig " << bareOrQuoted(section.getType());
  if (!section.getName().empty()) out << ' ' << quote(section.getName());
  out << '\n';
  for (const auto& [name, values] : section.getOptions()) writeOption(out, name, values);
}

bool UCI::splitShowLine(const std::string& line, std::string& key, std::string& value) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = line.substr(0, eq);
  value = line.substr(eq + 1);
  return true;
}

// ---- reading ----

void UCI::load() {
  std::string output;
  // The name is checked first so that a bad one never reaches the tool. Only a negative result
  // counts as a failure here; if uci exits with an error and prints nothing, parseKV finds no
  // section, and a fresh object ends up invalid.
  if (!isName(config_) || run({"show", config_}, &output, false) < 0) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "UCI::load: uci show returned error")
        .add("cfg", config_);
    valid_ = false;
    return;
  }
  std::istringstream in(output);
  parseKV(in);
}

void UCI::parseKV(std::istream& in) {
  UCISection current;
  std::string currentName;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string key;
    std::string value;
    if (!splitShowLine(line, key, value)) continue;
    const std::vector<std::string> parts = split_string(key, '.');
    if (parts.size() < 2) continue;
    const std::string& printed = parts[1];
    // A changed second key part starts a new section, and that line's value is its type:
    // network.lan=interface opens "lan", and network.lan.proto='static' then adds an option to it.
    // The finished section is stored at this point, the last one after the loop.
    if (printed != currentName) {
      if (!currentName.empty()) sections_.push_back(current);
      currentName = printed;
      current.clear();
      current.setType(value);
      // A printed name such as @rule[0] is only a position, so the section stays unnamed and is
      // written back without a name.
      if (printed[0] != '@') current.setName(printed);
      continue;
    }
    if (parts.size() != 3) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "UCI::load() error parsing option key (expected three key parts)")
          .add("key", key);
      // Reading stops here. Sections stored earlier remain, but the one in progress is not added.
      valid_ = false;
      return;
    }
    std::vector<std::string> values;
    parseOptionValues(value, values);
    current.add(parts[2], values);
  }
  if (!currentName.empty()) sections_.push_back(current);
  // A package without sections counts as invalid here, whereas parseUci accepts a text without
  // any.
  valid_ = !sections_.empty();
}

bool UCI::parseOptionValues(const std::string& text, std::vector<std::string>& values) {
  std::vector<std::string> words;
  bool quoted = false;
  readQuoted(text, true, words, quoted);
  // 'a' 'b' gives two values, while a b without quotes stays the single value "a b". If the only
  // quote is never closed there are no words, and the raw text is kept.
  if (!quoted || words.empty()) {
    values.push_back(text);
  } else {
    values.insert(values.end(), words.begin(), words.end());
  }
  return true;
}

void UCI::parseUci(const std::string& path) {
  std::string file = path;
  if (file.empty()) {
    if (config_.empty()) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR,
              "parseUci: No config specified and path is empty");
      return;
    }
    // Names with "/" or "." fail this test, so the path built below stays directly inside
    // /etc/config.
    if (!isName(config_)) {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "parseUci: not a plain package name")
          .add("cfg", config_);
      valid_ = false;
      return;
    }
    file = "/etc/config/" + config_;
  }
  std::ifstream in(file);
  if (!in.is_open()) {
    valid_ = false;
    return;
  }
  parseUci(in);
}

void UCI::parseUci(std::istream& in) {
  UCISection current;
  std::string line;
  while (std::getline(in, line)) {
    string_trim(line);
    if (line.empty()) {
      // An empty line ends a section; further empty lines find no type and store nothing.
      if (!current.getType().empty()) {
        sections_.push_back(current);
        current.clear();
      }
      continue;
    }
    if (line[0] == '#') continue;
    std::vector<std::string> words;
    split_string_by_ws(line, words);
    if (words.size() < 2) continue;
    // Splitting at blanks breaks up a quoted value: option desc 'a  b' gives four words. Taking
    // the rest of the line from the third word restores the value with its exact spacing.
    if (words.size() > 3) words[2] = line.substr(thirdWordStart(line));
    const std::string& keyword = words[0];
    if (keyword == "package") {
      // Replaces the name given to the constructor, so a later commit() goes to the package named
      // in the text.
      config_ = unquote(words[1]);
    } else if (keyword == "config") {
      current.setType(unquote(words[1]));
      current.setName(words.size() >= 3 ? unquote(words[2]) : std::string());
    } else if ((keyword == "option" || keyword == "list") && words.size() >= 3) {
      current.add(unquote(words[1]), unquote(words[2]));
    } else {
      QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "UCI::parseUci() - can't process input")
          .add("line", line);
    }
  }
  // The last section may end with the text instead of an empty line.
  if (!current.getType().empty()) sections_.push_back(current);
  valid_ = true;
}

std::string& UCI::removeQuotes(std::string& text) {
  string_trim(text);
  // Strips one outer pair and leaves escapes inside as they are. The size test keeps a lone quote
  // from counting as both ends.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  return text;
}

// ---- printing and writing ----

void UCI::show(std::ostream& out) const {
  if (!valid_) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "UCI::show() config not valid");
    return;
  }
  std::map<std::string, int> anonymous;
  for (const UCISection& s : sections_) {
    std::string printed = s.getName();
    // Unnamed sections are numbered per type from 0: two of type rule and one of type zone print
    // as @rule[0], @rule[1] and @zone[0].
    if (printed.empty()) printed = "@" + s.getType() + "[" + std::to_string(anonymous[s.getType()]++) + "]";
    out << config_ << '.' << printed << '=' << s.getType() << '\n';
    for (const auto& [name, values] : s.getOptions()) {
      out << config_ << '.' << printed << '.' << name << '=';
      for (const std::string& v : values) out << quote(v) << ' ';
      out << '\n';
    }
  }
}

bool UCI::commit() {
  // The name becomes an argument of uci: only a plain name goes there.
  if (!isName(config_)) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "UCI::commit: not a plain package name")
        .add("cfg", config_);
    return false;
  }
  char path[] = "/tmp/portsXXXXXX";
  // mkstemp replaces the X characters in path and creates the file, so no existing file is reused.
  // The descriptor is not needed further, as the stream opens the file by name.
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "UCI::commit: error creating tmp file");
    return false;
  }
  ::close(fd);
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "UCI::commit: can't open tmp file");
    ::unlink(path);
    return false;
  }
  out << "package " << config_ << '\n';
  for (const UCISection& s : sections_) writeSection(out, s);
  // Flushed before the test so that a write error, such as a full disk, shows in good() and a
  // truncated package is not imported.
  out.flush();
  const bool written = out.good();
  out.close();
  // Each step runs only if the one before succeeded: no import after a failed write, no commit
  // after a failed import. The temporary file is removed in either case.
  const bool ok = written && run({"-f", path, "import"}, nullptr, true) == 0 &&
                  run({"commit", config_}, nullptr, true) == 0;
  if (!ok)
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "UCI::commit: uci import or commit failed")
        .add("cfg", config_);
  ::unlink(path);
  return ok;
}

// ---- finding ----

UCISection* UCI::findSectionByName(const std::string& name) {
  // An empty name matches the first unnamed section. The pointer leads into sections_ and can
  // dangle once a section is added.
  for (UCISection& s : sections_)
    if (s.getName() == name) return &s;
  return nullptr;
}

UCISection* UCI::findSectionByKey(const std::string& option, const std::string& value,
                                  const std::string& type) {
  for (UCISection& s : sections_) {
    if (!type.empty() && s.getType() != type) continue;
    const std::vector<std::string>* values = s.get(option);
    if (values != nullptr && values->size() == 1 && values->front() == value) return &s;
  }
  return nullptr;
}

UCISection& UCI::addSection(const UCISection& section) {
  // Stores a copy. The vector may reallocate, which invalidates section pointers and references
  // obtained earlier.
  sections_.push_back(section);
  return sections_.back();
}

// ---- running the tool ----

int UCI::run(const std::vector<std::string>& args, std::string* output, bool log) {
  std::vector<std::string> words{"uci"};
  words.insert(words.end(), args.begin(), args.end());
  std::string line;
  // This joined text serves the log only; the arguments are passed on separately, so blanks or
  // quotes in them need no escaping.
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  if (log) QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "running command").add("cmd", line);

  std::vector<char*> argv;
  // argv points into the strings of words, which must stay unchanged until the process is spawned.
  // The closing null pointer marks the end of the array.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps children started by other threads from inheriting the write end, which would
  // hold the pipe open and delay the end of reading.
  if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "failed to run command")
        .add("cmd", line)
        .addErrno();
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // The duplicate on standard output does not carry close-on-exec. It has to be made before
  // descriptors from 3 upward are closed, since the pipe's own end is normally among them.
  if (output != nullptr) ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child would otherwise inherit the signals blocked in the calling thread.
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "uci", &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // The parent has to give up its write end, or the read loop below would never see the end of the
  // output.
  if (output != nullptr) ::close(pipeFds[1]);
  if (rc != 0) {
    if (output != nullptr) ::close(pipeFds[0]);
    // posix_spawnp returns the error number instead of setting errno, and addErrno needs it there.
    errno = rc;
    QVL_LOG(platform_detail::logsrc(), QVL_LOGLEVEL_ERROR, "failed to run command")
        .add("cmd", line)
        .addErrno();
    return -1;
  }
  // Output is drained before waiting: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both sides.
  if (output != nullptr) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A child killed by a signal has no exit status and is reported as -1.
  if (waited != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
