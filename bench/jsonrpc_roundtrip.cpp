// Request and reply through the local JSON-RPC server (its thread, the
// dispatcher, an echo handler) against a bare SOCK_SEQPACKET echo of the same
// bytes in the same packets, at 1 KB, 128 KB and 1 MB messages. Bytes counted
// are those of the request and the reply.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Emitter.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcClient.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcServer.h"

namespace {

constexpr size_t kPacket = JsonRpcCommon::kPacketSize;

using bench_support::Quiet;

// A folder of our own for the socket and for the configuration lock files.
struct Scratch {
  std::string dir = bench_support::scratchFolder("jsonrpc");
  Scratch() {
    setenv("QVL_LOCK_DIR", dir.c_str(), 1);
    BasicLog::set_emitter(new Quiet);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

std::string params(size_t bytes) {
  return "\"" + std::string(bytes, 'p') + "\"";
}

void BM_JsonRpcEcho(benchmark::State& state) {
  const std::string path = scratch().dir + "/bench.sock";
  JsonRpcDispatcher::Binding echo("bench_echo", [](JsonRpcMessage* m) {
    const JsonNode* p = m->get("params");
    m->replyResult(p ? p->toString() : "null");
  });
  JsonRpcServer server(path);
  server.listen();
  JsonRpcClient client(path);
  while (!client.connect()) usleep(10000);
  const std::string p = params(size_t(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const int id = client.sendRequest("bench_echo", p);
    std::unique_ptr<JsonRpcMessage> reply(client.receiveResult(id, 10000000));
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    bytes += JsonRpcCommon::frame(id, JsonRpcCommon::requestBody("bench_echo", p)).size() +
             reply->toString().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}

// Writes a message as packets of at most kPacket bytes, waiting when full.
void sendPackets(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const size_t piece = std::min(kPacket, text.size() - done);
    if (send(fd, text.data() + done, piece, MSG_NOSIGNAL) < 0) return;
    done += piece;
  }
}

// Reads packets until one is shorter than kPacket.
bool readPackets(int fd, std::vector<char>& buf, std::string& out) {
  out.clear();
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    out.append(buf.data(), size_t(n));
    if (size_t(n) < kPacket) return true;
  }
}

void BM_BareSeqpacketEcho(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = fds[1]] {
    std::vector<char> buf(kPacket);
    std::string text;
    while (readPackets(fd, buf, text)) sendPackets(fd, text);
  });
  // The same frame bytes the RPC request carries; a blank makes the last packet short.
  std::string text =
      JsonRpcCommon::frame(1, JsonRpcCommon::requestBody("bench_echo", params(size_t(state.range(0)))));
  if (text.size() % kPacket == 0) text += ' ';
  std::vector<char> buf(kPacket);
  std::string back;
  for (auto _ : state) {
    sendPackets(fds[0], text);
    if (!readPackets(fds[0], buf, back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * text.size()));
}

BENCHMARK(BM_JsonRpcEcho)->Arg(1 << 10)->Arg(128 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_BareSeqpacketEcho)->Arg(1 << 10)->Arg(128 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
