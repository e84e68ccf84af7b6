// The "file_descriptors" table: descriptors recorded when opened and
// forgotten when closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

// The rows of "file_descriptors" for one descriptor: type and description.
// Without a descriptor, every row of the table.
std::vector<std::pair<std::string, std::string>> rowsFor(int fd = -1) {
  // A negative descriptor leaves out the key filter, so the query returns the whole table.
  const std::string keys = fd < 0 ? "" : ",\"keys\":{\"fd\":" + std::to_string(fd) + "}";
  const std::string request =
      "{\"table\":\"file_descriptors\",\"select\":[\"type\",\"description\"]" + keys + "}";
  std::unique_ptr<JsonNode> params(JsonUtil::parse(request));
  // Reads through the same query interface that serves requests, so the tests see what a reader
  // sees and not internal lists.
  const tmstat::QueryReply reply = tmstat::Singleton::getInstance()->handleQuery(params.get());
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<JsonNode> parsed(JsonUtil::parse(reply.text));
  // ADD_FAILURE is used because the ASSERT macros cannot leave a function that returns a value.
  // The caller then goes on with an empty result.
  if (reply.code != 0 || !parsed) {
    ADD_FAILURE() << reply.text;
    return out;
  }
  // The values in a row follow the order of the select list: type first, then description.
  for (const JsonNode* row : *parsed->getArrayValue("rows"))
    out.emplace_back((*row->asArray())[0]->getValue(), (*row->asArray())[1]->getValue());
  return out;
}

// Closes the descriptor at the end of the scope; a negative value from a failed open is skipped.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Opening is deferred to a function, so each case creates its descriptor just before it is
// checked.
struct KindCase {
  const char* kind;
  std::function<int()> open;
};

TEST(DescriptorKindTest, KindsFollowTheDescriptor) {
  velomar::test::TempDir dir;
  const std::string file = dir.write("f", "x");
  const KindCase cases[] = {
      {"UNIXSPKT",
       [] {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) < 0) return -1;
         // One end is enough to tell the kind, and the other would leak if it stayed open.
         close(sv[1]);
         return sv[0];
       }},
      {"UNIX TCP", [] { return socket(AF_UNIX, SOCK_STREAM, 0); }},
      {"IPv4 UDP", [] { return socket(AF_INET, SOCK_DGRAM, 0); }},
      {"IPv6 TCP", [] { return socket(AF_INET6, SOCK_STREAM, 0); }},
      {"NETLINK", [] { return socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }},
      {"FILE", [&] { return open(file.c_str(), O_RDONLY); }},
      {"DIR", [&] { return open(dir.path().c_str(), O_RDONLY | O_DIRECTORY); }},
      {"CHARDEV", [] { return open("/dev/null", O_RDONLY); }},
      {"FIFOPIPE",
       [] {
         int p[2];
         if (pipe(p) < 0) return -1;
         close(p[1]);
         return p[0];
       }},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    Fd fd(c.open());
    ASSERT_GE(fd.fd, 0);
    EXPECT_EQ(tmstat::getFileDescriptorType(fd.fd), c.kind);
  }
  // A number with no open descriptor behind it yields a fallback text and not an error.
  EXPECT_EQ(tmstat::getFileDescriptorType(987654), "UNKNOWN");
}

TEST(DescriptorTest, RecordedUntilClosed) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  tmstat_record_fd(a.fd, "first");
  // Recording the same descriptor again replaces its row, and the 40 characters are stored as 32,
  // so one row with 32 is expected below.
  tmstat_record_fd(a.fd, std::string(40, 'd').c_str());
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(rowsFor(a.fd), (Rows{{"UNIXSPKT", std::string(32, 'd')}}));
  const size_t before = rowsFor().size();
  // A negative descriptor must add nothing, which the unchanged total shows.
  tmstat_record_fd(-1, "x");
  EXPECT_EQ(rowsFor().size(), before);
  // Returns 1 for a tracked descriptor and 0 for any other. Only the record goes; the descriptor
  // itself stays open until `a` closes it.
  EXPECT_EQ(tmstat_record_fd_close(a.fd), 1);
  EXPECT_EQ(rowsFor(a.fd), Rows{});

  auto src = BasicLog::make_logsource_instance("vncommon");
  // Lowered to trace so that the messages about untracked descriptors reach the capture. The
  // default is restored at the end because the log source is shared.
  src->set_log_level(QVL_LOGLEVEL_TRACE);
  {
    GlobalCapture capture;
    EXPECT_EQ(tmstat_record_fd_close(a.fd), 0);
    EXPECT_EQ(tmstat_record_fd_close(-1), 0);
    // One line for each of the two untracked closes; the second belongs to -1.
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_NE(capture.lines[1].content.find(
                  "tmstat::Singleton::recordFileDescriptorClose closing untracked file descriptor: fd=-1"),
              std::string::npos)
        << capture.lines[1].content;
  }
  src->set_log_level(QVL_LOGLEVEL_DEFAULT);
}

// Closing the highest descriptor shortens the list; the others stay listed.
TEST(DescriptorTest, ClosingInEitherOrderForgetsOnlyThatDescriptor) {
  // Neither number needs to be open, because recording and forgetting work on the number alone.
  const int low = 905, high = 909;
  for (const bool highFirst : {true, false}) {
    SCOPED_TRACE(highFirst);
    tmstat_record_fd(low, "low");
    tmstat_record_fd(high, "high");
    // The first pass removes 909 and then 905, the second pass the other way round. After each
    // removal the remaining one must still have its row.
    const int first = highFirst ? high : low, second = highFirst ? low : high;
    EXPECT_EQ(tmstat_record_fd_close(first), 1);
    EXPECT_TRUE(rowsFor(first).empty());
    EXPECT_EQ(rowsFor(second).size(), 1u);
    EXPECT_EQ(tmstat_record_fd_close(second), 1);
    EXPECT_TRUE(rowsFor(second).empty());
    // A repeated close finds nothing, so no stale entry is left for the next pass.
    EXPECT_EQ(tmstat_record_fd_close(second), 0);
  }
}

TEST(DescriptorTest, RecordingFromAnotherThreadWritesTheSameTable) {
  tmstat_record_fd(911, "main");
  std::thread t([] {
    pthread_setname_np(pthread_self(), "fd_other");
    tmstat_record_fd(912, "other");
  });
  t.join();
  // The row outlives the thread that wrote it, and the main thread can remove it.
  EXPECT_EQ(rowsFor(912).size(), 1u);
  EXPECT_EQ(tmstat_record_fd_close(912), 1);
  EXPECT_EQ(tmstat_record_fd_close(911), 1);
}

// Every recording fails the same way once the table is bound to a thread
// whose name makes no label.
bool refusedEverywhere() {
  std::string first, second;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "bad name");
    // Tries twice on the badly named thread, to show that the failure is repeated and the second
    // attempt does not meet a half-made table. The exceptions are caught here because one leaving
    // a thread function would end the process.
    for (std::string* text : {&first, &second}) {
      try {
        tmstat_record_fd(3, "x");
      } catch (const std::logic_error& e) {
        *text = e.what();
      }
    }
  });
  t.join();
  std::string later;
  try {
    // The calling thread does not carry the bad name, but the table is already bound to the
    // refused thread, so this must fail with the same text.
    tmstat_record_fd(4, "y");
  } catch (const std::logic_error& e) {
    later = e.what();
  }
  return first == "tmstore_segment failure" && second == first && later == first;
}

// A fresh process, so the table is first made on the refused thread.
TEST(DescriptorDeathTest, AThreadWithoutALabelCannotMakeTheTable) {
  // This style runs the test binary anew for the child, so tables made by earlier tests are not
  // inherited as they would be after a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status carries the result out of the child: 0 only if all three attempts failed
  // alike.
  EXPECT_EXIT(exit(refusedEverywhere() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
