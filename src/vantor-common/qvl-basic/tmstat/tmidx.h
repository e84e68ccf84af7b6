// Growable pointer arrays and lists of memory pieces, with their memory
// taken from the statistics environment. Neither locks.
#pragma once

#include <cstdint>

#include "vantor-common/qvl-basic/tmstat/tmenv.h"

struct tmidx {
  tmenv* env;
  void** items;
  uint32_t capacity;
  uint32_t c;
};

void tmidx_init(tmidx* idx, tmenv* env);
void tmidx_add(tmidx* idx, void* p);
void tmidx_set(tmidx* idx, uint32_t i, void* p);
int tmidx_find(const tmidx* idx, const void* p);
void tmidx_remove(tmidx* idx, uint32_t i);
void tmidx_delete(tmidx* idx, const void* p);
void tmidx_free(tmidx* idx);
inline uint32_t tmidx_count(const tmidx* idx) {
  return idx->c;
}
inline void* tmidx_get(const tmidx* idx, uint32_t i) {
  return i < idx->c ? idx->items[i] : nullptr;
}

struct tmiov {
  void* base;
  uint64_t size;
};

struct tmiov_list {
  tmenv* env;
  tmiov* entries;
  uint32_t c;
  uint32_t capacity;
};

struct tmiov_cur {
  tmiov_list* list;
  uint32_t idx;
  uint64_t offset;
};

void tmiov_list_init(tmiov_list* list, tmenv* env);
void tmiov_list_add(tmiov_list* list, void* base, uint64_t size);
void tmiov_list_free(tmiov_list* list);
void tmiov_cursor_init(tmiov_cur* cursor, tmiov_list* list);
// The address the cursor stands on (null at the end); `remaining`, when
// given, receives the bytes left in the piece.
void* tmiov_cursor(tmiov_cur* cursor, uint64_t* remaining);
void tmiov_cursor_next(tmiov_cur* cursor);
void tmiov_cursor_move(tmiov_cur* cursor, int64_t adjust);
