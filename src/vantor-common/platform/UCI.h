// One OpenWrt UCI package in memory: its sections with their types, names,
// options and lists. Read from "uci show" output or from UCI text, printed in
// the "uci show" form, and written back through "uci -f FILE import" and
// "uci commit".
//
// Values keep every character on the way through: a "uci show" line is split
// at its first "=" only, and values are read and written in UCI's quoting
// ('...', with a quote inside written as '\'').
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

class JsonHash;

class UCISection {
 public:
  // An option with one value is an option, with more a list; none, nothing.
  using Options = std::map<std::string, std::vector<std::string>>;

  UCISection() = default;
  UCISection(const UCISection&) = default;
  UCISection& operator=(const UCISection&) = default;

  void setName(const std::string& name) { name_ = name; }
  const std::string& getName() const { return name_; }
  void setType(const std::string& type) { type_ = type; }
  const std::string& getType() const { return type_; }

  // Appends the value unless the list already holds it.
  void add(const std::string& option, const std::string& value);
  // Replaces the option's list.
  void add(const std::string& option, const std::vector<std::string>& values);
  const std::vector<std::string>* get(const std::string& option) const;
  // The first value, or "".
  std::string getOption(const std::string& option) const;
  Options& getOptions() { return options_; }
  const Options& getOptions() const { return options_; }
  void clear();

  // "uci_name" when named, then each option as a string or an array.
  void toJson(JsonHash& out) const;

 private:
  std::string name_;
  std::string type_;
  Options options_;
};

class UCI {
 public:
  explicit UCI(const std::string& config = std::string()) : config_(config) {}
  virtual ~UCI() = default;

  void load();
  void parseKV(std::istream& in);
  // Always true; text without a quoted value is one value as it stands.
  static bool parseOptionValues(const std::string& text, std::vector<std::string>& values);
  // An empty path reads "/etc/config/" + the package.
  void parseUci(const std::string& path);
  void parseUci(std::istream& in);
  static std::string& removeQuotes(std::string& text);
  void show(std::ostream& out) const;
  bool commit();

  UCISection* findSectionByName(const std::string& name);
  // Of the type unless it is empty; the option must hold exactly that one value.
  UCISection* findSectionByKey(const std::string& option, const std::string& value, const std::string& type);
  UCISection& addSection(const UCISection& section);

  const std::string& getConfigName() const { return config_; }
  std::vector<UCISection>& getSections() { return sections_; }
  const std::vector<UCISection>& getSections() const { return sections_; }
  bool isValid() const { return valid_; }

  // ---- the text forms, shared with the OpenWrt port code ----

  // A package, section or option name that uci takes as one plain word.
  static bool isName(const std::string& name);
  // The value in single quotes, a quote inside written as '\''.
  static std::string quote(const std::string& value);
  // Reads a value written by quote() (or any '...' and \x concatenation);
  // text that does not begin with a quote is only trimmed.
  static std::string unquote(const std::string& text);
  // "\tlist NAME 'v'" per value when there are several, "\toption NAME 'v'"
  // for one, nothing for none.
  static void writeOption(std::ostream& out, const std::string& name, const std::vector<std::string>& values);
  // An empty line, "config TYPE ['NAME']" and the options in name order.
  static void writeSection(std::ostream& out, const UCISection& section);
  // Splits a "uci show" line at its first "=": false when there is none.
  static bool splitShowLine(const std::string& line, std::string& key, std::string& value);

  // Runs the "uci" found on PATH with these arguments, without a shell;
  // its standard output goes to `output` when given. The exit status, or -1
  // when it could not be run or did not exit. `log` logs the command line.
  static int run(const std::vector<std::string>& args, std::string* output, bool log);

 private:
  std::vector<UCISection> sections_;
  std::string config_;
  bool valid_ = false;
};
