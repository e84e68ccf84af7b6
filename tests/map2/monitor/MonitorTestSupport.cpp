/*
 * Holds the state that lets a test steer probe runs and read back what they did. A test stores a
 * script per monitor id; a ProbeRun copies it when built, and its exec follows that copy. Runs and
 * test meet only in the one Probes object, under its mutex. Events go another way, through the
 * publisher that an EventRecorder installs for its own lifetime.
 */
#include "MonitorTestSupport.h"

#include <memory>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace montest {

namespace {
MonitorFeaturePluggableImpl theFeature;
}  // namespace

MonitorFeaturePluggableImpl& feature() {
  return theFeature;
}

MonitorFeaturePluggableImpl::MonitorView view(const std::string& id) {
  for (const auto& m : theFeature.monitors())
    if (m.id == id) return m;
  throw std::runtime_error("no monitor " + id);
}

Probes& Probes::get() {
  static Probes p;
  return p;
}

void Probes::script(const std::string& id, const ProbeScript& s) {
  std::lock_guard<std::mutex> lock(m_);
  scripts_[id] = s;
}

void Probes::release() {
  std::lock_guard<std::mutex> lock(m_);
  // Reaches only the runs that copy their script later. Those already waiting hold a copy with
  // block set, and it is the new generation that frees them.
  for (auto& [id, s] : scripts_) s.block = false;
  generation_++;
  cv_.notify_all();
}

int Probes::runs(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_);
  return runs_[id];
}

int Probes::blocked() {
  std::lock_guard<std::mutex> lock(m_);
  return blocked_;
}

std::vector<std::string> Probes::threads() {
  std::lock_guard<std::mutex> lock(m_);
  return threads_;
}

void Probes::reset() {
  std::lock_guard<std::mutex> lock(m_);
  scripts_.clear();
  runs_.clear();
  threads_.clear();
  generation_++;
  cv_.notify_all();
}

ProbeScript Probes::enter(const std::string& id) {
  std::lock_guard<std::mutex> lock(m_);
  // An id without a script gets a default one here: no block, no throw, empty status.
  return scripts_[id];
}

void Probes::recordRun(const std::string& id, const std::string& thread) {
  std::lock_guard<std::mutex> lock(m_);
  runs_[id]++;
  threads_.push_back(thread);
}

void Probes::waitWhileBlocked() {
  std::unique_lock<std::mutex> lock(m_);
  const int generation = generation_;
  blocked_++;
  cv_.notify_all();
  // Waits for another generation, not for block to turn false: a run that began to wait at 3
  // leaves at 4, even if a new blocking script is in place by then.
  cv_.wait(lock, [&] { return generation_ != generation; });
  blocked_--;
}

ProbeRun::ProbeRun(Monitor* monitor) : RunConfiguration(monitor->getId()) {
  script_ = Probes::get().enter(monitorId_);
  if (script_.invalid) valid_ = false;
}

void ProbeRun::exec() {
  if (script_.block) Probes::get().waitWhileBlocked();
  std::string name;
  thread_getname(name);
  // Stands after the block and before the throw, so a waiting run is not counted yet and a
  // throwing one is.
  Probes::get().recordRun(monitorId_, name);
  status_ = script_.status;
  if (script_.throwInExec) throw std::runtime_error("probe failed");
}

void registerTestTypes() {
  auto makeMonitor = [](const std::string& id, const JsonNode* d) -> Monitor* { return new Monitor(id, d); };
  theFeature.registerMonitor(
      "probe", [](Monitor* const& m) -> RunConfiguration* { return new ProbeRun(m); }, makeMonitor);
  theFeature.registerMonitor("norun", Monitor::RunConfigurationFactory(), makeMonitor);
  theFeature.registerMonitor(
      "throwing",
      [](Monitor* const&) -> RunConfiguration* { throw std::invalid_argument("no tunnel for this monitor"); },
      makeMonitor);
}

EventRecorder::EventRecorder() {
  RunConfiguration::setPublisher([this](const std::string& channel, JsonNode* message, int flags) {
    // The message belongs to the publisher, so it is freed here once its text is stored.
    std::unique_ptr<JsonNode> owned(message);
    std::lock_guard<std::mutex> lock(m_);
    published_.push_back({channel, owned->toString(), flags});
  });
}

EventRecorder::~EventRecorder() {
  // The installed lambda holds this, so it must not outlive the recorder.
  RunConfiguration::setPublisher(nullptr);
}

std::vector<EventRecorder::Published> EventRecorder::snapshot() {
  std::lock_guard<std::mutex> lock(m_);
  return published_;
}

}  // namespace montest
