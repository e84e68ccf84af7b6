// The flat statistics store: segments of typed tables written by one thread
// each, published into scopes of a store and read back as unions.
#pragma once

#include <cstdint>

#include "vantor-common/qvl-basic/tmstat/tmcol.h"
#include "vantor-common/qvl-basic/tmstat/tmenv.h"
#include "vantor-common/qvl-basic/tmstat/tmformat.h"
#include "vantor-common/qvl-basic/tmstat/tmidx.h"
#include "vantor-common/qvl-basic/tmstat/tmstore.h"

enum : unsigned {
  TMSEG_LOCAL = 1,
  TMSEG_SINGLE = 2,
  TMSEG_FOLDER = 3,
  TMSEG_FILE = 4,
  TMSEG_UNION = 5,
};

struct tmrow;

struct tmsegment {
  tmenv* env;
  tmstore* store;
  tmfile* file;
  tmidx slabs;
  tmidx tables;
  tmidx members;
  tmiov_list pages;
  tmiov_cur page_cursor;
  uint32_t slab_size;
  void* owner;
  int64_t folder_mtime;
  int64_t folder_mstamp;
  unsigned mode : 3;
  unsigned published : 1;
  // A reader met a slab or a ".table" row still being written: the next
  // refresh reads the folder again.
  unsigned incomplete : 1;
  char label[48];
  char scope[48];
  // Serialises the changes of a writer's segment (tables, rows, handles):
  // tables of one segment get their rows made and dropped by several
  // threads, each under a lock of its own caller. Null in a reader's.
  tmlock* lock;
};

enum : unsigned {
  TMTABLE_ROLLUP = 1,
  TMTABLE_PRESERVED = 2,
};

struct tmtable {
  tmsegment* segment;
  int16_t tableid;
  char name[48];  // own NUL-terminated copy: a reader's ".table" row may lack the NUL
  uint32_t rowsz;
  uint32_t* head;
  tmtable_row* row;
  tmidx free_slabs;
  tmcol* cols;
  uint32_t ncols;
  tmcol* key_col;
  uint32_t nkeys;
  unsigned flags;
  tmrow* handles;
};

struct tmrow {
  tmrow* next;
  tmrow** prev;
  int32_t ref;
  void* data;
  int64_t id;
  tmtable* table;
  unsigned owned : 1;
};

// Segments.
int tmsegment_init(tmsegment* segment, tmstore* store, int mode, const char* label);
void tmsegment_uninit(tmsegment* segment);
void tmsegment_free(tmsegment* segment);

// Tables. `ncols` -1: the list ends with a record whose rule is TMCOL_RULE_END.
int tmsegment_newtable(tmsegment* segment, tmtable** out, const char* name, const tmcol* cols, int ncols,
                       uint32_t rowsz);
tmtable* tmstat_table(tmsegment* segment, const char* name);
const char* tmstat_table_name(const tmtable* table);
void tmstat_table_info(tmsegment* segment, const char* name, const tmcol** cols, unsigned* ncols);
void tmstat_table_row_size(tmsegment* segment, const char* name, uint32_t* size);
int tmstat_is_table_sorted(tmsegment* segment, const char* name);

// Rows.
int tmtable_newrow(tmtable* table, tmrow** out, const void* init);
void* tmstat_row_new(tmtable* table, tmrow** out, const void* init);
tmrow* tmrow_ref(tmrow* row);
void tmrow_drop(tmrow* row);
inline void* tmrow_data(const tmrow* row) {
  return row->data;
}
tmrow* tmstat_row_preserve(tmrow* row);
int tmstat_row_field(tmrow* row, const char* name, void** out);
const tmcol* tmrow_col(const tmrow* row, const char* name);
void tmstat_row_info(const tmrow* row, const tmcol** cols, unsigned* ncols);
void tmstat_row_description(const tmrow* row, const tmcol** cols, unsigned* ncols);
const char* tmstat_row_table(const tmrow* row);

// A handle on a row that a slab holds (the slot stays when it is dropped),
// and a private row of row-size bytes behind the handle, in no slab.
tmrow* tmrow_weak(tmtable* table, uint32_t id, void* data);
tmrow* tmrow_private(tmtable* table);

// The slab of a row id or slab reference; for a reader, null when the slab
// is not there (yet).
tmslab* tmstat_slab(tmsegment* segment, uint32_t id);
// The row of an id, or null when it lies outside its slab.
void* tmstat_row_at(tmsegment* segment, uint32_t id, uint32_t rowsz);
// Appends the slabs of a table's chain (from its head) to `out`: 0, or -1
// when the chain is damaged or names a slab that a reader cannot see.
int tmstat_table_slabs(tmsegment* segment, uint32_t head, tmidx* out);

// Publishing and subscribing.
int tmsegment_publish(tmsegment* segment, const char* scope, const char* label);
int tmstat_unlink(tmsegment* segment);
void tmsegment_destroy(tmsegment* segment);
int tmfile_subscribe(tmfile* file, tmsegment** out, uint64_t length, const char* scope, const char* label);
int tmstat_subscribe_dir(tmsegment* segment, tmstore* store, const char* scope);
int tmstat_union(tmsegment** out, tmstore* store, tmsegment** segments, unsigned count);
void tmsegment_refresh(tmsegment* segment, int force);
// No live row handle in the segment or any member.
bool tmsegment_idle(const tmsegment* segment);

// Store entry points.
int tmstore_segment(tmstore* store, tmsegment** segment, const char* label);
int tmstore_subscribe(tmstore* store, tmsegment** segment, const char* name);
int tmstore_read(tmstore* store, tmsegment** segment, const char* path);
int tmstore_extract(tmstore* store, const char* path, void* unused);
