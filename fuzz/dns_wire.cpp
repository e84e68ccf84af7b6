// Reads any bytes as a DNS message: every section's records, every name
// reader at every offset. Faults must be exceptions, never reads past the
// bytes, and a name read stays within 255 bytes in wire form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/dns/DNSRR.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}

// RFC 1035's bound on a name; its text form is no longer than its wire form.
constexpr size_t kNameBound = 255;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_FATAL);
    return true;
  }();
  (void)quiet;
  // Exactly size bytes on the heap, so a read past them is caught.
  std::vector<uint8_t> msg(data, data + size);
  const uint8_t* buf = msg.data();
  const uint8_t* end = buf + size;

  for (int section = 0; section < 3; ++section) {
    try {
      int count = 0;
      const uint8_t* p = DNSRR::find_rr(buf, end, count, section);
      if (p == nullptr) continue;
      require(p >= buf + 12 && p + 13 <= end && count >= 0);
      for (int i = 0; i < count && p < end; ++i) {
        const uint8_t* before = p;
        DNSRR rr = DNSRR::parse_rr(buf, end, p, 30);
        require(p > before && p <= end);
        require(rr.getTTL() >= 30);
        // Names are decompressed (two in an SOA), other data copied.
        require(rr.getData().size() <= std::max(size, kNameBound * 2 + 20));
        (void)rr.toString(0);
      }
    } catch (const std::exception&) {
    }
  }

  for (size_t off = 0; off < size && off < 512; ++off) {
    const uint8_t* p = buf + off;
    try {
      std::string text = DNSRR::getDname(buf, end, p);
      require(text.size() <= kNameBound && p > buf + off && p <= end);
    } catch (const std::exception&) {
    }
    p = buf + off;
    try {
      DNSRR::Bytes wire;
      DNSRR::decompressDname(buf, end, p, wire);
      require(wire.size() <= kNameBound && p <= end);
    } catch (const std::exception&) {
    }
    p = buf + off;
    try {
      DNSRR::skipDname(buf, end, p);
      require(p > buf + off && p <= end);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
