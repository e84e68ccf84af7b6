// Reading tables back: finding rows by key, combining rows of equal keys,
// and merging a whole view into one sorted segment file.
#pragma once

#include "vantor-common/qvl-basic/tmstat/tmstat.h"

// Compares the key columns of two rows of `table`: negative, 0 or positive.
int tmstat_key_compare(const tmtable* table, const void* a, const void* b);

// Combines `src` into `dst` by the rules of dst's table: 0, or -1 when a
// column could not be combined (the others are combined all the same).
int tmstat_merge_row(tmrow* dst, const tmrow* src);

// The rows of the named table that equal all given key values (all rows for
// `nkeys` 0), rolled up by key when the table has a non-key column. With
// `rows`, an array allocated through the environment receives them; the
// caller drops each row and frees the array. 0, or -1 with code 2 when more
// names are given than the table has columns.
int tmstat_query(tmsegment* segment, const char* table, unsigned nkeys, const char* const* names,
                 const void* const* values, tmrow*** rows, unsigned* count);

// All matching rows combined into one, whatever their keys; the row has one
// reference for the caller. -1 when no row matches or combining failed.
int tmstat_query_rollup(tmsegment* segment, const char* table, unsigned nkeys, const char* const* names,
                        const void* const* values, tmrow** row);

// Writes the combined tables of the segment into a new segment file, sorted
// by key, and moves it to `path`. With `all` 0 tables whose names hold a '/'
// are left out. 0 or -1.
int tmstat_merge(tmsegment* segment, const char* path, int all);
