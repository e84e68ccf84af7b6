// Reversible configuration jobs on real files in a temporary configuration
// folder: stash, apply, verify, roll back, the actions around them, the
// clean-up and the lock, the debug setting, the stash folder's name, and
// the restart after a roll-back in a forked child; damaged stashes, and
// power cuts at each write of a stash and of a restore.
#include "map2/feature/ReversibleJob.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ManualClock.h"
#include "PrivateMounts.h"
#include "Root.h"
#include "ScopedEnv.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using velomar::test::ManualClock;
using velomar::test::readFile;
using velomar::test::removeTree;
using velomar::test::ScopedClock;
using velomar::test::ScopedEnv;
using velomar::test::TempDir;

constexpr int64_t kSecondReversibleJob = 1'000'000;
const char* const kLockName = "reversible_test.lock";

// A job whose restart flag the test sets.
class RestartingJob : public ReversibleJob {
 public:
  using ReversibleJob::ReversibleJob;
  void restartOnRollback() { restartAfterRollback = true; }
};

class ReversibleJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceUtils::resetPaths();
    a = config.write("a.conf", "old-a");
    b = config.write("b.conf", "old-b");
    created = config.file("new.conf");
  }
  void TearDown() override {
    for (const std::string& dir : stashDirs) {
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        ::unlink(dir.c_str());
      else
        removeTree(dir);
    }
    DeviceUtils::resetPaths();
  }

  std::string uniqueKey(const std::string& tag) {
    static int n = 0;
    return "rjtest-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  // A job over a.conf, b.conf and new.conf whose configuration action
  // rewrites the first two and creates the third; every action is noted.
  template <class Job = ReversibleJob>
  std::unique_ptr<Job> makeJob(unsigned timeout, const std::string& lockName = kLockName) {
    auto job = std::make_unique<Job>(uniqueKey("job"), timeout, lockName);
    stashDirs.push_back(job->getStashDir());
    for (const std::string& f : {a, b, created}) job->addConfigFile(f);
    job->setPreConfigAction(note("pre"));
    job->setConfigAction([this](AsyncJob*) {
      events.push_back("config");
      change();
      return true;
    });
    job->setPostConfigAction(note("post"));
    job->setVerifyAction(note("verify"));
    job->setRollbackAction([this](AsyncJob*) {
      events.push_back("rollback:" + readFile(a));
      return true;
    });
    job->setRollbackVerifyAction(note("rollback-verify"));
    job->setSuccessAction(note("success"));
    job->setErrorAction(note("error"));
    return job;
  }
  ReversibleJob::Action note(const std::string& what, bool result = true) {
    return [this, what, result](AsyncJob*) {
      events.push_back(what);
      return result;
    };
  }
  void change() {
    config.write("a.conf", "new-a");
    config.write("b.conf", "new-b");
    config.write("new.conf", "created");
  }
  int count(const std::string& what) const {
    int n = 0;
    for (const auto& e : events) n += e == what;
    return n;
  }
  bool lockFree(const ReversibleJob& job) const {
    const int fd = fileutils_acquirelock(job.getLockFile().c_str(), 0);
    if (fd < 0) return false;
    fileutils_releaselock(fd, job.getLockFile().c_str());
    return true;
  }

  ManualClock clock;
  ScopedClock scoped{clock};
  TempDir config{"rjcfg"};
  TempDir state{"rjstate"};
  ScopedEnv stateEnv{"QVL_STATE_DIR", state.path().c_str()};
  std::string a, b, created;
  std::vector<std::string> events;
  std::vector<std::string> stashDirs;
};

TEST_F(ReversibleJobTest, AVerifiedChangeSucceedsAndCleansUpThroughTheQueue) {
  JobQueue queue;
  auto owned = makeJob(5);
  ReversibleJob* job = owned.get();
  bool lockHeld = false;
  std::string stashedA;
  job->setPostConfigAction([&](AsyncJob*) {
    lockHeld = !lockFree(*job);
    stashedA = readFile(job->getStashDir() + "/a.conf");
    events.push_back("post");
    return true;
  });
  const std::string stashDir = job->getStashDir();
  const std::string lockFile = job->getLockFile();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  EXPECT_EQ(job->name, "reversible-" + job->getKey());
  const int64_t start = clock.monotonicTicks();
  queue.addJob(owned.release());
  queue.addJob(new AsyncJob([done](AsyncJob*) { done->set_value(); }, "after", nullptr));
  queue.start();
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  queue.stop();

  EXPECT_EQ(events, (std::vector<std::string>{"pre", "config", "post", "verify", "success"}));
  EXPECT_EQ(clock.monotonicTicks() - start, kSecondReversibleJob) << "verified once, after one second";
  EXPECT_TRUE(lockHeld);
  EXPECT_EQ(stashedA, "old-a");
  EXPECT_EQ(readFile(a), "new-a");
  EXPECT_FALSE(FileUtils::pathExists(stashDir)) << "stash folder left behind";
  const int fd = fileutils_acquirelock(lockFile.c_str(), 0);
  EXPECT_GE(fd, 0) << "lock not released";
  fileutils_releaselock(fd, lockFile.c_str());
}

TEST_F(ReversibleJobTest, AChangeThatDoesNotVerifyIsRolledBackAfterTheTimeout) {
  for (unsigned timeout : {0u, 1u, 4u}) {
    SCOPED_TRACE(timeout);
    events.clear();
    config.write("a.conf", "old-a");
    config.write("b.conf", "old-b");
    ::unlink(created.c_str());
    auto job = makeJob(timeout);
    job->setVerifyAction(note("verify", false));
    job->configure(job.get());

    EXPECT_EQ(count("verify"), int(timeout) + 1);
    std::vector<std::string> tail(events.end() - 3, events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"rollback:old-a", "rollback-verify", "error"}))
        << "files restored before the roll-back action";
    EXPECT_EQ(count("success"), 0);
    EXPECT_EQ(readFile(a), "old-a");
    EXPECT_EQ(readFile(b), "old-b");
    EXPECT_FALSE(FileUtils::pathExists(created)) << "a file the change created is removed";
    EXPECT_FALSE(FileUtils::pathExists(job->getStashDir()));
    EXPECT_TRUE(lockFree(*job));
    EXPECT_EQ(job->getStatus(), "rolled_back") << "what the error action reports";
  }
}

TEST_F(ReversibleJobTest, ARollBackThatDoesNotVerifyTimesOutToTheErrorAction) {
  GlobalCapture capture;
  BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_DEBUG);
  auto job = makeJob(1);
  job->setVerifyAction(note("verify", false));
  job->setRollbackVerifyAction(note("rollback-verify", false));
  job->configure(job.get());
  BasicLog::make_logsource_instance("map2")->set_log_level(QVL_LOGLEVEL_DEFAULT);
  EXPECT_EQ(count("rollback-verify"), 2);
  EXPECT_EQ(events.back(), "error");
  bool logged = false;
  for (const auto& line : capture.snapshot())
    logged |= line.content.find("rollback timed out") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(FileUtils::pathExists(job->getStashDir()));
  EXPECT_TRUE(lockFree(*job));
}

// A failed apply step puts the stashed files back before the clean-up, with
// no verification, roll-back action or restart.
TEST_F(ReversibleJobTest, AFailedApplyStepRestoresTheStashedFilesAndCleansUp) {
  struct Case {
    const char* name;
    std::function<void(ReversibleJob&)> breakIt;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"pre-configuration fails",
       [this](ReversibleJob& j) { j.setPreConfigAction(note("pre", false)); },
       {"pre", "error"}},
      {"configuration fails half-way",
       [this](ReversibleJob& j) {
         j.setConfigAction([this](AsyncJob*) {
           events.push_back("config");
           change();
           return false;
         });
       },
       {"pre", "config", "error"}},
      {"configuration throws half-way",
       [this](ReversibleJob& j) {
         j.setConfigAction([this](AsyncJob*) -> bool {
           change();
           throw std::runtime_error("config broke");
         });
       },
       {"pre", "error"}},
      {"post-configuration fails",
       [this](ReversibleJob& j) { j.setPostConfigAction(note("post", false)); },
       {"pre", "config", "post", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto job = makeJob(3);
    c.breakIt(*job);
    job->configure(job.get());
    EXPECT_EQ(events, c.expected);
    EXPECT_EQ(readFile(a), "old-a");
    EXPECT_EQ(readFile(b), "old-b");
    EXPECT_FALSE(FileUtils::pathExists(created)) << "the old configuration had no such file";
    EXPECT_FALSE(FileUtils::pathExists(job->getStashDir()));
    EXPECT_TRUE(lockFree(*job));
  }
}

TEST_F(ReversibleJobTest, AJobWithoutAConfigurationActionFailsAfterStashing) {
  auto job = std::make_unique<ReversibleJob>(uniqueKey("bare"), 3, "");
  stashDirs.push_back(job->getStashDir());
  job->addConfigFile(a);
  bool stashed = false;
  job->setPreConfigAction(
      [&](AsyncJob*) { return stashed = FileUtils::fileExists(job->getStashDir() + "/a.conf"); });
  job->setVerifyAction(note("verify"));
  job->setErrorAction(note("error"));
  const int64_t start = clock.monotonicTicks();
  job->configure(job.get());
  EXPECT_TRUE(stashed);
  EXPECT_EQ(events, std::vector<std::string>{"error"});
  EXPECT_EQ(clock.monotonicTicks(), start) << "no verification";
  EXPECT_TRUE(job->getLockFile().empty());
}

TEST_F(ReversibleJobTest, ALockHeldByAnotherProcessGivesLockingError) {
  auto job = makeJob(3);
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t child = velomar::test::forkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = fileutils_acquirelock(job->getLockFile().c_str(), 0);
    const char ok = fd >= 0 ? 'y' : 'n';
    (void)!::write(fromChild[1], &ok, 1);
    char c;
    (void)!::read(toChild[0], &c, 1);  // holds the lock until the parent is done
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(fromChild[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  job->configure(job.get());
  const char go = 'x';
  (void)!::write(toChild[1], &go, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);

  EXPECT_EQ(job->getStatus(), "locking_error");
  EXPECT_EQ(events, std::vector<std::string>{"error"});
  EXPECT_FALSE(FileUtils::pathExists(job->getStashDir())) << "nothing stashed";
  EXPECT_EQ(readFile(a), "old-a");
}

TEST_F(ReversibleJobTest, TheDebugSettingKeepsTheChangeTheStashAndTheLock) {
  state.write("config_restore_debug", "");
  // A lock name of its own: the kept lock stays taken for the process.
  const std::string lockName = "reversible_debug.lock";
  auto job = makeJob(0, lockName);
  job->setVerifyAction(note("verify", false));
  job->configure(job.get());
  EXPECT_EQ(events.back(), "error");
  EXPECT_EQ(readFile(a), "new-a") << "not restored";
  EXPECT_EQ(readFile(job->getStashDir() + "/a.conf"), "old-a") << "stash removed";
  EXPECT_FALSE(lockFree(*job));

  events.clear();
  auto later = makeJob(0, lockName);
  later->configure(later.get());
  EXPECT_EQ(later->getStatus(), "locking_error");
  EXPECT_EQ(events, std::vector<std::string>{"error"});
}

// The key comes from the manager and names the stash folder, which the job
// deletes afterwards: a key that is no plain file name fails the job before
// anything is locked, stashed or changed.
TEST_F(ReversibleJobTest, OnlyAPlainKeyNamesTheStashFolder) {
  for (const std::string& key : std::vector<std::string>{"../../etc/cron.d", "a/b", "..", ".", "", "a b",
                                                         "k$(x)", std::string("a\0b", 3)}) {
    SCOPED_TRACE(key);
    events.clear();
    auto job = std::make_unique<ReversibleJob>(key, 0, kLockName);
    job->addConfigFile(a);
    job->setPreConfigAction(note("pre"));
    job->setConfigAction([this](AsyncJob*) {
      change();
      return true;
    });
    job->setErrorAction(note("error"));
    EXPECT_EQ(job->getStashDir(), "");
    job->configure(job.get());
    EXPECT_EQ(events, std::vector<std::string>{"error"});
    EXPECT_EQ(readFile(a), "old-a");
    EXPECT_TRUE(lockFree(*job));
  }
  for (const std::string key : {"plain", "req-1.2_x"}) {
    // The copies hold the device's configuration: they stay in its own
    // state folder, not in the shared temporary folder.
    EXPECT_EQ(ReversibleJob(key, 0, "").getStashDir(), ReversibleJob::stashRoot() + "/" + key);
    EXPECT_EQ(ReversibleJob::stashRoot().rfind(state.path(), 0), 0u) << ReversibleJob::stashRoot();
  }
}

TEST_F(ReversibleJobTest, ALinkInPlaceOfTheStashFolderIsNotFollowed) {
  TempDir elsewhere("rjelse");
  const std::string victim = elsewhere.write("a.conf", "victim");
  auto job = makeJob(0);
  ASSERT_EQ(::mkdir(ReversibleJob::stashRoot().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), job->getStashDir().c_str()), 0);
  job->configure(job.get());
  EXPECT_EQ(events, std::vector<std::string>{"error"}) << "nothing applied";
  EXPECT_EQ(readFile(victim), "victim");
  EXPECT_EQ(readFile(a), "old-a");
  EXPECT_TRUE(lockFree(*job));
}

TEST_F(ReversibleJobTest, ARollBackWithRestartEndsTheProcessAfterRestoring) {
  const std::string marker = config.file("rolled-back");
  auto job = makeJob<RestartingJob>(0);
  job->restartOnRollback();
  job->setVerifyAction(note("verify", false));
  job->setRollbackAction([&](AsyncJob*) {
    FileUtils::writeFile(marker, readFile(a), false);
    return true;
  });
  const int status = velomar::test::inChild([&] {
    job->configure(job.get());
    return 42;  // the job went on instead of restarting
  });
  EXPECT_EQ(status, 0) << "the daemon restart ends the process cleanly";
  EXPECT_EQ(readFile(marker), "old-a") << "files restored before the roll-back action";
  EXPECT_EQ(readFile(a), "old-a");
  EXPECT_FALSE(FileUtils::pathExists(created));
  EXPECT_FALSE(FileUtils::pathExists(job->getStashDir())) << "the stash goes before the restart";
  EXPECT_TRUE(lockFree(*job));
}

// The process ends inside a job (a crash, SIGKILL) at each stage; the next
// start finds the stash. A change never confirmed is undone as the
// time-out would have undone it, a confirmed one stays, a stash cut while
// it was taken restores nothing; the stash goes in every case.
TEST_F(ReversibleJobTest, AJobCutShortIsRolledBackAtTheNextStartUnlessItWasConfirmed) {
  struct Cut {
    const char* stage;
    bool rolledBack;
    const char* a;  // a.conf afterwards
    bool createdStays;
  };
  const Cut cuts[] = {
      {"pre", true, "old-a", false},
      {"post", true, "old-a", false},
      {"verify", true, "old-a", false},
      {"success", false, "new-a", true},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.stage);
    config.write("a.conf", "old-a");
    config.write("b.conf", "old-b");
    ::unlink(created.c_str());
    auto job = makeJob(30);
    const ReversibleJob::Action end = [](AsyncJob*) -> bool { ::_exit(0); };
    if (std::string(cut.stage) == "pre") job->setPreConfigAction(end);
    if (std::string(cut.stage) == "post") job->setPostConfigAction(end);
    if (std::string(cut.stage) == "verify") job->setVerifyAction(end);
    if (std::string(cut.stage) == "success") job->setSuccessAction(end);
    EXPECT_EQ(velomar::test::inChild([&] {
                job->configure(job.get());
                return 42;
              }),
              0);
    ASSERT_TRUE(FileUtils::pathExists(job->getStashDir())) << "the stash the ended process left";

    // The next process: a job of the same key over the same files.
    ReversibleJob next(job->getKey(), 30, kLockName);
    for (const std::string& f : {a, b, created}) next.addConfigFile(f);
    EXPECT_EQ(next.recoverInterrupted(), cut.rolledBack);
    EXPECT_EQ(readFile(a), cut.a);
    EXPECT_EQ(readFile(b), std::string(cut.a) == "old-a" ? "old-b" : "new-b");
    EXPECT_EQ(FileUtils::pathExists(created), cut.createdStays);
    EXPECT_FALSE(FileUtils::pathExists(job->getStashDir()));
    EXPECT_EQ(next.getStatus(), cut.rolledBack ? "rolled_back" : "");
    EXPECT_TRUE(lockFree(next));
    EXPECT_FALSE(next.recoverInterrupted()) << "nothing left to undo";
  }

  // Cut while the copies were taken: one may be partial, nothing changed yet.
  auto job = makeJob(30);
  ASSERT_TRUE(FileUtils::makeDir(ReversibleJob::stashRoot(), 0700).is_success() ||
              FileUtils::pathExists(ReversibleJob::stashRoot()));
  ASSERT_TRUE(FileUtils::makeDir(job->getStashDir(), 0700).is_success());
  FileUtils::writeFile(job->getStashDir() + "/a.conf", "old", false);
  config.write("a.conf", "old-a");
  EXPECT_FALSE(job->recoverInterrupted());
  EXPECT_EQ(readFile(a), "old-a") << "a partial copy is not put back";
  EXPECT_FALSE(FileUtils::pathExists(job->getStashDir()));

  // The debug setting keeps a stash for inspection.
  auto kept = makeJob(30);
  kept->setVerifyAction([](AsyncJob*) -> bool { ::_exit(0); });
  EXPECT_EQ(velomar::test::inChild([&] {
              kept->configure(kept.get());
              return 42;
            }),
            0);
  state.write("config_restore_debug", "");
  EXPECT_FALSE(kept->recoverInterrupted());
  EXPECT_EQ(readFile(a), "new-a");
  EXPECT_TRUE(FileUtils::pathExists(kept->getStashDir()));
}

const char* const kDamaged = "ReversibleJob: stash damaged - not restored, the files stay as they are";

int damageLines(const std::vector<CapturedLine>& lines) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const CapturedLine& l) {
    return l.content.find(kDamaged) != std::string::npos;
  }));
}

// A stash left on disk with some damage, beside the files as the change
// left them: nothing is put back, the WARNING names the entry and the
// fault, and the stash goes.
TEST_F(ReversibleJobTest, ADamagedStashIsDroppedAndTheFilesStayAsTheChangeLeftThem) {
  const std::string json = config.file("p.json");
  TempDir elsewhere("rjelse");
  const std::string victim = elsewhere.write("victim", "new.conf\n");
  struct Shape {
    const char* name;
    std::map<std::string, std::string> entries;  // stash entry, its contents; "->x" a link to x
    const char* file;                            // the entry the WARNING names
    const char* fault;
  };
  const std::string sound = R"({"v":"old"})";
  const Shape shapes[] = {
      {"an empty copy beside an empty marker (a power cut before write-back)",
       {{"a.conf", ""}, {"b.conf", "old-b"}, {"p.json", sound}, {".absent", ""}},
       "a.conf",
       "fault=empty"},
      {"a JSON copy that does not parse",
       {{"a.conf", "old-a"}, {"b.conf", "old-b"}, {"p.json", "{\"ports\":["}, {".absent", "new.conf\n"}},
       "p.json",
       "fault=not valid JSON"},
      {"a marker that names a file the stash holds",
       {{"a.conf", "old-a"}, {"b.conf", "old-b"}, {"p.json", sound}, {".absent", "new.conf\nb.conf\n"}},
       "b.conf",
       "fault=the marker names it absent, but the stash holds it"},
      {"a copy that is a link",
       {{"a.conf", "->" + victim}, {"b.conf", "old-b"}, {"p.json", sound}, {".absent", "new.conf\n"}},
       "a.conf",
       "fault=a link or no plain file"},
      {"a marker that is a link",
       {{"a.conf", "old-a"}, {"b.conf", "old-b"}, {"p.json", sound}, {".absent", "->" + victim}},
       ".absent",
       "fault=the marker is a link or no plain file"},
      {"a copy missing that the marker does not name absent",
       {{"a.conf", "old-a"}, {"p.json", sound}, {".absent", "new.conf\n"}},
       "b.conf",
       "fault=no copy, and the marker does not name it absent"},
      {"a marker line that names no file of the job",
       {{"a.conf", "old-a"},
        {"b.conf", "old-b"},
        {"p.json", sound},
        {".absent", std::string("new.conf\n\0\0\n", 12)}},
       ".absent",
       "fault=the marker names a file the job does not stash"},
      {"a copy the marker names empty that is not",
       {{"a.conf", "old-a"}, {"b.conf", "old-b"}, {"p.json", sound}, {".absent", "new.conf\nempty a.conf\n"}},
       "a.conf",
       "fault=the marker names it empty, but it is not"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    change();
    config.write("p.json", R"({"v":"new"})");
    ReversibleJob job(uniqueKey("damaged"), 30, kLockName);
    stashDirs.push_back(job.getStashDir());
    for (const std::string& f : {a, b, json, created}) job.addConfigFile(f);
    ASSERT_TRUE(FileUtils::makeDir(ReversibleJob::stashRoot(), 0700).is_success() ||
                FileUtils::pathExists(ReversibleJob::stashRoot()));
    ASSERT_TRUE(FileUtils::makeDir(job.getStashDir(), 0700).is_success());
    for (const auto& [entry, text] : shape.entries) {
      const std::string path = job.getStashDir() + "/" + entry;
      if (text.rfind("->", 0) == 0) {
        ASSERT_EQ(::symlink(text.substr(2).c_str(), path.c_str()), 0);
      } else {
        std::ofstream(path, std::ios::binary) << text;
      }
    }
    GlobalCapture capture;
    EXPECT_FALSE(job.recoverInterrupted());
    EXPECT_EQ(readFile(a), "new-a");
    EXPECT_EQ(readFile(b), "new-b");
    EXPECT_EQ(readFile(json), R"({"v":"new"})");
    EXPECT_EQ(readFile(created), "created") << "a file the change created stays";
    EXPECT_EQ(readFile(victim), "new.conf\n");
    EXPECT_EQ(job.getStatus(), "");
    EXPECT_FALSE(FileUtils::pathExists(job.getStashDir())) << "the stash is dropped";
    const auto lines = capture.snapshot();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const CapturedLine& l) {
      return l.content.find(kDamaged) != std::string::npos;
    });
    ASSERT_NE(warning, lines.end());
    EXPECT_EQ(warning->level, QVL_LOGLEVEL_WARN);
    EXPECT_NE(warning->content.find(job.getStashDir() + "/" + shape.file), std::string::npos)
        << warning->content;
    EXPECT_NE(warning->content.find(shape.fault), std::string::npos) << warning->content;
  }
}

// A stash of a.conf and b.conf (new.conf absent) left by a process that
// ended while its change waited to be confirmed; its key.
std::string cutWhileVerifying(std::unique_ptr<ReversibleJob> job) {
  job->setVerifyAction([](AsyncJob*) -> bool { ::_exit(0); });
  EXPECT_EQ(velomar::test::inChild([&] {
              job->configure(job.get());
              return 42;
            }),
            0);
  return job->getKey();
}

// The first ERROR line that holds each of `parts`, if any.
const CapturedLine* errorWith(const std::vector<CapturedLine>& lines, const std::vector<std::string>& parts) {
  for (const CapturedLine& l : lines) {
    if (l.level != QVL_LOGLEVEL_ERROR) continue;
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& p) { return l.content.find(p) != std::string::npos; }))
      return &l;
  }
  return nullptr;
}

// Mounts `path` on itself: a rename over it or its removal fails (EBUSY).
void pin(const std::string& path) {
  ASSERT_EQ(::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

void readOnly(const std::string& folder) {
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
}

// The start after a cut change finds a fault that fails a step of the
// restore for real: it claims nothing, keeps the whole stash and leaves
// each file as it was or put back whole, saying at ERROR which file and
// why; once the fault is gone the next start rolls the change back.
TEST_F(ReversibleJobTest, ARestoreThatCannotBeDoneKeepsTheStashForTheNextStart) {
  VELOMAR_REQUIRE_ROOT();
  struct Fault {
    const char* name;
    const char* pinned;              // the file mounted on itself; null: the folder made read-only
    std::vector<std::string> error;  // what the ERROR line holds, beside the file
    const char* file;                // the file it names
    const char* a;                   // a.conf and b.conf after the failed restore
    const char* b;
  };
  const Fault faults[] = {
      {"the configuration folder is read-only",
       nullptr,
       {"ReversibleJob: error restoring stashed file", "Read-only file system"},
       "a.conf",
       "new-a",
       "new-b"},
      {"the second file cannot be replaced",
       "b.conf",
       {"ReversibleJob: error restoring stashed file", "Device or resource busy"},
       "b.conf",
       "old-a",
       "new-b"},
      {"the file the change created cannot be removed",
       "new.conf",
       {"ReversibleJob: error removing a file the change created", "Device or resource busy"},
       "new.conf",
       "old-a",
       "old-b"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    config.write("a.conf", "old-a");
    config.write("b.conf", "old-b");
    ::unlink(created.c_str());
    const std::string key = cutWhileVerifying(makeJob(30));
    velomar::test::runInPrivateMounts([&] {
      const std::string faulty = fault.pinned ? config.file(fault.pinned) : config.path();
      if (fault.pinned)
        pin(faulty);
      else
        readOnly(faulty);
      GlobalCapture capture;
      ReversibleJob start(key, 30, kLockName);
      for (const std::string& f : {a, b, created}) start.addConfigFile(f);
      EXPECT_FALSE(start.recoverInterrupted());
      EXPECT_EQ(start.getStatus(), "");
      EXPECT_EQ(readFile(a), fault.a);
      EXPECT_EQ(readFile(b), fault.b);
      EXPECT_EQ(readFile(created), "created");
      EXPECT_EQ(readFile(start.getStashDir() + "/a.conf"), "old-a") << "the stash is kept whole";
      EXPECT_EQ(readFile(start.getStashDir() + "/b.conf"), "old-b");
      EXPECT_TRUE(FileUtils::fileExists(start.getStashDir() + "/.absent"));
      std::vector<std::string> parts = fault.error;
      parts.push_back(config.file(fault.file));
      EXPECT_NE(errorWith(capture.snapshot(), parts), nullptr) << "no ERROR naming the file and why";

      ASSERT_EQ(::umount(faulty.c_str()), 0);
      ReversibleJob next(key, 30, kLockName);
      for (const std::string& f : {a, b, created}) next.addConfigFile(f);
      EXPECT_TRUE(next.recoverInterrupted());
      EXPECT_EQ(next.getStatus(), "rolled_back");
      EXPECT_EQ(readFile(a), "old-a");
      EXPECT_EQ(readFile(b), "old-b");
      EXPECT_FALSE(FileUtils::pathExists(created));
      EXPECT_FALSE(FileUtils::pathExists(next.getStashDir()));
    });
  }
}

// A full configuration file system does not stop a roll-back: the stash is
// on it too, and its copies go in place with the mode and owner the files
// had. Files on a full file system of their own, away from the stash, get
// no copy written: nothing is put back until there is room.
TEST_F(ReversibleJobTest, AFullFileSystemStopsARestoreOnlyWhenTheStashIsElsewhere) {
  VELOMAR_REQUIRE_ROOT();
  for (const bool stashBeside : {true, false}) {
    SCOPED_TRACE(stashBeside ? "the stash beside the files" : "the stash elsewhere");
    velomar::test::runInPrivateMounts([&] {
      velomar::test::SmallTmpfs small(1 << 20, config.path());
      const std::string stateHere = config.file("state");
      ScopedEnv stateEnvHere("QVL_STATE_DIR", stashBeside ? stateHere.c_str() : state.path().c_str());
      ASSERT_EQ(::mkdir(stateHere.c_str(), 0700), 0);
      DeviceUtils::resetPaths();
      config.write("a.conf", "old-a");
      config.write("b.conf", "old-b");
      ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
      ASSERT_EQ(::chown(a.c_str(), 4321, 4322), 0);
      const std::string key = cutWhileVerifying(makeJob(30));
      ASSERT_EQ(readFile(a), "new-a");
      small.fill();
      GlobalCapture capture;
      ReversibleJob start(key, 30, kLockName);
      for (const std::string& f : {a, b, created}) start.addConfigFile(f);
      if (stashBeside) {
        EXPECT_TRUE(start.recoverInterrupted());
      } else {
        EXPECT_FALSE(start.recoverInterrupted());
        EXPECT_EQ(readFile(a), "new-a");
        EXPECT_EQ(readFile(b), "new-b");
        EXPECT_EQ(readFile(created), "created");
        EXPECT_NE(errorWith(capture.snapshot(),
                            {"ReversibleJob: error restoring stashed file", a, "No space left on device"}),
                  nullptr);
        small.makeRoom();
        ReversibleJob next(key, 30, kLockName);
        for (const std::string& f : {a, b, created}) next.addConfigFile(f);
        EXPECT_TRUE(next.recoverInterrupted());
      }
      EXPECT_EQ(readFile(a), "old-a");
      EXPECT_EQ(readFile(b), "old-b");
      EXPECT_FALSE(FileUtils::pathExists(created));
      EXPECT_FALSE(FileUtils::pathExists(start.getStashDir()));
      struct stat st;
      ASSERT_EQ(::stat(a.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
      DeviceUtils::resetPaths();
    });
  }
}

// A change whose files cannot be put back, at its time-out or after an
// apply step failed half-way, is no roll-back: no "rolled_back", no
// roll-back action or restart, only the error action; the stash and the
// lock stay, so no later change is stacked on it, and the next start rolls
// it back.
TEST_F(ReversibleJobTest, AChangeWhoseFilesCannotBePutBackIsNotRolledBack) {
  VELOMAR_REQUIRE_ROOT();
  struct Path {
    const char* name;
    bool timesOut;
    std::vector<std::string> expected;
  };
  const Path paths[] = {
      {"the change is not confirmed in time", true, {"pre", "config", "post", "verify", "error"}},
      {"the change fails half-way", false, {"pre", "config", "error"}},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    velomar::test::runInPrivateMounts([&] {
      // A lock name of its own: the kept lock stays taken for the process.
      auto job = makeJob<RestartingJob>(0, "reversible_unrestored.lock");
      job->restartOnRollback();
      bool restarted = false;
      job->setRestart([&](const std::string&) { restarted = true; });
      if (path.timesOut) {
        job->setVerifyAction([this](AsyncJob*) {
          events.push_back("verify");
          readOnly(config.path());
          return false;
        });
      } else {
        job->setConfigAction([this](AsyncJob*) {
          events.push_back("config");
          change();
          readOnly(config.path());
          return false;
        });
      }
      GlobalCapture capture;
      job->configure(job.get());
      EXPECT_EQ(events, path.expected);
      EXPECT_FALSE(restarted);
      EXPECT_EQ(job->getStatus(), "");
      EXPECT_EQ(readFile(a), "new-a");
      EXPECT_EQ(readFile(job->getStashDir() + "/a.conf"), "old-a") << "the stash is kept";
      EXPECT_NE(errorWith(capture.snapshot(),
                          {"ReversibleJob: error restoring stashed file", a, "Read-only file system"}),
                nullptr);
      EXPECT_FALSE(lockFree(*job));

      ::umount(config.path().c_str());
      ReversibleJob next(job->getKey(), 30, kLockName);
      for (const std::string& f : {a, b, created}) next.addConfigFile(f);
      EXPECT_TRUE(next.recoverInterrupted());
      EXPECT_EQ(readFile(a), "old-a");
      EXPECT_EQ(readFile(b), "old-b");
      EXPECT_FALSE(FileUtils::pathExists(created));
    });
    events.clear();
  }
}

// What a power cut keeps of the disk steps a job reported, at its worst: a
// file written but not synced is left empty (its data never written back),
// and the renames, links, removals and new folders in a folder not synced
// since are undone, all of them, or all but the newest (a file system may
// keep any of them). An undone step leaves the path as it was before the
// step; an undone folder takes all it holds with it.
class PowerCut {
 public:
  using Step = ReversibleJob::DiskStep;
  static constexpr int kCut = 10;

  explicit PowerCut(const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
      now_[p] = FileUtils::pathExists(p) ? std::optional<std::string>(readFile(p)) : std::nullopt;
  }
  void note(Step step, const std::string& path, const std::string& from) {
    static const char* const kNames[] = {"written",       "synced", "renamed", "removed",
                                         "folder-synced", "linked", "made"};
    steps_ << kNames[static_cast<int>(step)] << ' ' << path << '\n';
    switch (step) {
      case Step::Written:
        unsynced_.insert(path);
        break;
      case Step::Synced:
        unsynced_.erase(path);
        break;
      case Step::Renamed:
        if (unsynced_.erase(from) != 0) unsynced_.insert(path);
        pending_.push_back({step, path, from, now_[path]});
        now_[path] = readFile(path);
        break;
      case Step::Linked:
        pending_.push_back({step, path, "", now_[path]});
        now_[path] = readFile(path);
        break;
      case Step::Removed:
        pending_.push_back({step, path, "", now_[path]});
        now_[path] = std::nullopt;
        break;
      case Step::Made:
        pending_.push_back({step, path, "", std::nullopt});
        break;
      case Step::FolderSynced:
        std::erase_if(pending_, [&](const Pending& p) { return folderOf(p.path) == path; });
        break;
    }
  }
  // A line of the caller's among the steps.
  void mark(const std::string& what) { steps_ << what << '\n'; }
  // The steps so far, one "<step> <path>" a line, to `log`.
  void save(const std::string& log) const { std::ofstream(log) << steps_.str(); }
  [[noreturn]] void cut(bool keepNewest, const std::string& log, int status = kCut) {
    save(log);
    for (const std::string& p : unsynced_) (void)!::truncate(p.c_str(), 0);
    if (keepNewest && !pending_.empty()) pending_.pop_back();
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (it->step == Step::Made) {
        removeTree(it->path);
        continue;
      }
      if (it->step == Step::Renamed) (void)::rename(it->path.c_str(), it->from.c_str());
      ::unlink(it->path.c_str());
      if (it->before) std::ofstream(it->path, std::ios::binary) << *it->before;
    }
    ::_exit(status);
  }

 private:
  struct Pending {
    Step step;
    std::string path;
    std::string from;  // a rename's temporary name
    std::optional<std::string> before;
  };
  static std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

  // What each path holds as far as the steps tell.
  std::map<std::string, std::optional<std::string>> now_;
  std::set<std::string> unsynced_;
  std::vector<Pending> pending_;
  std::ostringstream steps_;
};

// Whether a power cut after these steps finds `file` in place: renamed
// there, and its folder synced since.
bool lastsInSteps(const std::string& steps, const std::string& file, const std::string& folder) {
  const size_t renamed = steps.find("renamed " + file + "\n");
  return renamed != std::string::npos &&
         steps.find("folder-synced " + folder + "\n", renamed) != std::string::npos;
}

class ReversibleJobPowerCutTest : public ReversibleJobTest {
 protected:
  static constexpr int kVerifying = 20;
  static constexpr int kRecovered = 30;

  void SetUp() override {
    ReversibleJobTest::SetUp();
    // An empty file is stashed as one, and a JSON file is checked as one.
    config.write("b.conf", "");
    json = config.write("p.json", R"({"v":"old"})");
  }
  void expectTheOldFiles() {
    EXPECT_EQ(readFile(a), "old-a");
    EXPECT_EQ(readFile(b), "");
    EXPECT_TRUE(FileUtils::fileExists(b)) << "the empty file is kept as one";
    EXPECT_EQ(readFile(json), R"({"v":"old"})");
    EXPECT_FALSE(FileUtils::pathExists(created));
  }
  void reset() {
    config.write("a.conf", "old-a");
    config.write("b.conf", "");
    config.write("p.json", R"({"v":"old"})");
    ::unlink(created.c_str());
  }
  // A job over the four files whose change rewrites them; the process ends
  // (kVerifying) while it waits for the change to be confirmed.
  std::unique_ptr<ReversibleJob> changingJob(const std::string& key) {
    auto job = std::make_unique<ReversibleJob>(key, 30, kLockName);
    stashDirs.push_back(job->getStashDir());
    for (const std::string& f : files()) job->addConfigFile(f);
    job->setConfigAction([this](AsyncJob*) {
      change();
      config.write("p.json", R"({"v":"new"})");
      return true;
    });
    job->setVerifyAction([](AsyncJob*) -> bool { ::_exit(kVerifying); });
    return job;
  }
  std::vector<std::string> files() const { return {a, b, json, created}; }
  // What a power cut may take from: the files and the stash's entries.
  std::vector<std::string> paths(const ReversibleJob& job) const {
    std::vector<std::string> out = files();
    for (const char* entry : {"a.conf", "b.conf", "p.json", "new.conf", ".absent", ".kept"})
      out.push_back(job.getStashDir() + "/" + entry);
    return out;
  }
  // In a child: the hook counts the disk steps and cuts the power at step `cut`.
  void cutAt(PowerCut& power, int cut, bool keepNewest) {
    ReversibleJob::setDiskStepHook([&power, cut, keepNewest, n = 0, this](ReversibleJob::DiskStep step,
                                                                          const std::string& path,
                                                                          const std::string& from) mutable {
      power.note(step, path, from);
      if (++n == cut) power.cut(keepNewest, stepsLog);
    });
  }

  std::string json;
  std::string stepsLog = state.file("steps");
};

// The power is cut after each disk step of taking the stash, before the
// change: the next start keeps the files or puts them all back, never
// empties or deletes one and never finds the stash damaged; once the
// marker lasts, it puts them back. After the last step the change is
// applied and the power cut while it waits to be confirmed: the next start
// undoes it whole.
TEST_F(ReversibleJobPowerCutTest, AStashCutAtAnyWriteKeepsTheFilesOrPutsThemAllBack) {
  GlobalCapture capture;
  for (const bool keepNewest : {false, true}) {
    int cuts = 0;
    for (int cut = 1;; ++cut) {
      SCOPED_TRACE("cut after step " + std::to_string(cut) + (keepNewest ? ", the newest step kept" : ""));
      reset();
      auto job = changingJob(uniqueKey("cut"));
      const int status = velomar::test::inChild([&] {
        PowerCut power(paths(*job));
        cutAt(power, cut, keepNewest);
        job->setVerifyAction([&](AsyncJob*) -> bool { power.cut(keepNewest, stepsLog, kVerifying); });
        job->configure(job.get());
        return 42;
      });
      ASSERT_TRUE(status == PowerCut::kCut || status == kVerifying) << status;
      const std::string steps = readFile(stepsLog);
      const std::string marker = job->getStashDir() + "/.absent";
      const bool renamed = steps.find("renamed " + marker + "\n") != std::string::npos;
      const bool markerLasts = lastsInSteps(steps, marker, job->getStashDir());

      ReversibleJob next(job->getKey(), 30, kLockName);
      for (const std::string& f : files()) next.addConfigFile(f);
      const bool restored = next.recoverInterrupted();
      if (!renamed) EXPECT_FALSE(restored) << steps;
      if (markerLasts) EXPECT_TRUE(restored) << steps;
      expectTheOldFiles();
      EXPECT_FALSE(FileUtils::pathExists(job->getStashDir()));
      EXPECT_EQ(damageLines(capture.snapshot()), 0) << steps;
      if (status == kVerifying) break;
      ++cuts;
    }
    // The folder made and its parent synced (the first run makes their
    // parent too, and the second one syncs it), each copy and the marker
    // written, synced and renamed, the folder synced twice.
    EXPECT_EQ(cuts, 2 + 4 * 3 + 2);
  }
}

// A change confirmed: the power is cut after each disk step from marking
// it kept through the clean-up. Once the mark lasts, and so once the
// success action has reported it, the next start keeps the change; before,
// it may undo it, but whole.
TEST_F(ReversibleJobPowerCutTest, AConfirmedChangeStaysThroughAPowerCutOnceItIsMarkedKept) {
  GlobalCapture capture;
  constexpr int kStashSteps = 2 + 4 * 3 + 2;
  constexpr int kDone = 40;
  // The folder of the stashes as an earlier change left it: every run takes
  // the same steps.
  ASSERT_EQ(::mkdir(ReversibleJob::stashRoot().c_str(), 0700), 0);
  for (const bool keepNewest : {false, true}) {
    int cuts = 0;
    for (int cut = kStashSteps + 1;; ++cut) {
      SCOPED_TRACE("cut after step " + std::to_string(cut) + (keepNewest ? ", the newest step kept" : ""));
      reset();
      auto job = changingJob(uniqueKey("kept"));
      job->setVerifyAction([](AsyncJob*) { return true; });
      const int status = velomar::test::inChild([&] {
        PowerCut power(paths(*job));
        cutAt(power, cut, keepNewest);
        job->setSuccessAction([&](AsyncJob*) {
          power.mark("success");
          return true;
        });
        job->configure(job.get());
        power.save(stepsLog);
        return kDone;
      });
      ASSERT_TRUE(status == PowerCut::kCut || status == kDone) << status;
      const std::string steps = readFile(stepsLog);
      const std::string kept = job->getStashDir() + "/.kept";
      const bool keptLasts = lastsInSteps(steps, kept, job->getStashDir());

      ReversibleJob next(job->getKey(), 30, kLockName);
      for (const std::string& f : files()) next.addConfigFile(f);
      if (next.recoverInterrupted()) {
        EXPECT_FALSE(keptLasts) << steps;
        EXPECT_EQ(steps.find("success\n"), std::string::npos) << "undone after the success action\n" << steps;
        expectTheOldFiles();
      } else {
        EXPECT_EQ(readFile(a), "new-a");
        EXPECT_EQ(readFile(b), "new-b");
        EXPECT_EQ(readFile(json), R"({"v":"new"})");
        EXPECT_EQ(readFile(created), "created");
      }
      EXPECT_FALSE(FileUtils::pathExists(job->getStashDir()));
      EXPECT_EQ(damageLines(capture.snapshot()), 0) << steps;
      if (status == kDone) break;
      ++cuts;
    }
    // The mark written, synced, renamed and its folder synced; the
    // clean-up's removals and the sync after the first.
    EXPECT_EQ(cuts, 4 + 1 + 1 + 1 + 3);
  }
}

// A complete stash and its change; the power is cut after each disk step
// of the next start's restore and clean-up, and right after them: the
// start after it has the old files, whole.
TEST_F(ReversibleJobPowerCutTest, ARestoreCutAtAnyWriteIsDoneWholeByTheNextStart) {
  GlobalCapture capture;
  for (const bool keepNewest : {false, true}) {
    int cuts = 0;
    for (int cut = 1;; ++cut) {
      SCOPED_TRACE("cut after step " + std::to_string(cut) + (keepNewest ? ", the newest step kept" : ""));
      reset();
      auto job = changingJob(uniqueKey("restore"));
      ASSERT_EQ(velomar::test::inChild([&] {
                  job->configure(job.get());
                  return 42;
                }),
                kVerifying);
      const int status = velomar::test::inChild([&] {
        PowerCut power(paths(*job));
        cutAt(power, cut, keepNewest);
        ReversibleJob start(job->getKey(), 30, kLockName);
        for (const std::string& f : files()) start.addConfigFile(f);
        if (start.recoverInterrupted()) power.cut(keepNewest, stepsLog, kRecovered);
        return 42;
      });
      ASSERT_TRUE(status == PowerCut::kCut || status == kRecovered) << status;

      ReversibleJob next(job->getKey(), 30, kLockName);
      for (const std::string& f : files()) next.addConfigFile(f);
      (void)next.recoverInterrupted();
      expectTheOldFiles();
      EXPECT_FALSE(FileUtils::pathExists(job->getStashDir()));
      EXPECT_EQ(damageLines(capture.snapshot()), 0) << readFile(stepsLog);
      if (status == kRecovered) break;
      ++cuts;
    }
    // Three copies linked beside their files, then renamed over them, one
    // file removed, the folder synced; the marker removed, the stash's
    // folder synced, the three copies removed.
    EXPECT_EQ(cuts, 3 * 2 + 2 + 2 + 3);
  }
}

}  // namespace
