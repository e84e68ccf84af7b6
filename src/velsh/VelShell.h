// The shell's one object: the line editor itself, the command registry,
// the history and settings files of the current profile, the colour switch
// and the output functions every command uses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velsh/VelShellCommand.h"
#include "velsh/VelShellHooks.h"
#include "velsh/lineedit/LineEditor.h"

class JsonHash;
class JsonRpcClient;
class JsonRpcMessage;

class VelShell : public lineedit::LineEditor {
 public:
  using Color = lineedit::Color;
  using Completion = lineedit::LineEditor::Completion;
  using CommandLoader = std::function<void(VelShell&)>;

  // The order in which the command modules' loaders run; a name registered
  // by an earlier loader stays.
  enum LoaderOrder {
    LOAD_BUILTIN = 0,
    LOAD_CONFIG,
    LOAD_DIAG,
    LOAD_HIP,
    LOAD_PROFILE,
    LOAD_STATUS,
    LOAD_TABLE,
  };

  static constexpr int kMaxHistory = 128;
  static constexpr int kMaxHintRows = 3;

  VelShell();
  ~VelShell() override;

  // Loads history and settings, sets the editor up and changes into the
  // current profile folder.
  void initialize();

  // out = the current profile folder, "/" and name; false when there is no
  // current profile.
  static bool getHomePath(std::string& out, const std::string& name);
  using LineEditor::history_save;
  bool history_save();
  void config_load(const std::string& path);
  bool setVelshellConfigValue(const std::string& key, const std::string& value);
  // Asks on the editor, reads one word from standard input: "y" or "yes"
  // in any case is true.
  bool confirmationPrompt(const std::string& question);

  // The escape sequence of a colour, in a buffer that the next call
  // overwrites. TERM is read once per process.
  static const char* ansi_color(Color c);
  // The same with the bright colours' form chosen by the caller.
  static std::string ansi_color_sequence(Color c, bool term256);
  // The sequence, or the empty text while colour is off.
  const char* colorStr(Color c, char* buffer, int size) const;
  std::string& colorStr(Color c, std::string& out) const;
  // One static buffer shared by every call.
  const char* colorStr(Color c) const;

  // Prefix in bright red, message in red; always false. Counts in
  // errorsReported.
  bool printErr(const char* prefix, const char* message);
  bool printErr(const std::string& prefix, const std::string& message) {
    return printErr(prefix.c_str(), message.c_str());
  }
  // Printed as printErr, but not counted: the command goes on and can still
  // succeed.
  void printWarning(const std::string& prefix, const std::string& message);
  void printColor(const char* text, Color colour, bool newline);
  // Runs a command through the system shell and shows its output.
  bool showCmdOutput(const std::string& command, Color colour);
  // Shows a file line by line under an optional title; false only when the
  // file exists but cannot be read.
  bool showFile(const std::string& path, const std::string& title);
  // Rows of (label, key): the label padded to the width, then the key's
  // value ("on"/"off" for a "true" value with onOff). Returns the width.
  unsigned long printPairs(const std::vector<std::pair<std::string, std::string>>& rows,
                           const std::map<std::string, std::string>& values, Color labelColour,
                           Color valueColour, unsigned long width, bool onOff);

  // Registry.
  static void addCommandLoader(int order, CommandLoader loader);
  void loadCommands();
  bool registerCommand(const VelShellCommand& command);
  void getCommandList(std::vector<std::string>& names) const;
  // Runs the command named by the line's first word (exact match) with the
  // whole line; false when none is registered or it failed.
  bool dispatchCommand(const std::string& line);

  // Requests to the daemon over the current profile's "velomar.sock". The
  // kind only names the service in a connection error. Time-outs are in
  // microseconds; a reply returned belongs to the caller.
  enum rpc_server { RPC_VNM2 = 0, RPC_HIP, RPC_VSWITCH };
  // False, with an error naming the file, when one of them exists but the
  // user may not read it: a view made of the profile's files would show
  // an empty or wrong state instead. The key=value files are read under
  // their lock files, which the user must be able to take too.
  bool requireReadable(const std::vector<std::string>& paths,
                       const std::vector<std::string>& keyValueFiles = {});
  JsonRpcClient* getJsonRpcClient(rpc_server kind);
  JsonRpcMessage* sendJsonRpcRequest(const std::string& method, const std::string& params, long timeout,
                                     rpc_server kind);
  // The target by name ("vnm2", "hip", "vswitch"); none for another name.
  JsonRpcMessage* sendJsonRpcRequest(const std::string& target, const std::string& method,
                                     const std::string& params, long timeout);
  // The next message when it is a notification of `method` (any with an
  // empty method); anything else read is dropped.
  JsonRpcMessage* waitJsonRpcNotification(const std::string& method, long timeout, rpc_server kind);
  // True when there is no reply or it carries an error.
  bool checkErrorResult(const JsonRpcMessage* reply, bool print);
  // The reply's "result" object, which lives as long as the reply.
  const JsonHash* getMessageResult(const JsonRpcMessage* reply, bool print);

  bool showHelp(const std::string& line);
  bool showHelpAll(bool tree);
  bool showHelpCommand(const std::string& text);
  // "!n": runs history entry n (0 the oldest). -2 when that entry ends the
  // session, -1 when it is invalid or failed, 0 when it ran.
  int history_recall(const std::string& line);

  // Line-editor hooks: completion on Tab, hints below the line, colouring.
  // Hands the three hooks to the editor (part of initialize).
  void installHooks();
  std::vector<Completion> tabCompletionHook(const std::string& line, int& contextLen);
  std::vector<std::string> hintHook(const std::string& line, int& contextLen, Color& hintColour);
  void syntaxHighlighterHook(const std::string& line, std::vector<Color>& colours);
  void syntaxHighlightParameters(const VelShellCommand& command, const std::string& line,
                                 std::vector<Color>& colours);

  // Commands that may leave the device unreachable (a stopped service, a
  // changed profile or manager) ask this before they act: in a remote
  // session they run only in dragon mode. On refusal it prints a line naming
  // `dragon` and returns false.
  bool dragonAllows(const std::string& action);

  std::string historyFile = ".velsh_history";
  std::string rcFile = ".velshrc";
  std::map<std::string, VelShellCommand> commands;
  bool colorEnabled = true;
  bool remoteSession = false;
  bool dragonMode = false;
  // Errors printed so far. A one-shot command that printed one failed, even
  // when its callback carried on and returned true.
  int errorsReported = 0;
  // The device's product type; "yrd" devices have no HIP commands in the
  // help listing. The built-in product definition unless a test sets it.
  std::function<std::string()> productType;
  // The device's platform code and its capability test; the built-in
  // product definition unless a test sets them.
  std::function<std::string()> platformCode;
  std::function<bool(const std::string&)> hasCapability;
  // The colouring rules; compiled once, when the shell is made.
  std::vector<HighlightRule> highlightRules;

  // One client for the whole session, made at the first request, and the
  // socket file it was made for.
  std::shared_ptr<JsonRpcClient> rpcClient;
  std::string rpcSocketPath;

 private:
  std::vector<CompiledHighlightRule> compiledRules_;
};

// Why the agent's socket cannot be reached, for a person: not running (no
// socket, or none answering) or no right to use it, and how to check.
std::string unreachableAgentText(const std::string& socketPath, const std::string& service);

// Why the user cannot read the first of these files that exists but is
// not theirs to read (for a key=value file, or take its lock); empty when
// each can be read or is missing.
std::string unreadableText(const std::vector<std::string>& paths,
                           const std::vector<std::string>& keyValueFiles = {});

// Why the user could not write the file: no right to (the file's mode, or
// its folder's for one to be made), or some other failure.
std::string unwritableText(const std::string& path);
