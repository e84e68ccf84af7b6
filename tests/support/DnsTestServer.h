// A small DNS server for tests: UDP port 53 on one address, inside a
// network namespace the test made, answering from rules set per question.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velomar::test {

using DnsBytes = std::vector<uint8_t>;

// Wire-form pieces for building DNS messages by hand.
void dnsPut16(DnsBytes& m, uint16_t v);
void dnsPut32(DnsBytes& m, uint32_t v);
void dnsPutName(DnsBytes& m, const std::string& name);
// One record after its owner name: type, class IN, TTL, RDLENGTH and data.
DnsBytes dnsRecordTail(uint16_t type, uint32_t ttl, const DnsBytes& rdata);
DnsBytes dnsA(const std::string& ip, uint32_t ttl);
DnsBytes dnsAAAA(const std::string& ip, uint32_t ttl);
DnsBytes dnsSRV(uint16_t priority, uint16_t weight, uint16_t port, const std::string& target, uint32_t ttl);

class DnsTestServer {
 public:
  enum class Reply { Answers, NxDomain, ServFail, Refused, Silent };
  struct Rule {
    Reply reply = Reply::Answers;
    // Record tails; each gets the question name (a pointer to offset 12) as owner.
    std::vector<DnsBytes> answers;
    // With NXDOMAIN: an SOA of this minimum in the authority section (-1: none).
    int soaMinimum = -1;
  };

  // Binds `address` port 53 inside the namespace `netns`. Questions without
  // a rule get NXDOMAIN without an SOA.
  DnsTestServer(const std::string& netns, const std::string& address);
  ~DnsTestServer();
  DnsTestServer(const DnsTestServer&) = delete;
  DnsTestServer& operator=(const DnsTestServer&) = delete;

  void setRule(const std::string& name, uint16_t type, const Rule& rule);
  int queries(const std::string& name, uint16_t type) const;
  // Source addresses of every question received, in order.
  std::vector<std::string> sources() const;

 private:
  void run();
  DnsBytes reply(const uint8_t* q, size_t len, const std::string& source);

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, uint16_t>, Rule> rules_;
  std::map<std::pair<std::string, uint16_t>, int> counts_;
  std::vector<std::string> sources_;
  std::thread thread_;
};

// Inside a private mount namespace: /etc/resolv.conf naming `resolver`, a
// server namespace holding the DNS server at 10.53.0.1 and a client
// namespace at 10.53.0.2 on interface `clientIf`, which the body runs in.
void withTestDns(const std::string& resolver,
                 const std::function<void(DnsTestServer&, const std::string& clientIf)>& body);

}  // namespace velomar::test
