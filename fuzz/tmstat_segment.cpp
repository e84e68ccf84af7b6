// A segment file of arbitrary bytes, as another thread could leave it in the
// store: subscribing to it, walking its tables and rendering every cell must
// neither crash nor read outside the mapped slabs.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vantor-common/qvl-basic/tmstat/tmstat.h"

namespace {

constexpr size_t kMaxSlabs = 16;

void walk(tmsegment* member) {
  for (uint32_t t = 0; t < tmidx_count(&member->tables); ++t) {
    tmtable* table = static_cast<tmtable*>(tmidx_get(&member->tables, t));
    tmidx slabs;
    tmidx_init(&slabs, member->env);
    tmstat_table_slabs(member, tm_load(table->head), &slabs);
    for (uint32_t s = 0; s < tmidx_count(&slabs); ++s) {
      const tmslab* slab = static_cast<const tmslab*>(tmidx_get(&slabs, s));
      // The chain is read from the file's own bytes, so it can lead to a slab of a different
      // table, whose rows this table's columns don't describe.
      if (slab->tableid != uint16_t(table->tableid)) continue;
      const uint64_t bitmap = tm_load(&slab->bitmap);
      for (uint32_t k = 0; k < tm_slots(member->slab_size, slab->units); ++k) {
        // Slot 0 starts one unit into the slab, and the slots follow in steps of the slab's units:
        // with 2 units per row, slot 3 starts at unit 7. The cast keeps the product in 64 bits.
        const uint64_t pos = (uint64_t(slab->units) * k + 1) * TM_UNIT;
        // A set bit alone is not enough: the whole row must also end within the slab before a cell
        // is rendered.
        if (!((bitmap >> k) & 1) || pos + table->rowsz > member->slab_size) continue;
        const char* row = reinterpret_cast<const char*>(slab) + pos;
        for (uint32_t c = 0; c < table->ncols; ++c) {
          const tmcol& col = table->cols[c];
          std::vector<char> text(tmcol_size(&col));
          tmcol_text(&col, text.data(), text.data() + text.size(), row + col.offset);
        }
      }
    }
    tmidx_free(&slabs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tmenv env;
  static tmstore_mem* store = new tmstore_mem(&env);
  if (size == 0) return 0;
  size = std::min(size, kMaxSlabs * TMSTORE_MEM_PAGE);
  // Rounds up, so one byte more than a page takes two pages; the copy below then fills just one
  // byte of the second.
  const size_t pages = (size + TMSTORE_MEM_PAGE - 1) / TMSTORE_MEM_PAGE;
  tmstore_mkdir(store, "/fuzz", 0);
  tmfile* file;
  if (tmstore_openfile(store, &file, "/fuzz/segment", 15) < 0) return 0;
  tmfile_resize(file, pages * TMSTORE_MEM_PAGE);
  for (size_t p = 0; p < pages; ++p) {
    void* page;
    if (tmfile_map(file, &page, int64_t(p * TMSTORE_MEM_PAGE), TMSTORE_MEM_PAGE) != TMSTORE_MEM_PAGE) break;
    const size_t n = std::min<size_t>(TMSTORE_MEM_PAGE, size - p * TMSTORE_MEM_PAGE);
    memcpy(page, data + p * TMSTORE_MEM_PAGE, n);
    tmstore_unmap(store, page, TMSTORE_MEM_PAGE);
  }
  tmfile_close(file);

  tmsegment* view = nullptr;
  // The name matches the folder made above, so the segment written there becomes a member of the
  // view.
  if (tmstore_subscribe(store, &view, "fuzz") == 0) {
    for (uint32_t m = 0; m < tmidx_count(&view->members); ++m)
      walk(static_cast<tmsegment*>(tmidx_get(&view->members, m)));
    tmsegment_refresh(view, 1);
    tmsegment_free(view);
  }
  // The store outlives this call, so the file is removed to keep one input's bytes from reaching
  // the next.
  tmstore_unlink(store, "/fuzz/segment");
  return 0;
}
