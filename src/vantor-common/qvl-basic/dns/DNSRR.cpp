/*
 * Builds DNS records from JSON, from an IP address or from separate fields, reads their data as
 * typed values, and writes them out as JSON or as one line of text. Names are stored reversed and
 * in lower case, so names under one domain share a prefix and sort together. The typed getters
 * walk the data with a cursor that the small readers advance, so the order of the reads is the
 * layout of the record. Age is measured on the monotonic clock in microseconds, while TTLs are in
 * seconds.
 */
#include "vantor-common/qvl-basic/dns/DNSRR.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/dns/DNSLog.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

namespace dns_detail {
BasicLog::Source* logsrc() {
  static auto source = BasicLog::make_logsource_instance("map2");
  return source.get();
}
}  // namespace dns_detail

namespace {
constexpr long kMicros = 1000000;

std::string base64(const DNSRR::Bytes& data) {
  std::ostringstream os;
  CryptoUtils::qvl_base64Encode(data.data(), data.size(), os);
  return os.str();
}
}  // namespace

const std::map<uint16_t, std::string> DNSRR::rr_types = {{1, "A"},    {2, "NS"},    {5, "CNAME"},
                                                         {6, "SOA"},  {12, "PTR"},  {15, "MX"},
                                                         {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}};
const std::map<uint16_t, std::string> DNSRR::rr_classes = {{1, "IN"}, {3, "CH"}, {4, "HS"}};

// Type and class stay 0 and the data empty, so the key sorts no later than any record of the same
// name and suits a lower-bound search.
DNSRR::DNSRR(const std::string& key) : name_(key) {}

DNSRR::DNSRR(const JsonHash* json, int age)
    : name_(json->getStringValue("name")),
      type_(static_cast<uint16_t>(json->getIntValue("type"))),
      class_(static_cast<uint16_t>(json->getIntValue("cls"))),
      receiveTime_(get_monotonic_time()) {
  // A TTL of 300 written 120 seconds ago becomes 180. The subtraction is done in a signed type
  // because a used-up TTL would wrap to a huge value in uint32_t; here it ends as 0.
  long ttl = json->getLongValue("ttl").value_or(-1) - age;
  ttl_ = ttl <= 0 ? 0 : static_cast<uint32_t>(std::min<long>(ttl, UINT32_MAX));
  const std::string& rdata = json->getStringValue("rdata");
  CryptoUtils::qvl_base64Decode(rdata.data(), rdata.size(), data_);
}

// An address of another family throws nothing: the record keeps type 0 and empty data, and isValid
// returns false.
DNSRR::DNSRR(const std::string& name, const IPAddress& address, long receiveTime)
    : name_(reversed(name)), class_(RR_IN), ttl_(300), receiveTime_(receiveTime) {
  if (address.addressFamily() == AF_INET) {
    type_ = RR_A;
    data_.assign(address.bytes(), address.bytes() + 4);
  } else if (address.addressFamily() == AF_INET6) {
    type_ = RR_AAAA;
    data_.assign(address.bytes(), address.bytes() + 16);
  } else {
    QVL_LOG(dns_detail::logsrc(), QVL_LOGLEVEL_WARN, "DNSRR ctor with invalid IP").add("name", name);
  }
}

DNSRR::DNSRR(const std::string& name, uint16_t type, uint16_t cls, uint32_t ttl, const Bytes& data,
             long receiveTime)
    : name_(reversed(name)), type_(type), class_(cls), ttl_(ttl), receiveTime_(receiveTime), data_(data) {}

std::string DNSRR::reversed(const std::string& name) {
  std::string out(name.rbegin(), name.rend());
  // ASCII only, as the POSIX locale does.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string DNSRR::getTypeStr(uint16_t type) {
  auto it = rr_types.find(type);
  return it != rr_types.end() ? it->second : "TYPE" + std::to_string(type);
}

std::string DNSRR::getClassStr(uint16_t cls) {
  auto it = rr_classes.find(cls);
  return it != rr_classes.end() ? it->second : "CLASS" + std::to_string(cls);
}

IPAddress DNSRR::getA() const {
  // Data of any other length yields the zero address instead of an exception.
  return data_.size() == 4 ? IPAddress(AF_INET, data_.data()) : IPAddress::zero4;
}

IPAddress DNSRR::getAAAA() const {
  return data_.size() == 16 ? IPAddress(AF_INET6, data_.data()) : IPAddress::zero6;
}

IPAddress DNSRR::getAddress() const {
  if (type_ == RR_A) return getA();
  if (type_ == RR_AAAA) return getAAAA();
  return IPAddress();
}

std::string DNSRR::getNS() const {
  auto it = data_.cbegin();
  return getDname(it);
}

std::string DNSRR::getCNAME() const {
  return getNS();
}
std::string DNSRR::getPTR() const {
  return getNS();
}

// The reads must keep this order, since each one moves the cursor past its field: two names, then
// five 32-bit numbers.
std::tuple<std::string, std::string, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t> DNSRR::getSOA() const {
  auto it = data_.cbegin();
  std::string mname = getDname(it);
  std::string rname = getDname(it);
  uint32_t serial = get32(it);
  uint32_t refresh = get32(it);
  uint32_t retry = get32(it);
  uint32_t expire = get32(it);
  uint32_t minimum = get32(it);
  return {mname, rname, serial, refresh, retry, expire, minimum};
}

std::tuple<uint16_t, std::string> DNSRR::getMX() const {
  auto it = data_.cbegin();
  uint16_t pref = get16(it);
  return {pref, getDname(it)};
}

std::string DNSRR::getTXT() const {
  return std::string(data_.begin(), data_.end());
}

std::tuple<uint16_t, uint16_t, uint16_t, std::string> DNSRR::getSRV() const {
  auto it = data_.cbegin();
  uint16_t priority = get16(it);
  uint16_t weight = get16(it);
  uint16_t port = get16(it);
  std::string target = getDname(it);
  // Bytes left over after the target make the record malformed; the getters for NS, SOA and MX
  // ignore such a rest.
  if (it != data_.cend()) throw std::runtime_error("malformed SRV rdata");
  return {priority, weight, port, target};
}

std::string DNSRR::getDname(const_iterator& it) const {
  std::string out;
  while (it != data_.cend()) {
    uint8_t len = *it++;
    if (len == 0) break;
    // A length byte of 192 or more starts a pointer into the whole message, which a stored record
    // no longer has.
    if (len >= 192) throw std::runtime_error("Encountered compressed RR");
    if (len >= 64) throw std::runtime_error("Invalid RR");
    if (!out.empty()) out.push_back('.');
    size_t n = std::min<size_t>(len, static_cast<size_t>(data_.cend() - it));
    out.append(it, it + static_cast<long>(n));
    it += static_cast<long>(n);
  }
  return out;
}

// Big-endian: 0x01 0x2c gives 300. The length is checked first, so a throw leaves the cursor where
// it was.
uint16_t DNSRR::get16(const_iterator& it) const {
  if (data_.cend() - it < 2) throw std::out_of_range("p is out of range");
  uint16_t v = static_cast<uint16_t>((it[0] << 8) | it[1]);
  it += 2;
  return v;
}

uint32_t DNSRR::get32(const_iterator& it) const {
  if (data_.cend() - it < 4) throw std::out_of_range("p is out of range");
  // The casts keep the shifts unsigned; a byte promoted to int would reach the sign bit when the
  // first byte is 0x80 or more.
  uint32_t v = (uint32_t{it[0]} << 24) | (uint32_t{it[1]} << 16) | (uint32_t{it[2]} << 8) | it[3];
  it += 4;
  return v;
}

// Elapsed time is cut to whole seconds: after 120.9 seconds a TTL of 300 is written as 180. The
// name goes out in its stored, reversed form, which the JSON constructor takes back unchanged.
bool DNSRR::serialize(std::ostream& out) const {
  long elapsed = (get_monotonic_time() - receiveTime_) / kMicros;
  if (elapsed >= static_cast<long>(ttl_)) return false;
  out << "{\"name\":";
  JsonUtil::encodeString(name_, out, true);
  out << ",\"type\":" << type_ << ",\"cls\":" << class_ << ",\"ttl\":" << (static_cast<long>(ttl_) - elapsed)
      << ",\"rdata\":\"" << base64(data_) << "\"}";
  return true;
}

JsonHash* DNSRR::toJson() const {
  long elapsed = (get_monotonic_time() - receiveTime_) / kMicros;
  if (elapsed >= static_cast<long>(ttl_)) return nullptr;
  auto* json = new JsonHash();
  json->add("name", name_);
  json->add("type", static_cast<long>(type_));
  json->add("cls", static_cast<long>(class_));
  json->add("ttl", static_cast<long>(ttl_) - elapsed);
  json->add("rdata", base64(data_));
  return json;
}

void DNSRR::writeData(std::ostream& out) const {
  if (data_.empty()) {
    out << "NXDOMAIN";
    return;
  }
  // The text is collected apart from the output, so a getter that throws halfway leaves nothing
  // behind before the generic form is written.
  std::ostringstream typed;
  try {
    switch (type_) {
      case RR_A:
      case RR_AAAA:
        typed << getAddress();
        break;
      case RR_NS:
      case RR_CNAME:
      case RR_PTR:
        typed << getNS();
        break;
      case RR_SOA: {
        auto [mname, rname, serial, refresh, retry, expire, minimum] = getSOA();
        typed << " ( " << mname << " " << rname << " " << serial << " " << refresh << " " << retry << " "
              << expire << " " << minimum << " )";
        break;
      }
      case RR_MX: {
        auto [pref, exchange] = getMX();
        typed << pref << " " << exchange;
        break;
      }
      case RR_TXT:
        typed << getTXT();
        break;
      case RR_SRV: {
        auto [priority, weight, port, target] = getSRV();
        typed << priority << " " << weight << " " << port << " " << target;
        break;
      }
      default:
        throw std::out_of_range("generic");
    }
    out << typed.str();
    return;
  } catch (const std::exception&) {
    // Data that does not fit its type (e.g. from a damaged cache line) is
    // shown in the generic form.
  }
  static const char digits[] = "0123456789abcdef";
  // The RFC 3597 form for unknown data: the bytes 01 ff print as "\# 2 ( 01 ff )".
  out << "\\# " << data_.size() << " (";
  for (uint8_t b : data_) out << ' ' << digits[b >> 4] << digits[b & 0xf];
  out << " )";
}

std::string DNSRR::toString(long now) const {
  std::ostringstream os;
  os << getName() << ' ';
  // The difference is not clamped, so a record past its TTL shows a negative number.
  if (now != 0) os << static_cast<long>(ttl_) - (now - receiveTime_) / kMicros << ' ';
  os << getClassStr() << ' ' << getTypeStr() << ' ';
  writeData(os);
  // Names and data come from DNS answers: a line feed would start a line of its own.
  return escape_control_characters(os.str());
}

std::ostream& operator<<(std::ostream& out, const DNSRR& rr) {
  return out << rr.toString(0);
}

// Only a later expiry is taken over. A record received at second 10 with TTL 300 lasts until 310,
// so an equal one received at 100 with TTL 60, ending at 160, changes nothing.
bool DNSRR::refresh_ttl(const DNSRR& other) const {
  if (!(*this == other)) return false;
  if (receiveTime_ + static_cast<long>(ttl_) * kMicros >=
      other.receiveTime_ + static_cast<long>(other.ttl_) * kMicros)
    return false;
  receiveTime_ = other.receiveTime_;
  ttl_ = other.ttl_;
  return true;
}

// min_ttl is a floor: with TTL 5 and min_ttl 60 the record expires once more than 60 seconds have
// passed.
bool DNSRR::expired(long now, unsigned min_ttl) const {
  return receiveTime_ + static_cast<long>(std::max<uint32_t>(ttl_, min_ttl)) * kMicros < now;
}

bool DNSRR::operator<(const DNSRR& o) const {
  return std::tie(name_, type_, class_, data_) < std::tie(o.name_, o.type_, o.class_, o.data_);
}

// Must compare the same fields as operator<, so that refresh_ttl matches exactly the records an
// ordered set treats as equal.
bool DNSRR::operator==(const DNSRR& o) const {
  return std::tie(name_, type_, class_, data_) == std::tie(o.name_, o.type_, o.class_, o.data_);
}
