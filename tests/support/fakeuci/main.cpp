// A stand-in for OpenWrt's `uci`, for tests: the commands the product runs,
// over a configuration folder of UCI text files.
//
//   uci [-q] show [PACKAGE[.SECTION[.OPTION]]]
//   uci [-q] -f FILE import [PACKAGE]
//   uci [-q] commit [PACKAGE]
//   uci [-q] set PACKAGE.SECTION=TYPE | PACKAGE.SECTION.OPTION=VALUE
//   uci [-q] del_list PACKAGE.SECTION.OPTION=VALUE
//
// The folder is $UCI_CONFIG_DIR, else "/etc/config". Changes are staged in
// its ".staged/" folder until "commit", as uci keeps them apart; "show"
// shows them. Every call is appended to ".calls" as its arguments joined by
// blanks, and the last imported file is kept as ".last-import". $FAKE_UCI_FAIL names a command that fails
// with status 1.
//
// Text: "package", "config TYPE [NAME]", "option NAME VALUE", "list NAME
// VALUE", blank and "#" lines; words in '...' or "..." quoting or with \x.
// A section name met again continues that section.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each call reads one whole package into memory, looks at it or changes it, and writes the whole
// of it back. The entry point logs the arguments, strips the flags and dispatches to a command
// function whose result is the exit status. Reading goes through load(), which prefers the staged
// copy over the committed one, so a run of changes builds up before a commit. Changes end in
// stage(), and commit() renames the staged file over the committed one. Text written by write()
// must read back through words() and parse() with the same values, so quoting and unquoting have
// to be changed together.
struct Option {
  std::string name;
  bool list = false;
  std::vector<std::string> values;
};

struct Section {
  std::string type;
  std::string name;  // empty: anonymous
  std::vector<Option> options;
  // The pointer returned leads into the vector, so it holds only until an option is added or
  // erased.
  Option* find(const std::string& n) {
    for (Option& o : options)
      if (o.name == n) return &o;
    return nullptr;
  }
};

struct Package {
  std::string name;
  std::vector<Section> sections;
  // Real names are tried first, then the positional form. For "@rule[1]" the bracket is at 5, the
  // type is "rule" and the index 1, giving the second unnamed "rule" section. An empty name finds
  // nothing, otherwise it would match the first anonymous section.
  Section* find(const std::string& n) {
    if (n.empty()) return nullptr;
    for (Section& s : sections)
      if (s.name == n) return &s;
    // "@type[i]": the i-th anonymous section of the type.
    if (n[0] == '@') {
      const size_t open = n.find('[');
      if (open == std::string::npos || n.back() != ']') return nullptr;
      const std::string type = n.substr(1, open - 1);
      const int want = std::atoi(n.substr(open + 1).c_str());
      int i = 0;
      for (Section& s : sections)
        if (s.name.empty() && s.type == type && i++ == want) return &s;
    }
    return nullptr;
  }
};

std::string dir() {
  const char* d = std::getenv("UCI_CONFIG_DIR");
  return d != nullptr ? d : "/etc/config";
}

bool plain(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// Shell-like words of one line; false on an unclosed quote.
bool words(const std::string& line, std::vector<std::string>& out) {
  std::string word;
  // Kept apart from the word's text so that a quoted empty string ('') still counts as a word.
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'') {
      // Nothing is an escape between single quotes. The closing quote doesn't end the word, so
      // neighbouring pieces join: 'it'\''s' is read as it's.
      const size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return false;
      word += line.substr(i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) ++j;
        word += line[j];
      }
      if (j >= line.size()) return false;
      i = j;
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '#' && !inWord) {
      // A "#" starts a comment only where a word could begin; in a#b it is an ordinary character.
      break;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) out.push_back(word);
  return true;
}

bool parse(std::istream& in, Package& pkg, std::string& error) {
  // Points into pkg.sections and is set again after each push_back, which may move the sections.
  // While it is null, an option or list line is a parse error.
  Section* current = nullptr;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::vector<std::string> w;
    if (!words(line, w)) {
      error = "unclosed quote in line " + std::to_string(number);
      return false;
    }
    if (w.empty()) continue;
    if (w[0] == "package" && w.size() == 2) {
      pkg.name = w[1];
    } else if (w[0] == "config" && (w.size() == 2 || w.size() == 3)) {
      const std::string name = w.size() == 3 ? w[2] : std::string();
      // An unnamed "config" line makes a new section each time; a named one reopens the section it
      // finds, which then takes the type of the latest line.
      current = name.empty() ? nullptr : pkg.find(name);
      if (current == nullptr) {
        pkg.sections.push_back(Section{w[1], name, {}});
        current = &pkg.sections.back();
      }
      current->type = w[1];
    } else if ((w[0] == "option" || w[0] == "list") && w.size() == 3 && current != nullptr) {
      Option* o = current->find(w[1]);
      if (o == nullptr) {
        current->options.push_back(Option{w[1], false, {}});
        o = &current->options.back();
      }
      if (w[0] == "option") {
        o->list = false;
        o->values = {w[2]};
      } else {
        // The first "list" line after an "option" of the same name drops the single value: option
        // a x, list a y, list a z leaves y and z. A later "option" line replaces all of them.
        if (!o->list) o->values.clear();
        o->list = true;
        o->values.push_back(w[2]);
      }
    } else {
      error = "parse error in line " + std::to_string(number) + ": " + line;
      return false;
    }
  }
  return true;
}

// A quote inside the value closes the quoting, adds an escaped quote and opens it again, since
// words() knows no escape within single quotes.
std::string quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Comments and blank lines of the source text are not kept in Package, so they are gone once a
// package has been staged.
void write(std::ostream& out, const Package& pkg) {
  out << "package " << pkg.name << "\n";
  for (const Section& s : pkg.sections) {
    out << "\nconfig " << s.type;
    if (!s.name.empty()) out << " " << quoted(s.name);
    out << "\n";
    for (const Option& o : s.options)
      for (const std::string& v : o.values)
        out << "\t" << (o.list ? "list " : "option ") << o.name << " " << quoted(v) << "\n";
  }
}

std::string committedPath(const std::string& pkg) {
  return dir() + "/" + pkg;
}
std::string stagedPath(const std::string& pkg) {
  return dir() + "/.staged/" + pkg;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool load(const std::string& name, Package& pkg) {
  // The name becomes part of a path, so slashes and dots are refused before any file is opened.
  if (!plain(name)) return false;
  const std::string path = exists(stagedPath(name)) ? stagedPath(name) : committedPath(name);
  std::ifstream in(path);
  if (!in.is_open()) return false;
  std::string error;
  if (!parse(in, pkg, error)) return false;
  // The requested name wins over a "package" line in the text, so that stage() writes to the path
  // this load looks at first.
  pkg.name = name;
  return true;
}

bool stage(const Package& pkg) {
  ::mkdir((dir() + "/.staged").c_str(), 0755);
  std::ofstream out(stagedPath(pkg.name), std::ios::trunc);
  write(out, pkg);
  return out.good();
}

void showSection(const Package& pkg, const Section& s, const std::string& printed, const std::string& only) {
  // With an option name given, the section's own line is left out. A list prints on one line with
  // each value quoted: 'a' 'b'.
  if (only.empty()) std::cout << pkg.name << "." << printed << "=" << s.type << "\n";
  for (const Option& o : s.options) {
    if (!only.empty() && o.name != only) continue;
    std::cout << pkg.name << "." << printed << "." << o.name << "=";
    for (size_t i = 0; i < o.values.size(); ++i) std::cout << (i ? " " : "") << quoted(o.values[i]);
    std::cout << "\n";
  }
}

// An empty text gives no parts, and a separator at the very end adds no empty part.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

int notFound(bool quiet) {
  if (!quiet) std::cerr << "uci: Entry not found\n";
  return 1;
}

int show(const std::string& what, bool quiet) {
  const std::vector<std::string> path = split(what, '.');
  Package pkg;
  if (path.empty() || path.size() > 3 || !load(path[0], pkg)) return notFound(quiet);
  std::map<std::string, int> anonymous;
  bool found = false;
  for (const Section& s : pkg.sections) {
    std::string printed = s.name;
    // The counter moves on for every unnamed section, also those filtered out below, so the
    // printed index is the one Package::find() accepts.
    if (printed.empty()) printed = "@" + s.type + "[" + std::to_string(anonymous[s.type]++) + "]";
    if (path.size() >= 2 && path[1] != printed && path[1] != s.name) continue;
    if (path.size() == 3 &&
        s.options.end() == std::find_if(s.options.begin(), s.options.end(),
                                        [&](const Option& o) { return o.name == path[2]; }))
      continue;
    showSection(pkg, s, printed, path.size() == 3 ? path[2] : std::string());
    found = true;
  }
  // A package that loads but has no sections is a success with no output; only a section or option
  // that was asked for can be missing here.
  return found || path.size() == 1 ? 0 : notFound(quiet);
}

int import(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  if (!in.is_open()) return 1;
  {
    // Copied through a second stream before parsing, so a file that is then rejected is kept too
    // and `in` is still at its start.
    std::ifstream copy(file);
    std::ofstream(dir() + "/.last-import", std::ios::trunc) << copy.rdbuf();
  }
  Package pkg;
  std::string error;
  if (!parse(in, pkg, error)) {
    std::cerr << "uci: " << error << "\n";
    return 1;
  }
  // The argument overrides the file's "package" line. With neither, the name is empty and the
  // import fails. The import replaces the staged package as a whole.
  if (!name.empty()) pkg.name = name;
  if (!plain(pkg.name)) return 1;
  return stage(pkg) ? 0 : 1;
}

int commit(const std::string& name) {
  if (!name.empty()) {
    if (!plain(name)) return 1;
    // Nothing staged counts as success. The rename also takes the file out of the staging folder,
    // after which load() reads the committed one.
    if (exists(stagedPath(name)))
      return std::rename(stagedPath(name).c_str(), committedPath(name).c_str()) == 0 ? 0 : 1;
    return 0;
  }
  // Every staged package.
  std::vector<std::string> staged;
  // Names are collected first because committing moves entries out of the folder being read.
  // Without the folder there is nothing to commit and the result is 0.
  if (DIR* d = ::opendir((dir() + "/.staged").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') staged.push_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& pkg : staged)
    if (commit(pkg) != 0) return 1;
  return 0;
}

int set(const std::string& arg, bool delList) {
  // Split at the first "=", so the value may hold more of them, and dots: a.b.c=x=1.2 sets option
  // c to "x=1.2".
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return 1;
  const std::vector<std::string> path = split(arg.substr(0, eq), '.');
  const std::string value = arg.substr(eq + 1);
  Package pkg;
  if (path.size() < 2 || path.size() > 3 || !load(path[0], pkg)) return 1;
  Section* s = pkg.find(path[1]);
  if (path.size() == 2) {
    // Creating or retyping needs a plain section name, so "@type[i]" is refused here, while the
    // option form below accepts it for an existing section.
    if (delList || !plain(path[1]) || !plain(value)) return 1;
    if (s == nullptr) {
      pkg.sections.push_back(Section{value, path[1], {}});
    } else {
      s->type = value;
    }
    return stage(pkg) ? 0 : 1;
  }
  if (s == nullptr || !plain(path[2])) return 1;
  Option* o = s->find(path[2]);
  if (delList) {
    // A missing option is an error, but a value that isn't in the list leaves the values as they
    // were and still succeeds.
    if (o == nullptr) return 1;
    std::vector<std::string> left;
    for (const std::string& v : o->values)
      if (v != value) left.push_back(v);
    o->values = left;
    // The pointer difference is the option's index. An option left without values is removed, and
    // `o` must not be used after the erase.
    if (left.empty()) s->options.erase(s->options.begin() + (o - s->options.data()));
  } else if (o == nullptr) {
    s->options.push_back(Option{path[2], false, {value}});
  } else {
    // Setting replaces a whole list by the one value.
    o->list = false;
    o->values = {value};
  }
  return stage(pkg) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  {
    // Logged before anything is checked, so calls that are refused or made to fail show up as
    // well.
    std::ofstream calls(dir() + "/.calls", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << (i > 1 ? " " : "") << argv[i];
    calls << "\n";
  }
  bool quiet = false;
  std::string file;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string flag = argv[i];
    if (flag == "-q") {
      quiet = true;
    } else if (flag == "-f" && i + 1 < argc) {
      file = argv[++i];
    } else {
      std::cerr << "uci: unknown option " << flag << "\n";
      return 1;
    }
  }
  if (i >= argc) return 1;
  const std::string command = argv[i++];
  const std::vector<std::string> args(argv + i, argv + argc);
  const char* fail = std::getenv("FAKE_UCI_FAIL");
  // The forced failure comes after the log entry and before the command reads or changes any
  // package.
  if (fail != nullptr && command == fail) return 1;

  if (command == "show" && args.size() == 1) return show(args[0], quiet);
  if (command == "import" && !file.empty() && args.size() <= 1)
    return import(file, args.empty() ? "" : args[0]);
  if (command == "commit" && args.size() <= 1) return commit(args.empty() ? "" : args[0]);
  if (command == "set" && args.size() == 1) return set(args[0], false);
  if (command == "del_list" && args.size() == 1) return set(args[0], true);
  std::cerr << "uci: unsupported command " << command << "\n";
  return 1;
}
