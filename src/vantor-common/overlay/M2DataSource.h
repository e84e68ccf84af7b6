// Where the overlay configuration reads the manager's channels from.
#pragma once

#include <map>
#include <string>

class JsonNode;
class JsonHash;

class M2DataSource {
 public:
  virtual ~M2DataSource() = default;
  // The named channel's object, or null.
  virtual const JsonHash* getChannel(const std::string& name) const = 0;
  // Every channel whose name begins with `type` and ends with `attribute`,
  // by name.
  virtual std::map<std::string, const JsonNode*> matchChannels(const std::string& type,
                                                               const std::string& attribute) const = 0;
};

// Channels as the members of one JSON object, which the caller keeps.
class M2JsonDataSource : public M2DataSource {
 public:
  explicit M2JsonDataSource(const JsonHash* root) : root_(root) {}
  const JsonHash* getChannel(const std::string& name) const override;
  std::map<std::string, const JsonNode*> matchChannels(const std::string& type,
                                                       const std::string& attribute) const override;

 private:
  const JsonHash* root_;
};
