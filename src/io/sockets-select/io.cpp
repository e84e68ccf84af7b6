/*
 * Reads dataplane.conf into a dataplane_config, checks it, and starts the threads it describes,
 * joined by packet queues. get_num_io_queues turns the thread counts into a number of queues;
 * start_dataplane_threads loads the file again and builds one of two layouts, chosen by whether
 * reader_count is zero. In both, the queues and the protocol thread's object exist before the
 * first thread runs, because the thread records are built with pointers to them. A broken rule is
 * noted with the logger where it is found, and endForDataplaneConfig then ends the process.
 */
#include "io/sockets-select/io.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "dp/open_crew.h"
#include "io/ovs/protocol_thread.h"
#include "io/sockets-select/io_common.h"
#include "io/sockets-select/io_posix.h"
#include "io/sockets-select/pkt_path.h"
#include "io/sockets-select/tap_handover.h"
#include "usermode/hip_umh_main.h"
#include "util/pkt_queue.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/FileUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/Logger.h"
#include "vantor-common/qvl-basic/threads/ThreadUtils.h"
#include "vantor-common/qvl-basic/threads/threadmon.h"

namespace {

constexpr const char* kIoFile = "io/sockets-select/io";

// Made at the first call and kept in a function-local static, which C++ initializes once even when
// threads race to it. Callers borrow the pointer; src goes on owning the object.
BasicLog::Source* ioLog() {
  static auto src = BasicLog::make_logsource_instance("plugin");
  return src.get();
}

// A dataplane.conf that breaks a rule ends the start: its line is why.
bool invalid(const char* text) {
  QVL_LOG(ioLog(), QVL_LOGLEVEL_ERROR, text);
  logger_note_start_failure(text);
  return false;
}

// Puts the offending number in both the log entry and the noted start failure: a root_pool_size of
// 64 ends the noted text with ": root_pool_size=64". The constant false lets a caller return the
// call itself.
bool invalidSize(const char* text, const char* name, int value) {
  QVL_LOG(ioLog(), QVL_LOGLEVEL_ERROR, text).addInt(name, value);
  logger_note_start_failure(std::string(text) + ": " + name + "=" + std::to_string(value));
  return false;
}

// A role's "count": absent, of another type, -1, 0 or below all read as 1.
uint32_t roleCount(const JsonHash* role) {
  const int n = role->getIntValue("count");
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

}  // namespace

// Collects the mask in a local and writes it out after every id has passed, so a bad id leaves the
// caller's mask as it was. With cpu_cores [0, 2, 2] the mask becomes 0x5 and distinct 2: without
// pinning that is accepted, with pinning it suits a role of two threads but not of three.
// pin_threads has no effect unless cpu_cores is there too. An empty array gives mask 0, which is
// refused when pinning because the callers pass a thread count of at least 1.
bool parse_thread_pinning(const JsonHash* role, uint32_t thread_count, uint64_t* cpu_mask,
                          bool* pin_threads) {
  const JsonArray* cores = role->getArrayValue("cpu_cores");
  if (cores == nullptr) return true;
  uint64_t mask = 0;
  uint32_t distinct = 0;
  for (const JsonNode* element : *cores) {
    const JsonNum* num = element == nullptr ? nullptr : element->asNumValue();
    if (num == nullptr) return invalid("Invalid dataplane config: cpu_cores must be an array of integers");
    // The cast folds two range checks into one: -1 turns into 4294967295 and fails the test
    // against 63 just as an id of 64 does.
    const auto id = static_cast<uint32_t>(num->intValue());
    if (id > 63) {
      // The element's own text is reported rather than id, which after the cast would show a
      // negative number as a huge one.
      QVL_LOG(ioLog(), QVL_LOGLEVEL_ERROR, "Invalid dataplane config: cpu_cores id is invalid")
          .add("id", element->toString());
      logger_note_start_failure("Invalid dataplane config: cpu_cores id is invalid: id=" +
                                element->toString());
      return false;
    }
    // The one has to be 64 bits wide: ids go up to 63, and shifting a 32-bit int that far is
    // undefined.
    const uint64_t bit = uint64_t{1} << id;
    if ((mask & bit) == 0) distinct++;
    mask |= bit;
  }
  *cpu_mask = mask;
  *pin_threads = role->getBoolValue("pin_threads");
  // Compares distinct ids, not the array's length, because a CPU listed twice is still one bit.
  // dataplane_thread_cpu_mask depends on this equality to find a set bit for each thread index.
  if (*pin_threads && distinct != thread_count)
    return invalid("Invalid dataplane config: number of cpu_cores ids must match thread count when pinning");
  return true;
}

bool load_dataplane_config(dataplane_config* config) {
  const std::string path = DeviceUtils::getConfigPath("dataplane.conf");
  if (!FileUtils::fileExists(path)) {
    QVL_LOG(ioLog(), QVL_LOGLEVEL_DEBUG, "Dataplane configuration not found, using defaults")
        .add("config_file", path);
    return true;
  }
  std::string text;
  JsonHash file;
  // Up to here nothing has been written to config, so the caller's defaults stand when the file is
  // absent or does not parse. A file that parses but breaks a rule is treated more strictly: the
  // answer is false, and both callers end the process on it.
  if (!DeviceUtils::readFile1(path, text) || !JsonUtil::parse(text, file)) {
    QVL_LOG(ioLog(), QVL_LOGLEVEL_ERROR, "Malformed dataplane config, using defaults");
    return true;
  }

  const JsonHash* io_worker = file.getObjectValue("io_worker");
  const JsonHash* worker = file.getObjectValue("worker");
  const JsonHash* reader = file.getObjectValue("reader");
  const JsonHash* writer = file.getObjectValue("writer");

  static constexpr const char* kExclusive =
      "Invalid dataplane config: io_worker threads are exclusive of reader, worker and writer threads";
  // The order of the four tests decides which message a file gets. A worker and an io_worker
  // without a writer are reported here, not as exclusive; a lone reader falls through to the last
  // test. Past them two shapes remain: worker with reader and writer, or io_worker alone, so the
  // code below may use those pointers without a null check.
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
    // Read without roleCount, so the writer has to state its count. A reader with no count stands
    // for 1 and pairs with a writer "count" of 1; a writer with no count reads as -1 and is
    // refused.
    const int writers = writer->getIntValue("count");
    if (writers <= 0 || static_cast<uint32_t>(writers) != config->reader_count)
      return invalid("Invalid dataplane config: reader and writer thread counts must agree");
    if (!parse_thread_pinning(writer, static_cast<uint32_t>(writers), &config->writer_cpu_mask,
                              &config->writer_pin_threads))
      return false;
  } else {
    // Overwrites the caller's default, since zero is what selects the I/O worker layout. A default
    // of 4 readers left in place would start separate readers and writers although the file asks
    // for io_worker.
    config->reader_count = 0;
    config->worker_count = roleCount(io_worker);
    if (!parse_thread_pinning(io_worker, config->worker_count, &config->worker_cpu_mask,
                              &config->worker_pin_threads))
      return false;
  }

  // -1 is what getIntValue yields for an absent number, so a size written as -1 in the file leaves
  // the default in place as well.
  const int root = file.getIntValue("root_pool_size");
  if (root != -1) {
    if (root < 128 || root > 1048576)
      return invalidSize("Invalid dataplane config: invalid root_pool_size", "root_pool_size", root);
    config->root_pool_size = static_cast<uint32_t>(root);
  }
  // Taken after root_pool_size has been applied, because the three sizes below are bounded by it:
  // a root of 2048 admits a local_pool_size of 1024 and refuses 4096. Widening to a signed 64-bit
  // value keeps the comparisons with int signed.
  const auto rootSize = static_cast<int64_t>(config->root_pool_size);
  const int local = file.getIntValue("local_pool_size");
  if (local != -1) {
    if (local < 128 || local > rootSize)
      return invalidSize("Invalid dataplane config: invalid local_pool_size", "local_pool_size", local);
    config->local_pool_size = local;
  }
  const int workerQueue = file.getIntValue("worker_queue_size");
  if (workerQueue != -1) {
    // Zero is accepted here and for writer_queue_size, unlike the pool sizes, which start at 128.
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

namespace {

// The file is read first for the number of queues, then again for the
// threads: either read may end the process, as a start that cannot succeed
// until the file is mended (the service does not start it again).
[[noreturn]] void endForDataplaneConfig() {
  constexpr const char* kEnds = "The data plane cannot start with this dataplane.conf: the daemon ends";
  const std::string path = DeviceUtils::getConfigPath("dataplane.conf");
  QVL_LOG(ioLog(), QVL_LOGLEVEL_FATAL, kEnds).add("file", path);
  // logger_tell_start_failure takes no text, so the reason has to be noted before it is called.
  // The exit code differs from the EXIT_PROCESS_INIT used when an allocation fails.
  logger_note_start_failure(std::string(kEnds) + ": file=" + path);
  usleep(1000000);
  logger_tell_start_failure();
  exit_process(EXIT_PROCESS_CONFIG);
}

}  // namespace

int get_num_io_queues() {
  dataplane_config config{};
  if (!load_dataplane_config(&config)) endForDataplaneConfig();
  // Readers are asked first because with separate threads it is the reader count that sets the
  // number of queues: 2 readers and 6 workers give 2. With I/O workers reader_count is 0 and the
  // worker count decides. Without a file both are still zero from the initializer, and the answer
  // is 1.
  if (config.reader_count != 0) return static_cast<int>(config.reader_count);
  if (config.worker_count != 0) return static_cast<int>(config.worker_count);
  return 1;
}

namespace {

// An expression, so that it can follow an if without braces. It hangs on no debug switch: the
// condition is tested in every build.
#define IO_ASSERT(cond) ((cond) ? (void)0 : invokeAssertFailure(kIoFile, __LINE__, #cond))

std::string maskText(uint64_t mask) {
  // "0x", sixteen digits and the terminator take 19 of the 24 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(mask));
  return text;
}

void logThread(const char* role, uint32_t id, uint64_t mask) {
  QVL_LOG(ioLog(), QVL_LOGLEVEL_INFO, role).addInt("id", id).add("cpu_mask", maskText(mask));
}

void noticeStart(const char* text, uint32_t id) {
  QVL_LOG(ioLog(), QVL_LOGLEVEL_NOTICE, text).addInt("id", id);
}

void* runProtocolThread(void* thread) {
  static_cast<protocol_thread*>(thread)->loop();
  return nullptr;
}
// A pthread entry over a thread's own entry and record.
template <class Rec, int (*Entry)(Rec*)>
void* runThread(void* record) {
  // The entry's int result is dropped, because a pthread entry has to return a pointer.
  Entry(static_cast<Rec*>(record));
  return nullptr;
}

// Lives to the end of the process: the flat protocol code may hold its
// handle until then.
protocol_thread* g_protocol_thread = nullptr;
// Lives to the end of the process, as the I/O workers that share it may.
open_crew* g_open_crew = nullptr;

void startProtocolThread(hip_threads_info* info, singlemon* monitor) {
  // Call this after the protocol thread has been given its queue for outgoing packets: loop() may
  // be running before start_thread returns. The monitor gets the pthread handle afterwards, as
  // there is none earlier.
  QVL_LOG(ioLog(), QVL_LOGLEVEL_NOTICE, "start_dataplane_threads: starting hipd_main thread");
  info->hipd_thread = start_thread(0, nullptr, runProtocolThread, g_protocol_thread);
  singlemon_setpthread(monitor, *info->hipd_thread);
}

void record(hip_threads_info* info, singlemon* monitor, pthread_t* handle) {
  // Relies on dp_threads having a slot for each thread recorded. Starting a further kind of thread
  // means enlarging the calloc in start_dataplane_threads too.
  singlemon_setpthread(monitor, *handle);
  info->dp_threads[info->num_dp_threads++] = handle;
}

}  // namespace

uint64_t dataplane_thread_cpu_mask(uint64_t role_mask, bool pin, uint32_t index) {
  if (!pin) return role_mask;
  const auto bits_set = static_cast<uint32_t>(__builtin_popcountll(role_mask));
  const uint32_t thread_id = index;
  IO_ASSERT(bits_set >= thread_id);
  uint32_t seen = 0;
  // Walks the CPUs upward and counts the set bits passed. With pinning and mask 0x16 (CPUs 1, 2
  // and 4), index 0 gives 0x2, index 1 gives 0x4 and index 2 gives 0x10.
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((role_mask & (uint64_t{1} << cpu)) == 0) continue;
    if (seen++ == index) return uint64_t{1} << cpu;
  }
  // More threads than CPUs: the settings' validation rules this out.
  IO_ASSERT(false);
  return 0;
}

void start_dataplane_threads(hip_thread_opts* opts, hip_threads_info* info, io_chan* channels,
                             int channel_count, const protocol_thread_ops& protocol_ops) {
  int n = opts->num_workers;
  // -1 asks for one worker per processor; the number found is written back to opts.
  if (n == -1) {
    n = DeviceUtils::getNumberOfProcessors();
    opts->num_workers = n;
  }
  dataplane_config cfg{};
  cfg.worker_count = n > 1 ? static_cast<uint32_t>(n) : 1;
  // One queue with n at 1 or below selects I/O workers. One queue with n = 4 gives 1 reader, 4
  // workers and 1 writer; two queues with n = 1 give 2 readers, 1 worker and 2 writers. The file
  // may then replace these counts.
  cfg.reader_count = opts->num_io_queues == 1 && n <= 1 ? 0 : opts->num_io_queues;
  cfg.root_pool_size = 512;
  cfg.local_pool_size = 512;
  cfg.worker_queue_size = 2048;
  cfg.writer_queue_size = 2048;
  if (!load_dataplane_config(&cfg)) endForDataplaneConfig();
  init_lsi_globals();
  dataplane_on();

  const uint32_t readers = cfg.reader_count;
  const uint32_t workers = cfg.worker_count;
  QVL_LOG(ioLog(), QVL_LOGLEVEL_INFO, "Threads/cores layout:");
  // The masks are logged through the same call and arguments that the start_thread calls below
  // use, so the log shows what each thread is started with.
  if (readers > 0) {
    for (uint32_t i = 0; i < readers; ++i)
      logThread("  reader", i, dataplane_thread_cpu_mask(cfg.reader_cpu_mask, cfg.reader_pin_threads, i));
    for (uint32_t i = 0; i < workers; ++i)
      logThread("  worker", i, dataplane_thread_cpu_mask(cfg.worker_cpu_mask, cfg.worker_pin_threads, i));
    for (uint32_t i = 0; i < readers; ++i)
      logThread("  writer", i, dataplane_thread_cpu_mask(cfg.writer_cpu_mask, cfg.writer_pin_threads, i));
  } else {
    for (uint32_t i = 0; i < workers; ++i)
      logThread("  io_worker", i, dataplane_thread_cpu_mask(cfg.worker_cpu_mask, cfg.worker_pin_threads, i));
  }

  // One slot for each worker, reader and writer: 2 readers and 4 workers need 8. With I/O workers
  // readers is 0, which leaves one slot per worker.
  info->dp_threads = static_cast<pthread_t**>(std::calloc(workers + 2 * readers, sizeof(pthread_t*)));
  if (info->dp_threads == nullptr) {
    QVL_LOG(ioLog(), QVL_LOGLEVEL_ERROR, "start_dataplane_threads calloc() error");
    exit_process(EXIT_PROCESS_INIT);
  }
  info->num_dp_threads = 0;

  singlemon* hipd = threadmon_addthread(info->monitor, "hipd");
  // Built here but started later: the workers need its input queue, and it needs a queue for its
  // own output before it runs.
  g_protocol_thread = new protocol_thread(0, protocol_ops, hipd);
  pkt_queue* protocolQueue = g_protocol_thread->input_queue();

  if (readers > 0) {
    // One queue per worker. Each reader is handed the whole array, while worker i takes its input
    // from entry i.
    auto** reader_worker_queues = static_cast<pkt_queue**>(std::calloc(workers, sizeof(pkt_queue*)));
    IO_ASSERT(reader_worker_queues != NULL);
    for (uint32_t i = 0; i < workers; ++i) {
      reader_worker_queues[i] = alloc_pkt_queue("worker", static_cast<int>(i), true);
      IO_ASSERT(reader_worker_queues[i] != NULL);
    }
    // The mirror image: one queue per writer, the whole array for each worker, entry i for writer
    // i. init_worker refuses more writers than WORKER_MAX_WRITERS, and the assertion on its result
    // then fires.
    auto** worker_writer_queues = static_cast<pkt_queue**>(std::calloc(readers, sizeof(pkt_queue*)));
    IO_ASSERT(worker_writer_queues != NULL);
    for (uint32_t i = 0; i < readers; ++i) {
      worker_writer_queues[i] = alloc_pkt_queue("writer", static_cast<int>(i), true);
      IO_ASSERT(worker_writer_queues[i] != NULL);
    }
    // The protocol thread's packets leave through writer 0.
    g_protocol_thread->addEncryptThreadQueue(worker_writer_queues[0]);
    startProtocolThread(info, hipd);

    // Readers may run before there is a worker to take their packets; the queues between them
    // already exist, so the packets can wait there.
    for (uint32_t i = 0; i < readers; ++i) {
      singlemon* monitor = threadmon_addthread(info->monitor, "reader");
      reader_rec* reader = init_reader(i, monitor, workers, reader_worker_queues, channel_count, channels);
      IO_ASSERT(reader != NULL);
      noticeStart("start_dataplane_threads: starting reader thread", i);
      record(info, monitor,
             start_thread(dataplane_thread_cpu_mask(cfg.reader_cpu_mask, cfg.reader_pin_threads, i), nullptr,
                          (runThread<reader_rec, reader_thread>), reader));
    }
    for (uint32_t i = 0; i < workers; ++i) {
      singlemon* monitor = threadmon_addthread(info->monitor, "worker");
      worker_rec* worker = init_worker(i, monitor, protocolQueue, reader_worker_queues[i], readers,
                                       worker_writer_queues, workers);
      IO_ASSERT(worker != NULL);
      noticeStart("start_dataplane_threads: starting worker thread", i);
      record(info, monitor,
             start_thread(dataplane_thread_cpu_mask(cfg.worker_cpu_mask, cfg.worker_pin_threads, i), nullptr,
                          (runThread<worker_rec, worker_thread>), worker));
    }
    for (uint32_t i = 0; i < readers; ++i) {
      singlemon* monitor = threadmon_addthread(info->monitor, "writer");
      writer_rec* writer = init_writer(i, monitor, worker_writer_queues[i], channel_count, channels);
      IO_ASSERT(writer != NULL);
      noticeStart("start_dataplane_threads: starting writer thread", i);
      record(info, monitor,
             start_thread(dataplane_thread_cpu_mask(cfg.writer_cpu_mask, cfg.writer_pin_threads, i), nullptr,
                          (runThread<writer_rec, writer_thread>), writer));
    }
    return;
  }

  // One queue in all, since an I/O worker receives and sends by itself. It is passed to worker 0
  // below, and the others get a null pointer.
  pkt_queue* io_worker_queue = alloc_pkt_queue("io_worker", 0, true);
  IO_ASSERT(io_worker_queue != NULL);
  // Only I/O worker 0 sends the protocol thread's packets.
  g_protocol_thread->addEncryptThreadQueue(io_worker_queue);
  startProtocolThread(info, hipd);
  // Shared by the workers; the last one to end frees it. One worker has
  // none and writes its own frames.
  tap_handover* handover = alloc_tap_handover(workers);
  if (workers > 1) IO_ASSERT(handover != NULL);
  // One peer's datagrams arrive on one worker's socket: the others help
  // open them.
  open_crew* crew = workers > 1 ? open_crew_create(static_cast<int>(workers)) : nullptr;
  g_open_crew = crew;
  // Unlike a null handover, a null crew is not fatal: the workers start without joining one.
  if (workers > 1 && crew == nullptr)
    QVL_LOG(ioLog(), QVL_LOGLEVEL_WARN, "start_dataplane_threads: each io_worker opens its packets alone");
  for (uint32_t i = 0; i < workers; ++i) {
    singlemon* monitor = threadmon_addthread(info->monitor, "io_worker");
    io_worker_rec* io_worker = init_io_worker(i, monitor, protocolQueue, i == 0 ? io_worker_queue : nullptr,
                                              channel_count, channels, workers);
    IO_ASSERT(io_worker != NULL);
    // The handover and the crew are set before start_thread, because the new thread may use its
    // record at once.
    io_worker->handover = handover;
    if (crew != nullptr) io_worker_join_crew(io_worker, crew);
    noticeStart("start_dataplane_threads: starting io_worker thread", i);
    record(info, monitor,
           start_thread(dataplane_thread_cpu_mask(cfg.worker_cpu_mask, cfg.worker_pin_threads, i), nullptr,
                        (runThread<io_worker_rec, io_worker_thread>), io_worker));
  }
}

#undef IO_ASSERT
