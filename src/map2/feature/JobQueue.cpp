/*
 * Gives jobs their ids, queues them through the MessageHandler base and runs each one in handle(),
 * where its exceptions end. cancelJob() only sets a flag, under the queue's lock.
 */
#include "map2/feature/JobQueue.h"

#include <exception>
#include <mutex>
#include <utility>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

namespace {

using m2client_detail::logsrc;

void logJobFailure(const AsyncJob* job, const char* what) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "JobQueue: job failed")
      .add("job", job->name)
      .addInt("id", static_cast<long>(job->id))
      .add("error", what);
}

}  // namespace

AsyncJob::AsyncJob(Function fn, std::string jobName, JsonHash* arg)
    : function(std::move(fn)), argument(arg), name(std::move(jobName)) {}

AsyncJob::~AsyncJob() {
  delete argument;
}

void AsyncJob::run() {
  if (function) function(this);
}

JobQueue* JobQueue::getInstance() {
  // Never deleted, so no destructor runs for it at exit.
  static JobQueue* const instance = new JobQueue();
  return instance;
}

JobQueue::JobQueue() : MessageHandler<AsyncJob>("jobq") {}

JobQueue::~JobQueue() {
  // The queue's thread calls handle() of this class, so it has to end before this part of the
  // object is gone.
  stop();
}

uint64_t JobQueue::addJob(AsyncJob* job) {
  if (job == nullptr) return 0;
  const uint64_t id = ++lastJobId;
  // Set before queueing, as the job may start at once. The local copy is returned because the
  // queue owns the job after addMessage().
  job->id = id;
  addMessage(job);
  return id;
}

void JobQueue::cancelJob(uint64_t id) {
  qvl::ScopedLock lock(queueMutex);
  // The running job is looked at first; ids are unique, so a match there makes the search of the
  // queue needless.
  if (current != nullptr && current->id == id) {
    current->cancelled = true;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "JobQueue: Active job cancelled")
        .addInt("id", static_cast<long>(id));
    return;
  }
  for (AsyncJob* job : queue) {
    if (job->id != id) continue;
    job->cancelled = true;
    QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "JobQueue: Scheduled job cancelled")
        .addInt("id", static_cast<long>(id));
  }
}

void JobQueue::handle(AsyncJob* job) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "MessageHandler: Async job started").add("job", job->name);
  // A failing job is logged under its name; the queue goes on with the next.
  try {
    job->run();
  } catch (const std::exception& e) {
    logJobFailure(job, e.what());
    // Returns early so that a failed job is not also logged as complete.
    return;
  } catch (...) {
    logJobFailure(job, "unknown exception");
    return;
  }
  QVL_LOG(logsrc(), QVL_LOGLEVEL_TRACE, "MessageHandler: Async job complete").add("job", job->name);
}
