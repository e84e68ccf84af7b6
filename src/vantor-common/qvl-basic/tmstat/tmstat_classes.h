// The class face of the statistics store on the writing side: a thread's own
// segment, published on first use, and typed tables and rows in it.
#pragma once

#include <cstdint>

#include "vantor-common/qvl-basic/tmstat/tmstat.h"

namespace tmstat {

class Segment {
 public:
  virtual ~Segment() = default;
  virtual tmsegment* getSegment() = 0;
};

// A writer's segment: made, named and published in "public" by the first
// getSegment(), which must run on the thread that writes it.
class LazySegment : public Segment {
 public:
  // An empty name asks for the calling thread's label.
  LazySegment(tmstore* store, const char* name);
  ~LazySegment() override;
  LazySegment(const LazySegment&) = delete;
  LazySegment& operator=(const LazySegment&) = delete;

  tmsegment* getSegment() override;
  // The record when it has been made, without making it.
  tmsegment* record() const { return segment_; }

 private:
  char name_[49];
  tmsegment* segment_ = nullptr;
  tmstore* store_;
};

// Declares a table on a segment handle; the table is made on first use.
class Factory {
 public:
  // `columns` ends with a record whose rule is TMCOL_RULE_END.
  Factory(Segment* segment, const char* name, const tmcol* columns, uint32_t rowSize);

  tmtable* getTable();
  // A new row filled from `initial`, or zeroed; the handle holds one reference.
  tmrow* createRow(const void* initial);

 private:
  tmtable* table_ = nullptr;
  Segment* segment_;
  const tmcol* columns_;
  char name_[49];
  uint32_t rowSize_;
};

template <typename T>
class table : public Factory {
 public:
  table(Segment* segment, const char* name, const tmcol* columns)
      : Factory(segment, name, columns, sizeof(T)) {}
};

template <typename T>
class row {
 public:
  row() = default;
  explicit row(table<T>& t) : row_(t.createRow(nullptr)) {}
  row(table<T>& t, const T* initial) : row_(t.createRow(initial)) {}
  row(const row& other) : row_(other.row_ ? tmrow_ref(other.row_) : nullptr) {}
  row& operator=(const row& other) {
    if (this != &other) {
      drop();
      row_ = other.row_ ? tmrow_ref(other.row_) : nullptr;
    }
    return *this;
  }
  row& operator=(row&& other) noexcept {
    if (this != &other) {
      drop();
      row_ = other.row_;
      other.row_ = nullptr;
    }
    return *this;
  }
  ~row() { drop(); }

  void drop() {
    if (row_) tmrow_drop(row_);
    row_ = nullptr;
  }
  void* getData() const { return row_ ? tmrow_data(row_) : nullptr; }
  T* operator->() const { return static_cast<T*>(getData()); }
  explicit operator bool() const { return row_ != nullptr; }

 private:
  tmrow* row_ = nullptr;
};

}  // namespace tmstat
