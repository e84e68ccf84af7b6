// What one cached policy or device refers to: the names of the channels a
// caller holding the entry needs besides it.
#pragma once

#include <functional>
#include <set>
#include <string>

class JsonHash;
class JsonNode;

namespace M2 {

class M2Channels {
 public:
  virtual ~M2Channels() = default;

  // fn(key, value) for each member with a value, in key order.
  static void channelForEachKey(const JsonHash* data,
                                const std::function<void(const std::string& key, const JsonNode* value)>& fn);
  // The policy's overlay and device groups; nothing for a policy without a
  // positive overlay id. `channel` is not read.
  static void collectPolicyRelations(const std::string& channel, const JsonNode* policy,
                                     std::set<std::string>& out);
  // The attributes channel of the peer owning the device, if it has one.
  static void collectDeviceRelations(const std::string& channel, const JsonNode* device,
                                     std::set<std::string>& out);
};

}  // namespace M2
