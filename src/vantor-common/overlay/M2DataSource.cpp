/*
 * Answers channel lookups with pointers into one JSON object, so the results must not outlive it.
 */
#include "vantor-common/overlay/M2DataSource.h"

#include "vantor-common/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"

const JsonHash* M2JsonDataSource::getChannel(const std::string& name) const {
  if (root_ == nullptr) return nullptr;
  const JsonNode* node = root_->get(name);
  return node == nullptr ? nullptr : node->asObject();
}

std::map<std::string, const JsonNode*> M2JsonDataSource::matchChannels(const std::string& type,
                                                                       const std::string& attribute) const {
  // Without a root there are no channels; both lookups then answer empty instead of failing.
  if (root_ == nullptr) return {};
  return M2Utils::queryChannels(*root_, type, std::string(), attribute);
}
