// Statistics glue of the daemon's flat units, and the function profiler.
#include "util/tmstat.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

// Constant-initialised, so `head` is already null before any unit's dynamic initialisers run, and
// HIP_TMDECL can push onto it whatever order the units start in.
hip_tmctx hip_tmctx_singleton = {nullptr, nullptr, nullptr, nullptr};

namespace {

constexpr const char* kTmstatFile = "util/tmstat";

#define TMGLUE_ASSERT(cond) ((cond) ? (void)0 : invokeAssertFailure(kTmstatFile, __LINE__, #cond))

const char* tmErrorText(int code) {
  switch (code) {
    case TMERR_NONE:
      return "Success";
    case TMERR_EXIST:
      return "File exists";
    case TMERR_INVAL:
      return "Invalid argument";
    case TMERR_NAMETOOLONG:
      return "File name too long";
    case TMERR_NOENT:
      return "No such file or directory";
    case TMERR_NOMEM:
      return "Cannot allocate memory";
    default:
      return "Unknown error";
  }
}

// Six columns for one slot, laid over fnprofile_event_row from offset `at`. Slot 2, at 96, has
// cnt_2 at 108, tot_2 at 112 and avg_2 at 136, and ends at 144 where slot 3 begins.
#define FNP_EVENT_COLS(n, at)                                           \
  {"event_" #n, 12, (at), TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},             \
      {"cnt_" #n, 4, (at) + 12, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},   \
      {"tot_" #n, 8, (at) + 16, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},   \
      {"min_" #n, 8, (at) + 24, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_MIN},   \
      {"max_" #n, 8, (at) + 32, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_MAX}, { \
    "avg_" #n, 8, (at) + 40, TMCOL_TYPE_FLOAT, TMCOL_RULE_KEY           \
  }

// Offsets follow fnprofile_row; bytes 36 to 39 are its `unused` word and have no column. Three
// columns plus five slots of six make the 33 passed to HIP_TMDECL.
const tmcol kFnprofileCols[] = {
    {"name", 32, 0, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    {"cnt", 4, 32, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
    {"last_ts", 8, 40, TMCOL_TYPE_USEC, TMCOL_RULE_MAX},
    FNP_EVENT_COLS(1, 48),
    FNP_EVENT_COLS(2, 96),
    FNP_EVENT_COLS(3, 144),
    FNP_EVENT_COLS(4, 192),
    FNP_EVENT_COLS(5, 240),
};

static_assert(sizeof(kFnprofileCols) / sizeof(kFnprofileCols[0]) == 33);
static_assert(offsetof(fnprofile_row, events) == 48);
static_assert(sizeof(fnprofile_event_row) == 48);

// Fixed-width text fields: zero-padded, without a terminator when full.
void copyPadded(char* dst, const char* src, size_t width) {
  const size_t n = strnlen(src, width);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, width - n);
}

// Event names count on their first 12 characters.
bool sameEvent(const char* stored, const char* name) {
  // The bound also keeps the comparison inside `stored`, which has no terminator when a name fills
  // all 12 bytes.
  return std::strncmp(stored, name, FNPROFILE_EVENT_NAME) == 0;
}

}  // namespace

HIP_TMDECL(fnprofile_decl, "fnprofile", kFnprofileCols, 33, sizeof(fnprofile_row));

void hip_tmdecl_register(hip_tmctx* ctx, hip_tmdecl* decl) {
  decl->next = ctx->head;
  ctx->head = decl;
}

// A table that cannot be created is logged and skipped, so the remaining ones are still made and
// the caller gets -1.
int hip_tmctx_init(hip_tmctx* ctx) {
  tmenv* env = tmstat_singleton_getenv();
  const int ret = env->newlock(env, &ctx->lock);
  TMGLUE_ASSERT(ret == 0);
  ctx->store = tmstat_singleton_getstore();
  hip_tmctx* hip = ctx;
  TMGLUE_ASSERT(hip->store);
  ctx->segment = tmstat_singleton_getsegment();
  TMGLUE_ASSERT(hip->segment);
  int result = 0;
  for (hip_tmdecl* decl = ctx->head; decl; decl = decl->next) {
    if (tmsegment_newtable(ctx->segment, &decl->table, decl->name, decl->cols, decl->ncols, decl->rowsize) !=
        0) {
      const int err = env->geterrno(env);
      QVL_LOGF(QVL_LOGLEVEL_FATAL, kTmstatFile, "%s: register table '%s': %s (%d)", __func__, decl->name,
               tmErrorText(err), err);
      result = -1;
      continue;
    }
    // Set only after the table was created, because fnprofile_begin takes a non-null ctx to mean
    // that rows can be made.
    decl->ctx = ctx;
  }
  return result;
}

// Only the lock is destroyed; the store and segment come from singleton getters and just their
// pointers are dropped. Declarations stay on the list, so a later hip_tmctx_init walks them again.
void hip_tmctx_uninit(hip_tmctx* ctx) {
  if (ctx->lock) tmlock_destroy(ctx->lock);
  for (hip_tmdecl* decl = ctx->head; decl; decl = decl->next) {
    if (decl->ctx == ctx) {
      decl->ctx = nullptr;
      decl->table = nullptr;
    }
  }
  ctx->lock = nullptr;
  ctx->store = nullptr;
  ctx->segment = nullptr;
}

void* hip_tmdecl_new(hip_tmdecl* decl, tmrow** row_out, const void* initial) {
  hip_tmctx* ctx = decl->ctx;
  TMGLUE_ASSERT(ctx != nullptr && decl->table != nullptr);
  tmlock_obtain(ctx->lock);
  void* data = tmstat_row_new(decl->table, row_out, initial);
  tmlock_release(ctx->lock);
  return data;
}

// A null handle returns before the assertion, so it needs no initialised context.
tmrow* hip_tmdecl_drop(hip_tmdecl* decl, tmrow* row) {
  if (!row) return nullptr;
  hip_tmctx* ctx = decl->ctx;
  TMGLUE_ASSERT(ctx != nullptr);
  tmlock_obtain(ctx->lock);
  tmrow_drop(row);
  tmlock_release(ctx->lock);
  return nullptr;
}

// The row outlives the call: it is made once, kept in *row_holder and reused, while `state` starts
// afresh each time. Without a row, state->row stays null and fnprofile_event does nothing.
void fnprofile_begin(fnprofile_state* state, const char* function_name, tmrow** row_holder) {
  std::memset(state, 0, sizeof *state);
  // Before start-up has made the table there is nowhere to record.
  if (!*row_holder && fnprofile_decl.ctx) {
    // The zeroed events matter: an empty name is how fnprofile_event recognises a free slot.
    fnprofile_row initial{};
    copyPadded(initial.name, function_name, FNPROFILE_NAME);
    hip_tmdecl_new(&fnprofile_decl, row_holder, &initial);
  }
  const int64_t now = get_monotonic_time();
  state->start = now;
  if (!*row_holder) return;
  // Queries copy the row while we write it: stores are atomic (one writer,
  // the profiled function's thread, so its own plain loads are safe).
  auto* row = static_cast<fnprofile_row*>(tmrow_data(*row_holder));
  tm_store(&row->cnt, row->cnt + 1);
  tm_store(&row->last_ts, now);
  state->row = row;
}

// Slots are claimed from the left, so the first empty one ends the search and takes the new name.
// Once five names are stored, a sixth is ignored.
void fnprofile_event(fnprofile_state* state, const char* event_name) {
  fnprofile_row* row = state->row;
  if (!row) return;
  int slot = -1;
  bool claimed = false;
  for (int i = 0; i < FNPROFILE_EVENTS; ++i) {
    const fnprofile_event_row& e = row->events[i];
    if (e.event[0] == '\0') {
      slot = i;
      claimed = true;
      break;
    }
    if (sameEvent(e.event, event_name)) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return;
  const int64_t now = get_monotonic_time();
  // A step is timed from the slot before it, so events have to be reported in slot order. With
  // start at 1000, events at 1300 and 1350 record 300 in slot 0 and 50 in slot 1.
  const int64_t from = slot == 0 ? state->start : state->slot_time[slot - 1];
  const uint64_t d = static_cast<uint64_t>(now - from);
  // Changed in a copy and written back a word at a time, as queries read it.
  fnprofile_event_row e = row->events[slot];
  if (claimed) copyPadded(e.event, event_name, FNPROFILE_EVENT_NAME);
  e.cnt++;
  e.tot += d;
  // A newly claimed slot holds min 0, which std::min would keep for good, so the first duration is
  // taken as it is.
  e.min = claimed ? d : std::min(e.min, d);
  e.max = std::max(e.max, d);
  const double x = std::exp(-static_cast<double>(now - state->slot_time[slot]) / 900e6);
  e.avg = x * e.avg + (1 - x) * static_cast<double>(d);
  tm_row_write(&row->events[slot], &e, sizeof e);
  state->slot_time[slot] = now;
}

#undef TMGLUE_ASSERT
#undef FNP_EVENT_COLS
