// Operations of the DNSCache feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"

// Declares name lookup, dumping, flushing and record injection next to two kinds of subscription:
// address callbacks filed under a key and a name, and record callbacks filed under a name alone.
// The pluggable class answers all of them without holding a cache.
class DNSCacheFeatureInterface {
 public:
  static const char* getName() { return "DNSCache"; }

  // Virtual, so that deleting an implementation through an interface pointer also runs the derived
  // destructor.
  virtual ~DNSCacheFeatureInterface() = default;
  virtual void configure(const JsonHash* config) = 0;
  virtual bool query(const std::string& name, std::vector<IPAddress>& results, bool resolve,
                     unsigned short family, const std::vector<IPAddress>* servers,
                     const std::string& interfaceName, const IPAddress* sourceAddress) = 0;
  virtual void dump(std::ostream& out) = 0;
  virtual int flush(std::string name) = 0;
  // The callback may be bound to a temporary made from a lambda, so an implementation that calls
  // it later must keep a copy, not the reference.
  virtual void subscribe(
      const std::string& key, const std::string& name,
      const std::function<void(const std::string&, const std::set<IPAddress>&, bool)>& callback) = 0;
  virtual void clearSubscriptions(const std::string& key) = 0;
  virtual void subscribeRR(const std::string& name,
                           const std::function<void(const DNSRR&, bool)>& callback) = 0;
  // With no key to go by, this cannot tell two subscribers to one name apart.
  virtual void unsubscribeRR(const std::string& name) = 0;
  virtual void inject(const DNSRR& record) = 0;
};

class DNSCacheFeaturePluggable : public DNSCacheFeatureInterface,
                                 public PluggableFeature<DNSCacheFeaturePluggable> {
 public:
  void configure(const JsonHash*) override {}
  bool query(const std::string&, std::vector<IPAddress>&, bool, unsigned short, const std::vector<IPAddress>*,
             const std::string&, const IPAddress*) override {
    // Yields false and leaves results as passed in: a vector holding two addresses still holds
    // two.
    return {};
  }
  void dump(std::ostream&) override {}
  int flush(std::string) override { return {}; }
  void subscribe(const std::string&, const std::string&,
                 const std::function<void(const std::string&, const std::set<IPAddress>&, bool)>&) override {}
  void clearSubscriptions(const std::string&) override {}
  void subscribeRR(const std::string&, const std::function<void(const DNSRR&, bool)>&) override {}
  void unsubscribeRR(const std::string&) override {}
  void inject(const DNSRR&) override {}

 protected:
  DNSCacheFeaturePluggable() = default;
};
