/*
 * Keeps a small file tree wholly in memory behind the function pointers of tmstore. Entries are
 * found by comparing full paths, and file contents lie in 4096-byte pages that come into being
 * when first mapped. Both are reference counted: the tree holds one reference to an entry and an
 * open handle another, while a file holds one to its page and a mapping another. An unlinked file
 * or a cut-off page therefore lives on until its last user lets go. The functions in the store's
 * table take its lock before they touch entries or pages, and helpers such as lookup and
 * removeEntry rely on the caller holding it.
 */
#include <cstring>

#include "vantor-common/qvl-basic/tmstat/tmstore.h"

namespace {

struct tmmem_entry {
  tmfile head;  // store, self: the entry serves as its own file handle
  uint32_t kind;
  uint64_t size;
  int64_t time;
  int64_t stamp;
  // Indexed by page number; a slot is null while that page has not been mapped.
  tmidx pages;
  // Starts at 1 for the tree's own reference.
  int32_t ref;
  uint32_t pathlen;
  // Holds up to 255 characters, so a zero byte remains at the end.
  char path[256];
};

struct tmmem_page {
  tmstore* store;
  void* data;
  // One reference for the file while the page belongs to it, and one per mapping.
  int32_t ref;
};

struct tmmem_dir {
  tmdir head;
  // Index of the entry looked at last, -1 before the first.
  int64_t pos;
  uint32_t prefixlen;
  // Room for a path of 255 characters, the added '/' and a zero byte: 257 bytes at most.
  char prefix[258];
};

tmstore_mem* mem(tmstore* s) {
  return static_cast<tmstore_mem*>(s);
}

tmmem_entry* entryOf(tmfile* f) {
  return static_cast<tmmem_entry*>(f->impl);
}

tmmem_entry* entryAt(tmstore_mem* s, uint32_t i) {
  return static_cast<tmmem_entry*>(tmidx_get(&s->entries, i));
}

int failStore(tmstore* s, int code) {
  s->env->seterrno(s->env, code);
  return -1;
}

// The destructor releases the lock on the early error returns too.
class Locked {
 public:
  explicit Locked(tmstore* s) : lock_(mem(s)->lock) { tmlock_obtain(lock_); }
  ~Locked() { tmlock_release(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  tmlock* lock_;
};

// Index of the entry with that path; -1 with the error code set otherwise.
int lookup(tmstore_mem* s, const char* path) {
  // Paths are absolute and compared byte for byte. Callers that may create an entry check for
  // TMERR_NOENT afterwards, since a malformed or overlong path gives -1 as well.
  if (!path || path[0] != '/') return failStore(s, TMERR_INVAL);
  const size_t len = strnlen(path, 256);
  if (len >= 256) return failStore(s, TMERR_NAMETOOLONG);
  for (uint32_t i = 0; i < tmidx_count(&s->entries); ++i) {
    const tmmem_entry* e = entryAt(s, i);
    if (e->pathlen == len && memcmp(e->path, path, len) == 0) return static_cast<int>(i);
  }
  return failStore(s, TMERR_NOENT);
}

// The multiplication spreads the address over 64 bits and the shift keeps the top 64 - 50 = 14 of
// them, a number from 0 to 16383 that fits the bucket array.
uint32_t bucketOf(const void* addr) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(addr) * 0x9e3779b97f4a7c13ULL) >> 50);
}

void tmpage_drop(tmmem_page* page) {
  tmstore_mem* s = mem(page->store);
  TM_ASSERT(s->env, page->ref > 0);
  if (--page->ref > 0) return;
  // The page leaves its bucket before it is freed; otherwise a later unmap or the store's
  // destructor would find a dead pointer there.
  tmidx_delete(&s->buckets[bucketOf(page->data)], page);
  s->env->free(s->env, page->data);
  s->env->free(s->env, page);
}

// Detaches the pages from number `from` on. One that is still mapped keeps its bytes and its
// bucket place until unmapped, but the file no longer knows it, and mapping that offset again
// makes a new zeroed page.
void dropPages(tmmem_entry* e, uint32_t from) {
  for (uint32_t i = from; i < tmidx_count(&e->pages); ++i) {
    tmmem_page* page = static_cast<tmmem_page*>(tmidx_get(&e->pages, i));
    if (!page) continue;
    tmidx_set(&e->pages, i, nullptr);
    tmpage_drop(page);
  }
}

void tmfile_mem_drop(tmmem_entry* e) {
  tmstore_mem* s = mem(e->head.store);
  TM_ASSERT(s->env, e->ref > 0);
  if (--e->ref > 0) return;
  // The tree's reference must have been given up by taking the entry out of the list first, so the
  // last drop expects not to find it there.
  const int rc = tmidx_find(&s->entries, e);
  TM_ASSERT(s->env, rc == -1);
  dropPages(e, 0);
  tmidx_free(&e->pages);
  s->env->free(s->env, e);
}

// The parent is what stands before the last '/': "/a/b/c" renews "/a/b", compared over 4
// characters. "/a" has no parent to renew, and a parent without an entry is passed over.
void renewFolderTime(tmstore_mem* s, const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) return;
  const size_t len = static_cast<size_t>(slash - path);
  for (uint32_t i = 0; i < tmidx_count(&s->entries); ++i) {
    tmmem_entry* e = entryAt(s, i);
    if (e->pathlen == len && memcmp(e->path, path, len) == 0) {
      e->time = s->env->time(s->env, nullptr);
      return;
    }
  }
}

// The new entry comes back with the tree's reference alone; storeOpenfile adds one for the handle.
// calloc's zeros end the path and leave size 0 with no pages.
tmmem_entry* tmfile_mem_alloc(tmstore_mem* s, const char* path, uint32_t kind) {
  tmenv* env = s->env;
  tmmem_entry* e =
      static_cast<tmmem_entry*>(env->calloc(env, 1, sizeof(tmmem_entry), "tmfile_mem_alloc", __LINE__));
  e->head.store = s;
  e->head.impl = e;
  e->kind = kind;
  e->time = env->time(env, nullptr);
  e->pathlen = static_cast<uint32_t>(strnlen(path, 255));
  memcpy(e->path, path, e->pathlen);
  e->ref = 1;
  tmidx_init(&e->pages, env);
  tmidx_add(&s->entries, e);
  renewFolderTime(s, e->path);
  return e;
}

// Takes entry `i` out of the tree (lock held).
void removeEntry(tmstore_mem* s, uint32_t i) {
  // The pointer is fetched first because the index no longer names this entry after the removal.
  // The drop comes last, as it may free the path that renewFolderTime reads.
  tmmem_entry* e = entryAt(s, i);
  tmidx_remove(&s->entries, i);
  renewFolderTime(s, e->path);
  tmfile_mem_drop(e);
}

int dirClose(tmdir* d) {
  // The handle is the first part of the tmmem_dir block, so this one free releases both.
  d->store->env->free(d->store->env, d->impl);
  return 0;
}

int dirRead(tmdir* d, char name[256]) {
  tmmem_dir* dir = static_cast<tmmem_dir*>(d->impl);
  tmstore_mem* s = mem(d->store);
  Locked lock(s);
  memset(name, 0, 256);
  while (++dir->pos < static_cast<int64_t>(tmidx_count(&s->entries))) {
    const tmmem_entry* e = entryAt(s, static_cast<uint32_t>(dir->pos));
    // The prefix ends in '/', so "/ab" is not taken for a child of "/a". The name handed out is
    // the rest of the path, ended by the zeros set above.
    if (e->pathlen > dir->prefixlen && memcmp(e->path, dir->prefix, dir->prefixlen) == 0) {
      memcpy(name, e->path + dir->prefixlen, e->pathlen - dir->prefixlen);
      return 0;
    }
  }
  return 1;
}

int fileSpare(tmfile*, void*, void*) {
  return -1;
}

int fileClose(tmfile* f) {
  Locked lock(f->store);
  // Gives back the handle's reference; if the file was unlinked meanwhile, this can free it.
  tmfile_mem_drop(entryOf(f));
  return 0;
}

// Maps one page per call, whatever `length` says, and returns its size. The caller owes a
// storeUnmap for each successful call.
int64_t fileMap(tmfile* f, void** addr, int64_t offset, uint64_t length) {
  tmstore_mem* s = mem(f->store);
  tmmem_entry* e = entryOf(f);
  if (offset < 0 || offset % TMSTORE_MEM_PAGE) return failStore(s, TMERR_INVAL);
  Locked lock(s);
  // Written with a subtraction so that offset + length cannot overflow. With size 8192 and length
  // 4096, offset 4096 passes, while 8192 is above 8192 - 4096 and is refused.
  if (length > e->size || static_cast<uint64_t>(offset) > e->size - length) return failStore(s, TMERR_INVAL);
  const uint32_t pn = static_cast<uint32_t>(offset / TMSTORE_MEM_PAGE);
  tmmem_page* page = static_cast<tmmem_page*>(tmidx_get(&e->pages, pn));
  // The first mapping makes the page, zero-filled, with the file's reference; the increment below
  // adds the mapping's, so a new page leaves here with 2.
  if (!page) {
    tmenv* env = s->env;
    page = static_cast<tmmem_page*>(env->calloc(env, 1, sizeof(tmmem_page), "tmfile_map", __LINE__));
    page->store = s;
    page->data = env->calloc(env, 1, TMSTORE_MEM_PAGE, "tmfile_map", __LINE__);
    page->ref = 1;
    tmidx_add(&s->buckets[bucketOf(page->data)], page);
    tmidx_set(&e->pages, pn, page);
  }
  ++page->ref;
  *addr = page->data;
  return TMSTORE_MEM_PAGE;
}

// `size` must be a multiple of the page size: fileResize checks that, and truncation passes 0.
// Shrinking to 8192 keeps pages 0 and 1 and drops from page 2 on; growing allocates nothing until
// a page is mapped.
void resizeLocked(tmmem_entry* e, uint64_t size) {
  dropPages(e, static_cast<uint32_t>(size / TMSTORE_MEM_PAGE));
  e->size = size;
}

int fileResize(tmfile* f, uint64_t size) {
  if (size % TMSTORE_MEM_PAGE) return failStore(f->store, TMERR_INVAL);
  Locked lock(f->store);
  resizeLocked(entryOf(f), size);
  return 0;
}

void copyStatus(const tmmem_entry* e, tmfstat* st) {
  st->kind = e->kind;
  st->size = e->size;
  st->mtime = e->time;
  st->mstamp = e->stamp;
}

int fileStatus(tmfile* f, tmfstat* st) {
  Locked lock(f->store);
  copyStatus(entryOf(f), st);
  return 0;
}

int storeUmask(tmstore*, int) {
  return 0;
}

// An existing folder counts as success, so publishing may ask for its scope folder again and
// again. A file of that name gives TMERR_EXIST.
int storeMkdir(tmstore* st, const char* path, int) {
  tmstore_mem* s = mem(st);
  Locked lock(s);
  const int i = lookup(s, path);
  if (i >= 0)
    return entryAt(s, static_cast<uint32_t>(i))->kind == TMSTORE_FOLDER ? 0 : failStore(s, TMERR_EXIST);
  // An error other than "not there" means the path itself was refused, and no entry may be made
  // from it.
  if (s->env->geterrno(s->env) != TMERR_NOENT) return -1;
  tmfile_mem_alloc(s, path, TMSTORE_FOLDER);
  return 0;
}

int storeOpendir(tmstore* st, tmdir** out, const char* path) {
  tmstore_mem* s = mem(st);
  uint32_t len;
  {
    Locked lock(s);
    const int i = lookup(s, path);
    if (i < 0) return -1;
    const tmmem_entry* e = entryAt(s, static_cast<uint32_t>(i));
    if (e->kind != TMSTORE_FOLDER) return failStore(s, TMERR_INVAL);
    len = e->pathlen;
  }
  tmenv* env = s->env;
  tmmem_dir* d = static_cast<tmmem_dir*>(env->calloc(env, 1, sizeof(tmmem_dir), "tmstore_opendir", __LINE__));
  d->head.store = s;
  d->head.impl = d;
  d->pos = -1;
  // The lookup matched `path` over its whole length, so copying `len` bytes from the caller's
  // string gives the entry's path without touching the entry outside the lock.
  memcpy(d->prefix, path, len);
  d->prefix[len] = '/';
  d->prefixlen = len + 1;
  *out = &d->head;
  return 0;
}

int storeOpenfile(tmstore* st, tmfile** out, const char* path, int flags) {
  tmstore_mem* s = mem(st);
  Locked lock(s);
  tmmem_entry* e;
  const int i = lookup(s, path);
  if (i >= 0) {
    e = entryAt(s, static_cast<uint32_t>(i));
    if (e->kind != TMSTORE_REGULAR) return failStore(s, TMERR_INVAL);
    if (flags & TMSTORE_TRUNCATE) resizeLocked(e, 0);
  } else {
    if (s->env->geterrno(s->env) != TMERR_NOENT || !(flags & TMSTORE_CREATE)) return -1;
    e = tmfile_mem_alloc(s, path, TMSTORE_REGULAR);
  }
  // A new file now has 2 references, tree and handle: unlinking leaves 1 and the close that
  // follows frees it. In the other order the unlink does.
  ++e->ref;
  *out = &e->head;
  return 0;
}

uint32_t storePagesize(tmstore*) {
  return TMSTORE_MEM_PAGE;
}

int storeRename(tmstore* st, const char* from, const char* to) {
  // Must come before the lookups: with equal names the target is the source itself, and removing
  // the target would destroy it.
  if (from && to && strcmp(from, to) == 0) return 0;
  tmstore_mem* s = mem(st);
  Locked lock(s);
  const int i = lookup(s, from);
  if (i < 0) return -1;
  // Entries stay where they are in memory while their indexes move.
  tmmem_entry* e = entryAt(s, uint32_t(i));
  const int j = lookup(s, to);
  if (j >= 0) {
    // An existing target is replaced. Handles still open on it stay valid through their own
    // references.
    removeEntry(s, static_cast<uint32_t>(j));
  } else if (s->env->geterrno(s->env) != TMERR_NOENT) {
    return -1;
  }
  if (!e) return failStore(s, TMERR_NOENT);
  // Clears the old path fully, so a shorter new one is still followed by a zero byte.
  memset(e->path, 0, sizeof e->path);
  e->pathlen = static_cast<uint32_t>(strnlen(to, 255));
  memcpy(e->path, to, e->pathlen);
  return 0;
}

int removeKind(tmstore* st, const char* path, uint32_t kind) {
  tmstore_mem* s = mem(st);
  Locked lock(s);
  const int i = lookup(s, path);
  if (i < 0) return -1;
  // Keeps rmdir from removing a file and unlink from removing a folder.
  if (entryAt(s, static_cast<uint32_t>(i))->kind != kind) return failStore(s, TMERR_INVAL);
  removeEntry(s, static_cast<uint32_t>(i));
  return 0;
}

int storeRmdir(tmstore* st, const char* path) {
  return removeKind(st, path, TMSTORE_FOLDER);
}

int storeUnlink(tmstore* st, const char* path) {
  return removeKind(st, path, TMSTORE_REGULAR);
}

int storeStatus(tmstore* st, tmfstat* out, const char* path) {
  tmstore_mem* s = mem(st);
  Locked lock(s);
  const int i = lookup(s, path);
  if (i < 0) return -1;
  copyStatus(entryAt(s, static_cast<uint32_t>(i)), out);
  return 0;
}

int storeSpare(tmstore*) {
  return -1;
}

// Takes back one mapping made by fileMap, a single page at a time. An address that is not found
// still returns 0.
int storeUnmap(tmstore* st, void* addr, uint64_t length) {
  tmstore_mem* s = mem(st);
  if (length != TMSTORE_MEM_PAGE) return failStore(s, TMERR_INVAL);
  Locked lock(s);
  tmidx* bucket = &s->buckets[bucketOf(addr)];
  for (uint32_t i = 0; i < tmidx_count(bucket); ++i) {
    tmmem_page* page = static_cast<tmmem_page*>(tmidx_get(bucket, i));
    if (page->data == addr) {
      tmpage_drop(page);
      // The drop may have freed the page and changed the bucket, so the walk must not go on.
      break;
    }
  }
  return 0;
}

}  // namespace

int tmstore_mem_init(tmstore_mem* s, tmenv* env) {
  // Comes before the other steps, as it also wipes the function pointers and the index records
  // they set up.
  memset(static_cast<void*>(s), 0, sizeof *s);
  s->env = env;
  s->impl = s;
  s->dir_close = dirClose;
  s->dir_read = dirRead;
  s->file_spare = fileSpare;
  s->file_close = fileClose;
  s->file_map = fileMap;
  s->file_resize = fileResize;
  s->file_status = fileStatus;
  s->store_umask = storeUmask;
  s->store_mkdir = storeMkdir;
  s->store_opendir = storeOpendir;
  s->store_openfile = storeOpenfile;
  s->store_pagesize = storePagesize;
  s->store_rename = storeRename;
  s->store_rmdir = storeRmdir;
  s->store_status = storeStatus;
  s->store_spare = storeSpare;
  s->store_unlink = storeUnlink;
  s->store_unmap = storeUnmap;
  tmidx_init(&s->entries, env);
  for (tmidx& b : s->buckets) tmidx_init(&b, env);
  return env->newlock(env, &s->lock) == 0 ? 0 : -1;
}

int tmstore_fs_init(tmstore_mem* s, tmenv* env, const char*) {
  return tmstore_mem_init(s, env);
}

// Prints size, reference count and path of an entry; a count of 1 means that the tree alone holds
// it.
int tmstore_mem_list(tmstore_mem* s) {
  tmenv* env = s->env;
  const uint32_t n = tmidx_count(&s->entries);
  for (uint32_t i = 0; i < n; ++i) {
    const tmmem_entry* e = entryAt(s, i);
    if (e->kind == TMSTORE_REGULAR || e->kind == TMSTORE_FOLDER)
      env->warnx(env, "%8u %3u %s", static_cast<unsigned>(e->size), static_cast<unsigned>(e->ref), e->path);
    else
      env->warnx(env, "BAD memfile=%p, type %x, path=%s\n", static_cast<const void*>(e), e->kind, e->path);
  }
  return static_cast<int>(n);
}

tmstore_mem::tmstore_mem(tmenv* env) : tmstore(nullptr) {
  tmstore_mem_init(this, env);
}

tmstore_mem::~tmstore_mem() {
  if (!env) return;
  // Pages are freed through the buckets and not through the files, since a page that its file has
  // dropped but someone still maps is found nowhere else. For the entries below, that leaves the
  // page index and the record itself.
  for (tmidx& b : buckets) {
    for (uint32_t i = 0; i < tmidx_count(&b); ++i) {
      tmmem_page* page = static_cast<tmmem_page*>(tmidx_get(&b, i));
      env->free(env, page->data);
      env->free(env, page);
    }
    tmidx_free(&b);
  }
  for (uint32_t i = 0; i < tmidx_count(&entries); ++i) {
    tmmem_entry* e = entryAt(this, i);
    tmidx_free(&e->pages);
    env->free(env, e);
  }
  tmidx_free(&entries);
  if (lock) tmlock_destroy(lock);
}
