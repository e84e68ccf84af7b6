/*
 * Holds a list in one of two forms: owned nodes, or a reference-counted text of comma-joined
 * numbers from which nodes are made on demand. Const access by index or iterator goes through
 * makeNodes, which keeps the text as well; push_back, assign and takeAt call unpack first, which
 * drops the text and leaves the nodes. Copying and writing a packed list need no nodes.
 * Destruction and assignment run clear(true), which frees the nodes and gives up the text
 * reference.
 */
#include "vantor-common/qvl-basic/json/JsonArray.h"

#include <algorithm>
#include <ostream>
#include <string_view>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonCopy.h"
#include "vantor-common/qvl-basic/json/JsonWrite.h"

JsonArray::JsonArray(const std::vector<JsonNode*>& nodes) {
  elements_.reserve(nodes.size());
  for (JsonNode* node : nodes) {
    if (node != nullptr) elements_.push_back(node);
  }
}

JsonArray::JsonArray(const std::set<std::string>& texts) {
  elements_.reserve(texts.size());
  for (const std::string& text : texts) elements_.push_back(new JsonString(text));
}

JsonArray* JsonArray::fromNumberTexts(std::string&& joined) {
  auto* array = new JsonArray();
  if (joined.empty()) return array;
  array->packed_ = new Packed;
  // "7,8,9" has two commas, hence a count of 3. The counting has to come before the move, which
  // takes the text away.
  array->packed_->count = 1 + static_cast<size_t>(std::count(joined.begin(), joined.end(), ','));
  array->packed_->text = std::move(joined);
  return array;
}

JsonArray::JsonArray(const JsonArray& other) : JsonNode() {
  copyFrom(other);
}

JsonArray& JsonArray::operator=(const JsonArray& other) {
  if (this != &other) {
    clear(true);
    copyFrom(other);
  }
  return *this;
}

JsonArray::~JsonArray() {
  clear(true);
}

void JsonArray::makeNodes() const {
  if (!textsOnly()) return;
  // Two threads may read one tree at once: the first makes the nodes.
  static qvl::Mutex making;
  qvl::ScopedLock lock(making);
  // Looked at again under the lock, as another thread may have made the nodes while this one
  // waited; a second pass would append them twice.
  if (made_.load(std::memory_order_relaxed)) return;
  elements_.reserve(packed_->count);
  const std::string_view text(packed_->text);
  // With "10,2" the pieces end at 2 and at 4, and `at` becomes 5, past the size, which ends the
  // loop. The <= lets an empty piece after a last comma become a node too, in step with the count.
  for (size_t at = 0; at <= text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    elements_.push_back(new JsonNum(std::string(text.substr(at, comma - at))));
    at = comma + 1;
  }
  // Set last, with release: a thread that reads true through the acquire in textsOnly() also sees
  // the finished elements_.
  made_.store(true, std::memory_order_release);
}

void JsonArray::unpack() {
  makeNodes();
  dropPacked();
}

// Gives up this array's reference, and the last holder deletes the text. elements_ is left alone,
// which is how unpack keeps the nodes it has just made.
void JsonArray::dropPacked() {
  if (packed_ != nullptr && packed_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete packed_;
  packed_ = nullptr;
  made_.store(false, std::memory_order_relaxed);
}

// Expects this array to be empty. A packed source shares its text only, so nodes it has already
// made are not copied and this array makes its own when asked.
void JsonArray::copyFrom(const JsonArray& other) {
  if (other.packed_ != nullptr) {
    other.packed_->refs.fetch_add(1, std::memory_order_relaxed);
    packed_ = other.packed_;
    return;
  }
  elements_.reserve(other.elements_.size());
  for (const JsonNode* node : other.elements_) {
    JsonNode* copy = copyTypedNode(*node);
    // A child that cannot be copied is left out, so the copy may be shorter than its source.
    if (copy != nullptr) elements_.push_back(copy);
  }
}

bool JsonArray::operator==(const JsonNode& other) const {
  if (&other == this) return true;
  if (other.getType() != 2) return false;
  const JsonArray* o = other.cast<JsonArray>();
  if (o == nullptr || o->size() != size()) return false;
  // Numbers are equal by their texts, so two lists of texts by the joined text.
  if (packed_ != nullptr && o->packed_ != nullptr)
    return packed_ == o->packed_ || packed_->text == o->packed_->text;
  makeNodes();
  o->makeNodes();
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (!(*elements_[i] == *o->elements_[i])) return false;
  }
  return true;
}

void JsonArray::serialize(std::ostream& out) const {
  jsonPut(out, '[');
  // The text is written even when nodes were made from it, since any change through unpack would
  // have dropped it.
  if (packed_ != nullptr) {
    jsonWrite(out, packed_->text.data(), static_cast<std::streamsize>(packed_->text.size()));
    jsonPut(out, ']');
    return;
  }
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) jsonPut(out, ',');
    // The walk is bound by memory latency: the elements ahead start loading
    // while this one is written.
    if (i == 0 && elements_.size() > 1) __builtin_prefetch(elements_[1]);
    if (i + 2 < elements_.size()) __builtin_prefetch(elements_[i + 2]);
    elements_[i]->serialize(out);
  }
  jsonPut(out, ']');
}

JsonArray* JsonArray::clone() const {
  return new JsonArray(*this);
}

JsonArray* JsonArray::push_back(JsonNode* node) {
  if (node == nullptr) return this;
  unpack();
  elements_.push_back(node);
  return this;
}

JsonArray* JsonArray::push_back(const std::string& text) {
  return push_back(new JsonString(text));
}

void JsonArray::assign(unsigned int index, JsonNode* node) {
  // Tested before unpacking, so a refused call leaves a packed list packed.
  if (index >= size() || node == nullptr) return;
  unpack();
  // Assigning the element already in place must not delete it.
  if (elements_[index] == node) return;
  delete elements_[index];
  elements_[index] = node;
}

JsonArray::iterator JsonArray::erase(iterator position, bool deleteNode) {
  // The iterator came from begin(), which left no text behind.
  if (deleteNode) delete *position;
  return elements_.erase(position);
}

void JsonArray::clear(bool deleteNodes) {
  if (deleteNodes) {
    for (JsonNode* node : elements_) delete node;
  }
  elements_.clear();
  dropPacked();
}

JsonNode* JsonArray::takeAt(int index) {
  unpack();
  long n = static_cast<long>(elements_.size());
  // With three elements -1 becomes 2, the last one, while -4 becomes -1 and gives null.
  long i = index;
  if (i < 0) i += n;
  if (i < 0 || i >= n) return nullptr;
  JsonNode* node = elements_[i];
  elements_.erase(elements_.begin() + i);
  return node;
}
