// Replies and notifications from the daemon, as the shell takes them apart:
// the error and result checks, and the ping job's notifications. Input: the
// ping target up to the first line break, then messages separated by NUL
// bytes: the first is taken as the reply, the rest as notifications.
//
// Checked: the checks agree with each other and with what the message holds;
// a job ends only on a "done" carrying its key.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "velsh/VelShell.h"
#include "velsh/VelShellDiagCommands.h"
#include "velsh/lineedit/MemoryTerminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string target = eol == std::string::npos ? input : input.substr(0, eol);
  std::string rest = eol == std::string::npos ? std::string() : input.substr(eol + 1);

  VelShell shell;
  shell.set_terminal(std::make_unique<lineedit::MemoryTerminal>());
  shell.colorEnabled = (size & 1) != 0;
  PingFollower follower(target, "job");

  bool first = true;
  for (;;) {
    const size_t end = rest.find('\0');
    const std::string text = rest.substr(0, end);
    JsonRpcMessage message(text, -1);
    if (message.parse()) {
      if (first) {
        const bool hasError = message.getObjectValue("error") != nullptr;
        if (shell.checkErrorResult(&message, false) != hasError) std::abort();
        if (shell.checkErrorResult(&message, true) != hasError) std::abort();
        const JsonHash* result = shell.getMessageResult(&message, true);
        if (result != nullptr && (hasError || result != message.getObjectValue("result"))) std::abort();
        if (result != nullptr) (void)result->getStringValue("key");
      } else {
        const JsonHash* params = message.getObjectValue("params");
        const bool ends = params != nullptr && params->getStringValue("key") == "job" &&
                          params->getStringValue("status") == "done";
        if (follower.take(shell, message) != ends) std::abort();
      }
    }
    first = false;
    if (end == std::string::npos) break;
    rest.erase(0, end + 1);
  }
  return 0;
}
