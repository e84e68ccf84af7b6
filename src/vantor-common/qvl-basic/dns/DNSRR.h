// One DNS resource record, and the static reader for DNS messages in wire
// form. Names inside stored data are kept uncompressed so a record can be
// read without the message it came from; empty data marks a negative answer.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "vantor-common/qvl-basic/net/SockAddr.h"

class JsonHash;

class DNSRR {
 public:
  enum RR_TYPE : uint16_t {
    RR_A = 1,
    RR_NS = 2,
    RR_CNAME = 5,
    RR_SOA = 6,
    RR_PTR = 12,
    RR_MX = 15,
    RR_TXT = 16,
    RR_AAAA = 28,
    RR_SRV = 33,
    RR_ANY = 255,
  };
  enum RR_CLASS : uint16_t { RR_IN = 1, RR_CH = 3, RR_HS = 4 };

  using Bytes = std::vector<uint8_t>;
  using const_iterator = Bytes::const_iterator;

  static const std::map<uint16_t, std::string> rr_types;
  static const std::map<uint16_t, std::string> rr_classes;

  // A lookup key: `key` is already in stored (reversed) form.
  explicit DNSRR(const std::string& key);
  DNSRR(const DNSRR& other) = default;
  DNSRR& operator=(const DNSRR& other) = default;
  // `age` is how many seconds ago the JSON form was written.
  DNSRR(const JsonHash* json, int age);
  DNSRR(const std::string& name, const IPAddress& address, long receiveTime);
  DNSRR(const std::string& name, uint16_t type, uint16_t cls, uint32_t ttl, const Bytes& data,
        long receiveTime);

  std::string getName() const { return reversed(name_); }
  const std::string& getNameReversed() const { return name_; }
  uint16_t getType() const { return type_; }
  uint16_t getClass() const { return class_; }
  uint32_t getTTL() const { return ttl_; }
  long getReceiveTime() const { return receiveTime_; }
  const Bytes& getData() const { return data_; }
  bool isValid() const { return !data_.empty(); }

  static std::string reversed(const std::string& name);
  std::string getTypeStr() const { return getTypeStr(type_); }
  static std::string getTypeStr(uint16_t type);
  std::string getClassStr() const { return getClassStr(class_); }
  static std::string getClassStr(uint16_t cls);

  // Typed views of the data. Data too short for its fixed fields throws
  // std::out_of_range; nothing reads past the data.
  IPAddress getA() const;
  IPAddress getAAAA() const;
  IPAddress getAddress() const;
  std::string getNS() const;
  std::string getCNAME() const;
  std::string getPTR() const;
  std::tuple<std::string, std::string, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t> getSOA() const;
  std::tuple<uint16_t, std::string> getMX() const;
  std::string getTXT() const;
  std::tuple<uint16_t, uint16_t, uint16_t, std::string> getSRV() const;

  // Readers over the record's own data.
  std::string getDname(const_iterator& it) const;
  uint16_t get16(const_iterator& it) const;
  uint32_t get32(const_iterator& it) const;

  // False (nothing written) once the record has expired.
  bool serialize(std::ostream& out) const;
  // Owned by the caller; null once the record has expired.
  JsonHash* toJson() const;
  // With `now` (monotonic microseconds) not 0 the remaining TTL is shown.
  // One line: control characters of names and data are escaped.
  std::string toString(long now) const;

  // TTL and receive time take no part in ordering, so a record held in a
  // set may be refreshed in place.
  bool refresh_ttl(const DNSRR& other) const;
  bool expired(long now, unsigned min_ttl) const;

  bool operator<(const DNSRR& o) const;
  bool operator==(const DNSRR& o) const;

  // Wire-form reader. `buf` is the message start, `end` one past its last
  // byte, `p` a cursor that is advanced. Bounds faults throw
  // std::out_of_range, format faults std::runtime_error.
  static uint16_t get16(const uint8_t* buf, const uint8_t* end, const uint8_t*& p);
  static uint32_t get32(const uint8_t* buf, const uint8_t* end, const uint8_t*& p);
  static std::string getDname(const uint8_t* buf, const uint8_t* end, const uint8_t*& p);
  static void decompressDname(const uint8_t* buf, const uint8_t* end, const uint8_t*& p, Bytes& out);
  static void skipDname(const uint8_t* buf, const uint8_t* end, const uint8_t*& p);
  static Bytes decompressRdata(const uint8_t* buf, const uint8_t* end, uint16_t type, const uint8_t*& p);
  static DNSRR parse_rr(const uint8_t* buf, const uint8_t* end, const uint8_t*& p, uint32_t min_ttl);
  // Start of section 0 (answers), 1 (authority) or 2 (additional) with its
  // record count, or null; `count` is written only with a cursor.
  static const uint8_t* find_rr(const uint8_t* buf, const uint8_t* end, int& count, int section);

 private:
  void writeData(std::ostream& out) const;

  std::string name_;
  uint16_t type_ = 0;
  uint16_t class_ = 0;
  mutable uint32_t ttl_ = 0;
  mutable long receiveTime_ = 0;
  Bytes data_;
};

std::ostream& operator<<(std::ostream& out, const DNSRR& rr);
