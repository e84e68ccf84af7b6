// Merging a view into one self-contained segment file sorted by key.
#include <cstdio>
#include <cstring>

#include "vantor-common/qvl-basic/tmstat/tmquery_internal.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_internal.h"

namespace {

// State that the tree walk carries through copyRow. `made` holds the handles of the new rows until
// the whole table has been copied, since only then is it known whether their slots are to stay.
struct Copy {
  tmtable* table;
  tmidx made;
  bool failed;
};

// Runs once for each combined row, in key order. After a failure it makes no more rows but still
// drops the private ones, because freeing the tree does not.
void copyRow(tmrow* row, void* arg) {
  Copy* copy = static_cast<Copy*>(arg);
  if (!copy->failed) {
    tmrow* made;
    if (tmtable_newrow(copy->table, &made, row->data) < 0)
      copy->failed = true;
    else
      tmidx_add(&copy->made, made);
  }
  tmrow_drop(row);
}

int copyTable(tmsegment* source, tmsegment* target, const char* name) {
  tmenv* env = source->env;
  tmtable* from = tmstat_table(source, name);
  if (!from || from->ncols == 0 || from->rowsz == 0) return 0;
  tmidx rows;
  tmidx_init(&rows, env);
  if (tmstat_gather(source, from, 0, nullptr, nullptr, &rows) < 0) {
    // A gather that fails may already have added rows from earlier members.
    for (uint32_t i = 0; i < tmidx_count(&rows); ++i) tmrow_drop(static_cast<tmrow*>(tmidx_get(&rows, i)));
    tmidx_free(&rows);
    return -1;
  }
  // A table without rows is not created in the target at all.
  if (tmidx_count(&rows) == 0) {
    tmidx_free(&rows);
    return 0;
  }
  tmtable* to;
  if (tmsegment_newtable(target, &to, name, from->cols, int(from->ncols), from->rowsz) < 0) {
    for (uint32_t i = 0; i < tmidx_count(&rows); ++i) tmrow_drop(static_cast<tmrow*>(tmidx_get(&rows, i)));
    tmidx_free(&rows);
    return -1;
  }
  // The private rows belong to the new table, whose keys order the tree.
  tmrbt* tree = tmstat_rollup(to, &rows, true);
  // Frees the array only: the same rows hang in the tree, and copyRow drops them during the walk.
  tmidx_free(&rows);
  Copy copy{to, {}, false};
  tmidx_init(&copy.made, env);
  tmrbt_walk(tree, copyRow, &copy);
  tmrbt_free(tree);
  for (uint32_t i = 0; i < tmidx_count(&copy.made); ++i) {
    tmrow* row = static_cast<tmrow*>(tmidx_get(&copy.made, i));
    // The rows stay in the file: the handle goes, the slot does not.
    if (!copy.failed) row->owned = 0;
    tmrow_drop(row);
  }
  tmidx_free(&copy.made);
  if (copy.failed) return -1;
  // Set last, after the rows are in. A query that gives the full key then searches by halving,
  // which relies on rows in key order with one row for each key.
  tm_store(&to->row->is_sorted, 1);
  return 0;
}

void freeRows(tmsegment* segment, tmrow** rows, unsigned count) {
  if (!rows) return;
  for (unsigned i = 0; i < count; ++i) tmrow_drop(rows[i]);
  segment->env->free(segment->env, rows);
}

int copyLabels(tmsegment* source, tmsegment* target) {
  tmrow** rows;
  unsigned count;
  if (tmstat_query(source, ".label", 0, nullptr, nullptr, &rows, &count) < 0) return -1;
  tmtable* labels = tmstat_table(target, ".label");
  int rc = 0;
  for (unsigned i = 0; rc == 0 && i < count; ++i) {
    tmlabel_row label{};
    void* name;
    void* ctime;
    if (tmstat_row_field(rows[i], "name", &name) < 0 || tmstat_row_field(rows[i], "ctime", &ctime) < 0) {
      TM_DAMAGED(source, "tmstat_merge");
      rc = -1;
      break;
    }
    memcpy(label.name, name, sizeof label.name);
    memcpy(label.ctime, ctime, sizeof label.ctime);
    uint32_t id;
    rc = tmstat_row_make(labels, &label, &id);
  }
  freeRows(source, rows, count);
  return rc;
}

int copyTables(tmsegment* source, tmsegment* target, int all) {
  tmrow** rows;
  unsigned count;
  if (tmstat_query(source, ".table", 0, nullptr, nullptr, &rows, &count) < 0) return -1;
  int rc = 0;
  for (unsigned i = 0; rc == 0 && i < count; ++i) {
    void* field;
    if (tmstat_row_field(rows[i], "name", &field) < 0) {
      TM_DAMAGED(source, "tmstat_merge");
      rc = -1;
      break;
    }
    char name[48];
    tmstat_copy_name(name, static_cast<const char*>(field));
    // Meta tables are left out here, as the target describes itself with its own. A name with a
    // slash passes only when `all` is exactly 1.
    if (name[0] == '.' || (all != 1 && strchr(name, '/'))) continue;
    rc = copyTable(source, target, name);
  }
  freeRows(source, rows, count);
  return rc;
}

}  // namespace

// Builds the file in the private folder under the last part of `path` and renames it once labels
// and tables are in, so a failed copy leaves nothing at `path`. For "/a/b/c" the label is "c"; a
// path without a slash is its own label.
int tmstat_merge(tmsegment* segment, const char* path, int all) {
  tmenv* env = segment->env;
  tmstore* store = segment->store;
  const char* slash = strrchr(path, '/');
  const char* label = slash ? slash + 1 : path;
  char folder[600];
  snprintf(folder, sizeof folder, "%s/%s", store->root, TMSTAT_PRIVATE);
  // With the mask cleared the folder gets the full mode 01777; a mask of 022 would cut it to
  // 01755. The old mask is put back right after.
  const int mask = tmstore_umask(store, 0);
  tmstore_mkdir(store, folder, 01777);
  tmstore_umask(store, mask);
  tmsegment* merged;
  if (tmstore_segment(store, &merged, label) < 0) return -1;
  if (copyLabels(segment, merged) < 0 || copyTables(segment, merged, all) < 0) {
    tmsegment_destroy(merged);
    return -1;
  }
  tmsegment_free(merged);
  char from[600];
  snprintf(from, sizeof from, "%s/%s/%s", store->root, TMSTAT_PRIVATE, label);
  if (tmstore_rename(store, from, path) < 0) {
    // A file that never reached its place is no result.
    env->warn(env, "%s: tmstore_rename: %s -> %s", "tmstat_merge", from, path);
    // The error number is kept across the unlink, which could replace it.
    const int err = env->geterrno(env);
    tmstore_unlink(store, from);
    env->seterrno(env, err);
    return -1;
  }
  return 0;
}
