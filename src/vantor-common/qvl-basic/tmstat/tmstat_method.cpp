// The "tmstat_query" method and the text dump of every table of a scope.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace tmstat {
namespace {

constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

std::shared_ptr<BasicLog::Source> methodLogSource() {
  static auto src = BasicLog::make_logsource_instance("vncommon");
  return src;
}

// Integers come out whole: a double would lose all but 53 bits.
JsonNode* cell(const tmcol& col, const void* row) {
  const void* field = static_cast<const char*>(row) + col.offset;
  switch (col.type) {
    case TMCOL_TYPE_SIGNED:
      return new JsonNum(std::to_string(tmcol_signed(&col, field)));
    case TMCOL_TYPE_UNSIGNED:
      return new JsonNum(std::to_string(tmcol_unsigned(&col, field)));
    case TMCOL_TYPE_FLOAT:
      return new JsonNum(tmcol_number(&col, field));
  }
  // Types without a case above, such as text and time, go out as the string that cellText makes of
  // them.
  return new JsonString(cellText(col, row));
}

// Drops the handles before the array that lists them. The array belongs to the segment's
// environment, so the segment must still exist: callers do this before their view goes out of
// scope.
void freeRows(tmsegment* segment, tmrow** rows, unsigned count) {
  for (unsigned i = 0; i < count; ++i) tmrow_drop(rows[i]);
  segment->env->free(segment->env, rows);
}

// A name the caller may choose inside the folder, and nothing beyond it.
bool bareFileName(const std::string& name) {
  // A NUL is refused because c_str() would end the path there: "x", NUL, "y" would open "x". The
  // ".." test is a plain substring search, so "a..b" is refused too.
  return name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

QueryReply writeToFile(tmstore* store, const std::string& name) {
  if (!bareFileName(name)) return {kInvalidParams, "write_to_file must be a bare file name"};
  // The working text may name a file ("…/vantor.conf"): its folder is meant.
  const std::string where = DeviceUtils::determineWorkingDir();
  const size_t slash = where.rfind('/');
  // The part up to the last slash is kept: "/a/b/vantor.conf" gives "/a/b/" plus the name. A
  // folder must therefore end in a slash, and text without one leaves the name relative to the
  // current directory.
  const std::string path = (slash == std::string::npos ? std::string() : where.substr(0, slash + 1)) + name;
  // O_NOFOLLOW makes the open fail when the name is already a symbolic link, so the dump can't
  // land in a file elsewhere.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return {kInternalError, "can't open " + path + ": " + strerror(errno)};
  std::ostringstream dump;
  dumpScope(store, dump, "");
  const std::string text = dump.str();
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text: if 4096 of 10000 bytes go out, the next round starts
    // at byte 4096 with 5904 left.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // Saved before close, which may overwrite errno; the message uses this value when the text was
  // cut short and close's own error otherwise.
  const int err = errno;
  if (close(fd) < 0 || done < text.size())
    return {kInternalError, "can't write " + path + ": " + strerror(done < text.size() ? err : errno)};
  return {0, "{\"ready\":true}"};
}

std::set<std::string> selection(const JsonArray* select) {
  std::set<std::string> names;
  // A missing list and an empty one both give an empty set, which answerQuery takes to mean every
  // column.
  if (select)
    for (const JsonNode* e : *select) names.insert(e->getValue());
  return names;
}

}  // namespace

QueryReply answerQuery(tmstore* store, const JsonNode* paramsNode) {
  const JsonHash* params = paramsNode ? paramsNode->asObject() : nullptr;
  if (!params) return {kInvalidParams, "missing params"};
  const std::string& file = params->getStringValue("write_to_file");
  // A file name takes precedence: table, scope, limit and the other members are then ignored, and
  // the dump covers the tables of "public".
  if (!file.empty()) return writeToFile(store, file);
  std::string table = params->getStringValue("table");
  if (table.empty()) table = ".table";
  std::string scope = params->getStringValue("scope");
  if (scope.empty()) scope = "public";
  const int limit = params->getIntValue("limit");
  int offset = params->getIntValue("offset");
  const std::set<std::string> select = selection(params->getArrayValue("select"));

  // Optional so that only the subscription sits in the try block while the view lives to the end
  // of the function; the columns and rows below are read through its segment.
  std::optional<SubscriptionSegment> view;
  try {
    view.emplace(store, scope.c_str());
  } catch (const std::runtime_error& e) {
    return {kInternalError, e.what()};
  }
  tmsegment* segment = view->getSegment();
  const tmcol* cols;
  unsigned ncols;
  tmstat_table_info(segment, table.c_str(), &cols, &ncols);
  std::vector<const tmcol*> shown;
  // Columns keep the table's order, not that of "select", and selected names that the table lacks
  // are passed over.
  for (unsigned c = 0; c < ncols; ++c)
    if (select.empty() || select.count(cols[c].name)) shown.push_back(&cols[c]);

  JsonHash result;
  result.add("table", table);
  JsonArray* colsJson = new JsonArray();
  result.add("cols", colsJson);
  for (const tmcol* col : shown) {
    JsonHash* desc = new JsonHash();
    desc->add("name", col->name);
    desc->add("rule", tmcol_rulename(col->rule));
    desc->add("type", tmcol_typename(col->type));
    colsJson->push_back(desc);
  }
  // A limit of 0 asks for the column descriptions alone. Keys are not parsed on this path, so an
  // unreadable key value raises no error here.
  if (limit == 0) return {0, result.toString()};

  std::vector<Name> names;
  std::vector<Value> values;
  if (const JsonHash* keys = params->getObjectValue("keys")) {
    // Walks the table's columns rather than the given keys, so a key that names no column doesn't
    // narrow the query. names[i] and values[i] belong together and must be appended in step.
    for (unsigned c = 0; c < ncols; ++c) {
      const JsonNode* given = keys->get(cols[c].name);
      if (!given) continue;
      Value value(cols[c].size);
      if (tmcol_value(&cols[c], value, given->getValue().c_str()) < 0)
        return {kInvalidParams, std::string("can't parse ") + cols[c].name + ": '" + given->toString() + "'"};
      names.emplace_back(cols[c].name);
      values.push_back(value);
    }
  }
  tmrow** rows;
  unsigned count;
  // The casts read the two vectors as plain arrays of pointers, so Name and Value must each be
  // laid out as exactly one pointer; adding a member to either breaks this call.
  if (tmstat_query(segment, table.c_str(), unsigned(names.size()),
                   reinterpret_cast<const char* const*>(names.data()),
                   reinterpret_cast<const void* const*>(values.data()), &rows, &count) < 0)
    return {kInternalError, std::string("tmstat_query: ") + strerror(errno)};
  JsonArray* rowsJson = new JsonArray();
  result.add("rows", rowsJson);
  // Offset is used up before limit: with 5 rows, offset 1 and limit 2, row 0 is skipped, rows 1
  // and 2 go out and `left` reaches 0. A negative limit is never counted down and so means no
  // limit; a negative offset acts as 0.
  int left = limit;
  for (unsigned r = 0; r < count && left != 0; ++r) {
    if (offset > 0) {
      --offset;
      continue;
    }
    JsonArray* line = new JsonArray();
    for (const tmcol* col : shown) line->push_back(cell(*col, tmrow_data(rows[r])));
    rowsJson->push_back(line);
    if (left > 0) --left;
  }
  freeRows(segment, rows, count);
  return {0, result.toString()};
}

// Returns nothing to tell success from failure: when the scope can't be subscribed, `out` stays
// untouched and the log holds the reason.
void dumpScope(tmstore* store, std::ostream& out, const std::string& table) {
  auto src = methodLogSource();
  std::optional<SubscriptionSegment> view;
  try {
    view.emplace(store, "public");
  } catch (const std::runtime_error& e) {
    QVL_LOG(src.get(), QVL_LOGLEVEL_NOTICE, "tmstat subscribe failed").add("error", e.what());
    return;
  }
  if (!table.empty()) {
    view->query(out, table.c_str());
    return;
  }
  tmsegment* segment = view->getSegment();
  const tmcol* nameCol = nullptr;
  const tmcol* cols;
  unsigned ncols;
  tmstat_table_info(segment, ".table", &cols, &ncols);
  // The column is looked up by name so that its offset and size come from the table's own
  // description instead of being fixed here.
  for (unsigned c = 0; c < ncols && !nameCol; ++c)
    if (strcmp(cols[c].name, "name") == 0) nameCol = &cols[c];
  if (!nameCol) {
    QVL_LOG(src.get(), QVL_LOGLEVEL_WARN, "tmstat .table table doesn't contain name column");
    return;
  }
  tmrow** rows;
  unsigned count;
  if (tmstat_query(segment, ".table", 0, nullptr, nullptr, &rows, &count) < 0) {
    QVL_LOG(src.get(), QVL_LOGLEVEL_NOTICE, "tmstat query .table failed").add("error", strerror(errno));
    return;
  }
  for (unsigned r = 0; r < count; ++r) {
    const std::string name = cellText(*nameCol, tmrow_data(rows[r]));
    // These three are left out of a full dump, but a caller can still ask for one by name through
    // the branch above.
    if (name == ".column" || name == ".inode" || name == ".table") continue;
    // The heading is underlined to its own length: "cpu" is followed by "===".
    out << name << '\n' << std::string(name.size(), '=') << "\n\n";
    view->query(out, name.c_str());
  }
  freeRows(segment, rows, count);
}

}  // namespace tmstat
