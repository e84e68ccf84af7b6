// Feeds outside bytes to the echo reply matching: the first byte picks the
// IPv4 socket (IP header included) or the IPv6 one, the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "vantor-common/qvl-basic/linux/PingImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  if (size < 1) return 0;
  Ping::Implementation impl;
  impl.data = {'a', 'b', 'c', 'd'};
  const IPAddress v4("10.0.0.2"), v6("fd00::2");
  for (const IPAddress& a : {v4, v6}) {
    auto& t = impl.targets[a];
    t.identifier = 0x3412;
    t.sequence = 1;
  }
  // Exact size, so a read past the message is caught.
  std::vector<uint8_t> msg(data + 1, data + size);
  unsigned calls = 0;
  auto count = [&](const IPAddress&, double) { return ++calls < 8; };
  for (int round = 0; round < 2; ++round) {
    if (data[0] & 1)
      impl.handle_icmp6(msg.data(), msg.size(), v6, 1, count);
    else
      impl.handle_icmp4(msg.data(), msg.size(), v4, 1, count);
  }
  if (calls > 1) __builtin_trap();  // a duplicate must not be reported again
  return 0;
}
