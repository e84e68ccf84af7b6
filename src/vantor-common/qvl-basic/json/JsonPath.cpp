// Path queries: "a/b" walks members, "[...]" filters array elements by index
// ("[0]"), by member text ("[role=device]") or not at all ("[*]", "[x=*]").
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// Gives path.size() through stepEnd's scan when none of these follows, so a caller must compare
// with the size before indexing.
bool isStepEnd(char c) {
  return c == '/' || c == '[' || c == ']';
}

size_t stepEnd(const std::string& path, size_t from) {
  while (from < path.size() && !isStepEnd(path[from])) ++from;
  return from;
}

// Reads the leading integer only, so "2x" still means index 2. Text without a number, a negative
// number or one above INT_MAX matches no element.
bool indexMatches(const std::string& term, size_t index) {
  const char* s = term.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s || errno == ERANGE || v < 0 || v > INT_MAX) return false;
  return static_cast<size_t>(v) == index;
}

// Without "=" the term is an index; otherwise it splits at the first "=", so "a=b=c" compares
// member "a" with the text "b=c". "x=*" is decided before the member is looked up, so an element
// lacking x passes too.
bool termMatches(const std::string& term, const JsonNode& element, size_t index) {
  if (term.empty() || term == "*") return true;
  size_t eq = term.find('=');
  if (eq == std::string::npos) return indexMatches(term, index);
  std::string value = term.substr(eq + 1);
  if (value == "*") return true;
  return element.getValue(term.substr(0, eq)) == value;
}

// Walks the path recursively: key and filter each consume one step and hand on the rest, and
// designate records a node once the path is used up. Holds the path by reference, so the path must
// outlive the walk.
class PathWalk {
 public:
  PathWalk(const std::string& path, std::vector<const JsonNode*>* out) : path_(path), out_(out) {}

  // Takes the path from `pos` as a fresh start: "/" a key step, "[" a filter
  // step, anything else a key step starting there.
  const JsonNode* start(const JsonNode* node, size_t pos) {
    if (pos >= path_.size()) return designate(node);
    char c = path_[pos];
    if (c == '/' || c == '[') {
      // A lone "/" or "[" at the end designates the node itself.
      if (pos + 1 == path_.size()) return designate(node);
      return c == '/' ? key(node, pos + 1) : filter(node, pos);
    }
    return key(node, pos);
  }

  const JsonNode* last() const { return last_; }

 private:
  const JsonNode* designate(const JsonNode* node) {
    if (out_ != nullptr) out_->push_back(node);
    last_ = node;
    return node;
  }

  // For "a[0]/b" this looks up "a" and hands over to filter at the "["; the chosen element comes
  // back through start, which looks up "b".
  const JsonNode* key(const JsonNode* node, size_t from) {
    size_t end = stepEnd(path_, from);
    const JsonNode* found = node->get(path_.substr(from, end - from));
    if (found == nullptr) return nullptr;
    // A trailing "/", "[" or "]" is ignored.
    if (end + 1 >= path_.size()) return designate(found);
    if (path_[end] == '/') return key(found, end + 1);
    return filter(found, end);
  }

  // `at` is on the "[" (or a "]" read as one).
  const JsonNode* filter(const JsonNode* node, size_t at) {
    // "/" and "[" end this scan as well, so a filter with either inside its brackets gives null.
    size_t close = stepEnd(path_, at + 1);
    if (close >= path_.size() || path_[close] != ']') return nullptr;
    const JsonArray* array = node->asArray();
    if (array == nullptr) return nullptr;

    std::vector<std::string> terms;
    size_t from = at + 1;
    while (from < close) {
      size_t comma = path_.find(',', from);
      // A comma beyond the closing bracket belongs to a later filter.
      if (comma == std::string::npos || comma > close) comma = close;
      terms.push_back(path_.substr(from, comma - from));
      from = comma + 1;
    }

    bool endsPath = close + 1 == path_.size();
    const JsonNode* first = nullptr;
    size_t index = 0;
    for (const JsonNode* element : *array) {
      bool match = true;
      // The terms are joined by "and": "[a=1,b=2]" needs both. "[]" has no terms and lets each
      // element through.
      for (const std::string& term : terms) {
        if (!termMatches(term, *element, index)) {
          match = false;
          break;
        }
      }
      // Counted before a mismatch is skipped, so an index is the position in the whole array, not
      // among the matches.
      ++index;
      if (!match) continue;
      // An element that passes the filter but lacks the rest of the path gives null, and the loop
      // tries the next one. Without a list the first hit ends the search.
      const JsonNode* found = endsPath ? designate(element) : start(element, close + 1);
      if (found != nullptr && first == nullptr) {
        first = found;
        if (out_ == nullptr) return first;
      }
    }
    return first;
  }

  const std::string& path_;
  std::vector<const JsonNode*>* out_;
  const JsonNode* last_ = nullptr;
};

}  // namespace

const JsonNode* JsonNode::find(const std::string& path, std::vector<const JsonNode*>* out) const {
  PathWalk walk(path, out);
  const JsonNode* first = walk.start(this, 0);
  // Taken from the walk and not from the list, which may hold nodes from before this call.
  return out == nullptr ? first : walk.last();
}

const JsonNode* JsonNode::dig(const std::string& path) const {
  return find(path, nullptr);
}

int JsonNode::digAll(const std::string& path, std::vector<const JsonNode*>& out) const {
  // find only appends, so results of an earlier query must go first.
  out.clear();
  find(path, &out);
  return static_cast<int>(out.size());
}

std::string JsonNode::digValue(const std::string& path) const {
  const JsonNode* node = dig(path);
  return node == nullptr ? std::string() : node->getValue();
}

const JsonHash* JsonNode::digObject(const std::string& path) const {
  const JsonNode* node = dig(path);
  const JsonHash* hash = node == nullptr ? nullptr : node->asObject();
  // Callers get a shared empty object instead of null, so they must not delete the result.
  return hash == nullptr ? &JsonHash::EMPTY_HASH : hash;
}

// The reference points into the tree or to a static string, so it is good only while the node
// lives.
const std::string& JsonNode::digStringValue(const std::string& path) const {
  const JsonNode* node = dig(path);
  const JsonString* s = node == nullptr ? nullptr : node->asStringValue();
  return s == nullptr ? JsonUtil::EMPTY_STRING : s->getStr();
}

bool JsonNode::digBoolValue(const std::string& path) const {
  const JsonNode* node = dig(path);
  const JsonBool* b = node == nullptr ? nullptr : node->asBoolValue();
  return b != nullptr && b->value();
}

// Gives -1 when the path leads nowhere or to another kind of node; a number whose text is not a
// whole integer gives 0 from longValue instead.
long JsonNode::digLongValue(const std::string& path) const {
  const JsonNode* node = dig(path);
  const JsonNum* n = node == nullptr ? nullptr : node->asNumValue();
  return n == nullptr ? -1 : n->longValue();
}
