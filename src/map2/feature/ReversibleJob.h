// A configuration change on the job queue that can be undone: take the
// file lock, stash the configuration files, apply, verify once a second
// up to the time-out, else put the stashed files back and roll back.
//
//   auto* job = new ReversibleJob("platform", 30, "platform_cfg.lock");
//   job->addConfigFile(DeviceUtils::getConfigPath("platform.json"));
//   job->setConfigAction([](AsyncJob*) { return apply(); });
//   job->setVerifyAction([](AsyncJob*) { return isUp(); });
//   JobQueue::getInstance()->addJob(job);
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "map2/feature/JobQueue.h"

class ReversibleJob : public AsyncJob {
 public:
  using Action = std::function<bool(AsyncJob*)>;

  // An empty lock name takes no lock.
  ReversibleJob(const std::string& key, unsigned int timeoutSeconds, const std::string& lockName);
  ~ReversibleJob() override;

  void addConfigFile(const std::string& path);
  const std::string& getKey() const { return key; }
  // Empty, "locking_error" when the lock was held elsewhere, "rolled_back"
  // after a roll-back (not when the files could not be put back), or what a
  // failing action left.
  const std::string& getStatus() const { return status; }
  void setStatus(const std::string& text) { status = text; }
  // Empty when the key is no plain file name: such a job stashes nothing
  // and fails at once.
  const std::string& getStashDir() const { return stashDir; }
  const std::string& getLockFile() const { return lockFile; }

  void setPreConfigAction(Action action) { preConfigAction = std::move(action); }
  void setConfigAction(Action action) { configAction = std::move(action); }
  void setPostConfigAction(Action action) { postConfigAction = std::move(action); }
  void setVerifyAction(Action action) { verifyAction = std::move(action); }
  void setRollbackAction(Action action) { rollbackAction = std::move(action); }
  void setRollbackVerifyAction(Action action) { rollbackVerifyAction = std::move(action); }
  void setSuccessAction(Action action) { successAction = std::move(action); }
  void setErrorAction(Action action) { errorAction = std::move(action); }
  // How the process restarts after a roll-back; tests observe it here.
  void setRestart(std::function<void(const std::string& reason)> restart) {
    restartProcess = std::move(restart);
  }

  // Letters, digits, "-", "_" and "."; not "." or "..".
  static bool isSafeName(const std::string& name);
  // The folder of the jobs' stash folders, one per key, in the state folder.
  static std::string stashRoot();

  // The whole sequence; the queue runs it with the job itself.
  void configure(AsyncJob* job);
  // At the start of a new process, for a stash that a job of this key and
  // these files left (the process ended inside it): a change that was never
  // confirmed is undone as its time-out would have undone it (the files
  // back, those it created gone) and the stash goes. True when files were
  // put back; false when there was no complete stash, the stash was damaged
  // (the files stay as they are), the change had been confirmed, or the
  // debug setting keeps it; false too when the files could not all be put
  // back, and then the stash stays for the next start to try again.
  bool recoverInterrupted();
  // A kind of job registers, from a static initialiser, how it deals with
  // the stashes its jobs left; the start-up runs them all once, before
  // anything reads the configuration files.
  using StartRecovery = void (*)();
  static bool registerStartRecovery(StartRecovery recovery);
  static void runStartRecoveries();
  // The folder made and its parent synced; each copy and the marker go to
  // a temporary name, are synced and renamed, the folder synced after the
  // copies and again after the marker: a power cut at any point leaves
  // either a complete stash or one without its marker. A copy has the mode
  // and owner of its file.
  bool stash_files();
  // Only from a sound stash: each copy a plain file (no link), not empty
  // unless the marker says the file was, a ".json" one that parses, and the
  // marker naming as absent only files the stash holds no copy of; else
  // nothing is put back (Nothing) and a WARNING says why. The stash stays
  // whole until the clean-up: each copy is linked to a temporary name beside
  // its file (written there, synced, when the file is on another file
  // system), and only once all are in place are they renamed over the files
  // and what the change created removed, the folders synced. So a full file
  // system does not stop it, and a file is never half written. Failed, with
  // an ERROR naming the file and why, when any step fails: the caller
  // claims no roll-back and keeps the stash for the next start.
  enum class Restore { Done, Nothing, Failed };
  Restore restore_files();
  void cleanup();

  // What a step of the stash, its markers and a restore made durable, for
  // tests that end the process after any one of them as a power cut would.
  // Renamed gives the temporary name as `from`, Linked the stash copy
  // linked to `path`; Made is a folder made.
  enum class DiskStep { Written, Synced, Renamed, Removed, FolderSynced, Linked, Made };
  using DiskStepHook = std::function<void(DiskStep step, const std::string& path, const std::string& from)>;
  static void setDiskStepHook(DiskStepHook hook);

 protected:
  bool restartAfterRollback = false;

 private:
  // False also when the action throws: a throw must not skip the clean-up
  // and leave the lock taken.
  bool runAction(const char* which, const Action& action, AsyncJob* job);
  // Repeats `check` once a second until it holds or more than the time-out
  // has passed.
  bool poll(const char* which, const Action& check, AsyncJob* job);
  std::string stashCopy(const std::string& file) const;
  // Where a stash entry is written before its rename.
  std::string stashTemporary(const std::string& entry) const { return stashDir + "/.tmp-" + entry; }
  // Markers in the stash folder beside the copies (no configuration file's
  // name starts with a dot): the files that were absent, one name a line,
  // and those that were empty ("empty <name>"), written last, so it also
  // says the stash is complete; and that the change was confirmed.
  std::string absentMarker() const { return stashDir + "/.absent"; }
  std::string keptMarker() const { return stashDir + "/.kept"; }
  bool stashDirIsOurs() const;
  // The stash as a restore would take it: false with `fault` when it is
  // damaged, false with an empty fault when it has no marker (it was cut
  // while it was taken).
  struct Stash {
    std::vector<std::pair<std::string, std::string>> copies;  // file, its contents
    std::vector<std::string> absent;
  };
  bool readStash(Stash& stash, std::string& fault, std::string& faultFile) const;
  // The copies, the markers and what a cut left of their writes; false
  // when one stays or the marker's removal may not last.
  bool removeEntries();

  Action noOpAction;
  std::string status;
  Action preConfigAction;
  Action configAction;
  Action postConfigAction;
  Action verifyAction;
  Action rollbackAction;
  Action rollbackVerifyAction;
  Action successAction;
  Action errorAction;
  std::function<void(const std::string&)> restartProcess;
  unsigned int timeout;
  std::string key;
  std::string lockFile;
  int lockFd = -1;
  std::string stashDir;
  std::vector<std::string> configFiles;
};
