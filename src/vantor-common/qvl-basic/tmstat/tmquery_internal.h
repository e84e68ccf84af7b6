// Shared between the query and merge units; not for the store's users.
#pragma once

#include "vantor-common/qvl-basic/tmstat/tmquery.h"

constexpr unsigned TMRBT_BLOCK_NODES = 62;

// An ordered tree of rows by key, its nodes taken from blocks of 62.
struct tmrbt_node {
  tmrbt_node* left;
  tmrbt_node* right;
  tmrow* row;
  bool red;
};

struct tmrbt_block {
  tmrbt_block* next;
  tmrbt_node nodes[TMRBT_BLOCK_NODES];
};

struct tmrbt {
  tmenv* env;
  const tmtable* table;
  tmrbt_node* root;
  tmrbt_block* blocks;
  unsigned used;
};

tmrbt* tmrbt_alloc(tmenv* env, const tmtable* table);
void tmrbt_free(tmrbt* tree);
// The row of an equal key, or null with `fresh` set after a new node was
// made for it; the caller then gives that node its row (tmrbt_set_last).
tmrow* tmrbt_insert(tmrbt* tree, const void* data, bool* fresh);
void tmrbt_set_last(tmrbt* tree, tmrow* row);
// Calls `fn` on every row in ascending key order.
void tmrbt_walk(const tmrbt* tree, void (*fn)(tmrow* row, void* arg), void* arg);

// Appends the matching rows of one table as weak handles. `layout` is the
// queried segment's table: the key values are laid out by its columns.
int tmstat_query_table(tmtable* table, const tmtable* layout, unsigned nkeys, const char* const* names,
                       const void* const* values, tmidx* out);
// The same over a local segment's own table or over every member of a union.
int tmstat_gather(tmsegment* segment, const tmtable* layout, unsigned nkeys, const char* const* names,
                  const void* const* values, tmidx* out);
// Replaces the rows of `list` (dropped) by one private row per key, in the
// order keys first occur; returns the tree when asked to keep it.
tmrbt* tmstat_rollup(tmtable* table, tmidx* list, bool keepTree);
