#include "io/sockets-select/io.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"

namespace {

BasicLog::Source* logSource() {
  static auto src = BasicLog::make_logsource_instance("plugin");
  return src.get();
}

bool invalid(const char* text) {
  QVL_LOG(logSource(), QVL_LOGLEVEL_ERROR, text);
  return false;
}

bool invalidSize(const char* text, const char* name, int value) {
  QVL_LOG(logSource(), QVL_LOGLEVEL_ERROR, text).addInt(name, value);
  return false;
}

// A role's "count": absent, of another type, -1, 0 or below all read as 1.
uint32_t roleCount(const JsonHash* role) {
  const int n = role->getIntValue("count");
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

}  // namespace

bool parse_thread_pinning(const JsonHash* role, uint32_t thread_count, uint64_t* cpu_mask,
                          bool* pin_threads) {
  const JsonArray* cores = role->getArrayValue("cpu_cores");
  if (cores == nullptr) return true;
  uint64_t mask = 0;
  uint32_t distinct = 0;
  for (const JsonNode* element : *cores) {
    const JsonNum* num = element == nullptr ? nullptr : element->asNumValue();
    if (num == nullptr) return invalid("Invalid dataplane config: cpu_cores must be an array of integers");
    const auto id = static_cast<uint32_t>(num->intValue());
    if (id > 63) {
      QVL_LOG(logSource(), QVL_LOGLEVEL_ERROR, "Invalid dataplane config: cpu_cores id is invalid")
          .add("id", element->toString());
      return false;
    }
    const uint64_t bit = uint64_t{1} << id;
    if ((mask & bit) == 0) distinct++;
    mask |= bit;
  }
  *cpu_mask = mask;
  *pin_threads = role->getBoolValue("pin_threads");
  if (*pin_threads && distinct != thread_count)
    return invalid("Invalid dataplane config: number of cpu_cores ids must match thread count when pinning");
  return true;
}

bool load_dataplane_config(dataplane_config* config) {
  const std::string path = DeviceUtils::getConfigPath("dataplane.conf");
  if (!FileUtils::fileExists(path)) {
    QVL_LOG(logSource(), QVL_LOGLEVEL_DEBUG, "Dataplane configuration not found, using defaults")
        .add("config_file", path);
    return true;
  }
  std::string text;
  JsonHash file;
  if (!DeviceUtils::readFile1(path, text) || !JsonUtil::parse(text, file)) {
    QVL_LOG(logSource(), QVL_LOGLEVEL_ERROR, "Malformed dataplane config, using defaults");
    return true;
  }

  const JsonHash* io_worker = file.getObjectValue("io_worker");
  const JsonHash* worker = file.getObjectValue("worker");
  const JsonHash* reader = file.getObjectValue("reader");
  const JsonHash* writer = file.getObjectValue("writer");

  static constexpr const char* kExclusive =
      "Invalid dataplane config: io_worker threads are exclusive of reader, worker and writer threads";
  if (worker != nullptr && (reader == nullptr || writer == nullptr))
    return invalid(
        "Invalid dataplane config: when using worker thread, reader and writer threads are required");
  if (worker != nullptr && io_worker != nullptr) return invalid(kExclusive);
  if (worker == nullptr && io_worker != nullptr && (reader != nullptr || writer != nullptr))
    return invalid(kExclusive);
  if (worker == nullptr && io_worker == nullptr)
    return invalid(
        "Invalid dataplane config: either io_worker or worker, reader and writer threads are required");

  if (worker != nullptr) {
    config->worker_count = roleCount(worker);
    if (!parse_thread_pinning(worker, config->worker_count, &config->worker_cpu_mask,
                              &config->worker_pin_threads))
      return false;
    config->reader_count = roleCount(reader);
    if (!parse_thread_pinning(reader, config->reader_count, &config->reader_cpu_mask,
                              &config->reader_pin_threads))
      return false;
    const int writers = writer->getIntValue("count");
    if (writers <= 0 || static_cast<uint32_t>(writers) != config->reader_count)
      return invalid("Invalid dataplane config: reader and writer thread counts must agree");
    if (!parse_thread_pinning(writer, static_cast<uint32_t>(writers), &config->writer_cpu_mask,
                              &config->writer_pin_threads))
      return false;
  } else {
    config->reader_count = 0;
    config->worker_count = roleCount(io_worker);
    if (!parse_thread_pinning(io_worker, config->worker_count, &config->worker_cpu_mask,
                              &config->worker_pin_threads))
      return false;
  }

  const int root = file.getIntValue("root_pool_size");
  if (root != -1) {
    if (root < 128 || root > 1048576)
      return invalidSize("Invalid dataplane config: invalid root_pool_size", "root_pool_size", root);
    config->root_pool_size = static_cast<uint32_t>(root);
  }
  const auto rootSize = static_cast<int64_t>(config->root_pool_size);
  const int local = file.getIntValue("local_pool_size");
  if (local != -1) {
    if (local < 128 || local > rootSize)
      return invalidSize("Invalid dataplane config: invalid local_pool_size", "local_pool_size", local);
    config->local_pool_size = local;
  }
  const int workerQueue = file.getIntValue("worker_queue_size");
  if (workerQueue != -1) {
    if (workerQueue < 0 || workerQueue > rootSize)
      return invalidSize("Invalid dataplane config: invalid worker_queue_size", "worker_queue_size",
                         workerQueue);
    config->worker_queue_size = static_cast<uint32_t>(workerQueue);
  }
  const int writerQueue = file.getIntValue("writer_queue_size");
  if (writerQueue != -1) {
    if (writerQueue < 0 || writerQueue > rootSize)
      return invalidSize("Invalid dataplane config: invalid writer_queue_size", "writer_queue_size",
                         writerQueue);
    config->writer_queue_size = static_cast<uint32_t>(writerQueue);
  }
  return true;
}

int get_num_io_queues() {
  dataplane_config config{};
  if (!load_dataplane_config(&config)) {
    usleep(1000000);
    exit_process(EXIT_PROCESS_INIT);
  }
  if (config.reader_count != 0) return static_cast<int>(config.reader_count);
  if (config.worker_count != 0) return static_cast<int>(config.worker_count);
  return 1;
}
