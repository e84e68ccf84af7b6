// Any bytes as a reply handed over by c-ares, with each status it reports:
// the question, every answer, or one negative record whose life comes from
// the authority's SOA. Faults are exceptions, never reads past the bytes.
#include <ares.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "vantor-common/qvl-basic/dns/DNSResolvAres.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_FATAL);
    return true;
  }();
  (void)quiet;
  // Exactly size bytes on the heap, so a read past them is caught.
  std::vector<uint8_t> reply(data, data + size);
  for (int status : {ARES_SUCCESS, ARES_ENODATA, ARES_ENOTFOUND, ARES_ESERVFAIL}) {
    DNSResolvAres::Question q;
    try {
      std::vector<DNSRR> records = DNSResolvAres::readReply(reply.data(), static_cast<int>(size), status, q);
      if (records.empty() || q.name.size() > 255) std::abort();
      for (const DNSRR& rr : records) (void)rr.toString(0);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
