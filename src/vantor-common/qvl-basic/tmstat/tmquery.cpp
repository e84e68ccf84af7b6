// Finding rows by key, combining rows of equal keys, and queries.
#include "vantor-common/qvl-basic/tmstat/tmquery.h"

#include <cstring>
#include <vector>

#include "vantor-common/qvl-basic/tmstat/tmquery_internal.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_internal.h"

namespace {

// Sign extension by shifting: the one-byte value 0xFF moves up 56 bits and comes back down as -1.
// A size of 0 would shift by 64, which is undefined, so callers come here only with sizes that
// tm_int_size accepts.
int64_t loadSigned(const uint8_t* p, uint32_t size) {
  const uint64_t v = tm_load_unsigned(p, size);
  const unsigned shift = 64 - 8 * size;
  return static_cast<int64_t>(v << shift) >> shift;
}

// Keeps the low bytes of `v`, so 260 stored in one byte becomes 4. Any size but 1, 2 and 4 writes
// 8 bytes, which is why the size must be checked first. memcpy is used because a field need not be
// aligned.
void storeUnsigned(uint8_t* p, uint32_t size, uint64_t v) {
  switch (size) {
    case 1:
      p[0] = uint8_t(v);
      return;
    case 2: {
      const uint16_t x = uint16_t(v);
      memcpy(p, &x, 2);
      return;
    }
    case 4: {
      const uint32_t x = uint32_t(v);
      memcpy(p, &x, 4);
      return;
    }
    default:
      memcpy(p, &v, 8);
  }
}

// How two values of a column are ordered.
enum class Order { Text, Signed, Unsigned, Float, Bytes, Equal };

// Integers of every type are ordered as numbers, not by their little-endian
// bytes; a text counts over its whole width.
Order orderOf(const tmcol& c) {
  // An integer column of an odd width counts as Equal: it never decides a key comparison, and min
  // and max refuse it. Times, hosts and floats of an odd width fall back to byte order instead.
  switch (c.type) {
    case TMCOL_TYPE_TEXT:
      return Order::Text;
    case TMCOL_TYPE_SIGNED:
      return tm_int_size(c.size) ? Order::Signed : Order::Equal;
    case TMCOL_TYPE_UNSIGNED:
      return tm_int_size(c.size) ? Order::Unsigned : Order::Equal;
    case TMCOL_TYPE_TIME:
    case TMCOL_TYPE_USEC:
      return tm_int_size(c.size) ? Order::Signed : Order::Bytes;
    case TMCOL_TYPE_HOST:
      return tm_int_size(c.size) ? Order::Unsigned : Order::Bytes;
    case TMCOL_TYPE_FLOAT:
      return c.size == 4 || c.size == 8 ? Order::Float : Order::Bytes;
  }
  return Order::Bytes;
}

// Compares rather than subtracts, so large values cannot overflow. A float NaN is neither smaller
// nor larger and gives 0.
template <typename T>
int sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Sizes other than 4 are read as 8 bytes; orderOf returns Float for these two sizes only. Widening
// a float to double is exact and keeps the order.
double loadFloat(const uint8_t* p, uint32_t size) {
  if (size == 4) {
    float f;
    memcpy(&f, p, 4);
    return f;
  }
  double d;
  memcpy(&d, p, 8);
  return d;
}

int compareField(const tmcol& c, const uint8_t* a, const uint8_t* b) {
  switch (orderOf(c)) {
    case Order::Text:
      // Stops at the first NUL or at the column's width, so a text that fills its column needs no
      // terminator.
      return strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), c.size);
    case Order::Signed:
      return sign(loadSigned(a, c.size), loadSigned(b, c.size));
    case Order::Unsigned:
      return sign(tm_load_unsigned(a, c.size), tm_load_unsigned(b, c.size));
    case Order::Float:
      return sign(loadFloat(a, c.size), loadFloat(b, c.size));
    case Order::Bytes:
      return memcmp(a, b, c.size);
    case Order::Equal:
      break;
  }
  return 0;
}

// Only sum, min and max can fail in mergeField, so whatever is neither of the first two is max.
const char* ruleText(uint32_t rule) {
  switch (rule) {
    case TMCOL_RULE_SUM:
      return "sum rule";
    case TMCOL_RULE_MIN:
      return "min rule";
  }
  return "max rule";
}

// Combines one column; false when its size has no combination.
bool mergeField(const tmcol& c, uint8_t* d, const uint8_t* s) {
  // Works in place on `d`. Keys and unknown rules are filtered out by tmstat_merge_row before the
  // call.
  switch (c.rule) {
    case TMCOL_RULE_OR:
      for (uint32_t i = 0; i < c.size; ++i) d[i] |= s[i];
      return true;
    case TMCOL_RULE_SUM:
      if (c.type == TMCOL_TYPE_FLOAT && c.size == 4) {
        float x, y;
        memcpy(&x, d, 4);
        memcpy(&y, s, 4);
        x += y;
        memcpy(d, &x, 4);
        return true;
      }
      if (c.type == TMCOL_TYPE_FLOAT && c.size == 8) {
        double x, y;
        memcpy(&x, d, 8);
        memcpy(&y, s, 8);
        x += y;
        memcpy(d, &x, 8);
        return true;
      }
      if (!tm_int_size(c.size)) return false;
      // Unsigned addition serves signed columns too: in one byte, -1 (0xFF) plus 3 is 0x102, and
      // the stored low byte is 2. A sum that does not fit wraps around.
      storeUnsigned(d, c.size, tm_load_unsigned(d, c.size) + tm_load_unsigned(s, c.size));
      return true;
    case TMCOL_RULE_MIN:
    case TMCOL_RULE_MAX: {
      const Order order = orderOf(c);
      if (order == Order::Equal) return false;
      // Text is compared here over its full width, so bytes after a NUL count, unlike in key
      // comparison. The new value is the left operand: a negative result means it is smaller and
      // replaces `d` under the min rule. On a tie `d` stays.
      const int cmp = order == Order::Text ? memcmp(s, d, c.size) : compareField(c, s, d);
      if (c.rule == TMCOL_RULE_MIN ? cmp < 0 : cmp > 0) memcpy(d, s, c.size);
      return true;
    }
  }
  return true;
}

int invalidQuery(tmenv* env) {
  env->seterrno(env, TMERR_INVAL);
  return -1;
}

const tmcol* columnNamed(const tmtable* table, const char* name) {
  for (uint32_t i = 0; i < table->ncols; ++i)
    if (strcmp(table->cols[i].name, name) == 0) return &table->cols[i];
  return nullptr;
}

// A used slot's row, when `need` bytes from it lie inside the slab.
const uint8_t* slotRow(const tmsegment* segment, const tmslab* slab, uint32_t slot, uint32_t need) {
  // The slab header takes the first 64-byte unit, hence the 1. With 2 units to a row, slot 3
  // starts at (2 * 3 + 1) * 64 = 448. The sum is 64-bit so that it cannot wrap before the check.
  const uint64_t pos = (uint64_t(slab->units) * slot + 1) * TM_UNIT;
  if (pos + need > segment->slab_size) return nullptr;
  return reinterpret_cast<const uint8_t*>(slab) + pos;
}

uint64_t usedSlots(const tmsegment* segment, const tmslab* slab) {
  const uint32_t slots = tm_slots(segment->slab_size, slab->units);
  // Bits beyond the last slot are ignored. Shifting by 64 is undefined, so a full bitmap gets its
  // own case. A 4096-byte slab with 4-unit rows has 63 / 4 = 15 slots and the mask 0x7FFF; zero
  // units give no slots.
  const uint64_t mask = slots >= 64 ? ~0ULL : (1ULL << slots) - 1;
  return tm_load(&slab->bitmap) & mask;
}

// The conditions of a query: cols[k] must equal values[k] for every k below n. The values are
// borrowed from the caller and must outlive the query.
struct Match {
  unsigned n;
  std::vector<const tmcol*> cols;
  const void* const* values;
};

// With no conditions every row matches. For a column that is not text, the value must supply the
// column's full number of bytes.
bool matches(const Match& m, const uint8_t* row) {
  for (unsigned k = 0; k < m.n; ++k) {
    const tmcol& c = *m.cols[k];
    const uint8_t* field = row + c.offset;
    const int diff = c.type == TMCOL_TYPE_TEXT ? strncmp(reinterpret_cast<const char*>(field),
                                                         static_cast<const char*>(m.values[k]), c.size)
                                               : memcmp(field, m.values[k], c.size);
    if (diff != 0) return false;
  }
  return true;
}

// A row of a writer's slab as this query may read it: the writer's own
// segment hands out the row itself; a reader of a published segment takes
// a copy read word by word, since the writer's threads go on storing into
// the row (counters, and zeros as it goes).
const uint8_t* queryReadable(const tmsegment* segment, const uint8_t* live, uint32_t need,
                             std::vector<uint8_t>& copy) {
  if (segment->mode == TMSEG_LOCAL) return live;
  // The buffer is reused, so the returned pointer holds only until the next call with the same
  // `copy`. searchSorted keeps two buffers because it needs the first and last rows at once.
  copy.resize(need);
  tm_row_read(copy.data(), live, need);
  return copy.data();
}

void addRow(tmtable* table, const tmslab* slab, uint32_t slot, const uint8_t* live, const uint8_t* seen,
            uint32_t need, tmidx* out) {
  // The low byte of a row id is the slot and the rest comes from the slab: base 0x1200 and slot 5
  // give 0x1205.
  const uint32_t id = (slab->idbase & ~255u) + slot;
  // Equal pointers mean that queryReadable handed out the row itself, so a handle on the slab's
  // bytes will do. Otherwise the bytes sit in a buffer that the next slot overwrites.
  if (seen == live)
    tmidx_add(out, tmrow_weak(table, id, const_cast<uint8_t*>(live)));
  else
    tmidx_add(out, tmstat_row_copy(table, id, seen, need));
}

void scanSlab(tmtable* table, const tmslab* slab, const Match& m, uint32_t need, tmidx* out) {
  const tmsegment* segment = table->segment;
  if (slab->tableid != uint16_t(table->tableid)) return;
  std::vector<uint8_t> copy;
  // Each round clears the lowest set bit, so slots come in rising order: 1010 in binary gives slot
  // 1, then slot 3.
  for (uint64_t used = usedSlots(segment, slab); used; used &= used - 1) {
    const uint32_t slot = uint32_t(__builtin_ctzll(used));
    const uint8_t* live = slotRow(segment, slab, slot, need);
    if (!live) continue;
    const uint8_t* row = queryReadable(segment, live, need, copy);
    // The match is tested on the very bytes that are handed out, so a store by the writer in
    // between cannot yield a row that fails the conditions.
    if (matches(m, row)) addRow(table, slab, slot, live, row, need, out);
  }
}

// Binary search over the slabs of a sorted table; false when the slabs are
// not as a merge leaves them, so the caller scans instead.
bool searchSorted(tmtable* table, const tmidx* slabs, const Match& m, uint32_t need, tmidx* out) {
  tmsegment* segment = table->segment;
  tmenv* env = segment->env;
  // A made-up row with only the key columns filled in. That is enough, since tmstat_key_compare
  // reads no others.
  uint8_t* probe = static_cast<uint8_t*>(env->calloc(env, 1, table->rowsz, "tmstat_query_table", __LINE__));
  for (unsigned k = 0; k < m.n; ++k) memcpy(probe + m.cols[k]->offset, m.values[k], m.cols[k]->size);
  bool done = true;
  std::vector<uint8_t> firstCopy, lastCopy;
  // Signed bounds: an empty list starts with hi at -1, and hi can drop to -1 when the key lies
  // before the first slab.
  int64_t lo = 0, hi = int64_t(tmidx_count(slabs)) - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const tmslab* slab = static_cast<const tmslab*>(tmidx_get(slabs, uint32_t(mid)));
    // A slab of another table, or one with no used slot, has no first and last row to compare. The
    // zero test also guards the bit counts below, which are undefined for 0.
    const uint64_t used = usedSlots(segment, slab);
    if (slab->tableid != uint16_t(table->tableid) || !used) {
      done = false;
      break;
    }
    const uint32_t first = uint32_t(__builtin_ctzll(used));
    // For the bits 1011 there are 60 leading zeros, so the last used slot is 63 - 60 = 3.
    const uint32_t last = 63 - uint32_t(__builtin_clzll(used));
    const uint8_t* firstLive = slotRow(segment, slab, first, need);
    const uint8_t* lastLive = slotRow(segment, slab, last, need);
    if (!firstLive || !lastLive) {
      done = false;
      break;
    }
    const uint8_t* firstRow = queryReadable(segment, firstLive, need, firstCopy);
    const uint8_t* lastRow = queryReadable(segment, lastLive, need, lastCopy);
    int cmp = tmstat_key_compare(table, probe, firstRow);
    if (cmp < 0) {
      hi = mid - 1;
      continue;
    }
    if (cmp == 0) {
      // A merge leaves one row for each key, so the first equal row ends the search.
      addRow(table, slab, first, firstLive, firstRow, need, out);
      break;
    }
    cmp = tmstat_key_compare(table, probe, lastRow);
    if (cmp > 0) {
      lo = mid + 1;
    } else if (cmp == 0) {
      addRow(table, slab, last, lastLive, lastRow, need, out);
      break;
    } else {
      // The key lies between this slab's first and last rows, so no other slab can hold it. If the
      // scan finds nothing, the key is absent and the search still counts as done.
      scanSlab(table, slab, m, need, out);
      break;
    }
  }
  env->free(env, probe);
  return done;
}

}  // namespace

// The first key column that differs decides. Without key columns any two rows are equal, so a
// rollup folds the whole table into one row.
int tmstat_key_compare(const tmtable* table, const void* a, const void* b) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (uint32_t i = 0; i < table->nkeys; ++i) {
    const tmcol& c = table->key_col[i];
    if (const int cmp = compareField(c, x + c.offset, y + c.offset)) return cmp;
  }
  return 0;
}

// Folds `src` into `dst` column by column, reading both at the offsets of the table of `dst`, so
// they must share a layout. A column that cannot be combined is left as it was and reported, and
// the loop goes on; the result is then -1, though the other columns are merged.
int tmstat_merge_row(tmrow* dst, const tmrow* src) {
  const tmtable* table = dst->table;
  tmenv* env = table->segment->env;
  uint8_t* d = static_cast<uint8_t*>(dst->data);
  const uint8_t* s = static_cast<const uint8_t*>(src->data);
  int rc = 0;
  for (uint32_t i = 0; i < table->ncols; ++i) {
    const tmcol& c = table->cols[i];
    if (c.rule == TMCOL_RULE_KEY || c.rule > TMCOL_RULE_MAX) continue;
    if (mergeField(c, d + c.offset, s + c.offset)) continue;
    env->warnx(env, "%s(%d): unsupported size %d for column `%s' in table `%s' with %s", "tmstat_merge_row",
               __LINE__, int(c.size), c.name, table->name, ruleText(c.rule));
    rc = invalidQuery(env);
  }
  return rc;
}

// Appends the rows of one table that match all conditions to `out`. More conditions than columns
// is an error, while a column that this table lacks just means no rows. `layout` may belong to
// another segment, whose table of the same name can have a different row size.
int tmstat_query_table(tmtable* table, const tmtable* layout, unsigned nkeys, const char* const* names,
                       const void* const* values, tmidx* out) {
  tmsegment* segment = table->segment;
  if (nkeys > table->ncols) return invalidQuery(segment->env);
  Match m{nkeys, std::vector<const tmcol*>(nkeys), values};
  unsigned keyNames = 0;
  for (unsigned k = 0; k < nkeys; ++k) {
    m.cols[k] = columnNamed(table, names[k]);
    // The values are laid out by the queried table; a member that declares
    // the column with another size has no row that equals them.
    const tmcol* given = columnNamed(layout, names[k]);
    if (!m.cols[k] || !given || given->size != m.cols[k]->size) return 0;
    keyNames += m.cols[k]->rule == TMCOL_RULE_KEY;
  }
  // Found rows are later read with the layout's row size too, for instance when a rollup copies
  // them. Sizes of 40 and 48 ask for 48 bytes, and slotRow passes over a row whose 48 bytes would
  // run past the slab.
  const uint32_t need = table->rowsz > layout->rowsz ? table->rowsz : layout->rowsz;
  tmidx slabs;
  tmidx_init(&slabs, segment->env);
  // A chain the writer is extending right now yields the slabs seen so far.
  tmstat_table_slabs(segment, tm_load(table->head), &slabs);
  // Halving needs a whole key: every condition on a key column, and as many as there are keys.
  // Part of a key goes through the full scan.
  const bool sorted = table->row && tm_load(&table->row->is_sorted) && nkeys > 0 && keyNames == nkeys &&
                      nkeys == table->nkeys;
  const uint32_t before = tmidx_count(out);
  if (!sorted || !searchSorted(table, &slabs, m, need, out)) {
    // Entries below `before` may come from other members and must stay. Taking from the end also
    // keeps their order, as tmidx_remove fills a hole with the last item.
    while (tmidx_count(out) > before) {
      tmrow_drop(static_cast<tmrow*>(tmidx_get(out, tmidx_count(out) - 1)));
      tmidx_remove(out, tmidx_count(out) - 1);
    }
    for (uint32_t s = 0; s < tmidx_count(&slabs); ++s)
      scanSlab(table, static_cast<const tmslab*>(tmidx_get(&slabs, s)), m, need, out);
  }
  tmidx_free(&slabs);
  return 0;
}

// A local segment answers from its own table, any other from its members one by one, without
// combining equal keys. Members lacking the table are passed over. On an error `out` keeps the
// rows found so far, and the caller has to drop them.
int tmstat_gather(tmsegment* segment, const tmtable* layout, unsigned nkeys, const char* const* names,
                  const void* const* values, tmidx* out) {
  if (segment->mode == TMSEG_LOCAL) {
    tmtable* own = tmstat_table(segment, layout->name);
    return own ? tmstat_query_table(own, layout, nkeys, names, values, out) : 0;
  }
  for (uint32_t i = 0; i < tmidx_count(&segment->members); ++i) {
    tmsegment* member = static_cast<tmsegment*>(tmidx_get(&segment->members, i));
    tmtable* table = tmstat_table(member, layout->name);
    if (!table) continue;
    if (const int rc = tmstat_query_table(table, layout, nkeys, names, values, out)) return rc;
  }
  return 0;
}

tmrbt* tmrbt_alloc(tmenv* env, const tmtable* table) {
  tmrbt* tree = static_cast<tmrbt*>(env->calloc(env, 1, sizeof(tmrbt), "tmrbt_alloc", __LINE__));
  tree->env = env;
  tree->table = table;
  // Looks like a full block, so the first insertion allocates one and an empty tree needs none.
  tree->used = TMRBT_BLOCK_NODES;
  return tree;
}

// Releases the nodes but not the rows they point to; those belong to whoever holds the list or
// walks the tree.
void tmrbt_free(tmrbt* tree) {
  tmenv* env = tree->env;
  while (tmrbt_block* block = tree->blocks) {
    tree->blocks = block->next;
    env->free(env, block);
  }
  env->free(env, tree);
}

namespace {

// Nodes are cut from blocks that never move, so pointers between them stay valid as the tree
// grows. The null row marks a node as new until tmrbt_set_last fills it.
tmrbt_node* tmrbt_node_alloc(tmrbt* tree) {
  if (tree->used == TMRBT_BLOCK_NODES) {
    tmrbt_block* block = static_cast<tmrbt_block*>(
        tree->env->malloc(tree->env, sizeof(tmrbt_block), "tmrbt_node_alloc", __LINE__));
    block->next = tree->blocks;
    tree->blocks = block;
    tree->used = 0;
  }
  tmrbt_node* node = &tree->blocks->nodes[tree->used++];
  *node = tmrbt_node{nullptr, nullptr, nullptr, true};
  return node;
}

bool red(const tmrbt_node* n) {
  return n && n->red;
}

// The node that moves up takes over the colour and the old top turns red, so the number of black
// nodes on each path is unchanged.
tmrbt_node* rotateLeft(tmrbt_node* h) {
  tmrbt_node* x = h->right;
  h->right = x->left;
  x->left = h;
  x->red = h->red;
  h->red = true;
  return x;
}

tmrbt_node* rotateRight(tmrbt_node* h) {
  tmrbt_node* x = h->left;
  h->left = x->right;
  x->right = h;
  x->red = h->red;
  h->red = true;
  return x;
}

// Left-leaning red-black insertion; `found` receives the node of the key.
tmrbt_node* insertAt(tmrbt* tree, tmrbt_node* h, const void* data, tmrbt_node** found) {
  if (!h) return *found = tmrbt_node_alloc(tree);
  // The node's key is the left operand, so a positive result means that the new key is smaller and
  // goes left.
  const int cmp = tmstat_key_compare(tree->table, h->row->data, data);
  if (cmp > 0) {
    h->left = insertAt(tree, h->left, data, found);
  } else if (cmp < 0) {
    h->right = insertAt(tree, h->right, data, found);
  } else {
    *found = h;
    return h;
  }
  // These steps must run in this order, since each can set up the next. Inserting 1, 2, 3: 2
  // arrives as a red right child and rotates above 1; 3 then makes both children of 2 red, so they
  // turn black and 2 turns red, until tmrbt_insert blackens the root.
  if (red(h->right) && !red(h->left)) h = rotateLeft(h);
  if (red(h->left) && red(h->left->left)) h = rotateRight(h);
  if (red(h->left) && red(h->right)) {
    h->red = true;
    h->left->red = false;
    h->right->red = false;
  }
  return h;
}

}  // namespace

// Returns the row already stored under the key, or null with `fresh` set. In the second case
// tmrbt_set_last must follow before the next insertion, whose comparisons read the row of each
// node they pass.
tmrow* tmrbt_insert(tmrbt* tree, const void* data, bool* fresh) {
  tmrbt_node* found = nullptr;
  tree->root = insertAt(tree, tree->root, data, &found);
  tree->root->red = false;
  *fresh = found->row == nullptr;
  return found->row;
}

void tmrbt_set_last(tmrbt* tree, tmrow* row) {
  // The newest node is the last one taken from the front block, so this is right only straight
  // after a fresh insertion.
  tree->blocks->nodes[tree->used - 1].row = row;
}

namespace {

template <typename Fn>
void walk(const tmrbt_node* n, Fn& fn) {
  if (!n) return;
  // Left, node, right gives rising key order. The walk never looks inside a row, so `fn` may drop
  // it.
  walk(n->left, fn);
  fn(n->row);
  walk(n->right, fn);
}

}  // namespace

void tmrbt_walk(const tmrbt* tree, void (*fn)(tmrow* row, void* arg), void* arg) {
  auto call = [&](tmrow* row) { fn(row, arg); };
  walk(tree->root, call);
}

// Replaces the list with one private row for each key and drops the rows it held. Under a sum
// rule, A=1, B=5, A=2 become A=3, B=5. The list keeps the order in which keys first appeared; the
// tree gives key order. With keepTree both refer to the same rows, which must be dropped only
// once.
tmrbt* tmstat_rollup(tmtable* table, tmidx* list, bool keepTree) {
  tmenv* env = table->segment->env;
  tmrbt* tree = tmrbt_alloc(env, table);
  tmidx output;
  tmidx_init(&output, env);
  for (uint32_t i = 0; i < tmidx_count(list); ++i) {
    tmrow* row = static_cast<tmrow*>(tmidx_get(list, i));
    bool fresh;
    tmrow* into = tmrbt_insert(tree, row->data, &fresh);
    if (fresh) {
      into = tmrow_private(table);
      memcpy(into->data, row->data, table->rowsz);
      // The node's row is read by later comparisons: set it before any.
      tmrbt_set_last(tree, into);
      tmidx_add(&output, into);
    } else {
      tmstat_merge_row(into, row);
    }
    tmrow_drop(row);
  }
  tmidx_free(list);
  *list = output;
  if (keepTree) return tree;
  tmrbt_free(tree);
  return nullptr;
}

namespace {

void dropAll(tmidx* list) {
  for (uint32_t i = 0; i < tmidx_count(list); ++i) tmrow_drop(static_cast<tmrow*>(tmidx_get(list, i)));
  tmidx_free(list);
}

}  // namespace

// Hands the caller the row handles and their array, to be dropped and freed as freeRows in the
// merge does. An unknown table is a success with no rows, and the array is then still not null.
// With a null `rows` only the count is delivered.
int tmstat_query(tmsegment* segment, const char* name, unsigned nkeys, const char* const* names,
                 const void* const* values, tmrow*** rows, unsigned* count) {
  tmenv* env = segment->env;
  *count = 0;
  if (rows) *rows = nullptr;
  // Refreshed before the lookup, so that the table and the members come from the same state of the
  // view.
  tmsegment_refresh(segment, 0);
  tmidx list;
  tmidx_init(&list, env);
  tmtable* table = tmstat_table(segment, name);
  if (table) {
    if (nkeys > table->ncols) return invalidQuery(env);
    if (const int rc = tmstat_gather(segment, table, nkeys, names, values, &list)) {
      dropAll(&list);
      return rc;
    }
    // Done before counting, so the count is that of the combined rows.
    if (table->flags & TMTABLE_ROLLUP) tmstat_rollup(table, &list, false);
  }
  *count = tmidx_count(&list);
  if (!rows) {
    dropAll(&list);
    return 0;
  }
  *rows = list.items ? reinterpret_cast<tmrow**>(list.items)
                     : static_cast<tmrow**>(env->calloc(env, 1, sizeof(tmrow*), "tmstat_query", __LINE__));
  return 0;
}

// Combines all matching rows into a single one, whatever their keys. An unknown table is an error
// except in a local segment, where it gives 0 and a null `out`. No matching row gives -1.
int tmstat_query_rollup(tmsegment* segment, const char* name, unsigned nkeys, const char* const* names,
                        const void* const* values, tmrow** out) {
  tmenv* env = segment->env;
  *out = nullptr;
  tmsegment_refresh(segment, 0);
  tmtable* table = tmstat_table(segment, name);
  if (!table) return segment->mode == TMSEG_LOCAL ? 0 : invalidQuery(env);
  if (nkeys > table->ncols) return invalidQuery(env);
  tmidx list;
  tmidx_init(&list, env);
  int rc = tmstat_gather(segment, table, nkeys, names, values, &list);
  tmrow* combined = nullptr;
  if (rc == 0 && tmidx_count(&list) >= 2) {
    const tmrow* first = static_cast<const tmrow*>(tmidx_get(&list, 0));
    // The first row seeds a new one and the merging starts at the second, so the first is not
    // counted twice and the rows found are not changed.
    rc = tmtable_newrow(table, &combined, first->data);
    for (uint32_t i = 1; rc == 0 && i < tmidx_count(&list); ++i)
      rc = tmstat_merge_row(combined, static_cast<const tmrow*>(tmidx_get(&list, i)));
  } else if (rc == 0 && tmidx_count(&list) == 1) {
    // A single match is passed on as it is. It takes a reference of its own because dropAll gives
    // up the one held by the list.
    combined = tmrow_ref(static_cast<tmrow*>(tmidx_get(&list, 0)));
  }
  dropAll(&list);
  *out = combined;
  return combined ? rc : -1;
}
