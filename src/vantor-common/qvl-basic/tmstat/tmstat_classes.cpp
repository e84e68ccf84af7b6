/*
 * Makes a writer's segment and its tables on demand: createRow goes through getTable to the
 * segment handle's getSegment, and the segment and table made there are kept for later calls. When
 * the name is generated, picking it, checking it against the store and publishing it run as one
 * step under labelMutex. Failures come back as std::logic_error.
 */
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vantor-common/qvl-basic/core/Mutex.h"

namespace tmstat {
namespace {

// The 49th byte stays NUL, so a name of the full 48 characters is still terminated.
void copyFixed(char (&dst)[49], const char* src) {
  memset(dst, 0, sizeof dst);
  strncpy(dst, src, 48);
}

// Makes and publishes the segments of generated labels one at a time, so a
// label in use is seen before another thread takes it.
qvl::Mutex labelMutex;

bool labelInUse(tmstore* store, const char* label) {
  static const char* const scopes[] = {"private", "public"};
  // Both scopes count: a label present in either one is refused.
  for (const char* scope : scopes) {
    char path[600];
    snprintf(path, sizeof path, "%s/%s/%s", store->root, scope, label);
    tmfstat st;
    if (tmstore_status(store, &st, path) == 0) return true;
  }
  return false;
}

// A further thread of the same name gets "-2", "-3"... before ".tmstat",
// so it does not replace the first thread's published file.
void uniqueLabel(tmstore* store, char (&label)[49]) REQUIRES(labelMutex) {
  char base[49];
  memcpy(base, label, sizeof base);
  static const char kSuffix[] = ".tmstat";
  const size_t len = strlen(base);
  const size_t slen = sizeof kSuffix - 1;
  const bool tagged = len >= slen && strcmp(base + len - slen, kSuffix) == 0;
  const size_t stem = tagged ? len - slen : len;
  // Each try starts again from `base`, so tags don't pile up: "ab.tmstat" in use gives
  // "ab-2.tmstat", then "ab-3.tmstat".
  for (unsigned n = 2; labelInUse(store, label); ++n) {
    char tag[16];
    snprintf(tag, sizeof tag, "-%u%s", n, tagged ? kSuffix : "");
    // The result is held to 47 characters by cutting the stem, not the tag: with "-2.tmstat" (9
    // characters) at most 38 of the stem remain.
    const size_t keep = stem + strlen(tag) > 47 ? 47 - strlen(tag) : stem;
    memset(label, 0, sizeof label);
    memcpy(label, base, keep);
    strcat(label, tag);
  }
}

}  // namespace

LazySegment::LazySegment(tmstore* store, const char* name) : store_(store) {
  if (strlen(name) > 48) throw std::logic_error("Segment name too long");
  copyFixed(name_, name);
}

LazySegment::~LazySegment() {
  // Only unlinks: the record is not freed here, and Singleton keeps hold of it past its handle.
  if (segment_ && segment_->published) tmstat_unlink(segment_);
}

tmsegment* LazySegment::getSegment() {
  if (segment_) return segment_;
  if (!store_) throw std::logic_error("store not set in time");
  auto publish = [this] {
    tmsegment* segment;
    if (tmstore_segment(store_, &segment, name_) < 0) throw std::logic_error("tmstore_segment failure");
    segment_ = segment;
    if (tmsegment_publish(segment, "public", name_) < 0) throw std::logic_error("tmsegment_publish failure");
    return segment_;
  };
  if (name_[0]) return publish();
  store_->env->mkname(store_->env, name_, 48);
  // Held until the generated label is published.
  qvl::ScopedLock lock(labelMutex);
  uniqueLabel(store_, name_);
  return publish();
}

Factory::Factory(Segment* segment, const char* name, const tmcol* columns, uint32_t rowSize)
    : segment_(segment), columns_(columns), rowSize_(rowSize) {
  if (strlen(name) > 48) throw std::logic_error("Table name too long");
  copyFixed(name_, name);
}

tmtable* Factory::getTable() {
  if (table_) return table_;
  tmtable* t;
  if (tmsegment_newtable(segment_->getSegment(), &t, name_, columns_, -1, rowSize_) < 0)
    throw std::logic_error("tmsegment_newtable failure");
  table_ = t;
  return table_;
}

tmrow* Factory::createRow(const void* initial) {
  tmrow* r;
  if (tmtable_newrow(getTable(), &r, initial) < 0) throw std::logic_error("tmtable_newrow failure");
  return r;
}

}  // namespace tmstat
