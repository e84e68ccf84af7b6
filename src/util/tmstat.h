// The daemon's statistics tables: each unit declares its tables statically,
// start-up creates them all in the process's segment, and rows come and go
// at run time under one lock. Also a small profiler of a function's steps
// (the table "fnprofile").
#pragma once

#include <cstdint>

#include "vantor-common/qvl-basic/tmstat/tmstat.h"

struct hip_tmctx;

struct hip_tmdecl {
  char name[48];
  hip_tmdecl* next;
  hip_tmctx* ctx;
  tmtable* table;
  const tmcol* cols;
  int ncols;
  uint32_t rowsize;
};

struct hip_tmctx {
  hip_tmdecl* head;
  tmstore* store;
  tmsegment* segment;
  tmlock* lock;
};

extern hip_tmctx hip_tmctx_singleton;

// Pushes a declaration onto the head of the context's list.
void hip_tmdecl_register(hip_tmctx* ctx, hip_tmdecl* decl);

// Declares a table of the daemon from a unit's static initialisation.
#define HIP_TMDECL(var, tname, tcols, tncols, trowsize)                         \
  hip_tmdecl var = {tname, nullptr, nullptr, nullptr, tcols, tncols, trowsize}; \
  [[maybe_unused]] static const bool var##_registered_ =                        \
      (hip_tmdecl_register(&hip_tmctx_singleton, &var), true)

// 0, or -1 when a declared table cannot be created.
int hip_tmctx_init(hip_tmctx* ctx);
void hip_tmctx_uninit(hip_tmctx* ctx);

// A row in the declared table, its bytes from `initial` (zero when null);
// the handle goes to *row_out, the row's data is returned.
void* hip_tmdecl_new(hip_tmdecl* decl, tmrow** row_out, const void* initial);
// Drops the row; returns null to store over the caller's handle.
tmrow* hip_tmdecl_drop(hip_tmdecl* decl, tmrow* row);

enum { FNPROFILE_EVENTS = 5, FNPROFILE_NAME = 32, FNPROFILE_EVENT_NAME = 12 };

struct fnprofile_event_row {
  char event[FNPROFILE_EVENT_NAME];
  uint32_t cnt;
  uint64_t tot;
  uint64_t min;
  uint64_t max;
  double avg;
};

struct fnprofile_row {
  char name[FNPROFILE_NAME];
  uint32_t cnt;
  uint32_t unused;
  int64_t last_ts;
  fnprofile_event_row events[FNPROFILE_EVENTS];
};

static_assert(sizeof(fnprofile_row) == 288);

extern hip_tmdecl fnprofile_decl;

struct fnprofile_state {
  int64_t start;
  int64_t slot_time[FNPROFILE_EVENTS];
  fnprofile_row* row;
};

// `row_holder` is a static handle of the profiled function.
void fnprofile_begin(fnprofile_state* state, const char* function_name, tmrow** row_holder);
void fnprofile_event(fnprofile_state* state, const char* event_name);
