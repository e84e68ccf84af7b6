// Publishing segments into scopes, and reading them back as unions.
#include <cstdio>
#include <cstring>

#include "vantor-common/qvl-basic/tmstat/tmstat_internal.h"

namespace {

constexpr uint32_t kMaxSegments = 256;

tmtable* subscribeTableAt(tmsegment* segment, uint32_t id) {
  return static_cast<tmtable*>(tmidx_get(&segment->tables, id));
}

int failWith(tmenv* env, int code) {
  env->seterrno(env, code);
  return -1;
}

// Visits the used slots of the listed slabs of one meta table; stops early
// when `fn` returns false.
template <typename Fn>
void forEachMetaRow(tmsegment* segment, const tmidx* slabs, int16_t tableid, bool* retry, Fn fn) {
  for (uint32_t s = 0; s < tmidx_count(slabs); ++s) {
    tmslab* slab = static_cast<tmslab*>(tmidx_get(slabs, s));
    // A slab that belongs to another table, or has larger rows, does not fit the list being
    // walked: the walk ends and the caller is told to read again.
    if (slab->tableid != uint16_t(tableid) || slab->units != 1) {
      *retry = true;
      return;
    }
    // Loaded once, so the walk works on one state of the slots even if the writer changes them
    // meanwhile.
    const uint64_t bitmap = tm_load(&slab->bitmap);
    const uint32_t slots = tm_slots(segment->slab_size, 1);
    for (uint32_t i = 0; i < slots; ++i) {
      if (!((bitmap >> i) & 1)) continue;
      // The slab's first unit is its header, so slot 0 lies one TM_UNIT into the slab and slot i
      // lies i + 1 units in.
      if (!fn(reinterpret_cast<char*>(slab) + (i + 1) * TM_UNIT)) return;
    }
  }
}

// Takes at most 47 bytes, leaving a zero at the end, and reads no further than that, as a name in
// a mapped file may lack its terminator.
void copyBounded(char dst[48], const char* src) {
  memset(dst, 0, 48);
  memcpy(dst, src, strnlen(src, 47));
}

// Registers the tables and columns a subscribed file declares. Registration
// stops at a ".table" row still being written (`retry` is set); only rows
// that cannot come from a sound writer fail.
int registerTables(tmsegment* segment, bool* retry) {
  tmenv* env = segment->env;
  tmslab* slab0 = static_cast<tmslab*>(tmidx_get(&segment->slabs, 0));
  if (!slab0) {
    *retry = true;
    return failWith(env, TMERR_INVAL);
  }
  // Slab 0 has to hold the ".table" table in its first slot. That row describes the table itself,
  // and its `head` leads to the slabs with the rows of the other tables.
  if (slab0->tableid != TM_TABLE_TABLE || slab0->units != 1 || !(tm_load(&slab0->bitmap) & 1))
    return failWith(env, TMERR_INVAL);
  tmtable_row* self = reinterpret_cast<tmtable_row*>(reinterpret_cast<char*>(slab0) + TM_UNIT);

  tmidx slabs;
  tmidx_init(&slabs, env);
  if (tmstat_table_slabs(segment, tm_load(&self->head), &slabs) < 0) *retry = true;
  tmidx targets;  // "cols" of each table, as the writer declared it
  tmidx_init(&targets, env);
  forEachMetaRow(segment, &slabs, TM_TABLE_TABLE, retry, [&](char* p) {
    tmtable_row* row = reinterpret_cast<tmtable_row*>(p);
    // Rows must arrive in the order of their ids, which makes a table's id its index in `tables`.
    // With 2 tables registered, a row with id 3 stops the registration and asks for another read.
    if (row->tableid != int16_t(tmidx_count(&segment->tables))) {
      *retry = true;
      return false;
    }
    char name[48];
    copyBounded(name, row->name);
    tmtable* table = tmstat_table_alloc(segment, name, row->tableid, row->rowsz);
    table->row = row;
    // Points into the mapped row and is not a copy, so later loads see the head as the writer
    // moves it.
    table->head = &row->head;
    tmidx_add(&segment->tables, table);
    // The column count itself is stored in the pointer slot; there is nothing behind it to free.
    tmidx_set(&targets, uint32_t(row->tableid), reinterpret_cast<void*>(uintptr_t(row->cols)));
    return true;
  });
  tmidx_free(&slabs);

  int rc = 0;
  tmtable* columns = subscribeTableAt(segment, TM_TABLE_COLUMN);
  // Without a column table the tables stay registered without columns, and that is no failure.
  if (columns) {
    tmidx_init(&slabs, env);
    if (tmstat_table_slabs(segment, tm_load(columns->head), &slabs) < 0) *retry = true;
    forEachMetaRow(segment, &slabs, TM_TABLE_COLUMN, retry, [&](char* p) {
      const tmcolumn_row* crow = reinterpret_cast<const tmcolumn_row*>(p);
      const size_t len = strnlen(crow->name, 47);
      // A used slot without a name is not filled in yet; it is skipped for now and the segment is
      // marked for another read.
      if (len == 0) {
        *retry = true;
        return true;
      }
      if (crow->tableid < 0) {
        rc = failWith(env, TMERR_INVAL);
        return false;
      }
      // A table declared after its ".table" row was read, or after the row
      // registration stopped at: read again next time.
      if (uint32_t(crow->tableid) >= tmidx_count(&segment->tables)) {
        *retry = true;
        return true;
      }
      tmtable* table = subscribeTableAt(segment, uint32_t(crow->tableid));
      const uint32_t target = uint32_t(uintptr_t(tmidx_get(&targets, uint32_t(crow->tableid))));
      // Columns must lie inside the row: readers take fields by them.
      if (table->ncols >= target || crow->size == 0 || uint32_t(crow->offset) + crow->size > table->rowsz) {
        // Also reached when a table has more columns than it declared. For the bounds, offset 12
        // with size 8 in a 16-byte row ends at 20 and is refused.
        rc = failWith(env, TMERR_INVAL);
        return false;
      }
      table->cols = static_cast<tmcol*>(
          env->realloc(env, table->cols, sizeof(tmcol) * (table->ncols + 1), "tmfile_subscribe", __LINE__));
      char name[48];
      copyBounded(name, crow->name);
      // The name is duplicated, so the column list does not depend on the mapped row.
      table->cols[table->ncols++] = tmcol{env->strdup(env, name, "tmfile_subscribe", __LINE__), crow->size,
                                          crow->offset, crow->type, crow->rule};
      // A single column that is not a key is enough to make the table one that is rolled up.
      if (crow->rule != TMCOL_RULE_KEY) table->flags |= TMTABLE_ROLLUP;
      // Keys are worked out when the last declared column has come, so a table still short of
      // columns gets none in this pass.
      if (table->ncols == target && !table->key_col) tmstat_table_keys(table);
      return true;
    });
    tmidx_free(&slabs);
  }
  tmidx_free(&targets);
  return rc;
}

// Builds a segment over an open file by mapping its slabs and registering the tables found there.
// On success the segment holds `file`; on failure the caller must close it. `retry` is set, and
// never cleared, when the writer seems to be in the middle of a change.
int subscribeFile(tmfile* file, tmsegment** out, uint64_t length, const char* scope, const char* label,
                  bool* retry) {
  tmstore* store = file->store;
  tmenv* env = store->env;
  tmsegment* segment =
      static_cast<tmsegment*>(env->calloc(env, 1, sizeof(tmsegment), "tmfile_subscribe", __LINE__));
  segment->env = env;
  segment->store = store;
  segment->file = file;
  tmidx_init(&segment->slabs, env);
  tmidx_init(&segment->tables, env);
  tmidx_init(&segment->members, env);
  tmiov_list_init(&segment->pages, env);
  tmiov_cursor_init(&segment->page_cursor, &segment->pages);
  segment->slab_size = tmstore_pagesize(store);
  segment->owner = segment;
  segment->mode = TMSEG_FILE;
  copyBounded(segment->label, label);
  copyBounded(segment->scope, scope);
  const uint64_t nslabs = length / segment->slab_size;
  int rc;
  // The file must be a whole number of slabs: with 4096-byte pages, 8192 passes and 10000 is
  // refused, as is an empty file.
  if (length == 0 || length % segment->slab_size) {
    env->warnx(env, "%s: file appears truncated", "tmfile_subscribe");
    rc = failWith(env, TMERR_INVAL);
  } else if (nslabs > 0x1000000) {
    // The limit is 16,777,216 slabs, which is 64 GiB with 4096-byte pages.
    rc = failWith(env, TMERR_INVAL);
  } else {
    tmstat_grow(segment);
    // The slab count tells whether the growing worked: without a single slab there is no ".table"
    // row to begin from.
    rc = tmidx_count(&segment->slabs) ? registerTables(segment, retry) : -1;
  }
  if (rc < 0) {
    // The pages go back to the store; the caller keeps the file.
    tmstat_munmap(segment);
    // Cleared before the free, so that the handle the caller is going to close is no longer
    // attached to the segment.
    segment->file = nullptr;
    tmsegment_free(segment);
    return -1;
  }
  segment->incomplete = *retry;
  *out = segment;
  return 0;
}

// Makes `segment` a view over the members and declares their tables in it. For a name that several
// members have, the first declaration that registers is used.
void unionInit(tmsegment* segment, tmstore* store, tmsegment** members, unsigned count, unsigned mode) {
  tmenv* env = store->env;
  const int rc = tmsegment_init(segment, store, int(mode), nullptr);
  TM_ASSERT(env, rc == 0);
  for (unsigned i = 0; i < count; ++i) tmidx_add(&segment->members, members[i]);
  segment->mode = mode;
  for (unsigned i = 0; i < count; ++i) {
    tmsegment* member = members[i];
    // Tables with ids up to TM_TABLE_LABEL are not taken over from the members.
    for (uint32_t t = TM_TABLE_LABEL + 1; t < tmidx_count(&member->tables); ++t) {
      const tmtable* table = subscribeTableAt(member, t);
      if (tmstat_table(segment, table->name)) continue;
      // A declaration the writer could not have made is passed over.
      tmtable* registered;
      if (tmsegment_newtable(segment, &registered, table->name, table->cols, int(table->ncols),
                             table->rowsz) < 0)
        continue;
      // Sorted order survives with one member only: the keys 1, 5 of one and 2, 3 of another read
      // one after the other give 1, 5, 2, 3.
      tm_store(&registered->row->is_sorted, count == 1 && tm_load(&table->row->is_sorted) ? 1 : 0);
    }
  }
}

// A scope that begins with '/' is a full path already; another one is put below the store's root.
void folderPath(tmstore* store, const char* scope, char* path, size_t size) {
  if (scope[0] == '/')
    snprintf(path, size, "%s", scope);
  else
    snprintf(path, size, "%s/%s", store->root, scope);
}

}  // namespace

// Moves a local segment's file into the scope's folder by renaming it, so readers of the folder do
// not meet it under its new path before that one step. A segment can be published once.
int tmsegment_publish(tmsegment* segment, const char* scope, const char* label) {
  tmenv* env = segment->env;
  tmstore* store = segment->store;
  if (segment->mode != TMSEG_LOCAL || segment->published) return failWith(env, TMERR_INVAL);
  char from[600], to[600];
  snprintf(to, sizeof to, "%s/%s", store->root, scope);
  // With the mask at 0 the folder gets its mode 01777 undiminished: everyone may add files, and
  // the sticky bit restricts removing them. The old mask is put back at once.
  const int mask = tmstore_umask(store, 0);
  tmstore_mkdir(store, to, 01777);
  tmstore_umask(store, mask);
  // Must be built before scope and label change below, as it names the file's present place.
  snprintf(from, sizeof from, "%s/%s/%s", store->root, segment->scope, segment->label);
  char oldScope[48], oldLabel[48];
  memcpy(oldScope, segment->scope, 48);
  memcpy(oldLabel, segment->label, 48);
  tmstat_copy_name(segment->scope, scope);
  // A caller may pass the segment's own label, which must not be copied onto itself.
  if (label && label != segment->label) tmstat_copy_name(segment->label, label);
  // Built from the stored names and not from the arguments, so it is the same path that
  // tmstat_unlink will put together later.
  snprintf(to, sizeof to, "%s/%s/%s", store->root, segment->scope, segment->label);
  const int rc = tmstore_rename(store, from, to);
  if (rc < 0) {
    env->warn(env, "tmstore_rename: %s -> %s", from, to);
    // The file is still at its old path, so the old names return for a later unlink to find it.
    memcpy(segment->scope, oldScope, 48);
    memcpy(segment->label, oldLabel, 48);
    return rc;
  }
  segment->published = 1;
  return 0;
}

int tmstat_unlink(tmsegment* segment) {
  if (segment->mode != TMSEG_LOCAL) return failWith(segment->env, TMERR_INVAL);
  char path[600];
  snprintf(path, sizeof path, "%s/%s/%s", segment->store->root, segment->scope, segment->label);
  const int rc = tmstore_unlink(segment->store, path);
  // The label is cleared once the file is gone, as there is no longer a file that it names.
  if (rc == 0) memset(segment->label, 0, sizeof segment->label);
  return rc;
}

void tmsegment_destroy(tmsegment* segment) {
  if (!segment) return;
  // Goes first because the path is made from the segment's fields. For a segment that is not local
  // the unlink is refused, and the segment is just freed.
  tmstat_unlink(segment);
  tmsegment_free(segment);
}

int tmfile_subscribe(tmfile* file, tmsegment** out, uint64_t length, const char* scope, const char* label) {
  bool retry = false;
  // The flag is not handed back, but the segment keeps it in `incomplete`.
  return subscribeFile(file, out, length, scope, label, &retry);
}

// Fills `segment` with a view over the files in the scope's folder. A file that cannot be opened
// or read is left out; trouble with the folder itself returns -1. An empty folder succeeds and
// gives a view without members.
int tmstat_subscribe_dir(tmsegment* segment, tmstore* store, const char* scope) {
  tmenv* env = store->env;
  // The scope is kept for refreshing: a longer one could not be read again.
  if (strnlen(scope, 48) >= 48) return failWith(env, TMERR_NAMETOOLONG);
  char folder[600];
  folderPath(store, scope, folder, sizeof folder);
  tmdir* dir;
  if (tmstore_opendir(store, &dir, folder) < 0) return -1;
  // Taken before the names are read: a file added during the walk then gives the folder a time
  // later than the recorded one, and the next refresh sees it.
  tmfstat st;
  if (tmstore_status(store, &st, folder) < 0) {
    tmdir_close(dir);
    return -1;
  }
  tmidx members;
  tmidx_init(&members, env);
  bool retry = false;
  char name[256];
  for (;;) {
    if (tmidx_count(&members) > kMaxSegments) {
      env->warnx(env, "tmstore_subscribe: maximum segments reached");
      break;
    }
    if (tmdir_read(dir, name) != 0) break;
    char path[256];
    if (snprintf(path, sizeof path, "%s/%s", folder, name) > 255)
      env->warnx(env, "tmstore_subscribe: filename truncated");
    tmfile* file;
    // The file may have been unlinked since its name was read, so this is not reported.
    if (tmstore_openfile(store, &file, path, TMSTORE_READ) < 0) continue;
    tmfstat fst;
    if (tmfile_status(file, &fst) < 0) {
      env->warn(env, "tmstore_subscribe: tmstore_status: %s", path);
      tmfile_close(file);
      continue;
    }
    tmsegment* member;
    // A file of size 0 has no slab to read yet; it is closed and left out without a warning.
    if (fst.kind == TMSTORE_REGULAR && fst.size > 0) {
      if (subscribeFile(file, &member, fst.size, scope, name, &retry) == 0) {
        // The member now holds the file, hence the `continue` past the close below.
        tmidx_add(&members, member);
        continue;
      }
      env->warn(env, "tmstore_subscribe: %s", path);
    }
    tmfile_close(file);
  }
  tmdir_close(dir);
  // The member pointers are copied into the segment's own index, so just the local index is freed
  // afterwards.
  unionInit(segment, store, reinterpret_cast<tmsegment**>(members.items), tmidx_count(&members),
            TMSEG_FOLDER);
  tmidx_free(&members);
  segment->folder_mtime = st.mtime;
  segment->folder_mstamp = st.mstamp;
  // One member caught in the middle of a change is enough to have the next refresh read the folder
  // again, whatever its time says.
  segment->incomplete = retry;
  tmstat_copy_name(segment->scope, scope);
  return 0;
}

int tmstat_union(tmsegment** out, tmstore* store, tmsegment** segments, unsigned count) {
  tmenv* env = store->env;
  tmsegment* segment =
      static_cast<tmsegment*>(env->calloc(env, 1, sizeof(tmsegment), "tmstat_union", __LINE__));
  segment->env = env;
  segment->store = store;
  unionInit(segment, store, segments, count, TMSEG_UNION);
  *out = segment;
  return 0;
}

// Handles are looked for in the view's tables and, by recursion, in those of its members; a single
// one makes the answer false.
bool tmsegment_idle(const tmsegment* segment) {
  for (uint32_t i = 0; i < tmidx_count(&segment->tables); ++i)
    if (static_cast<const tmtable*>(tmidx_get(&segment->tables, i))->handles) return false;
  for (uint32_t i = 0; i < tmidx_count(&segment->members); ++i)
    if (!tmsegment_idle(static_cast<const tmsegment*>(tmidx_get(&segment->members, i)))) return false;
  return true;
}

// Reads a folder view anew if the folder has changed, a member was incomplete or `force` is set. A
// view with open handles is left as it is, because the tables they belong to would be torn down.
void tmsegment_refresh(tmsegment* segment, int force) {
  if (segment->mode != TMSEG_FOLDER || !tmsegment_idle(segment)) return;
  tmstore* store = segment->store;
  if (!force && !segment->incomplete) {
    char folder[600];
    folderPath(store, segment->scope, folder, sizeof folder);
    tmfstat st;
    if (tmstore_status(store, &st, folder) < 0) return;
    // With (100, 5) recorded, a status of (100, 5) ends here, while (100, 6) or (101, 0) leads to
    // a new read.
    if (st.mtime < segment->folder_mtime ||
        (st.mtime == segment->folder_mtime && st.mstamp <= segment->folder_mstamp))
      return;
  }
  // The new view is built on the side, so a failed read leaves the old one in use; the old one is
  // torn down after that succeeded.
  tmsegment fresh;
  memset(static_cast<void*>(&fresh), 0, sizeof fresh);
  fresh.env = segment->env;
  fresh.store = store;
  char scope[48];
  memcpy(scope, segment->scope, sizeof scope);
  if (tmstat_subscribe_dir(&fresh, store, scope) < 0) return;
  tmsegment_uninit(segment);
  *segment = fresh;
  // The view moves into the caller's record: repoint what points at it.
  segment->owner = segment;
  // Without this the cursor would keep an address inside `fresh`, which ends with this call.
  segment->page_cursor.list = &segment->pages;
  for (uint32_t i = 0; i < tmidx_count(&segment->tables); ++i)
    static_cast<tmtable*>(tmidx_get(&segment->tables, i))->segment = segment;
}

int tmstore_segment(tmstore* store, tmsegment** out, const char* label) {
  tmenv* env = store->env;
  tmsegment* segment =
      static_cast<tmsegment*>(env->calloc(env, 1, sizeof(tmsegment), "tmstore_segment", __LINE__));
  // The record was allocated here, so a failed init is followed by a plain free of it.
  if (tmsegment_init(segment, store, TMSEG_LOCAL, label) < 0) {
    env->free(env, segment);
    return -1;
  }
  *out = segment;
  return 0;
}

int tmstore_subscribe(tmstore* store, tmsegment** out, const char* name) {
  tmenv* env = store->env;
  *out = nullptr;
  tmsegment* segment =
      static_cast<tmsegment*>(env->calloc(env, 1, sizeof(tmsegment), "tmstore_subscribe", __LINE__));
  segment->env = env;
  segment->store = store;
  if (tmstat_subscribe_dir(segment, store, name) < 0) {
    env->free(env, segment);
    return -1;
  }
  *out = segment;
  return 0;
}

// Reads one file, with `path` passed to the store as given and no root put in front. The segment
// is wrapped in a union of one member, and tmsegment_refresh leaves that mode alone.
int tmstore_read(tmstore* store, tmsegment** out, const char* path) {
  tmenv* env = store->env;
  tmfile* file;
  if (tmstore_openfile(store, &file, path, TMSTORE_READ) < 0) {
    env->warn(env, "%s: tmstore_openfile: %s", "tmstore_read", path);
    return -1;
  }
  tmfstat st;
  if (tmfile_status(file, &st) < 0) {
    env->warn(env, "%s: tmfile_status: %s", "tmstore_read", path);
    tmfile_close(file);
    return -1;
  }
  if (st.kind != TMSTORE_REGULAR) {
    env->warnx(env, "%s: %s: not a regular file", "tmstore_read", path);
    tmfile_close(file);
    return -1;
  }
  tmsegment* member;
  bool retry = false;
  if (subscribeFile(file, &member, st.size, "", path, &retry) < 0) {
    env->warn(env, "%s: %s", "tmstore_read", path);
    // A failed subscription leaves the file with the caller, so it is closed here as in the
    // earlier error branches.
    tmfile_close(file);
    return -1;
  }
  tmsegment* segment =
      static_cast<tmsegment*>(env->calloc(env, 1, sizeof(tmsegment), "tmstore_read", __LINE__));
  segment->env = env;
  segment->store = store;
  unionInit(segment, store, &member, 1, TMSEG_SINGLE);
  *out = segment;
  return 0;
}

int tmstore_extract(tmstore* store, const char* path, void*) {
  tmenv* env = store->env;
  tmfile* file;
  if (tmstore_openfile(store, &file, path, TMSTORE_READ) < 0) {
    env->warn(env, "%s: tmstore_openfile: %s", "tmstore_extract", path);
    return -1;
  }
  tmfstat st;
  if (tmfile_status(file, &st) < 0) {
    env->warn(env, "%s: tmfile_status: %s", "tmstore_extract", path);
    tmfile_close(file);
    return -1;
  }
  void* addr;
  // Success is a count of mapped bytes, so the test is for -1 and not for a nonzero result.
  if (tmfile_map(file, &addr, 0, st.size) == -1) {
    env->warn(env, "%s: tmfile_map", "tmstore_extract");
    tmfile_close(file);
    return -1;
  }
  // Gives back one page and not st.size: the memory store maps a page per call and refuses to
  // unmap another length.
  tmstore_unmap(store, addr, tmstore_pagesize(store));
  tmfile_close(file);
  return 0;
}
