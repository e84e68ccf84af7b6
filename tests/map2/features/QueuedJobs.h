// The jobs waiting on "jobq", taken out while its thread does not run, so a
// test runs them on its own thread.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "map2/feature/JobQueue.h"

class QueuedJobs : public MessageHandler<AsyncJob> {
 public:
  static std::vector<std::unique_ptr<AsyncJob>> take(MessageHandler<AsyncJob>& handler) {
    std::list<AsyncJob*> taken;
    {
      std::lock_guard lock(handler.*&QueuedJobs::queueMutex);
      taken.swap(handler.*&QueuedJobs::queue);
    }
    std::vector<std::unique_ptr<AsyncJob>> out;
    for (AsyncJob* job : taken) out.emplace_back(job);
    return out;
  }

 private:
  QueuedJobs() : MessageHandler<AsyncJob>("none") {}
};
