// Feeds outside bytes to the manager stream reader in chunks the fuzzer
// chooses (the first two bytes seed the chunk sizes): no crash, no read past
// a chunk, nothing held beyond the caps, and every message it makes can be
// written out again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "map2/conn/M2MessageReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  if (size < 2) return 0;
  uint32_t seed = data[0] | (data[1] << 8);
  data += 2;
  size -= 2;
  M2MessageReader reader;
  size_t pos = 0;
  while (pos < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(size - pos, 1 + (seed >> 16) % 300);
    // A copy of exactly the chunk, so ASan catches reads past it.
    std::vector<char> chunk(data + pos, data + pos + n);
    reader.read(chunk.data(), static_cast<unsigned>(chunk.size()));
    pos += n;
    if (reader.bufferedBytes() > M2MessageReader::kMaxLineBytes + M2MessageReader::kMaxProtobufBytes)
      std::abort();
    while (M2Message* m = reader.getNext()) {
      std::unique_ptr<M2Message> own(m);
      if (m->toString("").empty() || m->log(true).empty()) std::abort();
    }
  }
  return 0;
}
