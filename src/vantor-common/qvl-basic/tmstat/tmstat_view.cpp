/*
 * Opens a published scope for reading, prints its tables as aligned text and supplies owned keys
 * and values for queries. The view accepts a folder or a single file and holds one segment for
 * either, which query() then reads without caring which it was. Name and Value take their memory
 * from the environment of Singleton, so that environment must still be there when they are
 * destroyed. Rows from a query are dropped one by one and their array is freed through the
 * segment's own environment.
 */
#include "vantor-common/qvl-basic/tmstat/tmstat_view.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace tmstat {

// An exception thrown here skips the destructor, so whatever was opened has to be released before
// the throw.
SubscriptionSegment::SubscriptionSegment(tmstore* store, const char* scope) {
  const std::string path = std::string(store->root) + "/" + scope;
  tmfstat st;
  if (tmstore_status(store, &st, path.c_str()) < 0) throw std::runtime_error("tmstore_status failure");
  if (st.kind == TMSTORE_REGULAR) {
    tmfile* file;
    if (tmstore_openfile(store, &file, path.c_str(), TMSTORE_READ) < 0)
      throw std::runtime_error(std::string("tmstore_openfile ") + scope + " failure");
    tmsegment* member;
    // The size comes from the status call above and must be a nonzero multiple of the store's page
    // size. On failure the file is still ours to close; on success the member segment holds it.
    if (tmfile_subscribe(file, &member, st.size, "", scope) < 0) {
      tmfile_close(file);
      throw std::runtime_error("tmfile_subscribe failure");
    }
    // A subscribed file is read through a union, as a folder's files are.
    tmstat_union(&segment_, store, &member, 1);
    return;
  }
  if (st.kind != TMSTORE_FOLDER) throw std::runtime_error("invalid store");
  // The bare scope is passed, not `path`: the subscription puts the store's root in front by
  // itself.
  if (tmstore_subscribe(store, &segment_, scope) < 0) throw std::runtime_error("tmstore_subscribe failure");
}

SubscriptionSegment::~SubscriptionSegment() {
  if (segment_) tmsegment_free(segment_);
}

// The buffer has one zero byte more than the column's text width, so a text that fills the width
// is still terminated. The string ends at the first zero byte.
std::string cellText(const tmcol& col, const void* row) {
  const unsigned width = tmcol_size(&col);
  std::vector<char> buf(width + 1, 0);
  tmcol_text(&col, buf.data(), buf.data() + width, static_cast<const char*>(row) + col.offset);
  return std::string(buf.data());
}

namespace {

bool rightAligned(uint32_t type) {
  return type == TMCOL_TYPE_SIGNED || type == TMCOL_TYPE_UNSIGNED || type == TMCOL_TYPE_USEC;
}

void pad(std::ostream& out, size_t n, char c) {
  for (size_t i = 0; i < n; ++i) out.put(c);
}

}  // namespace

// Cells are turned into text before anything is printed, because a column's width depends on its
// longest cell. A failed query writes nothing, not even the header.
void SubscriptionSegment::query(std::ostream& out, const char* table) {
  const tmcol* cols;
  unsigned ncols;
  tmstat_table_info(segment_, table, &cols, &ncols);
  tmrow** rows;
  unsigned count;
  if (tmstat_query(segment_, table, 0, nullptr, nullptr, &rows, &count) < 0) return;
  std::vector<std::vector<std::string>> cells(count);
  std::vector<size_t> width(ncols);
  for (unsigned c = 0; c < ncols; ++c) width[c] = strlen(cols[c].name);
  for (unsigned r = 0; r < count; ++r) {
    for (unsigned c = 0; c < ncols; ++c) {
      cells[r].push_back(cellText(cols[c], tmrow_data(rows[r])));
      width[c] = std::max(width[c], cells[r].back().size());
    }
  }
  for (unsigned c = 0; c < ncols; ++c) {
    out << cols[c].name;
    // The width starts at the heading's length and can but grow, so this subtraction does not
    // wrap; the extra 1 is the gap between columns.
    pad(out, width[c] - strlen(cols[c].name) + 1, ' ');
  }
  out << '\n';
  for (unsigned c = 0; c < ncols; ++c) {
    // Key columns are underlined with '=' and the others with '-'.
    pad(out, width[c], cols[c].rule == TMCOL_RULE_KEY ? '=' : '-');
    out << ' ';
  }
  out << '\n';
  for (unsigned r = 0; r < count; ++r) {
    for (unsigned c = 0; c < ncols; ++c) {
      const std::string& cell = cells[r][c];
      // Numbers get their padding in front: "42" in a column of width 5 is printed after three
      // blanks.
      if (rightAligned(cols[c].type)) pad(out, width[c] - cell.size(), ' ');
      out << cell;
      if (!rightAligned(cols[c].type)) pad(out, width[c] - cell.size(), ' ');
      out << ' ';
    }
    out << '\n';
    // The printed text is a copy in `cells`, so the row can go now; the array that held the rows
    // is freed separately below.
    tmrow_drop(rows[r]);
  }
  segment_->env->free(segment_->env, rows);
  out << '\n';
}

Name::Name(const char* text) {
  tmenv* env = Singleton::getEnv();
  text_ = env->strdup(env, text, "Name", __LINE__);
}

// Copies the text again, as both objects free their own pointer.
Name::Name(const Name& other) : Name(other.text_) {}

Name::~Name() {
  tmenv* env = Singleton::getEnv();
  env->free(env, text_);
}

void* Value::alloc(uint64_t length) {
  tmenv* env = Singleton::getEnv();
  // The length sits in 8 bytes before the data: a length of 16 takes 24 bytes, and the caller gets
  // the address of byte 8.
  uint64_t* block = static_cast<uint64_t*>(env->malloc(env, length + 8, "alloc", __LINE__));
  block[0] = length;
  return block + 1;
}

Value::Value(uint64_t length) : buffer_(alloc(length)) {
  memset(buffer_, 0, length);
}

Value::Value(const Value& other) {
  // A default-made Value has no buffer, and its copy keeps the null pointer, with length() 0.
  if (!other.buffer_) return;
  buffer_ = alloc(other.length());
  memcpy(buffer_, other.buffer_, other.length());
}

Value::~Value() {
  if (!buffer_) return;
  tmenv* env = Singleton::getEnv();
  // Steps back over the length to the address that malloc returned.
  env->free(env, static_cast<uint64_t*>(buffer_) - 1);
}

uint64_t Value::length() const {
  return buffer_ ? static_cast<const uint64_t*>(buffer_)[-1] : 0;
}

}  // namespace tmstat
