/*
 * Finds the managers a device may connect to, and holds the helpers for channel names and peer
 * keys that go with that connection. Server candidates are appended to one caller-owned list,
 * first from a static file or else DNS SRV records, then from a cached file, so earlier sources
 * stay ahead of later ones. Channel names have the form type:id:attribute; they are built, split
 * and matched here as plain text, and the matcher also serves as the filter for JSON queries. The
 * key helpers turn a peer's IPv6 address into a file path and read or fingerprint key files,
 * reporting failure as an empty string. The functions keep no state of their own between calls.
 */
#include "vantor-common/conn/M2Utils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/core/StringUtils.h"
#include "vantor-common/qvl-basic/core/TextConversions.h"
#include "vantor-common/qvl-basic/crypto/CryptoUtils.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/dns/DNSRR.h"
#include "vantor-common/qvl-basic/dns/DNSResolv.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"
#include "vantor-common/qvl-basic/os/OSUtils.h"
#include "vantor-common/qvl-basic/state/GlobalState.h"

const std::string M2Utils::EMPTY_STRING;

namespace {

constexpr int kSrvType = 33;

// Compares the URI text alone, so the same server written in two ways counts as two.
bool listed(const std::list<MapServerInfo>& servers, const std::string& uri) {
  for (const auto& s : servers)
    if (s.getUri() == uri) return true;
  return false;
}

// Matches by prefix so that numbered keys such as map_uri2 fall in the class of map_uri. No prefix
// in the table begins another, so their order does not affect the result. An unknown key gives -1.
int classOfKey(const std::string& key) {
  static const std::pair<const char*, int> prefixes[] = {{"map_shared_uri", M2Utils::MAP_SHARED},
                                                         {"map_uri", M2Utils::MAP_URI},
                                                         {"m2_uri", M2Utils::M2_URI},
                                                         {"map_master_uri", M2Utils::MAP_MASTER},
                                                         {"map_standby_uri", M2Utils::MAP_STANDBY}};
  for (const auto& [prefix, cls] : prefixes)
    if (key.compare(0, std::strlen(prefix), prefix) == 0) return cls;
  return -1;
}

}  // namespace

// A static file with content rules out DNS altogether, while an empty one counts as absent. The
// cached file is read in either case. Entries already in `servers` are kept, as everything here
// appends.
void M2Utils::lookupMapServers(std::list<MapServerInfo>& servers, bool allowDns) {
  const std::string staticFile = DeviceUtils::getConfigPath("mapconfig.static");
  if (FileUtils::fileExists(staticFile) && FileUtils::getFileSize(staticFile) > 0) {
    loadConfig(staticFile, servers);
  } else if (allowDns && DeviceUtils::getProductType() != "yrd") {
    std::vector<std::string> domains;
    getDefaultDomains(domains, "/etc/resolv.conf");
    std::vector<std::string> names;
    // The domain example.com is asked for as _ifmap._tcp.example.com.
    for (const auto& d : domains) names.push_back("_ifmap._tcp." + d);
    std::vector<DNSRR> records;
    // Cleared even when no query follows, so that lastFailure() below cannot report an earlier
    // look-up.
    DNSResolv::clearLastFailure();
    if (!names.empty()) {
      std::unique_ptr<DNSResolv> resolver = DNSResolv::createResolver();
      if (resolver) records = resolver->query(names, std::vector<int>{kSrvType}, kDnsTimeoutUsec);
    }
    // Records may come back invalid or of another type; if no valid SRV record is among them, the
    // look-up is logged as failed even though `records` is not empty.
    const bool answered = std::any_of(records.begin(), records.end(), [](const DNSRR& rr) {
      return rr.isValid() && rr.getType() == kSrvType;
    });
    if (!answered) {
      std::string queried;
      for (const auto& name : names) {
        if (!queried.empty()) queried += ',';
        queried += name;
      }
      const DNSResolv::Failure failure = DNSResolv::lastFailure();
      std::string outcome = failure.outcome.empty() ? "no answer" : failure.outcome;
      // Nothing was asked in this case, so the missing domain replaces whatever outcome was set
      // above.
      if (names.empty()) outcome = "no domain: none in \"domain_name\" nor in /etc/resolv.conf";
      m2conn_detail::logLookupFailure("Manager not found by DNS SRV", queried, failure.servers,
                                      failure.noResolvConf, outcome);
    }
    // With no records at all, the state file keeps what an earlier look-up wrote. It is removed
    // only when records came back and the list is still empty after them.
    if (!records.empty()) {
      appendSrvRecords(records, servers);
      const std::string stateFile = DeviceUtils::getStatePath("dns_srv");
      if (!servers.empty()) {
        std::ostringstream text;
        int n = 0;
        for (const auto& s : servers) {
          text << "map_uri";
          // The first key has no number: two servers give map_uri and map_uri2, both of which
          // classOfKey accepts.
          if (++n > 1) text << n;
          text << '=' << s.getUri() << '\n';
        }
        FileUtils::writeFile(stateFile, text.str(), true);
      } else {
        FileUtils::removeFile(stateFile);
      }
    }
  }
  // Read last, so cached servers end up behind those found above; loadConfig leaves out URIs
  // already listed.
  const std::string cached = DeviceUtils::getConfigPath("mapconfig.cached");
  if (FileUtils::fileExists(cached)) loadConfig(cached, servers);
}

// Returns how many servers were added, not how many records were seen. Records are taken in the
// order given, without a check for duplicates; the priority is passed on for others to use and the
// weight is dropped.
size_t M2Utils::appendSrvRecords(const std::vector<DNSRR>& records, std::list<MapServerInfo>& servers) {
  size_t added = 0;
  for (const auto& rr : records) {
    QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_TRACE, "M2Utils::lookupMapServers")
        .add("result", rr.toString(0));
    if (!rr.isValid() || rr.getType() != kSrvType) continue;
    try {
      auto [priority, weight, port, target] = rr.getSRV();
      (void)weight;
      servers.emplace_back(target, port, priority);
      ++added;
    } catch (const std::exception& e) {
      // One bad answer must not cost the others, nor the connection thread.
      QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_WARN, "M2Utils skipping malformed SRV record")
          .add("name", rr.getName())
          .add("error", e.what());
    }
  }
  return added;
}

// The device's own domain goes in first and so is queried first. If it is a.example and the
// resolver file says "search a.example b.example", only b.example is added after it.
void M2Utils::getDefaultDomains(std::vector<std::string>& domains, const std::string& resolverFile) {
  std::string own;
  if (DeviceUtils::readFile1(DeviceUtils::getConfigPath("domain_name"), own) && !own.empty())
    domains.push_back(own);
  std::ifstream in(resolverFile);
  if (!in) {
    QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_ERROR, "no /etc/resolv.conf found")
        .add("file", resolverFile);
    // The device's own domain, if there is one, is already in the list and stays usable.
    return;
  }
  std::string line;
  // getline also yields a last line that has no line end.
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    split_string_by_ws(line, words);
    if (words.empty() || (words[0] != "domain" && words[0] != "search")) continue;
    for (size_t k = 1; k < words.size(); ++k) {
      if (std::find(domains.begin(), domains.end(), words[k]) != domains.end()) continue;
      QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_TRACE, "M2Utils adding domain").add("domain", words[k]);
      domains.push_back(words[k]);
    }
  }
}

void M2Utils::loadConfig(const std::string& path, std::list<MapServerInfo>& servers) {
  ConfigUtils::Values values;
  if (!ConfigUtils::getConfig(path, values, '=')) return;
  std::set<std::string> seen;
  std::multimap<int, std::string> byClass;
  for (const auto& [key, value] : values) {
    // Within one file a value counts once, and the first key that carries it decides its class.
    if (!seen.insert(value).second) continue;
    const int cls = classOfKey(key);
    if (cls >= 0) byClass.emplace(cls, value);
  }
  MapServerInfo entry;
  entry.setPriority(0);
  // The multimap yields URIs by ascending class number rather than in file order; within a class
  // they keep the order in which they were inserted.
  for (const auto& [cls, uri] : byClass) {
    entry.setUri(uri);
    // Pushed before the duplicate test, so a map_uri that an earlier source already listed is
    // still published.
    if (cls == MAP_URI) globalstate_push_string("dirigon.url", uri);
    if (!listed(servers, uri)) servers.push_back(entry);
  }
}

// Opening with "w" discards the old content, so the file ends up with this single server under a
// key that loadConfig reads as MAP_URI. A failed open is only logged, and the caller is not told.
void M2Utils::saveConfig(const std::string& path, const std::string& uri) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_ERROR,
            "failed to save MAP configuration - file open failed")
        .add("file", path);
    return;
  }
  std::fprintf(f, "map_uri=%s\n", uri.c_str());
  std::fflush(f);
  std::fclose(f);
}

// Nothing is escaped: parseChannel can recover the parts only if type and id contain no colon.
// "peer", "17" and "attributes" give peer:17:attributes.
std::string M2Utils::makeChannel(const std::string& type, const std::string& id,
                                 const std::string& attribute) {
  return type + ":" + id + ":" + attribute;
}

std::string M2Utils::makeChannel(const std::string& type, long id, const std::string& attribute) {
  return makeChannel(type, std::to_string(id), attribute);
}

std::string M2Utils::makeVantorChannel(const std::string& attribute) {
  return makeChannel("vantor", DeviceUtils::getQTF_UID(), attribute);
}

std::string M2Utils::makePeerAttributesChannel(const std::string& id) {
  return makeChannel("peer", id, "attributes");
}
std::string M2Utils::makePeerAttributesChannel(int id) {
  return makeChannel("peer", static_cast<long>(id), "attributes");
}
std::string M2Utils::makeOverlayAttributesChannel(const std::string& id) {
  return makeChannel("overlay", id, "attributes");
}
std::string M2Utils::makeOverlayAttributesChannel(int id) {
  return makeChannel("overlay", static_cast<long>(id), "attributes");
}
std::string M2Utils::makeDeviceGroupAttributesChannel(const std::string& id) {
  return makeChannel("device_group", id, "attributes");
}
std::string M2Utils::makeDeviceGroupAttributesChannel(int id) {
  return makeChannel("device_group", static_cast<long>(id), "attributes");
}

// More lenient than parseChannel, as the attribute may be missing: peer:17:attributes and peer:17
// both give 17. Without any colon the result is empty.
std::string M2Utils::getChannelID(const std::string& name) {
  const size_t first = name.find(':');
  if (first == std::string::npos) return {};
  const size_t second = name.find(':', first + 1);
  if (second == std::string::npos) return name.substr(first + 1);
  return name.substr(first + 1, second - first - 1);
}

long M2Utils::parseChannelID(const std::string& name) {
  return parseID(getChannelID(name));
}

// 0 stands for failure as well as for a real zero. "17x" gives 0 because only two of its three
// characters are used, and empty or out-of-range text makes stol throw, which also ends in 0.
// Leading blanks and a sign are accepted, as stol allows them.
long M2Utils::parseID(const std::string& text) {
  try {
    size_t used = 0;
    const long value = std::stol(text, &used, 10);
    return used == text.size() ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Splits at the first two colons, so a:b:c:d leaves c:d as the attribute. An empty id is accepted.
// On false, `type` may already have been overwritten, so callers should use the outputs only after
// true.
bool M2Utils::parseChannel(const std::string& name, std::string& type, std::string& id,
                           std::string& attribute) {
  const size_t first = name.find(':');
  if (first == std::string::npos) return false;
  type = name.substr(0, first);
  if (first + 1 >= name.size()) return false;
  const size_t second = name.find(':', first + 1);
  if (second == std::string::npos) return false;
  id = name.substr(first + 1, second - first - 1);
  attribute = name.substr(second + 1);
  return true;
}

// True means the name had three parts, not that the id was a number: peer:abc:attributes succeeds
// with id 0. On false `id` is left untouched.
bool M2Utils::parseChannel(const std::string& name, std::string& type, long& id, std::string& attribute) {
  std::string text;
  if (!parseChannel(name, type, text, attribute)) return false;
  id = parseID(text);
  return true;
}

// An empty argument matches anything. Prefix and suffix are compared as raw text, so the prefix
// "peer" also accepts a type that merely begins with it.
bool M2Utils::match_channel_name(const std::string& name, const std::string& prefix,
                                 const std::string& middle, const std::string& suffix) {
  if (!prefix.empty() && name.compare(0, prefix.size(), prefix) != 0) return false;
  if (!suffix.empty() &&
      (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0))
    return false;
  // The colons make the middle match a whole part: 17 is found in peer:17:attributes but not in
  // peer:117:attributes.
  if (!middle.empty()) return name.find(":" + middle + ":") != std::string::npos;
  return true;
}

bool M2Utils::match_channel_name(const std::string& name, const std::string& prefix, long middle,
                                 const std::string& suffix) {
  // The number always becomes non-empty text, so 0 looks for ":0:" and is no wildcard here.
  return match_channel_name(name, prefix, std::to_string(middle), suffix);
}

std::map<std::string, const JsonNode*> M2Utils::queryChannels(const JsonNode& node, const std::string& prefix,
                                                              const std::string& middle,
                                                              const std::string& suffix) {
  return node.query([&](const std::string& n) { return match_channel_name(n, prefix, middle, suffix); });
}

std::map<std::string, JsonNode*> M2Utils::queryChannels(JsonNode& node, const std::string& prefix,
                                                        const std::string& middle,
                                                        const std::string& suffix) {
  return node.query([&](const std::string& n) { return match_channel_name(n, prefix, middle, suffix); });
}

// The name is rendered from the address bytes, not from the text given, so different spellings of
// one IPv6 address lead to the same file. Text that is no IPv6 address gives an empty name.
std::string M2Utils::makePeerPublicKeyFilename(const std::string& hit) {
  const IPAddress address(hit);
  if (!address.isValid() || address.addressFamily() != AF_INET6) return {};
  const std::string bytes = address.toByteString();
  std::string out;
  render_bytes(out, bytes.data(), static_cast<int>(bytes.size()), true, '\0');
  return out;
}

// For a `hit` that is not an IPv6 address the file name is empty, and the path ends at the
// separator.
std::string M2Utils::makePeerPublicKeyPath(const std::string& hit) {
  return DeviceUtils::getConfigPath("peer_public_keys") + OSUtils::pathSeparator() +
         makePeerPublicKeyFilename(hit);
}

// An empty result covers a bad address, an unreadable file and an empty file alike.
std::string M2Utils::loadPublicKey(const std::string& hit) {
  std::string text;
  if (!DeviceUtils::readFile1(makePeerPublicKeyPath(hit), text)) return {};
  return text;
}

std::string M2Utils::getFingerprint(const std::string& pemPath) {
  if (!FileUtils::fileExists(pemPath)) {
    QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "PEM file not found").add("path", pemPath);
    return {};
  }
  const int64_t size = FileUtils::getFileSize(pemPath);
  // Tested before reading, so an oversized file is never loaded; one of exactly kMaxPemBytes still
  // passes.
  if (size > kMaxPemBytes) {
    QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "PEM file too large")
        .add("path", pemPath)
        .addInt("size", static_cast<long>(size))
        .addInt("max", static_cast<long>(kMaxPemBytes));
    return {};
  }
  std::string pem;
  if (!DeviceUtils::readFile1(pemPath, pem)) {
    QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_DEBUG, "Could not read PEM file").add("path", pemPath);
    return {};
  }
  std::string hash;
  // A non-zero return means failure; clearing drops anything left in `hash`, so callers see the
  // same empty string as for a missing file.
  if (CryptoUtils::getFingerprint(pem, hash) != 0) hash.clear();
  QVL_LOG(m2conn_detail::logsrc(), QVL_LOGLEVEL_TRACE, "M2Utils::getFingerprint - SHA-1")
      .add("path", pemPath)
      .add("hash", hash);
  return hash;
}

bool M2Utils::isBypassDevice(const JsonNode* device) {
  // The null test comes first, so a missing device is reported as not bypassed instead of being
  // dereferenced.
  return device != nullptr && device->getIntValue("peer_id") == 0;
}
