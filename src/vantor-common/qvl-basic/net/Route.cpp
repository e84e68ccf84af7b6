/*
 * Builds route values from address objects, text, JSON nodes and `ip route` lines, and writes them
 * out again as text or JSON. The value constructors funnel into one that masks the target's host
 * bits, while fromIproute2 fills the fields itself and keeps the target as printed. An unset
 * gateway or source is an invalid address, an unset table or device an empty string, and the
 * writers leave such fields out. toString and toJson only wrap operator<< and serializeJson, so
 * format changes belong in those two.
 */
#include "vantor-common/qvl-basic/net/Route.h"

#include <charconv>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"

namespace {

IPCidr normalizedIfValid(const IPCidr& p) {
  return p.isValid() ? p.normalized() : p;
}

std::string textOrEmpty(const IPAddress& a) {
  return a.isValid() ? a.toString() : std::string();
}

// `ip route` prints a protocol without a configured name as its number.
bool parseProtoNumber(const std::string& word, uint16_t& out) {
  unsigned value = 0;
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // The whole word must be a number that fits 16 bits: "4x" stops early, and 70000 is refused
  // instead of wrapping to 4464. On failure `out` is untouched, so fromIproute2 can pass the field
  // itself.
  if (word.empty() || ec != std::errc() || ptr != end || value > UINT16_MAX) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// Starts with a comma, so another member must already have been written.
void writeMember(std::ostream& out, const char* key, const std::string& value) {
  jsonPut(out, ',');
  JsonUtil::encodeString(key, out, true);
  jsonPut(out, ':');
  JsonUtil::encodeString(value, out, true);
}

}  // namespace

Route::Route() = default;

Route::Route(const IPCidr& target, const IPAddress& next_hop, const IPAddress& src, const std::string& table)
    : target_(normalizedIfValid(target)), next_hop_(next_hop), src_(src), table_(table) {}

Route::Route(const IPAddress& address, const IPAddress& netmask, const IPAddress& next_hop,
             const IPAddress& src, const std::string& table)
    : Route(IPCidr(address, netmask), next_hop, src, table) {}

Route::Route(const std::string& target, const std::string& next_hop, const std::string& src,
             const std::string& table)
    : Route(IPCidr(target), IPAddress(next_hop), IPAddress(src), table) {}

Route::Route(const JsonNode* node) {
  if (node == nullptr) return;
  try {
    target_ = normalizedIfValid(IPCidr(node->getStringValue("target")));
  } catch (const std::invalid_argument&) {
    target_ = IPCidr();
  } catch (const std::out_of_range&) {
    target_ = IPCidr();
  }
  next_hop_ = IPAddress(node->getStringValue("next_hop"));
  src_ = IPAddress(node->getStringValue("src"));
  table_ = node->getStringValue("rt_table");
  metric_ = node->getIntValue("metric");
  if (node->get("proto") != nullptr) proto_ = static_cast<uint16_t>(node->getIntValue("proto"));
}

Route Route::fromIproute2(const std::string& line, unsigned short family) {
  Route r;
  std::vector<std::string> words;
  split_string_by_ws(line, words);
  if (words.empty()) return r;
  if (words[0] == "default") {
    r.target_ = family == AF_INET ? IPCidr::zero4 : IPCidr::zero6;
  } else {
    r.target_ = IPCidr(words[0]);
  }
  // A first word that is no address ends the parse here, with the other fields still unset.
  if (!r.target_.isValid()) return r;

  // The last word is never read as a keyword; a keyword's value is taken
  // as it stands, even when it is itself a keyword.
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    const std::string& next = words[i + 1];
    if (word == "via") {
      // A gateway of another family is printed with its family first.
      if ((next == "inet6" || next == "inet") && i + 2 < words.size()) ++i;
      // For "via inet6 fe80::1" the step above has skipped the family word, having checked that
      // another word follows, so this index stays in range.
      r.next_hop_ = IPAddress(words[++i]);
    } else if (word == "dev") {
      r.interface_ = words[++i];
    } else if (word == "src") {
      r.src_ = IPAddress(words[++i]);
    } else if (word == "table") {
      r.table_ = words[++i];
    } else if (word == "proto") {
      // A name such as "kernel" leaves proto_ at 0 and is not consumed; the loop looks at it next
      // as a possible keyword.
      if (next == "hip") {
        r.proto_ = PROTO_HIP;
        ++i;
      } else if (parseProtoNumber(next, r.proto_)) {
        ++i;
      }
    }
  }
  return r;
}

void Route::setTarget(const IPCidr& p) {
  target_ = p.normalized();
}

const IPAddress& Route::getTargetIP() const {
  return target_.address();
}

std::string Route::getTargetIPStr() const {
  return target_.plain();
}

std::string Route::getNextHopStr() const {
  return textOrEmpty(next_hop_);
}

std::string Route::getSrcIPStr() const {
  return textOrEmpty(src_);
}

void Route::setTable(const std::string& name, int id) {
  table_ = name;
  table_id_ = id;
}

void Route::setInterface(const std::string& name, unsigned ifindex) {
  interface_ = name;
  ifindex_ = ifindex;
}

bool Route::isLinkLocal6() const {
  return target_.addressFamily() == AF_INET6 && getTargetIP().isLinkLocal6();
}

bool Route::isValid() const {
  uint16_t family = target_.addressFamily();
  return target_.isValid() && (!next_hop_.isValid() || next_hop_.addressFamily() == family) &&
         (!src_.isValid() || src_.addressFamily() == family);
}

bool Route::operator==(const Route& o) const {
  return target_ == o.target_ && next_hop_ == o.next_hop_ && src_ == o.src_ && table_ == o.table_;
}

bool Route::match(const IPCidr& p) const {
  return target_.includes(p);
}

// Device, protocol and metric are not compared, so a route through eth0 can include one through
// eth1.
bool Route::includes(const Route& o) const {
  return addressFamily() == o.addressFamily() && next_hop_ == o.next_hop_ && src_ == o.src_ &&
         table_ == o.table_ && match(o.target_);
}

std::ostream& operator<<(std::ostream& os, const Route& r) {
  os << r.getTarget().toString();
  if (r.getNextHop().isValid()) os << " via " << r.getNextHop().toString();
  if (r.getSrcIP().isValid()) os << " src " << r.getSrcIP().toString();
  if (!r.getInterface().empty()) os << " dev " << r.getInterface();
  if (!r.getTable().empty()) os << " table " << r.getTable();
  if (r.getProto() == Route::PROTO_HIP) os << " proto hip";
  return os;
}

std::string Route::toString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

JsonHash* Route::asJson() const {
  JsonHash* h = new JsonHash();
  h->add("target", target_.toString());
  if (next_hop_.isValid()) h->add("next_hop", next_hop_.toString());
  if (src_.isValid()) h->add("src", src_.toString());
  if (!table_.empty()) h->add("rt_table", table_);
  return h;
}

void Route::serializeJson(std::ostream& out) const {
  // The 10 is the literal's length and must change with it. The target is written even when
  // invalid, which is why the later members can start with a comma.
  jsonWrite(out, "{\"target\":", 10);
  JsonUtil::encodeString(target_.toString(), out, true);
  if (next_hop_.isValid()) writeMember(out, "next_hop", next_hop_.toString());
  if (src_.isValid()) writeMember(out, "src", src_.toString());
  if (!interface_.empty()) writeMember(out, "iface", interface_);
  if (!table_.empty()) writeMember(out, "rt_table", table_);
  jsonPut(out, '}');
}

std::string Route::toJson() const {
  std::ostringstream os;
  serializeJson(os);
  return os.str();
}
