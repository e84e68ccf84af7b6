// Segment stores: a small file system of folders and page-mapped files under
// a root path, and the in-memory store that the whole process shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantor-common/qvl-basic/tmstat/tmenv.h"
#include "vantor-common/qvl-basic/tmstat/tmidx.h"

struct tmstore;

// Kinds are compared for equality and are not combined like the open flags below.
enum : uint32_t {
  TMSTORE_REGULAR = 1,
  TMSTORE_FOLDER = 2,
};

// Bits to be or-ed together. The memory store acts on TMSTORE_CREATE and TMSTORE_TRUNCATE and does
// not check the read and write bits.
enum : int {
  TMSTORE_READ = 1,
  TMSTORE_WRITE = 2,
  TMSTORE_CREATE = 4,
  TMSTORE_TRUNCATE = 8,
};

// mtime and mstamp are compared as a pair, mstamp deciding between equal mtimes; tmsegment_refresh
// uses them to see whether a folder has changed.
struct tmfstat {
  uint32_t kind;
  uint64_t size;
  int64_t mtime;
  int64_t mstamp;
};

// Handles begin with their store and the implementation's own object.
struct tmfile {
  tmstore* store;
  void* impl;
};

struct tmdir {
  tmstore* store;
  void* impl;
};

// A store is a table of function pointers that an implementation fills in; the inline functions
// below pass a call on through the handle's own store. In the memory store a refused path or
// argument gives -1, with the error code set in `env`.
struct tmstore {
  tmenv* env;
  char root[256];
  void* impl;

  int (*dir_close)(tmdir* dir);
  // Returns 0 with a name filled in and nonzero when there are no more; `name` must have room for
  // 256 bytes.
  int (*dir_read)(tmdir* dir, char name[256]);
  int (*file_spare)(tmfile* file, void* a, void* b);
  int (*file_close)(tmfile* file);
  // Returns the number of bytes mapped, or -1. That may be less than `length`: the memory store
  // maps 4096 bytes per call, so a longer range takes further calls with higher offsets.
  int64_t (*file_map)(tmfile* file, void** addr, int64_t offset, uint64_t length);
  int (*file_resize)(tmfile* file, uint64_t size);
  int (*file_status)(tmfile* file, tmfstat* st);
  int (*store_umask)(tmstore* store, int mask);
  int (*store_mkdir)(tmstore* store, const char* path, int mode);
  int (*store_opendir)(tmstore* store, tmdir** dir, const char* path);
  int (*store_openfile)(tmstore* store, tmfile** file, const char* path, int flags);
  uint32_t (*store_pagesize)(tmstore* store);
  int (*store_rename)(tmstore* store, const char* from, const char* to);
  int (*store_rmdir)(tmstore* store, const char* path);
  int (*store_status)(tmstore* store, tmfstat* st, const char* path);
  int (*store_spare)(tmstore* store);
  int (*store_unlink)(tmstore* store, const char* path);
  int (*store_unmap)(tmstore* store, void* addr, uint64_t length);

  // Sets no member: the pointers are garbage until an init function has run, as in tmstore_mem's
  // constructor.
  explicit tmstore(std::nullptr_t) {}
};

inline int tmdir_close(tmdir* d) {
  return d->store->dir_close(d);
}
inline int tmdir_read(tmdir* d, char name[256]) {
  return d->store->dir_read(d, name);
}
inline int tmfile_close(tmfile* f) {
  return f->store->file_close(f);
}
inline int64_t tmfile_map(tmfile* f, void** addr, int64_t offset, uint64_t length) {
  return f->store->file_map(f, addr, offset, length);
}
inline int tmfile_resize(tmfile* f, uint64_t size) {
  return f->store->file_resize(f, size);
}
inline int tmfile_status(tmfile* f, tmfstat* st) {
  return f->store->file_status(f, st);
}
inline int tmstore_umask(tmstore* s, int mask) {
  return s->store_umask(s, mask);
}
inline int tmstore_mkdir(tmstore* s, const char* path, int mode) {
  return s->store_mkdir(s, path, mode);
}
inline int tmstore_opendir(tmstore* s, tmdir** d, const char* path) {
  return s->store_opendir(s, d, path);
}
inline int tmstore_openfile(tmstore* s, tmfile** f, const char* path, int flags) {
  return s->store_openfile(s, f, path, flags);
}
inline uint32_t tmstore_pagesize(tmstore* s) {
  return s->store_pagesize(s);
}
inline int tmstore_rename(tmstore* s, const char* from, const char* to) {
  return s->store_rename(s, from, to);
}
inline int tmstore_rmdir(tmstore* s, const char* path) {
  return s->store_rmdir(s, path);
}
inline int tmstore_status(tmstore* s, tmfstat* st, const char* path) {
  return s->store_status(s, st, path);
}
inline int tmstore_unlink(tmstore* s, const char* path) {
  return s->store_unlink(s, path);
}
inline int tmstore_unmap(tmstore* s, void* addr, uint64_t length) {
  return s->store_unmap(s, addr, length);
}

constexpr uint32_t TMSTORE_MEM_PAGE = 4096;
// 16384 is 2^14 and matches the 14 bits that bucketOf keeps of its hash; change both together.
constexpr uint32_t TMSTORE_MEM_BUCKETS = 16384;

struct tmstore_mem : tmstore {
  tmlock* lock;
  // Files and folders in one flat list; the tree exists in their path strings alone.
  tmidx entries;
  // Pages hashed by the address of their data, because an unmap call brings nothing but that
  // address.
  tmidx buckets[TMSTORE_MEM_BUCKETS];

  explicit tmstore_mem(tmenv* env);
  // Releases the tree and every page; nothing may map them any more.
  ~tmstore_mem();
  // Not copyable: `impl`, the entries and the pages point back at this very object.
  tmstore_mem(const tmstore_mem&) = delete;
  tmstore_mem& operator=(const tmstore_mem&) = delete;
};

// Overwrites the record with zeros first, so it is meant for a store that holds nothing yet.
// Returns -1 when the lock cannot be made.
int tmstore_mem_init(tmstore_mem* store, tmenv* env);
int tmstore_fs_init(tmstore_mem* store, tmenv* env, const char* root);
// Returns the number of entries listed.
int tmstore_mem_list(tmstore_mem* store);
