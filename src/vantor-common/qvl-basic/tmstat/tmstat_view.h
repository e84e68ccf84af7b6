// The class face of the statistics store on the reading side: a view of a
// published scope, key names and values for queries, and typed row walks.
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <type_traits>

#include "vantor-common/qvl-basic/tmstat/tmquery.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

namespace tmstat {

// A read-only view of a scope: a folder of published segments, or a single
// segment file below the store's root. Throws std::runtime_error.
class SubscriptionSegment : public Segment {
 public:
  SubscriptionSegment(tmstore* store, const char* scope);
  SubscriptionSegment(SubscriptionSegment&& other) noexcept : segment_(other.segment_) {
    other.segment_ = nullptr;
  }
  SubscriptionSegment(const SubscriptionSegment&) = delete;
  SubscriptionSegment& operator=(const SubscriptionSegment&) = delete;
  SubscriptionSegment& operator=(SubscriptionSegment&&) = delete;
  ~SubscriptionSegment() override;

  tmsegment* getSegment() override { return segment_; }

  // Writes one table as aligned text.
  void query(std::ostream& out, const char* table);

  // Calls `fn` with every row of the table, rolled up by key; false when the
  // query fails.
  template <typename T, typename Fn>
  bool for_each_row(const char* table, Fn fn) {
    static_assert(std::is_trivially_copyable_v<T>, "rows are plain bytes");
    tmrow** rows;
    unsigned count;
    if (tmstat_query(segment_, table, 0, nullptr, nullptr, &rows, &count) < 0) return false;
    for (unsigned i = 0; i < count; ++i) {
      // A writer that declared a shorter row: the rest reads as zeros.
      const uint32_t have = rows[i]->table->rowsz;
      if (have >= sizeof(T)) {
        fn(*static_cast<const T*>(tmrow_data(rows[i])));
      } else {
        T copy;
        memset(static_cast<void*>(&copy), 0, sizeof copy);
        memcpy(static_cast<void*>(&copy), tmrow_data(rows[i]), have);
        fn(static_cast<const T&>(copy));
      }
      tmrow_drop(rows[i]);
    }
    segment_->env->free(segment_->env, rows);
    return true;
  }

 private:
  tmsegment* segment_ = nullptr;
};

// A key column's name for a query.
class Name {
 public:
  explicit Name(const char* text);
  Name(const Name& other);
  Name& operator=(const Name&) = delete;
  ~Name();
  operator const char*() const { return text_; }

 private:
  char* text_;
};

// A key value: a buffer in the column's format, its length kept in the 8
// bytes before it.
class Value {
 public:
  Value() = default;
  explicit Value(uint64_t length);
  Value(const Value& other);
  Value& operator=(const Value&) = delete;
  ~Value();
  operator void*() const { return buffer_; }
  uint64_t length() const;

 private:
  static void* alloc(uint64_t length);
  void* buffer_ = nullptr;
};

// Vectors of names and values are what the flat queries take.
static_assert(sizeof(Name) == sizeof(char*) && sizeof(Value) == sizeof(void*));

// The text of a column's value, cut at the column's text width.
std::string cellText(const tmcol& col, const void* row);

}  // namespace tmstat
