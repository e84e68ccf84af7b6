// Any bytes as one datagram from the data plane's snooping socket: the
// header, then the DNS message. The datagram's own server is trusted, so
// the message is always parsed. After each input: handling it again adds
// nothing, every stored record is of the question or its CNAME chain, and
// the dump shows each on a line of its own.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "map2/features/DNSCache.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopHeader.h"
#include "vantor-common/qvl-basic/dns/DNSSnoopSender.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

sockaddr_in dataPlane() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(40000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The query that the input answers, as the data plane copies it when it
// leaves: the header's two addresses swapped, the same port, id and
// question. Empty when the input holds no plain question. The snooper
// stores only answers to queries it saw, so without it nothing is stored.
std::vector<uint8_t> queryAnswered(const std::vector<uint8_t>& datagram) {
  constexpr size_t kHeader = DNSSnoop::kHeaderLength, kDnsHeader = 12;
  if (datagram.size() < kHeader + kDnsHeader) return {};
  DNSSnoop::Header snoop;
  std::memcpy(&snoop, datagram.data(), sizeof snoop);
  std::swap(snoop.source, snoop.destination);
  std::vector<uint8_t> query(reinterpret_cast<const uint8_t*>(&snoop),
                             reinterpret_cast<const uint8_t*>(&snoop) + sizeof snoop);
  const uint8_t* message = datagram.data() + kHeader;
  const size_t length = datagram.size() - kHeader;
  size_t end = kDnsHeader;
  while (end < length && message[end] != 0) {
    if ((message[end] & 0xC0) != 0) return {};
    end += message[end] + 1u;
  }
  end += 5;  // the root label, type and class
  if (end > length) return {};
  const uint8_t header[kDnsHeader] = {message[0], message[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  query.insert(query.end(), header, header + kDnsHeader);
  query.insert(query.end(), message + kDnsHeader, message + end);
  return query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    quietLogging();
    ::setenv("QVL_CONFIG_DIR", fuzzWorkFolder("dns_snoop").c_str(), 1);
    DNSSnoopSender::publish(dataPlane());
    return true;
  }();
  (void)ready;
  if (size > DNSCacheFeaturePluggableImpl::kSnoopBuffer) size = DNSCacheFeaturePluggableImpl::kSnoopBuffer;
  // Exactly size bytes on the heap, so a read past them is caught.
  const std::vector<uint8_t> datagram(data, data + size);

  DNSCacheFeaturePluggableImpl cache;
  JsonHash settings;
  settings.add("enabled", true);
  settings.add("min_ttl", "1m");
  if (size >= DNSSnoop::kHeaderLength) {
    DNSSnoop::Header header;
    std::memcpy(&header, datagram.data(), sizeof header);
    const unsigned family = static_cast<unsigned>(header.family[0] << 8 | header.family[1]);
    if (family == AF_INET || family == AF_INET6)
      settings.add("servers", IPAddress(family, header.source).toString());
  }
  cache.configure(&settings);
  const std::vector<uint8_t> built = queryAnswered(datagram);
  if (!built.empty()) {
    // The vector grew as it was built: its spare capacity would let a read
    // past the query pass unseen. A copy of exactly its size does not.
    const std::unique_ptr<uint8_t[]> query(new uint8_t[built.size()]);
    std::memcpy(query.get(), built.data(), built.size());
    cache.processDatagram(query.get(), built.size(), dataPlane());
  }
  cache.processDatagram(datagram.data(), datagram.size(), dataPlane());
  const size_t stored = cache.size();
  cache.processDatagram(datagram.data(), datagram.size(), dataPlane());
  require(cache.size() == stored);
  require(cache.foreignDatagrams() == 0);
  // Stored records are one question's: their names number at most nine.
  // A new subscriber hears of every stored record.
  size_t records = 0;
  std::set<std::string> names;
  cache.subscribeRR("fuzz", [&](const DNSRR& record, bool added) {
    require(added);
    ++records;
    names.insert(record.getName());
  });
  require(records == stored);
  require(names.size() <= DNSCacheFeaturePluggableImpl::kDepth + 1);
  // The dump shows each record on a line of its own, whatever its name holds.
  std::ostringstream dump;
  cache.dump(dump);
  const std::string text = dump.str();
  require(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) == stored);
  return 0;
}
