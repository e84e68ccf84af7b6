// The notice archive check over arbitrary tar listings.
//
// Checked: every line the check lets through reads as a member; a listing
// it accepts holds no absolute name and no ".." in any name; accepting a
// listing does not depend on a final line end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velsh/VelShellLicenseArchive.h"

namespace {

bool hasDotDot(const std::string& name) {
  size_t from = 0;
  while (from <= name.size()) {
    size_t at = name.find('/', from);
    if (at == std::string::npos) at = name.size();
    if (name.compare(from, at - from, "..") == 0 && at - from == 2) return true;
    from = at + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  const std::string verdict = check_notice_listing(listing);
  const std::string withEnd = check_notice_listing(listing + "\n");
  if (verdict.empty() != withEnd.empty()) std::abort();
  if (!verdict.empty()) return 0;
  size_t from = 0;
  while (from < listing.size()) {
    size_t end = listing.find('\n', from);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(from, end - from);
    from = end + 1;
    if (line.empty()) continue;
    NoticeArchiveMember m;
    if (!parse_notice_listing_line(line, m)) std::abort();
    if ((!m.name.empty() && m.name[0] == '/') || hasDotDot(m.name)) std::abort();
    if (m.type == 'l' && !m.link.empty() && m.link[0] == '/') std::abort();
  }
  return 0;
}
