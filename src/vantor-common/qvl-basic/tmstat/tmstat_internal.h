// Shared between the units of the flat statistics store; not for its users.
#pragma once

#include "vantor-common/qvl-basic/tmstat/tmstat.h"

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
// Releases a table's live handles; with `keep` the holders keep them, inert.
void tmstat_handles_release(tmtable* table, bool keep);
int tmstat_row_alloc(tmtable* table, const void* init, uint32_t* id);
int tmstat_row_free(tmtable* table, uint32_t id);
int tmstat_row_insert(tmtable* table, uint32_t id);
int tmstat_row_remove(tmtable* table, uint32_t id);
