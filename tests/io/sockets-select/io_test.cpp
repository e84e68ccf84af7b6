// "dataplane.conf": the thread layout, pinning and sizes, and the first
// broken rule's message.
#include "io/sockets-select/io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaseName.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"

namespace {

using velomar::test::ScopedEnv;
using velomar::test::TempDir;

// A configuration folder of its own, holding `text` as the file unless null.
class DataplaneFile {
 public:
  // The initialiser reads dir_.path(), so the folder exists before the variable names it. The
  // paths are reset once the variable is set and before the file is written, so a lookup made
  // after construction starts from this folder.
  explicit DataplaneFile(const char* text) : env_("QVL_CONFIG_DIR", dir_.path().c_str()) {
    DeviceUtils::resetPaths();
    // Null leaves the folder empty, which is not the same as an empty object: without a file the
    // defaults stand and loading succeeds, while "{}" is refused because it names no role.
    if (text) dir_.write("dataplane.conf", text);
  }
  // The body runs before the members are destroyed, so the reset happens while the variable and
  // the folder are both still in place.
  ~DataplaneFile() { DeviceUtils::resetPaths(); }

 private:
  // Must stay declared above env_. Members are built in declaration order and env_ is initialised
  // from this path; they are destroyed in reverse, so env_ goes before the folder does.
  TempDir dir_{"dpconf"};
  ScopedEnv env_;
};

// What start_dataplane_threads puts in before loading.
dataplane_config threadDefaults() {
  // The braces zero every field not set below, among them the CPU masks and the pinning flag. Rows
  // that expect a mask of 0 depend on that.
  dataplane_config c{};
  c.reader_count = 0;
  c.worker_count = 1;
  // The size limits are measured against this value when the file gives no root size: a local pool
  // of 600 is refused alone, but accepted beside a root of 1024.
  c.root_pool_size = 512;
  c.local_pool_size = 512;
  // Larger than the root pool of 512, and still accepted: only sizes found in the file are held to
  // the limit. A file that gives 257 with a root of 256 is refused.
  c.worker_queue_size = 2048;
  c.writer_queue_size = 2048;
  return c;
}

// Gives the first error in capture order, or an empty string when none was logged. It serves both
// as the value compared and as the text shown when an assertion fails.
std::string errorText(const std::vector<CapturedLine>& lines) {
  for (const auto& l : lines)
    if (l.level == QVL_LOGLEVEL_ERROR) return l.content;
  return "";
}

struct Case {
  std::string what;
  // Null means no file at all.
  const char* file;
  // For a valid file: readers, workers, worker mask, worker pinning,
  // reader mask, writer mask; for a broken one the message's text.
  bool valid;
  uint32_t readers;
  uint32_t workers;
  // Bit n stands for CPU n, so cores 2 and 3 give 0xC. An io_worker role is expected in these
  // worker fields too, with zero readers.
  uint64_t worker_mask;
  bool worker_pin;
  uint64_t reader_mask;
  uint64_t writer_mask;
  std::string error;
};

class DataplaneConfigFile : public ::testing::TestWithParam<Case> {};

TEST_P(DataplaneConfigFile, LoadsOrNamesTheFirstBrokenRule) {
  const Case& c = GetParam();
  DataplaneFile file(c.file);
  // Has to exist before the load, since the message is read back from its lines.
  GlobalCapture capture;
  dataplane_config config = threadDefaults();
  const bool ok = load_dataplane_config(&config);
  ASSERT_EQ(ok, c.valid) << errorText(capture.lines);
  if (!c.valid) {
    EXPECT_EQ(errorText(capture.lines), c.error);
    // After a refusal the numbers in the row are placeholders and the config is not looked at.
    return;
  }
  EXPECT_EQ(config.reader_count, c.readers);
  EXPECT_EQ(config.worker_count, c.workers);
  EXPECT_EQ(config.worker_cpu_mask, c.worker_mask);
  EXPECT_EQ(config.worker_pin_threads, c.worker_pin);
  EXPECT_EQ(config.reader_cpu_mask, c.reader_mask);
  EXPECT_EQ(config.writer_cpu_mask, c.writer_mask);
}

const char* const kNoRole =
    "Invalid dataplane config: either io_worker or worker, reader and writer threads are required";
const char* const kNeedsReaderWriter =
    "Invalid dataplane config: when using worker thread, reader and writer threads are required";
const char* const kExclusive =
    "Invalid dataplane config: io_worker threads are exclusive of reader, worker and writer threads";
// A reader without a count becomes one, but a writer without a count does not match it. So
// "reader":{} passes with a writer count of 1 and fails with "writer":{}.
const char* const kCountsAgree = "Invalid dataplane config: reader and writer thread counts must agree";
// Only the start of the message: the rows append the offending id, as in ": id=64". The ids 0 and
// 63 are both accepted.
const char* const kBadId = "Invalid dataplane config: cpu_cores id is invalid";
const char* const kNotIntegers = "Invalid dataplane config: cpu_cores must be an array of integers";
// Distinct ids are what is counted: [2,2,3] makes two, which suits a count of 2 and fails a count
// of 3. An empty list fails with pinning, whereas a missing list makes pin_threads ignored.
const char* const kPinCount =
    "Invalid dataplane config: number of cpu_cores ids must match thread count when pinning";

// After the file, the values in each row run: valid, readers, workers, worker mask, worker
// pinning, reader mask, writer mask, message.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DataplaneConfigFile,
    ::testing::Values(
        Case{"no file keeps the defaults", nullptr, true, 0, 1, 0, false, 0, 0, ""},
        Case{"not JSON keeps the defaults", "{reader", true, 0, 1, 0, false, 0, 0, ""},
        Case{"empty object names no role", "{}", false, 0, 0, 0, false, 0, 0, kNoRole},
        Case{"worker and reader without writer", R"({"worker":{},"reader":{}})", false, 0, 0, 0, false, 0, 0,
             kNeedsReaderWriter},
        Case{"io_worker with reader", R"({"io_worker":{},"reader":{}})", false, 0, 0, 0, false, 0, 0,
             kExclusive},
        Case{"all four roles", R"({"io_worker":{},"worker":{},"reader":{"count":1},"writer":{"count":1}})",
             false, 0, 0, 0, false, 0, 0, kExclusive},
        Case{"a role that is no object counts as absent", R"({"worker":{},"reader":{},"writer":[1]})", false,
             0, 0, 0, false, 0, 0, kNeedsReaderWriter},
        Case{"two readers two writers four workers",
             R"({"reader":{"count":2},"writer":{"count":2},"worker":{"count":4}})", true, 2, 4, 0, false, 0,
             0, ""},
        Case{"reader count defaults to one", R"({"reader":{},"writer":{"count":1},"worker":{}})", true, 1, 1,
             0, false, 0, 0, ""},
        Case{"writer without count", R"({"reader":{},"writer":{},"worker":{}})", false, 0, 0, 0, false, 0, 0,
             kCountsAgree},
        Case{"writer count differs", R"({"reader":{"count":2},"writer":{"count":3},"worker":{}})", false, 0,
             0, 0, false, 0, 0, kCountsAgree},
        Case{"io_worker count 0 is one", R"({"io_worker":{"count":0}})", true, 0, 1, 0, false, 0, 0, ""},
        Case{"io_worker count text is one", R"({"io_worker":{"count":"3"}})", true, 0, 1, 0, false, 0, 0, ""},
        Case{"cpu 64 refused", R"({"io_worker":{"cpu_cores":[64]}})", false, 0, 0, 0, false, 0, 0,
             std::string(kBadId) + ": id=64"},
        Case{"cpu -1 refused", R"({"io_worker":{"cpu_cores":[1,-1]}})", false, 0, 0, 0, false, 0, 0,
             std::string(kBadId) + ": id=-1"},
        Case{"cpu as text refused", R"({"io_worker":{"cpu_cores":["1"]}})", false, 0, 0, 0, false, 0, 0,
             kNotIntegers},
        Case{"duplicate ids count once",
             R"({"io_worker":{"count":2,"cpu_cores":[2,2,3],"pin_threads":true}})", true, 0, 2, 0xC, true, 0,
             0, ""},
        Case{"pinning with too few ids",
             R"({"io_worker":{"count":3,"cpu_cores":[2,2,3],"pin_threads":true}})", false, 0, 0, 0, false, 0,
             0, kPinCount},
        Case{"empty cores with pinning", R"({"io_worker":{"cpu_cores":[],"pin_threads":true}})", false, 0, 0,
             0, false, 0, 0, kPinCount},
        Case{"empty cores without pinning", R"({"io_worker":{"cpu_cores":[]}})", true, 0, 1, 0, false, 0, 0,
             ""},
        Case{"pin_threads without cores is ignored", R"({"io_worker":{"count":4,"pin_threads":true}})", true,
             0, 4, 0, false, 0, 0, ""},
        Case{"pin_threads not a bool is false",
             R"({"io_worker":{"count":4,"cpu_cores":[1],"pin_threads":1}})", true, 0, 4, 0x2, false, 0, 0,
             ""},
        Case{
            "each role its own mask",
            R"({"reader":{"cpu_cores":[0]},"writer":{"count":1,"cpu_cores":[63]},"worker":{"cpu_cores":[1,2]}})",
            true, 1, 1, 0x6, false, 0x1, 0x8000000000000000ull, ""}),
    velomar::test::caseName<Case>);

struct SizeCase {
  std::string what;
  // Begins with a comma because it is spliced in behind the io_worker member, giving for example
  // {"io_worker":{"count":2},"root_pool_size":127}.
  const char* sizes;  // JSON members after the role
  bool valid;
  // Matched as a part of the logged line, unlike the whole-line comparison in the layout cases.
  std::string error;
  std::string parameter;  // name=value the message carries
};

class DataplaneSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DataplaneSizes, AreCheckedOnlyWhenGiven) {
  const SizeCase& c = GetParam();
  const std::string text = std::string(R"({"io_worker":{"count":2})") + c.sizes + "}";
  DataplaneFile file(text.c_str());
  GlobalCapture capture;
  dataplane_config config = threadDefaults();
  ASSERT_EQ(load_dataplane_config(&config), c.valid) << errorText(capture.lines);
  if (c.valid) {
    // Sizes change nothing of the thread layout.
    EXPECT_EQ(config.worker_count, 2u);
    EXPECT_EQ(config.reader_count, 0u);
    return;
  }
  // Without this flag a load that failed with some other message would pass, as the check inside
  // the loop would not run.
  bool found = false;
  for (const auto& l : capture.lines)
    if (l.level == QVL_LOGLEVEL_ERROR && l.content.find(c.error) != std::string::npos) {
      found = true;
      EXPECT_NE(l.content.find(c.parameter), std::string::npos) << l.content;
    }
  EXPECT_TRUE(found) << errorText(capture.lines);
}

// The root rows sit on both sides of each limit: 127 and 1048577 fail, 128 and 1048576 pass. For
// the pool sizes -1 counts as not given, while a worker queue of -5 is an error and 0 is allowed.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DataplaneSizes,
    ::testing::Values(
        SizeCase{"root 127", R"(,"root_pool_size":127)", false, "invalid root_pool_size", "127"},
        SizeCase{"root 1048577", R"(,"root_pool_size":1048577)", false, "invalid root_pool_size", "1048577"},
        SizeCase{"root 128", R"(,"root_pool_size":128)", true, "", ""},
        SizeCase{"root 1048576", R"(,"root_pool_size":1048576)", true, "", ""},
        SizeCase{"local under the file's root", R"(,"root_pool_size":1024,"local_pool_size":600)", true, "",
                 ""},
        SizeCase{"local over the default root", R"(,"local_pool_size":600)", false, "invalid local_pool_size",
                 "600"},
        SizeCase{"local 127", R"(,"local_pool_size":127)", false, "invalid local_pool_size", "127"},
        SizeCase{"worker queue 0", R"(,"worker_queue_size":0)", true, "", ""},
        SizeCase{"worker queue -5", R"(,"worker_queue_size":-5)", false, "invalid worker_queue_size", "-5"},
        SizeCase{"writer queue over root", R"(,"root_pool_size":256,"writer_queue_size":257)", false,
                 "invalid writer_queue_size", "257"},
        SizeCase{"minus one is absent", R"(,"root_pool_size":-1,"local_pool_size":-1)", true, "", ""}),
    velomar::test::caseName<SizeCase>);

// The local size of 1000 exceeds the default root of 512, so it loads only because the file's own
// 4096 is the limit. The worker queue is not in the file and keeps its 2048.
TEST(DataplaneConfig, SizesStoredOverTheDefaults) {
  DataplaneFile file(
      R"({"io_worker":{},"root_pool_size":4096,"local_pool_size":1000,"writer_queue_size":7})");
  dataplane_config config = threadDefaults();
  ASSERT_TRUE(load_dataplane_config(&config));
  EXPECT_EQ(config.root_pool_size, 4096u);
  EXPECT_EQ(config.local_pool_size, 1000);
  EXPECT_EQ(config.worker_queue_size, 2048u);
  EXPECT_EQ(config.writer_queue_size, 7u);
}

struct QueueCase {
  std::string what;
  const char* file;
  int queues;
};

class IoQueueCount : public ::testing::TestWithParam<QueueCase> {};

// The count is asked for without passing any config, so the file in the folder is the only input.
TEST_P(IoQueueCount, FollowsTheLayout) {
  DataplaneFile file(GetParam().file);
  EXPECT_EQ(get_num_io_queues(), GetParam().queues);
}

// Queues follow the readers, not the workers: two readers with four workers give 2. With I/O
// workers their own count decides, and a count of 0 still gives one queue.
INSTANTIATE_TEST_SUITE_P(
    Queues, IoQueueCount,
    ::testing::Values(QueueCase{"no file", nullptr, 1},
                      QueueCase{"readers",
                                R"({"reader":{"count":2},"writer":{"count":2},"worker":{"count":4}})", 2},
                      QueueCase{"io workers", R"({"io_worker":{"count":3}})", 3},
                      QueueCase{"io worker count 0", R"({"io_worker":{"count":0}})", 1}),
    velomar::test::caseName<QueueCase>);

// When the I/O queues are counted the root pool size is 0: any queue size
// the file gives is then refused and start-up ends.
TEST(IoQueueCountDeathTest, BrokenFileEndsStartUp) {
  // In this style the child process runs the test again from its start, so it sets up its own
  // folder and file before reaching the call that exits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DataplaneFile file(R"({"io_worker":{},"worker_queue_size":100})");
  // Requires a normal exit with status 1, so death by a signal would fail. The empty pattern
  // accepts any error output.
  EXPECT_EXIT(get_num_io_queues(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
