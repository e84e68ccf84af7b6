// The c-ares back end of DNSResolv: one channel, rebuilt after a failure.
#pragma once

#include <ares.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/dns/DNSResolv.h"

class DNSResolvAres : public DNSResolv {
 public:
  DNSResolvAres() = default;
  ~DNSResolvAres() override;

  bool getNameservers(std::vector<IPAddress>& out) override;
  bool setNameservers(const std::vector<IPAddress>& list) override;
  bool setLocalInterface(const std::string& name) override;
  bool setLocalIP(const IPAddress& ip) override;
  void submit_query(DNSResolvScoreBoard* board, const std::string& name, int type) REQUIRES(mutex_) override;
  bool process_queries() REQUIRES(mutex_) override;
  bool initialize() override;

  bool usingLoopbackDnsResolver();
  bool verifyConfig();

  // The chain is in reverse list order; null for an empty list or when
  // memory runs out.
  static ares_addr_node* makeAddrList(const std::vector<IPAddress>& list);
  static void freeAddrList(ares_addr_node* chain);
  static void printAddrList(ares_addr_node* chain, std::vector<IPAddress>* out);
  // The channel's name servers (free with ares_free_data); false, logged, on failure.
  bool getServers(ares_addr_node*& servers);

  struct Question {
    std::string name;
    uint16_t type = 0;
    uint16_t cls = 0;
  };
  // The answers of a reply (its question in q), or one negative record
  // when it has none, living as long as the SOA of the authority section
  // says. Malformed replies throw std::exception.
  static std::vector<DNSRR> readReply(const uint8_t* reply, int length, int status, Question& q);

 protected:
  void cancel_queries() REQUIRES(mutex_) override;

 private:
  void bindLocal(const std::string& iface, const IPAddress& ip);

  ares_channel channel_ = nullptr;
  std::vector<IPAddress> nameservers_;
  // Servers a caller chose, not the host's (which nameservers_ then keeps).
  bool chosenServers_ = false;
  // The channel took the library's fallback server: no /etc/resolv.conf.
  bool noResolvConf_ = false;
  std::string localInterface_;
  IPAddress localIP_;
};
