// The shell's requests to the daemon: the kept client, connection errors,
// replies taken apart, late replies, a daemon restarted or a profile
// switched under a running session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <memory>
#include <string>

#include "RpcShellSupport.h"
#include "TempDir.h"
#include "Unprivileged.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"

using namespace rpcshell;
using velomar::test::TestDaemon;

namespace {

// A text that fails to parse is recorded as a failure together with the text itself, but the
// object is returned all the same, so the calling test goes on with it.
std::unique_ptr<JsonRpcMessage> message(const std::string& text) {
  auto m = std::make_unique<JsonRpcMessage>(text, -1);
  EXPECT_TRUE(m->parse()) << text;
  return m;
}

}  // namespace

// Both reply readers get the same message in turn. For an error reply each prints the error by
// itself, so a caller that uses getMessageResult() needs no checkErrorResult() first. A reply that
// is no error but lacks a result object passes the first silently and is reported by the second.
TEST(VelShellReplies, ErrorAndResultAsPrinted) {
  struct Case {
    const char* name;
    const char* reply;  // null: no reply at all
    bool print;
    bool isError;
    const char* result;  // the result object's text, or null for none
    const char* printed;
  };
  // A code that is missing, not a number or too large for an int is shown as -1. 4294967297 is
  // 2^32 + 1 and would become 1 if it were cut to 32 bits, so the expected "big (-1)" shows that
  // the range is checked. A missing message leaves an empty text, hence the two spaces before
  // "(5)".
  const Case cases[] = {
      {"no reply", nullptr, true, true, nullptr, "error: failed to receive a response\n"},
      {"no reply, quiet", nullptr, false, true, nullptr, ""},
      {"method not found", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found"},"id":3})",
       true, true, nullptr, "error: method not found (-32601)\n"},
      {"no code", R"({"error":{"message":"busy"},"id":3})", true, true, nullptr, "error: busy (-1)\n"},
      {"code not a number", R"({"error":{"code":"7","message":"busy"},"id":3})", true, true, nullptr,
       "error: busy (-1)\n"},
      {"code past an int", R"({"error":{"code":4294967297,"message":"big"},"id":3})", true, true, nullptr,
       "error: big (-1)\n"},
      {"no message", R"({"error":{"code":5},"id":3})", true, true, nullptr, "error:  (5)\n"},
      {"error, quiet", R"({"error":{"code":5,"message":"m"},"id":3})", false, true, nullptr, ""},
      {"result an array", R"({"result":[1,2],"id":3})", true, false, nullptr, "error: missing result\n"},
      {"result an array, quiet", R"({"result":[1,2],"id":3})", false, false, nullptr, ""},
      {"no result", R"({"id":3})", true, false, nullptr, "error: missing result\n"},
      {"result", R"({"result":{"key":"k1"},"id":3})", true, false, R"({"key":"k1"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryShell out;
    // The "no reply" rows hand a null pointer to both readers, which is what a request without an
    // answer returns.
    std::unique_ptr<JsonRpcMessage> reply = c.reply ? message(c.reply) : nullptr;
    EXPECT_EQ(out.shell.checkErrorResult(reply.get(), c.print), c.isError);
    // take() has to empty the buffer as well as return it: the error rows expect the same single
    // line again from the second reader below.
    EXPECT_EQ(out.take(), c.isError ? c.printed : "");
    const JsonHash* result = out.shell.getMessageResult(reply.get(), c.print);
    EXPECT_EQ(out.take(), c.printed);
    if (c.result == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      // The fatal form is needed here because the next line dereferences the pointer.
      ASSERT_NE(result, nullptr) << c.reply;
      EXPECT_EQ(result->toString(), canonical(c.result));
    }
  }
}

TEST(VelShellRequests, ConnectionErrorNamesTheService) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // Stopped before the first request, so each of the three kinds fails while connecting and not
    // while waiting for an answer.
    w.daemon->stop();
    const std::pair<VelShell::rpc_server, const char*> cases[] = {
        {VelShell::RPC_VNM2, "the device's agent"},
        {VelShell::RPC_HIP, "the daemon"},
        {VelShell::RPC_VSWITCH, "the device's switch"},
    };
    // The kind changes the service named in the message. The null result and the printed line come
    // from the request itself; no reply reader is called here.
    for (const auto& [kind, service] : cases) {
      std::unique_ptr<JsonRpcMessage> reply(w.shell.sendJsonRpcRequest("hello", "", 1000000, kind));
      EXPECT_EQ(reply, nullptr);
      EXPECT_EQ(w.out.take(), unreachableLine(service));
    }
    // The client stays and connects once the daemon is back.
    w.daemon->restart();
    w.daemon->answer("hello", R"({"ok":true})");
    std::unique_ptr<JsonRpcMessage> reply(
        w.shell.sendJsonRpcRequest("hello", "", 1000000, VelShell::RPC_HIP));
    // Inside the lambda a failed ASSERT leaves just the lambda, which is enough to keep the next
    // line from using a null reply.
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->getObjectValue("result")->getBoolValue("ok"));
  });
}

// The operator reads why the agent cannot be reached: not running (no
// socket, or a socket nobody answers on) or not theirs to use.
TEST(VelShellRequests, UnreachableAgentSaysWhyAndHowToCheck) {
  VELOMAR_REQUIRE_ROOT();
  velomar::test::TempDir dir("velsh-unreachable");
  // The unprivileged user must be able to walk down to the socket, or the first refusal below
  // would come from the folder and not from the socket's own mode.
  velomar::test::openPathToOthers(dir.path());
  const std::string stale = dir.file("stale.sock");
  {
    // Bound and closed: the file stays, nothing listens.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    // bind() creates the file and close() does not remove it. As listen() is never called, a
    // connection to it is refused, which differs from a path that does not exist.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Mode 0600 leaves the socket to its owner. Root still gets as far as "no answer", while another
  // user is stopped by the permissions, so one file serves both messages.
  ASSERT_EQ(::chmod(stale.c_str(), 0600), 0);
  const std::string missing = dir.file("missing.sock");
  const std::string head = "cannot reach the daemon: ";
  const std::string check = ". Check with \"service status\".";
  EXPECT_EQ(unreachableAgentText(missing, "the daemon"),
            head + "it is not running (no socket " + missing + ")" + check);
  EXPECT_EQ(unreachableAgentText(stale, "the daemon"),
            head + "it is not running or still starting (no answer on " + stale + ")" + check);
  const std::string denied =
      head + "you lack the right to use " + stale + ". Run velsh as root or as the service's user.";
  // The text is built and compared under the other user's rights, and the callback hands back just
  // a number, 0 for a match.
  EXPECT_EQ(
      velomar::test::asNobody([&] { return unreachableAgentText(stale, "the daemon") == denied ? 0 : 1; }),
      0);
  // A folder the user cannot enter hides the socket: still a matter of rights.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  // Without search permission on the folder the user cannot tell whether the socket exists, so the
  // answer must be about rights and not "no socket". Only that phrase is looked for.
  EXPECT_EQ(velomar::test::asNobody([&] {
              const std::string text = unreachableAgentText(stale, "the daemon");
              return text.find("you lack the right") != std::string::npos ? 0 : 1;
            }),
            0);
}

// Target names must match exactly: another case, a trailing space or an empty name gives null.
// That path prints nothing, unlike a failed connection, so the caller has to report it.
TEST(VelShellRequests, TargetByName) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->answer("hello", R"({"ok":true})");
    for (const char* target : {"vnm2", "hip", "vswitch"}) {
      std::unique_ptr<JsonRpcMessage> reply(w.shell.sendJsonRpcRequest(target, "hello", "", 1000000));
      EXPECT_NE(reply, nullptr) << target;
    }
    for (const char* target : {"Hip", "switch", "", "vnm2 "}) {
      std::unique_ptr<JsonRpcMessage> reply(w.shell.sendJsonRpcRequest(target, "hello", "", 1000000));
      EXPECT_EQ(reply, nullptr) << target;
    }
    EXPECT_EQ(w.out.take(), "");
    // Three known names make three requests; the four unknown ones were turned away before
    // anything was sent.
    EXPECT_EQ(w.daemon->requests("hello").size(), 3u);
  });
}

// Requests and waits share one connection: notifications to the requester
// and to every client both reach the waits; a wait drops another method.
TEST(VelShellRequests, OneConnectionForRequestsAndNotifications) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    // The reply leaves before the notification, so the request returns with its answer and the
    // notification is still there for the later wait.
    w.daemon->on("start", [](TestDaemon::Exchange& x) {
      x.reply(R"({"key":"j1"})");
      x.notify("progress", R"({"key":"j1","n":1})");
    });
    std::unique_ptr<JsonRpcMessage> reply(
        w.shell.sendJsonRpcRequest("start", R"({"a":1})", 1000000, VelShell::RPC_VNM2));
    ASSERT_NE(reply, nullptr);
    // Kept as a plain pointer to compare with the client of another kind at the end; the shell
    // still owns it.
    JsonRpcClient* client = w.shell.getJsonRpcClient(VelShell::RPC_HIP);
    std::unique_ptr<JsonRpcMessage> note(
        w.shell.waitJsonRpcNotification("progress", 1000000, VelShell::RPC_HIP));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->getObjectValue("params")->getIntValue("n"), 1);

    // The order matters: "other" lies in front of "tunnel" on the connection, so the first wait
    // for "tunnel" meets the wrong method.
    ASSERT_TRUE(w.daemon->notifyAll("other", R"({"x":1})"));
    ASSERT_TRUE(w.daemon->notifyAll("tunnel", R"({"probe":2})"));
    // One wait takes one notification. It reads "other", drops it and returns null although
    // "tunnel" is already on its way, so a caller has to wait again.
    EXPECT_EQ(std::unique_ptr<JsonRpcMessage>(
                  w.shell.waitJsonRpcNotification("tunnel", 1000000, VelShell::RPC_VSWITCH)),
              nullptr);
    note.reset(w.shell.waitJsonRpcNotification("tunnel", 1000000, VelShell::RPC_VSWITCH));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->getObjectValue("params")->getIntValue("probe"), 2);

    w.daemon->answer("again", "{}");
    reply.reset(w.shell.sendJsonRpcRequest("again", "", 1000000, VelShell::RPC_HIP));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(w.shell.getJsonRpcClient(VelShell::RPC_VNM2), client);
    const auto requests = w.daemon->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Equal descriptors on the daemon's side show that "start", sent as RPC_VNM2, and "again",
    // sent as RPC_HIP, came over the same connection.
    EXPECT_EQ(requests[0].fd, requests[1].fd);
    EXPECT_EQ(canonical(requests[0].params), canonical(R"({"a":1})"));
    // An empty parameter string leaves the "params" member out of the request altogether.
    EXPECT_EQ(requests[1].text.find("params"), std::string::npos);
  });
}

// A reply that came after its request gave up is skipped by its id.
TEST(VelShellRequests, LateReplySkipped) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->late("slow", R"({"which":"slow"})");
    w.daemon->answer("fast", R"({"which":"fast"})");
    w.runPastSilence(1, [&] {
      std::unique_ptr<JsonRpcMessage> reply(
          w.shell.sendJsonRpcRequest("slow", "", 1000000, VelShell::RPC_VNM2));
      EXPECT_TRUE(w.shell.checkErrorResult(reply.get(), true));
      return true;
    });
    EXPECT_EQ(w.out.take(), "error: failed to receive a response\n");
    // The held reply is sent now, ahead of the "fast" request, so it is the first message the next
    // request reads. Exactly one was held.
    ASSERT_EQ(w.daemon->releaseHeld(), 1);
    std::unique_ptr<JsonRpcMessage> reply(
        w.shell.sendJsonRpcRequest("fast", "", 1000000, VelShell::RPC_VNM2));
    const JsonHash* result = w.shell.getMessageResult(reply.get(), true);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getStringValue("which"), "fast");
    // Comparing with the id the daemon recorded for "fast" shows that the reply was matched by id
    // and not by its arrival.
    EXPECT_EQ(reply->getMessageId(), w.daemon->requests("fast").at(0).id);
  });
}

// The daemon restarted between two requests: the second reconnects once,
// is sent once and answered.
TEST(VelShellRequests, DaemonRestartedBetweenRequests) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->answer("hello", R"({"n":1})");
    std::unique_ptr<JsonRpcMessage> reply(
        w.shell.sendJsonRpcRequest("hello", "", 1000000, VelShell::RPC_VNM2));
    ASSERT_NE(reply, nullptr);
    w.daemon->restart();
    reply.reset(w.shell.sendJsonRpcRequest("hello", "", 1000000, VelShell::RPC_VNM2));
    // getMessageResult() prints the reason when there is no result, and the failure message shows
    // that text.
    ASSERT_NE(w.shell.getMessageResult(reply.get(), true), nullptr) << w.out.take();
    // One request before the restart and one after it; a request sent again on reconnecting would
    // make three.
    EXPECT_EQ(w.daemon->requests("hello").size(), 2u);
    EXPECT_EQ(w.out.take(), "");
  });
}

// After the current profile changed, requests go to the new profile's socket.
TEST(VelShellRequests, FollowsTheCurrentProfilesSocket) {
  VELOMAR_REQUIRE_ROOT();
  withShell([](World& w) {
    w.daemon->answer("whoami", R"({"profile":"test"})");
    std::unique_ptr<JsonRpcMessage> reply(
        w.shell.sendJsonRpcRequest("whoami", "", 1000000, VelShell::RPC_VNM2));
    ASSERT_NE(w.shell.getMessageResult(reply.get(), true), nullptr);

    // The old daemon is destroyed first on purpose: assigning the new one directly would build it
    // while the old one still ran. The profile has to change before the new daemon is built, since
    // its constructor is given no socket path.
    w.daemon.reset();
    velomar::test::makeCurrentProfile("other");
    w.daemon = std::make_unique<TestDaemon>();
    w.daemon->answer("whoami", R"({"profile":"other"})");
    reply.reset(w.shell.sendJsonRpcRequest("whoami", "", 1000000, VelShell::RPC_VNM2));
    const JsonHash* result = w.shell.getMessageResult(reply.get(), true);
    ASSERT_NE(result, nullptr) << w.out.take();
    EXPECT_EQ(result->getStringValue("profile"), "other");
    // The test never tells the shell about the switch; the request itself has moved the stored
    // path to the new profile.
    EXPECT_NE(w.shell.rpcSocketPath.find("/profiles/other/velomar.sock"), std::string::npos);
  });
}
