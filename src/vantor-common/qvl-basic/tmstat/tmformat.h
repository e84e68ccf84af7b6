// The byte layout of a statistics segment: slabs of rows, the four meta
// tables that describe it, and the ".inode" chains that list a table's slabs.
// Writers in one thread and readers in others share these bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "segments are little-endian");

constexpr uint32_t TM_SLAB_MAGIC = 0x53534d54;  // "TMSS"
constexpr uint32_t TM_UNIT = 64;
constexpr uint32_t TM_SLOT_NONE = 255;  // low byte of a slab reference
constexpr uint32_t TM_INODE_ENTRIES = 15;

struct tmslab {
  uint32_t magic;
  uint16_t tableid;
  uint16_t units;
  uint64_t bitmap;
  uint32_t idbase;
  uint32_t inode;
  uint64_t owner;
  uint8_t reserved[32];
};

// A table's row in ".table".
struct tmtable_row {
  uint32_t head;
  uint32_t rows;
  uint16_t rowsz;
  uint16_t cols;
  int16_t tableid;
  uint8_t is_sorted;
  char name[48];
  uint8_t zero;
};

// A visible column's row in ".column".
struct tmcolumn_row {
  char name[48];
  int16_t tableid;
  uint16_t offset;
  uint16_t size;
  uint8_t type;
  uint8_t rule;
  uint8_t zero[8];
};

struct tminode_row {
  uint32_t slab[TM_INODE_ENTRIES];
  uint32_t next;
};

struct tmlabel_row {
  char name[48];
  char ctime[26];
};

static_assert(sizeof(tmslab) == 64 && offsetof(tmslab, bitmap) == 8 && offsetof(tmslab, idbase) == 16 &&
              offsetof(tmslab, inode) == 20 && offsetof(tmslab, owner) == 24);
static_assert(sizeof(tmtable_row) == 64 && offsetof(tmtable_row, rows) == 4 &&
              offsetof(tmtable_row, rowsz) == 8 && offsetof(tmtable_row, cols) == 10 &&
              offsetof(tmtable_row, tableid) == 12 && offsetof(tmtable_row, is_sorted) == 14 &&
              offsetof(tmtable_row, name) == 15);
static_assert(sizeof(tmcolumn_row) == 64 && offsetof(tmcolumn_row, tableid) == 48 &&
              offsetof(tmcolumn_row, offset) == 50 && offsetof(tmcolumn_row, size) == 52 &&
              offsetof(tmcolumn_row, type) == 54 && offsetof(tmcolumn_row, rule) == 55);
static_assert(sizeof(tminode_row) == 64);
static_assert(sizeof(tmlabel_row) == 74);

enum : int16_t {
  TM_TABLE_TABLE = 0,
  TM_TABLE_COLUMN = 1,
  TM_TABLE_INODE = 2,
  TM_TABLE_LABEL = 3,
};

inline uint32_t tm_units(uint32_t rowsz) {
  return (rowsz + TM_UNIT - 1) / TM_UNIT;
}

inline uint32_t tm_slots(uint32_t slab_size, uint32_t units) {
  return units ? (slab_size / TM_UNIT - 1) / units : 0;
}

inline uint32_t tm_slab_ref(uint32_t index) {
  return index * 256 + TM_SLOT_NONE;
}

// Fields that the other side reads while one side writes them.
template <typename T>
inline T tm_load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T, typename V>
inline void tm_store(T* p, V v) {
  __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE);
}

// Row bytes a reader may copy while the writer fills or clears the slot: moved
// a word at a time with relaxed atomics, so a row caught half-written has each
// word old or new (readers check what they copy) and no access is a data
// race. The row side starts 8-byte aligned, as every slot does; a null `src`
// writes zeros.
inline void tm_row_write(void* row, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(row);
  const auto* s = static_cast<const uint8_t*>(src);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    if (s) memcpy(&w, s + i, 8);
    __atomic_store_n(reinterpret_cast<uint64_t*>(d + i), w, __ATOMIC_RELAXED);
  }
  for (; i < n; ++i) __atomic_store_n(d + i, s ? s[i] : uint8_t{0}, __ATOMIC_RELAXED);
}
inline void tm_row_read(void* dst, const void* row, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(row);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = __atomic_load_n(reinterpret_cast<const uint64_t*>(s + i), __ATOMIC_RELAXED);
    memcpy(d + i, &w, 8);
  }
  for (; i < n; ++i) d[i] = __atomic_load_n(s + i, __ATOMIC_RELAXED);
}
