// The ".qvl_proc_threads" table: the process's threads read from the kernel
// at each query of it.
#include "vantor-common/qvl-basic/tmstat/tmstat_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

// A "stat" line as the kernel writes it: the fields after the name, with
// the state, the user and system ticks and the processor at their places.
std::string statLine(const std::string& head, const std::string& state, const std::string& user,
                     const std::string& system, const std::string& processor, size_t fields = 50) {
  std::vector<std::string> after(fields, "0");
  after[0] = state;
  if (fields > 11) after[11] = user;
  if (fields > 12) after[12] = system;
  if (fields > 36) after[36] = processor;
  std::string line = head;
  for (const std::string& f : after) line += " " + f;
  return line;
}

struct StatCase {
  const char* what;
  std::string line;
  bool parses;
  uint32_t tid;
  const char* name;
  const char* state;
  int32_t cpu;
  uint64_t user;
  uint64_t system;
};

TEST(ThreadStatTest, LinesOfTheKernelAndLinesThatAreNot) {
  const StatCase cases[] = {
      {"plain", statLine("4242 (jrpcsvr)", "S", "150", "25", "3"), true, 4242, "jrpcsvr", "S", 3, 1'500'000,
       250'000},
      // A thread may name itself anything: the name ends at the last ')'.
      {"parentheses and spaces in the name", statLine("7 (a) (b c)", "R", "1", "0", "0"), true, 7, "a) (b c",
       "R", 0, 10'000, 0},
      {"a name beyond 15 characters is cut", statLine("8 (abcdefghijklmnopq)", "D", "0", "0", "1"), true, 8,
       "abcdefghijklmno", "D", 1, 0, 0},
      {"ends before the processor", statLine("9 (short)", "S", "1", "1", "1", 30), false},
      {"no name", statLine("10 short", "S", "1", "1", "1"), false},
      {"ticks that are no number", statLine("11 (x)", "S", "-5", "1", "1"), false},
      {"no thread id", statLine("(x)", "S", "1", "1", "1"), false},
      {"empty", "", false},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.what);
    tmstat::ThreadStats t{};
    ASSERT_EQ(tmstat::parseThreadStat(c.line, 100, t), c.parses) << c.line;
    if (!c.parses) continue;
    EXPECT_EQ(t.tid, c.tid);
    EXPECT_EQ(std::string(t.name), c.name);
    EXPECT_EQ(std::string(t.state), c.state);
    EXPECT_EQ(t.cpu, c.cpu);
    EXPECT_EQ(t.user_usec, c.user);
    EXPECT_EQ(t.system_usec, c.system);
  }
}

// A thread whose files are gone (it ended while the folder was read) and a
// line that is no thread's are left out; the rest come ordered by id.
TEST(ThreadStatTest, ATaskFolderGivesItsThreadsByID) {
  velomar::test::TempDir dir;
  const long hz = ::sysconf(_SC_CLK_TCK);
  dir.write("30/stat", statLine("30 (second)", "S", std::to_string(hz), "0", "2") + "\n");
  dir.write("4/stat", statLine("4 (first)", "R", "0", std::to_string(2 * hz), "1") + "\n");
  dir.write("5/stat", "garbage\n");
  std::filesystem::create_directory(dir.file("6"));
  const std::vector<tmstat::ThreadStats> threads = tmstat::readThreads(dir.path(), 77);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].tid, 4u);
  EXPECT_EQ(std::string(threads[0].name), "first");
  EXPECT_EQ(threads[0].system_usec, 2'000'000u);
  EXPECT_EQ(threads[1].tid, 30u);
  EXPECT_EQ(threads[1].user_usec, 1'000'000u);
  for (const tmstat::ThreadStats& t : threads) EXPECT_EQ(t.pid, 77u);
}

// Rows of the table through the process's query method: name by thread id.
std::vector<std::pair<uint32_t, std::string>> threadRows() {
  std::unique_ptr<JsonNode> params(
      JsonUtil::parse(R"({"table":".qvl_proc_threads","select":["tid","name","user_usec"]})"));
  const tmstat::QueryReply reply = tmstat::Singleton::getInstance()->handleQuery(params.get());
  std::vector<std::pair<uint32_t, std::string>> rows;
  std::unique_ptr<JsonNode> parsed(JsonUtil::parse(reply.text));
  if (reply.code != 0 || !parsed || !parsed->getArrayValue("rows")) {
    ADD_FAILURE() << reply.text;
    return rows;
  }
  for (const JsonNode* row : *parsed->getArrayValue("rows"))
    rows.emplace_back(std::stoul((*row->asArray())[0]->getValue()), (*row->asArray())[1]->getValue());
  return rows;
}

bool hasRow(const std::vector<std::pair<uint32_t, std::string>>& rows, uint32_t tid,
            const std::string& name) {
  for (const auto& [id, n] : rows)
    if (id == tid && n == name) return true;
  return false;
}

// A thread shows with its name while it runs and is gone from the table
// once it has ended; the querying thread is always there.
TEST(ThreadTableTest, FollowsTheThreadsAsTheyComeAndGo) {
  const auto self = static_cast<uint32_t>(::syscall(SYS_gettid));
  std::promise<uint32_t> started;
  std::promise<void> release;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "thr_probe");
    started.set_value(static_cast<uint32_t>(::syscall(SYS_gettid)));
    release.get_future().wait();
  });
  const uint32_t tid = started.get_future().get();
  const auto during = threadRows();
  release.set_value();
  worker.join();
  const auto after = threadRows();

  EXPECT_TRUE(hasRow(during, tid, "thr_probe"));
  bool gone = true;
  for (const auto& row : after) gone = gone && row.first != tid;
  EXPECT_TRUE(gone) << "the ended thread's row stayed";
  char own[16] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  EXPECT_TRUE(hasRow(after, self, own));
}

}  // namespace
