// Shared between the units of the flat statistics store; not for its users.
#pragma once

#include "vantor-common/qvl-basic/tmstat/tmstat.h"

#include <cstdint>
#include <cstring>

// Integer cells are 1, 2, 4 or 8 bytes in host order, unaligned.
inline bool tm_int_size(uint32_t size) {
  return size == 1 || size == 2 || size == 4 || size == 8;
}

inline uint64_t tm_load_unsigned(const uint8_t* p, uint32_t size) {
  switch (size) {
    case 1:
      return p[0];
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
  return 0;
}

// Holds the segment's writer lock for a scope; none for a reader's segment.
class tmsegment_guard {
 public:
  explicit tmsegment_guard(tmsegment* segment) : lock_(segment ? segment->lock : nullptr) {
    if (lock_) tmlock_obtain(lock_);
  }
  ~tmsegment_guard() {
    if (lock_) tmlock_release(lock_);
  }
  tmsegment_guard(const tmsegment_guard&) = delete;
  tmsegment_guard& operator=(const tmsegment_guard&) = delete;

 private:
  tmlock* lock_;
};

#define TM_DAMAGED(segment, fn) tmstat_damaged((segment), (fn), __LINE__)

void tmstat_damaged(tmsegment* segment, const char* fn, int line);
int tmstat_mmap(tmsegment* segment, uint32_t first, uint32_t count);
void tmstat_munmap(tmsegment* segment);
// For a reader: maps the slabs the writer added since and enters those whose
// header is written; the others stay holes until tmstat_slab finds them ready.
void tmstat_grow(tmsegment* segment);
bool tmstat_slab_full(const tmslab* slab, uint32_t slab_size);
// Copies at most 47 characters and NUL-pads the 48-byte field.
void tmstat_copy_name(char dst[48], const char* src);
tmtable* tmstat_table_alloc(tmsegment* segment, const char* name, int16_t tableid, uint32_t rowsz);
void tmstat_table_free(tmtable* table);
void tmstat_table_keys(tmtable* table);
extern const char* const TMSTAT_PRIVATE;
int tmstat_row_make(tmtable* table, const void* init, uint32_t* id);
int tmstat_row_unmake(tmtable* table, uint32_t id);
// A handle on a private row of `size` bytes copied from `bytes`: what a
// reader keeps of a row of a writer's slab (row `id` there).
tmrow* tmstat_row_copy(tmtable* table, uint32_t id, const void* bytes, uint32_t size);
// Releases a table's live handles; with `keep` the holders keep them, inert.
void tmstat_handles_release(tmtable* table, bool keep);
int tmstat_row_alloc(tmtable* table, const void* init, uint32_t* id);
int tmstat_row_free(tmtable* table, uint32_t id);
int tmstat_row_insert(tmtable* table, uint32_t id);
int tmstat_row_remove(tmtable* table, uint32_t id);
