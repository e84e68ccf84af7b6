// The "table" command: lists the daemon's statistics tables and prints a
// query of one as aligned, coloured column groups that fit the terminal;
// its completion offers options, table names, column names and values.
#pragma once

#include <string>
#include <vector>

#include "velsh/VelShellCommand.h"

class JsonArray;
class VelShell;

class VelShellTableCommand : public VelShellCommand {
 public:
  VelShellTableCommand(std::string name, std::string help, std::string usage, Callback callback,
                       CompletionFunction completion = {})
      : VelShellCommand(std::move(name), std::move(help), std::move(usage), GROUP_TABLE, std::move(callback),
                        std::move(completion)) {}
  ~VelShellTableCommand() override = default;
};

class VelShellTableCommands {
 public:
  static void loadCommands(VelShell& shell);
};

// One printed column of a query result.
struct TableColumn {
  std::string name;
  std::string rule;
  std::string type;
  unsigned width = 0;  // bytes
  bool rightAligned = false;
  bool key = false;
};

// Runs one "table" line (command word included); always true, so the shell
// adds no failure line of its own.
bool table_invoke_callback(VelShell& shell, const std::string& line);
// Appends the published table names, without the store's own "." tables,
// in byte order. Asks the daemon on every call.
void table_fetch_table_names(VelShell& shell, std::vector<std::string>& names);
// Prints a query result's rows as column groups wrapped to the terminal.
void table_print_rows(VelShell& shell, const JsonArray& rows, const JsonArray& cols);
// The terminal's column count, 80 when it tells none.
int table_terminal_width(VelShell& shell);

// Completion of a "table" line up to the cursor.
void table_compl_callback(VelShell& shell, const std::string& line,
                          std::vector<VelShellCommand::Completion>& out);
void table_compl_table_names(VelShell& shell, std::vector<VelShellCommand::Completion>& out);
void table_compl_key_names(VelShell& shell, const std::string& table, const std::string& prefix,
                           const std::string& suffix, std::vector<VelShellCommand::Completion>& out);
void table_compl_key_values(VelShell& shell, const std::string& table, const std::string& column,
                            const std::string& prefix, std::vector<VelShellCommand::Completion>& out);
