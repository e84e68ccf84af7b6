// Long work off the dispatch thread: jobs run one after the other, in the
// order they were added, on the queue's own thread "jobq".
//
//   JobQueue::getInstance()->addJob(new AsyncJob([](AsyncJob* job) {
//     if (!job->cancelled) ...;
//   }, "cloud_attributes", nullptr));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "map2/client/MessageHandler.h"

class JsonHash;

class AsyncJob {
 public:
  using Function = std::function<void(AsyncJob*)>;

  // Takes ownership of `argument` (may be null).
  AsyncJob(Function function, std::string name, JsonHash* argument);
  virtual ~AsyncJob();
  AsyncJob(const AsyncJob&) = delete;
  AsyncJob& operator=(const AsyncJob&) = delete;

  void run();

  Function function;
  JsonHash* argument;
  std::string name;
  uint64_t id = 0;  // set by addJob
  // Set by cancelJob; the job's own code decides what it means.
  std::atomic<bool> cancelled{false};
};

class JobQueue : public MessageHandler<AsyncJob> {
 public:
  // Created on first use; its thread starts with start().
  static JobQueue* getInstance();

  // A queue of its own (tests); the process uses getInstance().
  JobQueue();
  ~JobQueue() override;

  // Takes ownership; ids start at 1 and are never reused.
  uint64_t addJob(AsyncJob* job);
  // Flags the running or queued job with this id; it still runs in turn.
  void cancelJob(uint64_t id);
  void handle(AsyncJob* job) override;

 private:
  std::atomic<uint64_t> lastJobId{0};
};
