// Making and releasing segments, and declaring their tables.
#include <cstdio>
#include <cstring>
#include <vector>

#include "vantor-common/qvl-basic/tmstat/tmstat_internal.h"

// Builds segments from an environment, a store and an optional label, declares their tables, and
// takes them down again. A segment describes itself: each table has a row in ".table" and its
// visible columns have rows in ".column", both written through the row functions. The built-in
// tables come first, and since a table id is its position in the segment's list, their order is
// fixed. Changes to tables after initialisation go through the segment's lock, while teardown
// takes no lock and destroys it. A failure while a table is being added undoes the rows already
// made.
const char* const TMSTAT_PRIVATE = "private";

namespace {

// Each entry gives size before offset: "name" takes 48 bytes from byte 15 and ends at 63 of 64.
// The row's `head` and `tableid` fields have no column. The minimum rule for "is_sorted" turns 1
// and 0 into 0, so a combined table counts as sorted only if all its parts do.
const tmcol kTableCols[] = {
    {"name", 48, 15, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    {"rows", 4, 4, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
    {"rowsz", 2, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_MAX},
    {"cols", 2, 10, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_MAX},
    {"is_sorted", 1, 14, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_MIN},
};
// Both columns are keys, so labels with different times remain separate rows when tables are
// combined.
const tmcol kLabelCols[] = {
    {"name", 48, 0, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    {"ctime", 26, 48, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
};

bool isLowerAscii(char c) {
  return c >= 'a' && c <= 'z';
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Accepts 1 to 47 characters, which leaves room for the final null in 48 bytes. The label becomes
// a file name: without '/' and with a letter in front it cannot name another directory.
bool validLabel(const char* s) {
  if (!isLowerAscii(s[0])) return false;
  size_t n = 1;
  for (; s[n]; ++n)
    if (n >= 47 || !(isLowerAscii(s[n]) || digit(s[n]) || s[n] == '_' || s[n] == '.' || s[n] == '-'))
      return false;
  return true;
}

// Unlike a label, a table name may start with '.', as the built-in ones do, and may contain '/',
// which tmstat_merge uses to leave tables out.
bool validTableName(const char* s) {
  if (!(isLowerAscii(s[0]) || s[0] == '.')) return false;
  size_t n = 1;
  for (; s[n]; ++n)
    if (n >= 47 || !(isLowerAscii(s[n]) || digit(s[n]) || s[n] == '_' || s[n] == '/')) return false;
  return true;
}

bool validColumnName(const char* s) {
  if (!s || !(isLowerAscii(s[0]) || digit(s[0]))) return false;
  size_t n = 1;
  for (; s[n]; ++n)
    if (n >= 48 || !(isLowerAscii(s[n]) || digit(s[n]) || s[n] == '_' || s[n] == '.')) return false;
  return true;
}

int invalidSegment(tmenv* env) {
  env->seterrno(env, TMERR_INVAL);
  return -1;
}

bool validColumns(const tmcol* cols, uint32_t ncols, uint32_t rowsz, tmenv* env) {
  // One byte marks each byte of the row; the extra one keeps the allocation non-empty for a row
  // size of 0.
  uint8_t* used = static_cast<uint8_t*>(env->calloc(env, 1, rowsz + 1, "tmsegment_newtable", __LINE__));
  bool ok = true;
  for (uint32_t i = 0; ok && i < ncols; ++i) {
    const tmcol& c = cols[i];
    // The sum is formed in 64 bits so that a huge offset cannot wrap round and pass the test.
    ok = validColumnName(c.name) && c.size != 0 && uint64_t(c.offset) + c.size <= rowsz;
    for (uint32_t b = c.offset; ok && b < c.offset + c.size; ++b) {
      // Columns must not overlap: with 4 bytes at offset 0 and 2 bytes at offset 3, the second
      // fails on byte 3.
      ok = !used[b];
      used[b] = 1;
    }
  }
  env->free(env, used);
  return ok;
}

tmtable* segmentTableAt(tmsegment* segment, uint32_t id) {
  return static_cast<tmtable*>(tmidx_get(&segment->tables, id));
}

// The list entry goes first, so the segment is not left pointing at a freed table.
void dropTable(tmsegment* segment, tmtable* table) {
  tmidx_delete(&segment->tables, table);
  tmstat_table_free(table);
}

tmtable* findTable(tmsegment* segment, const char* name) {
  for (uint32_t i = 0; i < tmidx_count(&segment->tables); ++i) {
    tmtable* table = segmentTableAt(segment, i);
    if (strcmp(table->name, name) == 0) return table;
  }
  return nullptr;
}

int addTable(tmsegment* segment, tmtable** out, const char* name, const tmcol* cols, int ncols,
             uint32_t rowsz);

}  // namespace

// Cuts the text to 47 characters and fills the rest with zeros, so the whole 48-byte field can be
// copied or compared.
void tmstat_copy_name(char dst[48], const char* src) {
  memset(dst, 0, 48);
  strncpy(dst, src, 47);
}

// The table is not yet in the segment's list and has neither `row` nor `head`; the caller supplies
// these.
tmtable* tmstat_table_alloc(tmsegment* segment, const char* name, int16_t tableid, uint32_t rowsz) {
  tmenv* env = segment->env;
  tmtable* table =
      static_cast<tmtable*>(env->calloc(env, 1, sizeof(tmtable), "tmsegment_newtable", __LINE__));
  table->segment = segment;
  table->tableid = tableid;
  tmstat_copy_name(table->name, name);
  table->rowsz = rowsz;
  tmidx_init(&table->free_slabs, env);
  return table;
}

// Call once, after the columns are set, because `nkeys` is added to and not reset. The copies in
// `key_col` keep the column order and share their name strings with `cols`.
void tmstat_table_keys(tmtable* table) {
  tmenv* env = table->segment->env;
  for (uint32_t i = 0; i < table->ncols; ++i) table->nkeys += table->cols[i].rule == TMCOL_RULE_KEY;
  if (!table->nkeys) return;
  table->key_col =
      static_cast<tmcol*>(env->calloc(env, table->nkeys, sizeof(tmcol), "tmsegment_newtable", __LINE__));
  for (uint32_t i = 0, k = 0; i < table->ncols; ++i)
    if (table->cols[i].rule == TMCOL_RULE_KEY) table->key_col[k++] = table->cols[i];
}

void tmstat_table_free(tmtable* table) {
  tmenv* env = table->segment->env;
  tmidx_free(&table->free_slabs);
  // Names are freed through `cols` alone; `key_col` points to the same strings.
  for (uint32_t i = 0; i < table->ncols; ++i) env->free(env, const_cast<char*>(table->cols[i].name));
  env->free(env, table->cols);
  env->free(env, table->key_col);
  env->free(env, table);
}

// Expects a segment whose `file` and other fields start out zero. Without a label no file is
// opened and the pages come from the heap.
int tmsegment_init(tmsegment* segment, tmstore* store, int, const char* label) {
  tmenv* env = store->env;
  if (label && !validLabel(label)) return invalidSegment(env);
  TM_ASSERT(env, label || segment->file == NULL);
  segment->env = env;
  segment->store = store;
  segment->slab_size = tmstore_pagesize(store);
  segment->owner = segment;
  segment->mode = TMSEG_LOCAL;
  tmidx_init(&segment->slabs, env);
  tmidx_init(&segment->tables, env);
  tmidx_init(&segment->members, env);
  tmiov_list_init(&segment->pages, env);
  tmiov_cursor_init(&segment->page_cursor, &segment->pages);
  tmstat_copy_name(segment->label, label ? label : "(anonymous)");
  tmstat_copy_name(segment->scope, TMSTAT_PRIVATE);
  if (label) {
    char path[600];
    // With the umask at 0 the directories really get mode 01777, so every user can create entries
    // but only remove their own. The old mask is put back at once.
    const int mask = tmstore_umask(store, 0);
    tmstore_mkdir(store, store->root, 01777);
    snprintf(path, sizeof path, "%s/%s", store->root, TMSTAT_PRIVATE);
    // Results of mkdir are not checked, as the directories usually exist; a real problem shows
    // when the file is opened.
    tmstore_mkdir(store, path, 01777);
    tmstore_umask(store, mask);
    snprintf(path, sizeof path, "%s/%s/%s", store->root, TMSTAT_PRIVATE, label);
    if (tmstore_openfile(store, &segment->file, path, 15) < 0) {
      segment->file = nullptr;
      env->warn(env, "%s: open", "tmsegment_init");
      return -1;
    }
  }
  // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
  // variable into its scope. The inner block below serves the same purpose.
  tmlabel_row row{};
  if (env->newlock(env, &segment->lock) != 0) {
    segment->lock = nullptr;
    env->warnx(env, "%s: no lock", "tmsegment_init");
    goto fail;
  }
  // The order gives the ids: ".table" is 0, ".column" becomes 1 from within that call, then
  // ".inode" is 2 and ".label" 3. It has to match the TM_TABLE constants.
  if (addTable(segment, nullptr, ".table", kTableCols, 5, 64) < 0 ||
      addTable(segment, nullptr, ".inode", nullptr, 0, 64) < 0 ||
      addTable(segment, nullptr, ".label", kLabelCols, 2, sizeof(tmlabel_row)) < 0)
    goto fail;
  {
    memcpy(row.name, segment->label, sizeof row.name);
    char text[64] = {};
    const time_t now = env->time(env, nullptr);
    if (env->ctime(env, &now, text)) {
      // ctime ends its text with a newline, which is cut off. If the call fails, the time stays
      // empty and the row is made all the same.
      char* nl = strchr(text, '\n');
      if (nl) *nl = 0;
      memcpy(row.ctime, text, strnlen(text, sizeof row.ctime));
    }
    uint32_t id;
    if (tmstat_row_make(segmentTableAt(segment, TM_TABLE_LABEL), &row, &id) < 0) goto fail;
  }
  return 0;
fail:
  tmsegment_uninit(segment);
  return -1;
}

// Nobody else may be using the segment, as its lock is destroyed here. Lists and pointers are
// reset at the end, so a second call finds nothing to release.
void tmsegment_uninit(tmsegment* segment) {
  tmenv* env = segment->env;
  for (uint32_t i = 0; i < tmidx_count(&segment->tables); ++i) {
    tmtable* table = segmentTableAt(segment, i);
    if (segment->mode == TMSEG_FOLDER) {
      if (table->handles)
        env->warnx(env,
                   "BUG: tmsegment_free invoked on a handle with rows outstanding; release all rows before "
                   "calling tmsegment_free");
      // Handles from a folder segment are only detached, so the caller can still drop them after
      // the warning.
      tmstat_handles_release(table, true);
    } else {
      TM_ASSERT(env, !(table->flags & TMTABLE_PRESERVED));
      tmstat_handles_release(table, false);
    }
    tmstat_table_free(table);
  }
  // The pages are released while the file and store are still open.
  tmstat_munmap(segment);
  for (uint32_t i = 0; i < tmidx_count(&segment->members); ++i)
    tmsegment_destroy(static_cast<tmsegment*>(tmidx_get(&segment->members, i)));
  if (segment->file) tmfile_close(segment->file);
  segment->file = nullptr;
  tmidx_free(&segment->slabs);
  tmidx_free(&segment->tables);
  tmidx_free(&segment->members);
  tmidx_init(&segment->slabs, env);
  tmidx_init(&segment->tables, env);
  tmidx_init(&segment->members, env);
  if (segment->lock) tmlock_destroy(segment->lock);
  segment->lock = nullptr;
}

void tmsegment_free(tmsegment* segment) {
  tmenv* env = segment->env;
  tmsegment_uninit(segment);
  env->free(env, segment);
}

int tmsegment_newtable(tmsegment* segment, tmtable** out, const char* name, const tmcol* cols, int ncols,
                       uint32_t rowsz) {
  if (out) *out = nullptr;
  // A null segment gives -1 without an error code, since there is no environment to set it in.
  if (!segment) return -1;
  tmsegment_guard guard(segment);
  return addTable(segment, out, name, cols, ncols, rowsz);
}

namespace {

// tmsegment_newtable with the segment's lock held (or not shared yet).
int addTable(tmsegment* segment, tmtable** out, const char* name, const tmcol* cols, int ncols,
             uint32_t rowsz) {
  tmenv* env = segment->env;
  // A count of -1 means the array ends with a TMCOL_RULE_END entry. Null columns are accepted only
  // with a count of 0.
  if (ncols < -1 || (ncols != 0 && !cols)) return invalidSegment(env);
  uint32_t n = 0;
  if (ncols == -1) {
    while (cols[n].rule != TMCOL_RULE_END) ++n;
  } else {
    n = uint32_t(ncols);
  }
  // Row size and column count are 16-bit fields of the table's row.
  if (!name || !validTableName(name) || findTable(segment, name) || rowsz > 0xffff || n > 0xffff)
    return invalidSegment(env);
  if (!validColumns(cols, n, rowsz, env)) return invalidSegment(env);

  tmtable* table = tmstat_table_alloc(segment, name, int16_t(tmidx_count(&segment->tables)), rowsz);
  if (n) {
    table->cols = static_cast<tmcol*>(env->calloc(env, n, sizeof(tmcol), "tmsegment_newtable", __LINE__));
    for (uint32_t i = 0; i < n; ++i) {
      table->cols[i] = cols[i];
      // The name is duplicated, so the caller's column array need not outlive this call.
      table->cols[i].name = env->strdup(env, cols[i].name, "tmsegment_newtable", __LINE__);
    }
  }
  table->ncols = n;
  // The table is listed before its row exists, because ".table" must find itself here to store its
  // own row.
  tmidx_add(&segment->tables, table);
  tmstat_table_keys(table);

  tmtable* tables = segmentTableAt(segment, TM_TABLE_TABLE);
  tmtable_row trow{};
  tmstat_copy_name(trow.name, name);
  trow.rowsz = uint16_t(rowsz);
  trow.cols = uint16_t(n);
  trow.tableid = table->tableid;
  uint32_t tid;
  // tmstat_row_make cannot be used: it reads the table's `head` and `row`, which for ".table"
  // itself are set only from the row allocated here.
  if (tmstat_row_alloc(tables, &trow, &tid) < 0) {
    dropTable(segment, table);
    return -1;
  }
  table->row = static_cast<tmtable_row*>(tmstat_row_at(segment, tid, 64));
  table->head = &table->row->head;
  if (tmstat_row_insert(tables, tid) < 0) {
    tmstat_row_free(tables, tid);
    dropTable(segment, table);
    return -1;
  }
  tm_store(&tables->row->rows, tables->row->rows + 1);
  tm_store(&tables->row->is_sorted, 0);

  // Creating ".table" brings ".column" into being at once, since the loop below needs it for the
  // first table's columns. The nested call has another id and so does not recurse again.
  if (table->tableid == TM_TABLE_TABLE && addTable(segment, nullptr, ".column", nullptr, 0, 64) < 0) {
    tmstat_row_unmake(tables, tid);
    dropTable(segment, table);
    return -1;
  }

  tmtable* columns = segmentTableAt(segment, TM_TABLE_COLUMN);
  std::vector<uint32_t> made;
  for (uint32_t i = 0; i < n; ++i) {
    const tmcol& c = table->cols[i];
    // A hidden column takes up bytes in the row but gets no ".column" row, and by itself does not
    // mark the table for rollup.
    if (c.type == TMCOL_TYPE_HIDDEN) continue;
    tmcolumn_row crow{};
    strncpy(crow.name, c.name, 47);
    crow.tableid = table->tableid;
    crow.offset = uint16_t(c.offset);
    crow.size = uint16_t(c.size);
    crow.type = uint8_t(c.type);
    crow.rule = uint8_t(c.rule);
    uint32_t cid;
    if (tmstat_row_make(columns, &crow, &cid) < 0) {
      // Rows made so far are taken back before the table goes, so no column row is left with the
      // id of a dropped table.
      for (const uint32_t id : made) tmstat_row_unmake(columns, id);
      tmstat_row_unmake(tables, tid);
      dropTable(segment, table);
      return -1;
    }
    made.push_back(cid);
    if (c.rule != TMCOL_RULE_KEY) table->flags |= TMTABLE_ROLLUP;
  }
  if (out) *out = table;
  return 0;
}

}  // namespace

// The lock covers only the search; the pointer returned is valid until the table is freed.
tmtable* tmstat_table(tmsegment* segment, const char* name) {
  tmsegment_guard guard(segment);
  return findTable(segment, name);
}

const char* tmstat_table_name(const tmtable* table) {
  return table->name;
}

void tmstat_table_info(tmsegment* segment, const char* name, const tmcol** cols, unsigned* ncols) {
  const tmtable* table = tmstat_table(segment, name);
  *cols = table ? table->cols : nullptr;
  *ncols = table ? table->ncols : 0;
}

// An unknown table gives 0, the same as a table declared with a row size of 0.
void tmstat_table_row_size(tmsegment* segment, const char* name, uint32_t* size) {
  const tmtable* table = tmstat_table(segment, name);
  *size = table ? table->rowsz : 0;
}

int tmstat_is_table_sorted(tmsegment* segment, const char* name) {
  const tmtable* table = tmstat_table(segment, name);
  // A table without a row of its own counts as unsorted. tmstat_row_make clears the flag with each
  // row it adds.
  return table && table->row && tm_load(&table->row->is_sorted) ? 1 : 0;
}
