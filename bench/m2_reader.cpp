// The manager stream reader: messages/s and bytes/s for small JSON updates
// and for 64 KB protobuf publishes, both arriving in 4095-byte chunks (the
// manager socket's read size), beside a bare memchr line splitter over the
// same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "map2/conn/M2MessageReader.h"
#include "proto/m2_message_pb.pb.h"

namespace {

// Feeds prebuilt manager streams to M2MessageReader in socket-sized chunks and compares its speed
// with a bare search for line ends. One stream holds JSON updates of one line each, the other
// large protobuf publishes whose header line announces a byte count. Both are built once as
// statics, so the timed loops only read them.
constexpr size_t kChunk = 4095;

const std::string& jsonStream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; i < 2000; ++i)
      out += "update " + std::to_string(i) + " 5f2a {\"peer:" + std::to_string(i % 97) +
             ":attributes\":{\"name\":\"gw\",\"peer_id\":" + std::to_string(i) + ",\"state\":\"up\"}}\n";
    return out;
  }();
  return s;
}

const std::string& protoStream() {
  static const std::string s = [] {
    M2MessagePB pb;
    pb.set_id(1);
    // The text is 65,520 bytes, 16 short of 64 KB, and the encoding adds the id, tags and lengths.
    // That alone fills 16 chunks, so each publish spans at least 17.
    pb.mutable_velomar_event()->set_json(std::string(64 * 1024 - 16, 'j'));
    const std::string bytes = pb.SerializeAsString();
    std::string out;
    for (int i = 0; i < 64; ++i)
      out += "publish " + std::to_string(i) + " 5f2a @" + std::to_string(bytes.size()) + "\n" + bytes;
    return out;
  }();
  return s;
}

size_t messagesIn(const std::string& stream) {
  M2MessageReader r;
  size_t n = 0;
  // Hands over the whole stream in one call, outside any timing, to learn how many messages a pass
  // yields.
  r.read(stream.data(), static_cast<unsigned>(stream.size()));
  while (std::unique_ptr<M2Message> m{r.getNext()}) ++n;
  return n;
}

void readChunks(benchmark::State& state, const std::string& stream) {
  const size_t perPass = messagesIn(stream);
  // One reader serves all passes, since a message cut by a chunk border needs its earlier part
  // kept. Each stream ends on a message border, so a new pass starts with a new message.
  M2MessageReader r;
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += kChunk) {
      const unsigned n = static_cast<unsigned>(std::min(kChunk, stream.size() - pos));
      r.read(stream.data() + pos, n);
      while (M2Message* m = r.getNext()) delete m;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perPass));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// Only finds line ends chunk by chunk: the floor any framing pays.
void splitLines(benchmark::State& state, const std::string& stream, size_t perPass) {
  for (auto _ : state) {
    size_t lines = 0;
    for (size_t pos = 0; pos < stream.size(); pos += kChunk) {
      const size_t n = std::min(kChunk, stream.size() - pos);
      const char* p = stream.data() + pos;
      const char* end = p + n;
      // After the last line end the remaining length may be zero; memchr then returns null and the
      // loop ends.
      while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(lf) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  // The count comes from the caller because a payload byte may equal a line end, so lines need not
  // match messages.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perPass));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_ReaderJsonUpdates(benchmark::State& state) {
  readChunks(state, jsonStream());
}
void BM_SplitterJsonUpdates(benchmark::State& state) {
  // Has to equal the number of updates that jsonStream() writes, as the 64 below has to match
  // protoStream().
  splitLines(state, jsonStream(), 2000);
}
void BM_ReaderProtobuf64K(benchmark::State& state) {
  readChunks(state, protoStream());
}
void BM_SplitterProtobuf64K(benchmark::State& state) {
  splitLines(state, protoStream(), 64);
}

BENCHMARK(BM_ReaderJsonUpdates);
BENCHMARK(BM_SplitterJsonUpdates);
BENCHMARK(BM_ReaderProtobuf64K);
BENCHMARK(BM_SplitterProtobuf64K);

}  // namespace
