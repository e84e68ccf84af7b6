// Slabs, rows, the ".inode" chains that list a table's slabs, and row handles.
#include <cstring>

#include "vantor-common/qvl-basic/tmstat/tmstat_internal.h"

// Stores table rows in fixed-size slabs, on the heap or mapped from a segment file, and hands them
// out through reference-counted handles. A row id is the slab index times 256 plus the slot, so id
// 515 is slot 3 of slab 2. Making a row fills a slot, sets its bitmap bit and then enters the slab
// in its table's chain; dropping the last reference of an owning handle clears the bit and then
// updates the chain and row count. Contents are written before the bit, magic or link that leads
// to them, because readers may look at the same pages meanwhile.
void tmstat_damaged(tmsegment* segment, const char* fn, int line) {
  tmenv* env = segment->env;
  env->warnx(env, "%s(%d): tmstat segment %s/%s appears to be damaged", fn, line, segment->scope,
             segment->label);
  env->seterrno(env, TMERR_INVAL);
}

bool tmstat_slab_full(const tmslab* slab, uint32_t slab_size) {
  const uint32_t slots = tm_slots(slab_size, slab->units);
  // A shift by 64 would be undefined, so that case takes an all-ones mask. With 5 slots the mask
  // is 0b11111, and a bitmap of 0b10111 is not full.
  const uint64_t mask = slots >= 64 ? ~0ULL : (1ULL << slots) - 1;
  return (tm_load(&slab->bitmap) & mask) == mask;
}

// Slabs are later found in the page list at index times slab size, so pieces have to be appended
// in slab order. The assertion demands that the cursor has used up the pages mapped before.
int tmstat_mmap(tmsegment* segment, uint32_t first, uint32_t count) {
  tmenv* env = segment->env;
  TM_ASSERT(env, tmiov_cursor(&segment->page_cursor, NULL) == NULL);
  const uint64_t length = uint64_t(count) * segment->slab_size;
  if (!segment->file) {
    tmiov_list_add(&segment->pages, env->calloc(env, 1, length, "tmstat_mmap", __LINE__), length);
    return 0;
  }
  int64_t offset = int64_t(first) * segment->slab_size;
  // One call may map less than was asked, so the loop carries on behind the last piece. It may
  // also map more; the clamp on `left` then keeps the unsigned remainder from wrapping.
  for (uint64_t left = length; left > 0;) {
    void* addr;
    const int64_t n = tmfile_map(segment->file, &addr, offset, left);
    if (n <= 0) {
      env->warn(env, "%s: tmfile_map", "tmstat_mmap");
      return -1;
    }
    tmiov_list_add(&segment->pages, addr, uint64_t(n));
    offset += n;
    left -= uint64_t(n) < left ? uint64_t(n) : left;
  }
  return 0;
}

void tmstat_munmap(tmsegment* segment) {
  tmenv* env = segment->env;
  for (uint32_t i = 0; i < segment->pages.c; ++i) {
    const tmiov& piece = segment->pages.entries[i];
    // Without a file the pieces came from the environment's allocator in tmstat_mmap, so they go
    // back there instead of being unmapped.
    if (!segment->file) {
      env->free(env, piece.base);
    } else if (tmstore_unmap(segment->store, piece.base, piece.size) < 0) {
      env->warn(env, "%s: tmstore_unmap", "tmstat_munmap");
    }
  }
  tmiov_list_free(&segment->pages);
  tmiov_list_init(&segment->pages, env);
  tmiov_cursor_init(&segment->page_cursor, &segment->pages);
}

namespace {

// A reader's slab at `index` of the mapped pages, once its header is written.
tmslab* readySlab(tmsegment* segment, tmiov_cur* cursor) {
  uint64_t remaining;
  tmslab* slab = static_cast<tmslab*>(tmiov_cursor(cursor, &remaining));
  // The slab must lie whole within one mapped piece. The writer stores the magic last, so seeing
  // it means that the other header fields are in place.
  if (!slab || remaining < segment->slab_size || tm_load(&slab->magic) != TM_SLAB_MAGIC) return nullptr;
  return slab;
}

tmiov_cur cursorAt(tmsegment* segment, uint32_t index) {
  tmiov_cur cursor;
  tmiov_cursor_init(&cursor, &segment->pages);
  tmiov_cursor_move(&cursor, int64_t(index) * segment->slab_size);
  return cursor;
}

}  // namespace

void tmstat_grow(tmsegment* segment) {
  tmfstat st;
  if (!segment->file || tmfile_status(segment->file, &st) < 0) return;
  const uint32_t have = tmidx_count(&segment->slabs);
  const uint64_t want = st.size / segment->slab_size;
  // A 32-bit row id leaves 24 bits for the slab index: 0x1000000 slabs of 256 ids use all of them,
  // and a larger file is not mapped. The division above also leaves out an incomplete slab at the
  // end of the file.
  if (want <= have || want > 0x1000000) return;
  if (tmstat_mmap(segment, have, uint32_t(want - have)) < 0) return;
  tmiov_cur cursor = cursorAt(segment, have);
  // The shared cursor goes behind the new slabs, where the next tmstat_mmap expects it. With 2
  // slabs known and 5 in the file, it starts at slab 2 and moves on by 3.
  segment->page_cursor = cursor;
  tmiov_cursor_move(&segment->page_cursor, int64_t(want - have) * segment->slab_size);
  // A slab whose header the writer has not finished stays a hole until a
  // later look finds its magic.
  for (uint32_t i = have; i < want; ++i) {
    tmidx_set(&segment->slabs, i, readySlab(segment, &cursor));
    tmiov_cursor_move(&cursor, segment->slab_size);
  }
}

// A local segment must already know the slab, so a miss there trips the assertion. Otherwise an
// unknown index makes the mapping grow, a hole is looked at again, and null means the slab is
// still not readable.
tmslab* tmstat_slab(tmsegment* segment, uint32_t id) {
  const uint32_t index = id / 256;
  tmslab* slab = static_cast<tmslab*>(tmidx_get(&segment->slabs, index));
  if (segment->mode == TMSEG_LOCAL) {
    TM_ASSERT(segment->env, slab != NULL && slab->magic == TM_SLAB_MAGIC);
    return slab;
  }
  if (!slab && segment->file) {
    if (index >= tmidx_count(&segment->slabs)) tmstat_grow(segment);
    if (index < tmidx_count(&segment->slabs) && !tmidx_get(&segment->slabs, index)) {
      tmiov_cur cursor = cursorAt(segment, index);
      tmidx_set(&segment->slabs, index, readySlab(segment, &cursor));
    }
    slab = static_cast<tmslab*>(tmidx_get(&segment->slabs, index));
  }
  return slab;
}

void* tmstat_row_at(tmsegment* segment, uint32_t id, uint32_t rowsz) {
  tmslab* slab = tmstat_slab(segment, id);
  if (!slab) return nullptr;
  // The first unit of a slab is its header, hence the 1. For rows of 2 units, slot 3 starts at
  // unit 2 * 3 + 1 = 7.
  const uint64_t pos = (uint64_t(slab->units) * (id & 255) + 1) * TM_UNIT;
  if (pos + rowsz > segment->slab_size) return nullptr;
  return reinterpret_cast<char*>(slab) + pos;
}

int tmstat_table_slabs(tmsegment* segment, uint32_t head, tmidx* out) {
  if (head == 0) return 0;
  // A table whose rows fit in one slab has that slab's reference as its head, marked by
  // TM_SLOT_NONE in the low byte. Any other non-zero head is the id of an ".inode" row.
  if ((head & 255) == TM_SLOT_NONE) {
    tmslab* slab = tmstat_slab(segment, head);
    if (!slab) return -1;
    tmidx_add(out, slab);
    return 0;
  }
  // Each ".inode" row lies in a slab of its own table, so a chain longer
  // than this runs in a circle.
  uint64_t steps = 0;
  for (uint32_t cur = head; cur;) {
    if (++steps > (uint64_t(tmidx_count(&segment->slabs)) + 1) * 63) return -1;
    const tminode_row* inode = static_cast<const tminode_row*>(tmstat_row_at(segment, cur, TM_UNIT));
    if (!inode) return -1;
    for (uint32_t k = 0; k < TM_INODE_ENTRIES; ++k) {
      const uint32_t ref = tm_load(&inode->slab[k]);
      if (!ref) continue;
      if ((ref & 255) != TM_SLOT_NONE) return -1;
      // A slab that cannot be read yet is passed over, so the result may be short without being an
      // error.
      if (tmslab* slab = tmstat_slab(segment, ref)) tmidx_add(out, slab);
    }
    cur = tm_load(&inode->next);
  }
  return 0;
}

namespace {

tmtable* metaTable(tmsegment* segment, int16_t id) {
  return static_cast<tmtable*>(tmidx_get(&segment->tables, uint32_t(id)));
}

tmslab* tmstat_slab_alloc(tmtable* table) {
  tmsegment* segment = table->segment;
  tmenv* env = segment->env;
  uint64_t size;
  void* slab = tmiov_cursor(&segment->page_cursor, &size);
  // Room left over from an earlier mapping is used first. Otherwise the file is lengthened before
  // the new slab is mapped, so that the mapped pages have file contents behind them.
  if (!slab) {
    const uint32_t nslabs = tmidx_count(&segment->slabs);
    if (segment->file) {
      if (tmfile_resize(segment->file, uint64_t(nslabs + 1) * segment->slab_size) < 0) {
        env->warn(env, "%s: tmfile_resize", "tmstat_slab_alloc");
        return nullptr;
      }
    }
    if (tmstat_mmap(segment, nslabs, 1) < 0) return nullptr;
    slab = tmiov_cursor(&segment->page_cursor, &size);
  }
  TM_ASSERT(env, slab != NULL);
  TM_ASSERT(env, size >= segment->slab_size);
  // The position in this list becomes the upper 24 bits of the row ids in the slab, so entries
  // must keep their places.
  tmidx_add(&segment->slabs, slab);
  const uint32_t index = tmidx_count(&segment->slabs) - 1;
  tmiov_cursor_move(&segment->page_cursor, segment->slab_size);
  tmslab* s = static_cast<tmslab*>(slab);
  s->units = uint16_t(tm_units(table->rowsz));
  s->tableid = uint16_t(table->tableid);
  s->owner = reinterpret_cast<uintptr_t>(segment->owner);
  s->idbase = tm_slab_ref(index);
  // Readers take a slab only once its magic is there.
  tm_store(&s->magic, TM_SLAB_MAGIC);
  return s;
}

}  // namespace

// Allocates a slot and fills it before its bit is set, so a reader never
// meets the row half-written; 0 and the row id, or -1.
int tmstat_row_alloc(tmtable* table, const void* init, uint32_t* id) {
  tmsegment* segment = table->segment;
  if (tm_slots(segment->slab_size, tm_units(table->rowsz)) == 0) {
    TM_DAMAGED(segment, "tmstat_row_alloc");
    return -1;
  }
  // `free_slabs` holds slabs of this table with at least one free slot, and the first one is used
  // up before the next. An empty list means a new slab.
  tmslab* slab = static_cast<tmslab*>(tmidx_get(&table->free_slabs, 0));
  const bool fresh = slab == nullptr;
  if (fresh && !(slab = tmstat_slab_alloc(table))) return -1;
  const uint32_t slots = tm_slots(segment->slab_size, slab->units);
  const uint64_t bitmap = slab->bitmap;
  uint32_t i = 0;
  while (i < slots && (bitmap >> i) & 1) ++i;
  if (i >= slots) {
    TM_DAMAGED(segment, "tmstat_row_alloc");
    return -1;
  }
  char* row = reinterpret_cast<char*>(slab) + (slab->units * i + 1) * TM_UNIT;
  tm_row_write(row, init, table->rowsz);
  // With bitmap 0b1011 the search stops at slot 2 and the stored value is 0b1111.
  tm_store(&slab->bitmap, bitmap | (1ULL << i));
  const bool full = tmstat_slab_full(slab, segment->slab_size);
  // A new slab joins the free list only if slots remain; one taken from the list leaves it on
  // becoming full. A slab with a single slot therefore never enters it here.
  if (fresh && !full) tmidx_add(&table->free_slabs, slab);
  if (!fresh && full) tmidx_remove(&table->free_slabs, 0);
  *id = (slab->idbase & ~255u) + i;
  return 0;
}

int tmstat_row_free(tmtable* table, uint32_t id) {
  tmsegment* segment = table->segment;
  tmslab* slab = tmstat_slab(segment, id);
  TM_ASSERT(segment->env, slab != NULL && slab->magic == TM_SLAB_MAGIC);
  TM_ASSERT(segment->env, slab->tableid == uint16_t(table->tableid));
  const uint32_t slot = id & 255;
  const uint64_t bitmap = slab->bitmap;
  // A slot out of range or already free is refused before anything changes.
  if (slot >= tm_slots(segment->slab_size, slab->units) || !((bitmap >> slot) & 1)) return -1;
  // A full slab is not on the free list, so it returns there now. The test has to come before the
  // bit is cleared, or the slab would no longer look full.
  if (tmstat_slab_full(slab, segment->slab_size)) tmidx_add(&table->free_slabs, slab);
  // The bit goes before the contents, the reverse of allocation, so a reader that loads the bitmap
  // afterwards does not take the wiped slot for a row.
  tm_store(&slab->bitmap, bitmap & ~(1ULL << slot));
  tm_row_write(reinterpret_cast<char*>(slab) + (slab->units * slot + 1) * TM_UNIT, nullptr,
               slab->units * TM_UNIT);
  return 0;
}

// Makes sure the slab of row `id` can be reached from the table's head. It works per slab, so
// further rows in a slab already listed change nothing.
int tmstat_row_insert(tmtable* table, uint32_t id) {
  tmsegment* segment = table->segment;
  const uint32_t head = *table->head;
  const uint32_t ref = tm_slab_ref(id / 256);
  tmslab* slab = tmstat_slab(segment, id);
  if (head == 0) {
    tm_store(table->head, ref);
    return 0;
  }
  if (head / 256 == id / 256 || slab->inode != 0) return 0;
  tmtable* inodes = metaTable(segment, TM_TABLE_INODE);
  tminode_row fresh{};
  uint32_t iid;
  // The second slab turns the direct head into an ".inode" row that lists both. The head is
  // switched last, so a reader finds either the old slab or the complete pair.
  if ((head & 255) == TM_SLOT_NONE) {
    fresh.slab[0] = head;
    fresh.slab[1] = ref;
    if (tmstat_row_alloc(inodes, &fresh, &iid) < 0) return -1;
    // ".inode" rows are allocated without being entered in a chain of their own, which would lead
    // back into this function. Their count is therefore raised by hand.
    tm_store(&inodes->row->rows, inodes->row->rows + 1);
    tmstat_slab(segment, head)->inode = iid;
    slab->inode = iid;
    tm_store(table->head, iid);
    return 0;
  }
  uint32_t* link = table->head;
  for (uint32_t cur = head; cur;) {
    tminode_row* inode = static_cast<tminode_row*>(tmstat_row_at(segment, cur, TM_UNIT));
    if (!inode) {
      TM_DAMAGED(segment, "tmstat_row_insert");
      return -1;
    }
    for (uint32_t k = 0; k < TM_INODE_ENTRIES; ++k) {
      // The first gap in the chain is reused, including one left by tmstat_row_remove.
      if (inode->slab[k] == 0) {
        slab->inode = cur;
        tm_store(&inode->slab[k], ref);
        return 0;
      }
    }
    link = &inode->next;
    cur = inode->next;
  }
  fresh.slab[0] = ref;
  if (tmstat_row_alloc(inodes, &fresh, &iid) < 0) return -1;
  tm_store(&inodes->row->rows, inodes->row->rows + 1);
  slab->inode = iid;
  // `link` now points at the `next` field of the last ".inode" row, and the filled new row is hung
  // there.
  tm_store(link, iid);
  return 0;
}

// Must run after tmstat_row_free, because it reads the bitmap to learn whether the slab has become
// empty.
int tmstat_row_remove(tmtable* table, uint32_t id) {
  tmsegment* segment = table->segment;
  const uint32_t head = *table->head;
  tmslab* slab = tmstat_slab(segment, id);
  // A slab with rows left stays listed, and a lone slab stays as head even when empty, so only the
  // count changes.
  if ((head & 255) == TM_SLOT_NONE || slab->bitmap != 0) {
    tm_store(&table->row->rows, table->row->rows - 1);
    return 0;
  }
  const uint32_t ref = tm_slab_ref(id / 256);
  uint32_t* link = table->head;
  for (uint32_t cur = head; cur;) {
    tminode_row* inode = static_cast<tminode_row*>(tmstat_row_at(segment, cur, TM_UNIT));
    if (!inode) {
      TM_DAMAGED(segment, "tmstat_row_remove");
      return -1;
    }
    for (uint32_t k = 0; k < TM_INODE_ENTRIES; ++k) {
      if (inode->slab[k] != ref) continue;
      tm_store(&inode->slab[k], 0u);
      // The slab is still on the free list. The zero here makes tmstat_row_insert list it again
      // when a row is next placed in it.
      slab->inode = 0;
      bool empty = true;
      for (uint32_t j = 0; j < TM_INODE_ENTRIES; ++j) empty = empty && inode->slab[j] == 0;
      if (empty) {
        // The chain must bypass the ".inode" row before it is freed, since freeing wipes its
        // `next`. If it was the only one, the head becomes 0 again.
        tm_store(link, inode->next);
        tmstat_row_free(metaTable(segment, TM_TABLE_INODE), cur);
      }
      tm_store(&table->row->rows, table->row->rows - 1);
      return 0;
    }
    link = &inode->next;
    cur = inode->next;
  }
  segment->env->seterrno(segment->env, TMERR_NOENT);
  return -1;
}

namespace {

// `prev` holds the address of the pointer that leads to this handle, either the list head or a
// neighbour's `next`, so unlinking needs no special case for the first handle.
void linkHandle(tmtable* table, tmrow* row) {
  row->next = table->handles;
  if (row->next) row->next->prev = &row->next;
  row->prev = &table->handles;
  table->handles = row;
}

void unlinkHandle(tmrow* row) {
  // A handle already detached by tmstat_handles_release has no `prev`, so dropping it later passes
  // through here without effect.
  if (!row->prev) return;
  *row->prev = row->next;
  if (row->next) row->next->prev = row->prev;
  row->next = nullptr;
  row->prev = nullptr;
}

// For a handle whose table is gone and for a null row.
tmenv* fallbackEnv() {
  static tmenv env;
  return &env;
}

}  // namespace

// Creates a row in a table and enters it into the table's chain.
int tmstat_row_make(tmtable* table, const void* init, uint32_t* id) {
  if (tmstat_row_alloc(table, init, id) < 0) return -1;
  if (tmstat_row_insert(table, *id) < 0) {
    // The row never reached the chain or the count, so freeing the slot is enough.
    tmstat_row_free(table, *id);
    return -1;
  }
  tm_store(&table->row->rows, table->row->rows + 1);
  // The new row may sit in any free slot, so key order can no longer be assumed.
  tm_store(&table->row->is_sorted, 0);
  return 0;
}

// Frees a row made by tmstat_row_make and takes it out of the chain.
int tmstat_row_unmake(tmtable* table, uint32_t id) {
  if (tmstat_row_free(table, id) < 0) return -1;
  return tmstat_row_remove(table, id);
}

// `extra` bytes follow the handle in the same allocation, so freeing the handle frees them too.
// The handle starts with one reference; callers take the segment's lock first.
static tmrow* newHandle(tmtable* table, size_t extra) {
  tmenv* env = table->segment->env;
  tmrow* row = static_cast<tmrow*>(env->calloc(env, 1, sizeof(tmrow) + extra, "tmrow", __LINE__));
  row->ref = 1;
  row->table = table;
  linkHandle(table, row);
  return row;
}

int tmtable_newrow(tmtable* table, tmrow** out, const void* init) {
  *out = nullptr;
  tmsegment_guard guard(table->segment);
  uint32_t id;
  if (tmstat_row_make(table, init, &id) < 0) return -1;
  tmrow* row = newHandle(table, 0);
  row->data = tmstat_row_at(table->segment, id, table->rowsz);
  row->id = id;
  // Marks the handle as owner: its last drop removes the row from the table as well.
  row->owned = 1;
  *out = row;
  return 0;
}

void* tmstat_row_new(tmtable* table, tmrow** out, const void* init) {
  tmrow* row;
  const int ret = tmtable_newrow(table, &row, init);
  TM_ASSERT(table->segment->env, ret == 0);
  // Without `out` the handle stays linked to the table and lives until the table's handles are
  // released.
  if (out) *out = row;
  return row->data;
}

tmrow* tmrow_weak(tmtable* table, uint32_t id, void* data) {
  tmsegment_guard guard(table->segment);
  tmrow* row = newHandle(table, 0);
  row->id = id;
  row->data = data;
  return row;
}

// The bytes are copied behind the handle, so later changes to the slab do not show in it. Dropping
// it leaves the table's row alone.
tmrow* tmstat_row_copy(tmtable* table, uint32_t id, const void* bytes, uint32_t size) {
  tmsegment_guard guard(table->segment);
  tmrow* row = newHandle(table, size);
  row->id = id;
  row->data = row + 1;
  memcpy(row->data, bytes, size);
  return row;
}

tmrow* tmrow_private(tmtable* table) {
  tmsegment_guard guard(table->segment);
  tmrow* row = newHandle(table, table->rowsz);
  // No slot stands behind this row; as `owned` stays 0, the id is never used for freeing.
  row->id = -1;
  row->data = row + 1;
  return row;
}

tmrow* tmrow_ref(tmrow* row) {
  tmsegment_guard guard(row->table ? row->table->segment : nullptr);
  ++row->ref;
  return row;
}

void tmrow_drop(tmrow* row) {
  if (!row) {
    tmenv* env = fallbackEnv();
    env->warnx(env, "%s: attempt to drop a NULL row", "tmrow_drop");
    env->abort(env);
  }
  // The environment is fetched now because the row is gone by the end. A handle that outlived its
  // table has no segment and uses the fallback.
  tmenv* env = row->table ? row->table->segment->env : fallbackEnv();
  tmsegment_guard guard(row->table ? row->table->segment : nullptr);
  if (row->ref < 1) {
    env->warnx(env, "%s: use after free detected", "tmrow_drop");
    env->abort(env);
  }
  if (--row->ref > 0) return;
  if (row->owned) {
    const uint32_t id = uint32_t(row->id);
    // The slot is freed first because tmstat_row_remove judges by the cleared bitmap. If that
    // fails, the handle itself is still released.
    if (tmstat_row_free(row->table, id) < 0) {
      env->warn(env, "%s: row leaked due to internal allocation failure", "tmrow_drop");
    } else if (tmstat_row_remove(row->table, id) < 0) {
      env->warnx(env, "%s: attempt to remove invalid row", "tmrow_drop");
      env->abort(env);
    }
  }
  unlinkHandle(row);
  env->free(env, row);
}

// Empties the table's handle list before the table goes. Without `keep` the handles are freed
// whatever their reference count, so pointers to them become invalid.
void tmstat_handles_release(tmtable* table, bool keep) {
  tmenv* env = table->segment->env;
  while (tmrow* row = table->handles) {
    unlinkHandle(row);
    if (keep) {
      // The caller still holds it: leave it safe to drop later.
      row->data = nullptr;
      row->table = nullptr;
      row->owned = 0;
    } else {
      env->free(env, row);
    }
  }
}

tmrow* tmstat_row_preserve(tmrow* row) {
  tmsegment_guard guard(row->table->segment);
  // Dropping the handle no longer frees the slot. The flag records this for tmsegment_uninit,
  // which asserts that it is clear unless the segment is a folder.
  row->owned = 0;
  row->table->flags |= TMTABLE_PRESERVED;
  return row;
}

// Gives a pointer into the row's data, not a copy; a null name means the start of the row. An
// unknown name sets TMERR_NOENT and leaves `out` untouched.
int tmstat_row_field(tmrow* row, const char* name, void** out) {
  if (!name) {
    *out = row->data;
    return 0;
  }
  if (const tmcol* col = tmrow_col(row, name)) {
    *out = static_cast<char*>(row->data) + col->offset;
    return 0;
  }
  row->table->segment->env->seterrno(row->table->segment->env, TMERR_NOENT);
  return -1;
}

// Needs a handle that still has its table. The result points into the table's column array and is
// valid only as long as the table.
const tmcol* tmrow_col(const tmrow* row, const char* name) {
  const tmtable* table = row->table;
  for (uint32_t i = 0; i < table->ncols; ++i)
    if (strcmp(table->cols[i].name, name) == 0) return &table->cols[i];
  return nullptr;
}

void tmstat_row_info(const tmrow* row, const tmcol** cols, unsigned* ncols) {
  *cols = row->table->cols;
  *ncols = row->table->ncols;
}

void tmstat_row_description(const tmrow* row, const tmcol** cols, unsigned* ncols) {
  tmstat_row_info(row, cols, ncols);
}

const char* tmstat_row_table(const tmrow* row) {
  return row->table->name;
}
