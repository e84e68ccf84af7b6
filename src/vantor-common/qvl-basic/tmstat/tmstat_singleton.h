// The process's statistics context: its environment and in-memory store, one
// published segment per writing thread, views of published scopes, the
// answer of the "tmstat_query" method (bound in rpc/TmstatQueryMethod.cpp),
// the table of open file descriptors and that of the process's threads.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_threads.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_view.h"

class JsonNode;

namespace tmstat {

// What the "tmstat_query" method answers: a result text (code 0) or a
// JSON-RPC error code with its message.
struct QueryReply {
  int code = 0;
  std::string text;
};

class Singleton {
 public:
  // A row of "file_descriptors": one per descriptor opened and not closed.
  struct FileDescriptorStats {
    uint32_t pid;
    uint32_t fd;
    uint32_t open_tid;
    uint32_t unused;
    int64_t opened_at;
    char type[8];
    char description[32];

    FileDescriptorStats(int fd, const char* description);
    static const tmcol* cols();
  };

  static Singleton* getInstance();
  static tmenv* getEnv();
  static tmstore* getStore();
  // The calling thread's segment handle; its record is made on first use.
  static Segment* getSegment();
  static SubscriptionSegment getSubscriptionSegment(const char* scope);

  // Answers "tmstat_query" for the request's "params" member.
  QueryReply handleQuery(const JsonNode* params);
  // Writes the table of "public" as text; an empty name writes every table.
  static void query(std::ostream& out, const std::string& table);

  void recordFileDescriptor(int fd, const char* description);
  bool recordFileDescriptorClose(int fd);
  // Brings ".qvl_proc_threads" to the threads running now: a row for each,
  // none for a thread that has ended. Queries of the table call it first.
  void refreshThreads();

 private:
  Singleton();
  ~Singleton();
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  LazySegment* segmentLocked() REQUIRES(mutex_);

  tmenv env_;
  tmstore_mem* store_;
  qvl::Mutex mutex_;
  std::vector<LazySegment*> segments_ GUARDED_BY(mutex_);
  std::vector<row<FileDescriptorStats>> descriptors_ GUARDED_BY(mutex_);
  table<FileDescriptorStats>* descriptorTable_ GUARDED_BY(mutex_) = nullptr;
  std::map<uint32_t, row<ThreadStats>> threads_ GUARDED_BY(mutex_);  // by thread id
  table<ThreadStats>* threadTable_ GUARDED_BY(mutex_) = nullptr;
  // Records of deleted handles: threads may still write through them at exit.
  tmidx leftovers_;

  static thread_local LazySegment* segment;
};

static_assert(sizeof(Singleton::FileDescriptorStats) == 64);

// The reply of "tmstat_query" over the scopes of `store`.
QueryReply answerQuery(tmstore* store, const JsonNode* params);
// Writes the named table of the store's "public" scope, or every table.
void dumpScope(tmstore* store, std::ostream& out, const std::string& table);
// The kind of an open descriptor, at most 8 characters ("FILE", "IPv4 UDP").
std::string getFileDescriptorType(int fd);

}  // namespace tmstat

tmenv* tmstat_singleton_getenv();
tmstore* tmstat_singleton_getstore();
// The calling thread's segment, made and published on the first call.
tmsegment* tmstat_singleton_getsegment();
void tmstat_record_fd(int fd, const char* description);
// 1 when the descriptor was tracked, else 0.
int tmstat_record_fd_close(int fd);
