// Feeds outside bytes to the FIFO reader's line splitting, in writes of the
// sizes the input chooses: lines never hold a NUL, never pass the cap, and a
// line over the cap is dropped whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DeviceFuzzSupport.h"
#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/rpc/FifoReader.h"

namespace {

class Lines : public FifoReader {
 public:
  Lines() : FifoReader("fuzz", std::string(device_fuzz::configDir()) + "/fifo") {}
  ~Lines() override { shutDown(); }
  using FifoReader::consume;
  using FifoReader::resetLine;
  std::vector<std::string> lines;

 protected:
  void newMessage(const std::string& line) override { lines.push_back(line); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lines* reader = [] {
    quietLogging();
    return new Lines;
  }();
  reader->resetLine();
  reader->lines.clear();
  // The first byte picks the size of each write, so reads split anywhere.
  const size_t chunk = size > 0 ? data[0] % 64 + 1 : 1;
  size_t newlines = 0;
  for (size_t at = size > 0 ? 1 : 0; at < size; at += chunk) {
    const size_t n = std::min(chunk, size - at);
    // Each write from a buffer of exactly its size.
    std::vector<char> piece(data + at, data + at + n);
    reader->consume(piece.data(), piece.size());
    for (char c : piece) newlines += c == '\n';
  }
  device_fuzz::require(reader->lines.size() <= newlines);
  for (const std::string& line : reader->lines) {
    device_fuzz::require(line.size() <= FifoReader::kMaxLine);
    device_fuzz::require(line.find('\0') == std::string::npos && line.find('\n') == std::string::npos);
  }
  return 0;
}
