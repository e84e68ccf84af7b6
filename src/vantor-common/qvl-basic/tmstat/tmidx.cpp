/*
 * Keeps pointer arrays that double as they fill, and lists of memory pieces that a cursor walks as
 * one run of bytes. An init call must come first, because the growing calls take their memory from
 * the stored environment. Neither container owns what its entries point to: freeing one releases
 * the array alone. The cursor holds a piece index and an offset, and after each move it settles on
 * a readable byte or on the end.
 */
#include "vantor-common/qvl-basic/tmstat/tmidx.h"

#include <cstring>

void tmidx_init(tmidx* idx, tmenv* env) {
  memset(idx, 0, sizeof *idx);
  idx->env = env;
}

static void tmidx_resize(tmidx* idx, uint32_t n) {
  tmenv* env = idx->env;
  TM_ASSERT(env, n >= idx->c);
  idx->items =
      static_cast<void**>(env->realloc(env, idx->items, sizeof(void*) * n, "tmidx_resize", __LINE__));
  // The grown tail is zeroed, so slots that tmidx_set skips over read as null.
  if (n > idx->capacity) memset(idx->items + idx->capacity, 0, sizeof(void*) * (n - idx->capacity));
  idx->capacity = n;
}

void tmidx_add(tmidx* idx, void* p) {
  TM_ASSERT(idx->env, p != NULL);
  if (idx->c == idx->capacity) tmidx_resize(idx, idx->capacity ? idx->capacity * 2 : 1);
  idx->items[idx->c++] = p;
}

void tmidx_set(tmidx* idx, uint32_t i, void* p) {
  if (i >= idx->capacity) {
    // Rounds up to a power of two: index 5 gives a capacity of 8.
    uint32_t n = 1;
    while (n < i + 1) n *= 2;
    tmidx_resize(idx, n);
  }
  idx->items[i] = p;
  if (i + 1 > idx->c) idx->c = i + 1;
}

int tmidx_find(const tmidx* idx, const void* p) {
  for (uint32_t i = 0; i < idx->c; ++i)
    if (idx->items[i] == p) return static_cast<int>(i);
  return -1;
}

void tmidx_remove(tmidx* idx, uint32_t i) {
  TM_ASSERT(idx->env, i < idx->c);
  // The last item fills the hole, so the order of the items can change.
  idx->items[i] = idx->items[idx->c - 1];
  idx->items[--idx->c] = nullptr;
}

void tmidx_delete(tmidx* idx, const void* p) {
  // Going down from the end, the item that a removal moves into slot i has already been looked at.
  for (uint32_t i = idx->c; i-- > 0;)
    if (idx->items[i] == p) tmidx_remove(idx, i);
}

void tmidx_free(tmidx* idx) {
  idx->env->free(idx->env, idx->items);
  idx->items = nullptr;
}

void tmiov_list_init(tmiov_list* list, tmenv* env) {
  memset(list, 0, sizeof *list);
  list->env = env;
}

void tmiov_list_add(tmiov_list* list, void* base, uint64_t size) {
  tmenv* env = list->env;
  TM_ASSERT(env, base != NULL);
  TM_ASSERT(env, size != 0);
  if (list->c == list->capacity) {
    const uint32_t n = list->capacity ? list->capacity * 2 : 1;
    list->entries =
        static_cast<tmiov*>(env->realloc(env, list->entries, sizeof(tmiov) * n, "tmiov_list_add", __LINE__));
    memset(list->entries + list->capacity, 0, sizeof(tmiov) * (n - list->capacity));
    list->capacity = n;
  }
  list->entries[list->c++] = tmiov{base, size};
}

void tmiov_list_free(tmiov_list* list) {
  if (list->entries) list->env->free(list->env, list->entries);
  list->entries = nullptr;
}

void tmiov_cursor_init(tmiov_cur* cursor, tmiov_list* list) {
  cursor->list = list;
  cursor->idx = 0;
  cursor->offset = 0;
}

void* tmiov_cursor(tmiov_cur* cursor, uint64_t* remaining) {
  const tmiov_list* list = cursor->list;
  // tmiov_list_add asserts that no piece is empty, so one step past a finished piece is enough.
  if (cursor->idx < list->c && cursor->offset >= list->entries[cursor->idx].size) {
    ++cursor->idx;
    cursor->offset = 0;
  }
  if (cursor->idx < list->c) {
    const tmiov& piece = list->entries[cursor->idx];
    if (remaining) *remaining = piece.size - cursor->offset;
    return static_cast<char*>(piece.base) + cursor->offset;
  }
  if (remaining) *remaining = 0;
  return nullptr;
}

void tmiov_cursor_next(tmiov_cur* cursor) {
  const tmiov_list* list = cursor->list;
  TM_ASSERT(list->env, cursor->idx < list->c);
  ++cursor->idx;
  cursor->offset = 0;
  tmiov_cursor(cursor, nullptr);
}

void tmiov_cursor_move(tmiov_cur* cursor, int64_t adjust) {
  const tmiov_list* list = cursor->list;
  TM_ASSERT(list->env, adjust >= 0);
  uint64_t left = static_cast<uint64_t>(adjust);
  // With pieces of 10 and 20 bytes and the cursor at offset 4, a move of 10 uses up the 6 bytes
  // left and stops at offset 4 of the second piece. A move past the end stays at the end.
  while (left > 0) {
    if (cursor->idx >= list->c) {
      cursor->idx = list->c;
      cursor->offset = 0;
      break;
    }
    const uint64_t size = list->entries[cursor->idx].size;
    if (cursor->offset + left < size) {
      cursor->offset += left;
      break;
    }
    left -= size - cursor->offset;
    ++cursor->idx;
    cursor->offset = 0;
  }
  tmiov_cursor(cursor, nullptr);
}
