// The job queue: ids, order on "jobq", a job that queues another,
// cancellation of the running and of a queued job, ownership of the
// argument, and a failing job.
#include "map2/feature/JobQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Background.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::waitFor;

// An upper limit and not a delay: the waits return as soon as the event happens, and a queue that
// is stuck fails the test instead of hanging it.
constexpr auto kBoundJobQueue = 30s;

// Waits until the jobs queued so far have run. Jobs run in order on one thread, so when this last
// one runs, those before it are through. The queue must have been started, or the wait runs into
// its limit.
void flushJobQueue(JobQueue& queue) {
  // Shared with the job, so that a job running after the wait has timed out still finds a live
  // promise.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  queue.addJob(new AsyncJob([done](AsyncJob*) { done->set_value(); }, "flush", nullptr));
  ASSERT_EQ(future.wait_for(kBoundJobQueue), std::future_status::ready)
      << "the job thread did not get to the job";
}

// Counts matching lines, not matches: a line that contains the text twice adds 1.
int countLines(GlobalCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& line : capture.snapshot()) n += line.content.find(text) != std::string::npos;
  return n;
}

TEST(JobQueueTest, IdsFromOneJobsInOrderOnJobqAndAJobAddedByAJobRunsAfterIt) {
  JobQueue queue;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto job = [&](const std::string& what) {
    // The text is captured by value because the job runs long after this lambda's parameter is
    // gone; the mutex and the list are locals of the test and outlive the queue's thread.
    return new AsyncJob(
        [&, what](AsyncJob* self) {
          std::string thread;
          thread_getname(thread);
          std::lock_guard lock(mutex);
          ran.push_back(what + "#" + std::to_string(self->id) + "@" + thread);
        },
        what, nullptr);
  };
  uint64_t innerId = 0;
  // Jobs are added before start(), so the ids and the order do not depend on how fast the thread
  // runs.
  EXPECT_EQ(queue.addJob(new AsyncJob(
                [&](AsyncJob*) {
                  // Queued from inside a running job, behind "second" and "third", which were
                  // already waiting; so it gets id 4 and runs last.
                  innerId = queue.addJob(job("inner"));
                  std::lock_guard lock(mutex);
                  ran.push_back("outer");
                },
                "outer", nullptr)),
            1u);
  EXPECT_EQ(queue.addJob(job("second")), 2u);
  EXPECT_EQ(queue.addJob(job("third")), 3u);
  // A null job is refused with 0, which is no job's id, and uses up no number: the inner job still
  // gets 4.
  EXPECT_EQ(queue.addJob(nullptr), 0u);
  queue.start();
  EXPECT_TRUE(waitFor(
      [&] {
        std::lock_guard lock(mutex);
        return ran.size() >= 4;
      },
      kBoundJobQueue));
  // Stopped before the results are read without the lock, since the job thread writes both innerId
  // and the list.
  queue.stop();
  EXPECT_EQ(innerId, 4u);
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "second#2@jobq", "third#3@jobq", "inner#4@jobq"}));
}

TEST(JobQueueTest, CancelFlagsTheRunningAndAQueuedJobWhichStillRuns) {
  // Set to the most detailed level so that the cancel lines counted below are not filtered out,
  // and set back before the checks.
  BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_TRACE);
  GlobalCapture capture;
  JobQueue queue;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Starts at -1 so that a job that did not run differs from one that ran and saw no flag (0) or a
  // flag (1).
  std::atomic<int> runningSawFlag{-1};
  std::atomic<int> queuedSawFlag{-1};
  const uint64_t running = queue.addJob(new AsyncJob(
      [&](AsyncJob* self) {
        started.set_value();
        // Holds the job thread here, which keeps this job active and the next two queued while the
        // test cancels.
        released.wait();
        runningSawFlag = self->cancelled.load();
      },
      "running", nullptr));
  const uint64_t queued = queue.addJob(
      new AsyncJob([&](AsyncJob* self) { queuedSawFlag = self->cancelled.load(); }, "queued", nullptr));
  const uint64_t untouched = queue.addJob(
      new AsyncJob([](AsyncJob* self) { EXPECT_FALSE(self->cancelled.load()); }, "untouched", nullptr));
  queue.start();
  // Cancelling before the job has started would find it among the queued ones and take the other
  // path.
  ASSERT_EQ(started.get_future().wait_for(kBoundJobQueue), std::future_status::ready);
  queue.cancelJob(running);
  queue.cancelJob(queued);
  // The ids are 1, 2 and 3, so this is 103. An unknown id must flag nothing and log neither line,
  // as the counts of 1 below require.
  queue.cancelJob(untouched + 100);  // nobody's
  release.set_value();
  flushJobQueue(queue);
  queue.stop();
  BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_DEFAULT);
  EXPECT_EQ(runningSawFlag.load(), 1);
  EXPECT_EQ(queuedSawFlag.load(), 1);
  EXPECT_EQ(countLines(capture, "JobQueue: Active job cancelled"), 1);
  EXPECT_EQ(countLines(capture, "JobQueue: Scheduled job cancelled"), 1);
}

// An argument that tells when it is deleted.
class TrackedArgument : public JsonHash {
 public:
  // Keeps a reference, so the flag must outlive the argument; the tests declare it outside the
  // job's lifetime.
  explicit TrackedArgument(std::atomic<bool>& deleted) : deleted_(deleted) {}
  ~TrackedArgument() override { deleted_ = true; }

 private:
  std::atomic<bool>& deleted_;
};

TEST(JobQueueTest, TheArgumentIsDeletedWithTheJobAfterItRan) {
  JobQueue queue;
  std::atomic<bool> deleted{false};
  std::atomic<bool> aliveDuringRun{false};
  // A plain pointer, since the job takes the argument over; the test must not delete it.
  auto* argument = new TrackedArgument(deleted);
  argument->add("n", 7);
  queue.addJob(new AsyncJob(
      [&](AsyncJob* self) { aliveDuringRun = !deleted.load() && self->argument->getIntValue("n") == 7; },
      "with-argument", argument));
  queue.start();
  flushJobQueue(queue);
  queue.stop();
  EXPECT_TRUE(aliveDuringRun.load());
  EXPECT_TRUE(deleted.load());

  std::atomic<bool> unrunDeleted{false};
  {
    // Not started, so its destructor at the end of the block is what has to free the waiting job
    // and, with it, the argument.
    JobQueue never;
    never.addJob(new AsyncJob([](AsyncJob*) {}, "never", new TrackedArgument(unrunDeleted)));
  }
  EXPECT_TRUE(unrunDeleted.load()) << "a job never run still frees its argument";
}

TEST(JobQueueTest, AThrowingJobIsLoggedByNameAndTheNextRuns) {
  GlobalCapture capture;
  JobQueue queue;
  std::atomic<bool> after{false};
  // The exception must stay inside the queue: if it left the job thread, the process would end and
  // the second job could not run.
  queue.addJob(new AsyncJob([](AsyncJob*) { throw std::runtime_error("job broke"); }, "exploding", nullptr));
  queue.addJob(new AsyncJob([&](AsyncJob*) { after = true; }, "after", nullptr));
  queue.start();
  flushJobQueue(queue);
  queue.stop();
  EXPECT_TRUE(after.load());
  bool logged = false;
  // All three texts must be in the same line, so that the name and the reason can be matched to
  // the failure.
  for (const auto& line : capture.snapshot())
    logged |= line.content.find("JobQueue: job failed") != std::string::npos &&
              line.content.find("exploding") != std::string::npos &&
              line.content.find("job broke") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(JobQueueTest, TheProcessQueueIsOne) {
  EXPECT_EQ(JobQueue::getInstance(), JobQueue::getInstance());
  // The same text that the first test reads as the name of the thread its jobs run on.
  EXPECT_EQ(JobQueue::getInstance()->getName(), "jobq");
}

}  // namespace
