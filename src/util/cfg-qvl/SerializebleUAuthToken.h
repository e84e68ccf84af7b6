// User authentication tokens: the device's own token, which the protocol
// thread sends to the peers in UPDATE packets, and the token each peer sent
// us, verified against the manager's certificate and kept per peer UID.
//
// Serialized form (the payload of QVL_UAUTH_TOKEN): "1" LF token LF
// signature LF NUL for a token with permission; a token without one has
// no form that is handed out. Neither text can hold white space.
//
// Lock order: the plug-in lock, then s_mtx, then the policy cache's lock.
// Nothing here takes the plug-in lock while it holds s_mtx.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"

class HipConfigPlugin;
class JsonArray;
class JsonHash;
class M2OverlayConfig;
struct qvl_uauth_token;

class SerializebleUAuthToken {
 public:
  SerializebleUAuthToken() = default;
  SerializebleUAuthToken(const SerializebleUAuthToken&) = delete;
  SerializebleUAuthToken& operator=(const SerializebleUAuthToken&) = delete;

  // Writes the serialized form; false (after "0" LF) without permission.
  bool serializeToStream(std::ostream& out) const;
  // Reads uath_allowed and, with it, token and signature; uath_allowed.
  bool deserializeFromStream(std::istream& in);
  // False for no bytes; otherwise reads them as deserializeFromStream does.
  bool populateFromBuffer(const uint8_t* data, uint64_t length);
  // Fills ts, timeout, user and hit from the token text; false when it is
  // no JSON object or a required member is 0 or empty.
  bool parseJsonToken();
  // An SHA-256 signature (base64 text) over the data, made with the key of
  // the manager's certificate "rvmp.pem".
  static bool validateDirigonSignature(const uint8_t* data, uint64_t dataLength, const uint8_t* signature,
                                       uint64_t signatureLength);
  // A peer's serialized token: well formed, not expired, signed by the manager.
  bool verifyPeerUAuthToken(const uint8_t* data, int length);
  // The token data the agent sends ("success", "fullname", "username",
  // "token", "signature").
  void updateFromJson(const JsonHash& data);
  bool updateBuffer();
  // Copies the serialized form when it fits `capacity`; the bytes copied.
  uint64_t getBuffer(uint8_t* out, uint64_t capacity) const;

  // The own token: a new one from the agent's data ("success" true), or
  // none; every cached policy decision is dropped either way.
  static void updateCurrentUAuthToken(HipConfigPlugin& plugin, const JsonHash& data, bool fromAgent);
  // A fresh copy of the own token's form into `out` (its data is released
  // and malloc'd again); false without an own token or permission.
  static bool getCurrentUauthToken(qvl_uauth_token* out);
  // As getCurrentUauthToken, once per new own token.
  static bool getUpdatedUauthToken(qvl_uauth_token* out);
  // Stores the peer's token (null: an empty entry) and drops the cached
  // decisions of the HITs it replaces or brings.
  static void setPeerToken(HipConfigPlugin& plugin, const std::string& uid,
                           std::shared_ptr<SerializebleUAuthToken> token);
  static bool hasTokenForPeer(const std::string& uid);
  static bool hasValidUserForPeer(const std::string& uid, std::string& user);
  // For the own UID the own token's permission, else hasValidUserForPeer.
  static bool isUAuthOkayForPeer(const std::string& uid);
  static std::string basicUauthTokenInfo();
  static std::string basicTokenInfo(const std::string& uid);
  // Drops the entries of peers that no longer require authentication, the
  // empty and the expired ones, and writes "uauth_peer_tokens". The caller
  // holds the plug-in lock.
  static void houseKeeping(HipConfigPlugin& plugin, const std::shared_ptr<M2OverlayConfig>& config);
  // Tells a registered front end what changed since the last pass; takes
  // no lock.
  static void frontEndHouseKeeping();
  static std::string getOwnUAuthStatusJson(HipConfigPlugin& plugin);
  static std::unique_ptr<JsonArray> getPeersAuthStatusListJson(HipConfigPlugin& plugin);
  static std::map<std::string, int> getUpdatedTunnels();

  // The serialized form with a zero byte behind it; null when empty.
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t buffer_len = 0;
  std::string username;
  bool uath_allowed = false;
  std::string signature;
  std::string token;
  std::string user;
  int64_t timeout = 0;
  int64_t ts = 0;
  std::string hit;
  bool updated = false;

  static qvl::RecursiveMutex s_mtx;
  static std::unique_ptr<SerializebleUAuthToken> own_uauth_token GUARDED_BY(s_mtx);
  // By peer UID; a null pointer is an empty entry.
  static std::map<std::string, std::shared_ptr<SerializebleUAuthToken>> peer_tokens GUARDED_BY(s_mtx);
  static std::map<std::string, int> updatedTunnels GUARDED_BY(s_mtx);
  static std::atomic<bool> inform_frontend_about_self;
  static std::atomic<bool> inform_frontend_about_peers;
};
