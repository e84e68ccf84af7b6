// A lenient URI splitter: scheme, authority (host and port), path segments,
// query pairs and fragment, each changeable, and the URI rendered again. Only
// a missing scheme separator fails; everything else is absorbed.
#pragma once

#include <cstdint>
#include <string>

#include "vantor-common/qvl-basic/core/QVSTR.h"
#include "vantor-common/qvl-basic/core/StringVector.h"

class ParseURI {
 public:
  // User information before an '@' is not recognised: it ends up in the host.
  class Authority {
   public:
    const std::string& getHost() const { return host_; }
    bool hasHost() const { return !host_.empty(); }
    void setHost(const char* host) { host_ = host == nullptr ? "" : host; }
    void setHost(const std::string& host) { host_ = host; }
    int getPort() const { return port_; }
    // Outside 0 to 65535 the port becomes 0, "no port".
    void setPort(int port) { port_ = (port >= 0 && port <= 65535) ? port : 0; }
    Authority& clearAuthority();
    void parseAuthority(const std::string& text);
    // A host holding ':' (an IPv6 literal) is written in brackets so that it
    // reads back as one host.
    void renderAuthority(std::string& out) const;

   private:
    std::string host_;
    int32_t port_ = 0;
  };

  class URI_Path : public StringVector {
   public:
    bool isRooted() const { return rooted_; }
    void setRooted(bool rooted) { rooted_ = rooted; }
    void clearPath() { clear(); }
    void parsePath(const char* from, const char* to);
    void renderPath(std::string& out, bool encode) const;

   private:
    bool rooted_ = true;
  };

  class QueryString {
   public:
    int getQueryCount() const { return keys_.size(); }
    const std::string& getQueryKey(int i) const { return keys_.fetch(i); }
    const std::string& getQueryValue(int i) const { return values_.fetch(i); }
    int findCasedKey(const char* key) const;
    int findCasedKey(const std::string& key) const;
    bool findCasedValue(std::string& out, const char* key) const;
    bool findCasedValue(std::string& out, const std::string& key) const;
    void addQueryPair(const std::string& key, const std::string& value);
    void clearQuery();
    // A null `to` reads up to the terminating zero of `from`.
    void parseQuery(const char* from, const char* to);
    void renderQuery(std::string& out) const;

   private:
    StringVector keys_;
    StringVector values_;
  };

  bool doParse(const std::string& text);
  // A negative `len` reads up to the terminating zero.
  bool doParse(const char* text, int len);

  const std::string& getScheme() const { return scheme_; }
  void setScheme(const QVSTR& scheme) { normalize_scheme(scheme_, scheme); }
  static void normalize_scheme(std::string& out, const QVSTR& in);

  Authority& authority() { return authority_; }
  const Authority& authority() const { return authority_; }
  URI_Path& path() { return path_; }
  const URI_Path& path() const { return path_; }
  QueryString& query() { return query_; }
  const QueryString& query() const { return query_; }
  const std::string& getFragment() const { return fragment_; }

  void parseHierarchyPart(const char* from, const char* to);
  void renderURI(std::string& out) const;

 private:
  std::string scheme_;
  Authority authority_;
  URI_Path path_;
  QueryString query_;
  std::string fragment_;
};
