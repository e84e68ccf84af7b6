// Statistics on the data path: a counter update through a typed row (once
// per packet, so a few nanoseconds at most), and reading a table back: a
// query over 100k rows rolled up by key, and a full-key look-up in a merged,
// sorted file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "vantor-common/qvl-basic/tmstat/tmquery.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

namespace {

struct Flow {
  uint32_t id;
  uint32_t pad;
  uint64_t packets;
  uint64_t bytes;
};

const tmcol kFlowCols[] = {{"id", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                           {"packets", 8, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
                           {"bytes", 8, 16, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
                           {nullptr, 0, 0, 0, TMCOL_RULE_END}};

void BM_RowCounterUpdate(benchmark::State& state) {
  tmenv env;
  tmstore_mem store(&env);
  auto segment = std::make_unique<tmstat::LazySegment>(&store, "bench_writer");
  {
    tmstat::table<Flow> flows(segment.get(), "flows", kFlowCols);
    tmstat::row<Flow> row(flows);
    for (auto _ : state) {
      row->packets++;
      row->bytes += 1500;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(row->bytes);
  }
  // The handle leaves its record to its owner.
  tmsegment* record = segment->record();
  segment.reset();
  tmsegment_free(record);
}
BENCHMARK(BM_RowCounterUpdate);

// A published writer holding `rows` rows over `keys` distinct keys.
struct Filled {
  tmenv env;
  tmstore_mem store{&env};
  tmsegment* writer = nullptr;

  Filled(uint32_t rows, uint32_t keys) {
    tmstore_segment(&store, &writer, "bench_rows");
    tmtable* table;
    tmsegment_newtable(writer, &table, "flows", kFlowCols, -1, sizeof(Flow));
    for (uint32_t i = 0; i < rows; ++i) {
      const Flow f{i % keys, 0, 1, 1500};
      tmstat_row_new(table, nullptr, &f);
    }
    tmsegment_publish(writer, "public", nullptr);
  }
  ~Filled() { tmsegment_destroy(writer); }
};

void BM_Query100k(benchmark::State& state) {
  Filled filled(100000, uint32_t(state.range(0)));
  tmsegment* view;
  tmstore_subscribe(&filled.store, &view, "public");
  for (auto _ : state) {
    tmrow** rows;
    unsigned count;
    tmstat_query(view, "flows", 0, nullptr, nullptr, &rows, &count);
    for (unsigned i = 0; i < count; ++i) tmrow_drop(rows[i]);
    filled.env.free(&filled.env, rows);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
  tmsegment_free(view);
}
BENCHMARK(BM_Query100k)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SortedKeyLookup100k(benchmark::State& state) {
  Filled filled(100000, 100000);
  tmsegment* view;
  tmstore_subscribe(&filled.store, &view, "public");
  tmstore_mkdir(&filled.store, "/merged", 01777);
  tmstat_merge(view, "/merged/flows", 0);
  tmsegment_free(view);
  tmsegment* merged;
  tmstore_read(&filled.store, &merged, "/merged/flows");
  uint32_t key = 0;
  const char* names[] = {"id"};
  const void* values[] = {&key};
  for (auto _ : state) {
    key = (key + 7919) % 100000;
    tmrow** rows;
    unsigned count;
    tmstat_query(merged, "flows", 1, names, values, &rows, &count);
    for (unsigned i = 0; i < count; ++i) tmrow_drop(rows[i]);
    filled.env.free(&filled.env, rows);
    benchmark::DoNotOptimize(count);
  }
  tmsegment_free(merged);
}
BENCHMARK(BM_SortedKeyLookup100k);

}  // namespace
