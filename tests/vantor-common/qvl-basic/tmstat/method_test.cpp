// The "tmstat_query" method's replies and the text dumps of tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "StoreFixture.h"
#include "TempDir.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/log/LogCapture.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

// Checks the JSON replies of tmstat::answerQuery and the text written by tmstat::dumpScope against
// one published "conn" table. The fixture publishes a segment under "public"; tests add Conn
// records with put, send a request through ask or result, and compare code and text exactly.
// WriteToFileTest adds a temporary working folder for requests that write the dump to disk. Conn's
// layout must match the offsets in kConnCols, because rows are copied in as raw bytes.
struct Conn {
  uint32_t fd;
  uint32_t pad;
  uint64_t bytes;
  char peer[8];
  int64_t delta;
  double load;
};

// Offsets follow Conn: bytes 4 to 7 are the pad, which has no column and so never shows in a
// reply. Only fd is a key, so records of equal fd are combined by the rules of the other four
// columns.
const tmcol kConnCols[] = {{"fd", 4, 0, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_KEY},
                           {"bytes", 8, 8, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
                           {"peer", 8, 16, TMCOL_TYPE_TEXT, TMCOL_RULE_MAX},
                           {"delta", 8, 24, TMCOL_TYPE_SIGNED, TMCOL_RULE_SUM},
                           {"load", 8, 32, TMCOL_TYPE_FLOAT, TMCOL_RULE_SUM}};

class MethodTest : public tmtest::StoreTest {
 protected:
  MethodTest() {
    // These are EXPECT checks because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(tmstore_segment(store(), &writer_, "linux_w"), 0);
    EXPECT_EQ(tmsegment_newtable(writer_, nullptr, "conn", kConnCols, 5, sizeof(Conn)), 0);
    EXPECT_EQ(tmsegment_publish(writer_, "public", nullptr), 0);
  }
  ~MethodTest() override { tmsegment_destroy(writer_); }

  void put(const Conn& c) { tmstat_row_new(tmstat_table(writer_, "conn"), nullptr, &c); }

  tmstat::QueryReply ask(const std::string& request) {
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(request));
    EXPECT_NE(parsed, nullptr) << request;
    // Only the "params" node is handed over, and null if the request did not parse. The parsed
    // tree stays alive until the reply has been built.
    return tmstat::answerQuery(store(), parsed ? parsed->get("params") : nullptr);
  }

  std::string result(const std::string& request) {
    const tmstat::QueryReply r = ask(request);
    EXPECT_EQ(r.code, 0) << r.text;
    return r.text;
  }

  tmsegment* writer_ = nullptr;
};

// The members of each object come in alphabetical order while the columns keep the table's order,
// so whole replies can be compared as strings.
const char kConnColsJson[] =
    "[{\"name\":\"fd\",\"rule\":\"key\",\"type\":\"unsigned\"},{\"name\":\"bytes\",\"rule\":\"sum\",\"type\":"
    "\"unsigned\"},{\"name\":\"peer\",\"rule\":\"max\",\"type\":\"text\"},{\"name\":\"delta\",\"rule\":"
    "\"sum\","
    "\"type\":\"signed\"},{\"name\":\"load\",\"rule\":\"sum\",\"type\":\"float\"}]";

TEST_F(MethodTest, DefaultsListTheTablesOfPublic) {
  // With neither scope nor table given, the reply covers "public" and its ".table", which lists
  // the meta tables before "conn".
  const std::string text = result("{\"params\":{}}");
  std::unique_ptr<JsonNode> reply(JsonUtil::parse(text));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->getStringValue("table"), ".table");
  EXPECT_EQ(
      reply->get("cols")->toString(),
      "[{\"name\":\"name\",\"rule\":\"key\",\"type\":\"text\"},{\"name\":\"rows\",\"rule\":\"sum\",\"type\":"
      "\"unsigned\"},{\"name\":\"rowsz\",\"rule\":\"max\",\"type\":\"unsigned\"},{\"name\":\"cols\",\"rule\":"
      "\"max\",\"type\":\"unsigned\"},{\"name\":\"is_sorted\",\"rule\":\"min\",\"type\":\"unsigned\"}]");
  std::vector<std::string> names;
  for (const JsonNode* row : *reply->getArrayValue("rows")) names.push_back((*row->asArray())[0]->getValue());
  EXPECT_EQ(names, (std::vector<std::string>{".table", ".column", ".inode", ".label", "conn"}));
}

TEST_F(MethodTest, RowsAreCellsOfTheirColumnTypes) {
  // Both records have fd 5 and become one row: the bytes add up to 2^60 + 1, which a double could
  // not hold exactly, "peer-b" is the greater text, -7 + 2 gives -5 and 0.5 + 0.25 gives 0.75.
  put({5, 0, 1ULL << 60, "peer-a", -7, 0.5});
  put({5, 0, 1, "peer-b", 2, 0.25});
  EXPECT_EQ(result("{\"params\":{\"table\":\"conn\"}}"),
            std::string("{\"cols\":") + kConnColsJson +
                ",\"rows\":[[5,1152921504606846977,\"peer-b\",-5,0.75]],\"table\":\"conn\"}");
}

// A fragment of JSON members, spliced in after the table name, and the fd values expected back in
// order.
struct PagingCase {
  const char* params;
  std::vector<uint32_t> fds;
};

// An offset past the end gives no rows. A limit that is a string or negative does not limit. A key
// value may be a number or its text, an unknown key name is ignored, and a column that is not a
// key, such as peer, can filter too.
const PagingCase kPaging[] = {
    {"\"limit\":2,\"offset\":1", {2, 3}},
    {"\"offset\":7", {}},
    {"\"limit\":\"2\"", {1, 2, 3, 4, 5}},
    {"\"limit\":-3,\"offset\":3", {4, 5}},
    {"\"keys\":{\"fd\":\"4\"}", {4}},
    {"\"keys\":{\"fd\":4,\"nothing\":\"x\"}", {4}},
    {"\"keys\":{\"peer\":\"p\"}", {1, 2, 3, 4, 5}},
    {"\"keys\":{\"peer\":\"q\"}", {}},
};

TEST_F(MethodTest, OffsetLimitAndKeysChooseRows) {
  for (uint32_t fd = 1; fd <= 5; ++fd) put({fd, 0, fd, "p", 0, 0});
  for (const PagingCase& c : kPaging) {
    SCOPED_TRACE(c.params);
    std::unique_ptr<JsonNode> reply(
        JsonUtil::parse(result(std::string("{\"params\":{\"table\":\"conn\",") + c.params + "}}")));
    ASSERT_NE(reply, nullptr);
    std::vector<uint32_t> fds;
    for (const JsonNode* row : *reply->getArrayValue("rows")) fds.push_back((*row->asArray())[0]->asInt());
    EXPECT_EQ(fds, c.fds);
  }
}

TEST_F(MethodTest, SelectKeepsTableOrderAndIgnoresUnknownNames) {
  put({3, 0, 9, "x", 0, 0});
  // The request names peer first, yet fd comes first in both columns and cells.
  EXPECT_EQ(result("{\"params\":{\"table\":\"conn\",\"select\":[\"peer\",\"fd\",\"none\"]}}"),
            "{\"cols\":[{\"name\":\"fd\",\"rule\":\"key\",\"type\":\"unsigned\"},{\"name\":\"peer\",\"rule\":"
            "\"max\",\"type\":\"text\"}],\"rows\":[[3,\"x\"]],\"table\":\"conn\"}");
}

TEST_F(MethodTest, LimitZeroAnswersColumnsOnly) {
  put({3, 0, 9, "x", 0, 0});
  // The "rows" member is left out altogether, and the key value "x", an error in kErrors, goes
  // unnoticed because the limit of 0 is answered first.
  EXPECT_EQ(result("{\"params\":{\"table\":\"conn\",\"limit\":0,\"keys\":{\"fd\":\"x\"}}}"),
            std::string("{\"cols\":") + kConnColsJson + ",\"table\":\"conn\"}");
  // An unknown table is not an error: code 0 with empty columns and rows.
  EXPECT_EQ(result("{\"params\":{\"table\":\"absent\"}}"), "{\"cols\":[],\"rows\":[],\"table\":\"absent\"}");
}

struct ErrorCase {
  const char* request;
  int code;
  const char* message;
};

// Faulty parameters answer -32602, failures in the store -32603. The refused key value is quoted
// as JSON, so a string keeps its double quotes inside the single ones. A file name with a folder
// part is refused, whether relative or absolute.
const ErrorCase kErrors[] = {
    {"{}", -32602, "missing params"},
    {"{\"params\":[1]}", -32602, "missing params"},
    {"{\"params\":{\"table\":\"conn\",\"keys\":{\"fd\":\"x\"}}}", -32602, "can't parse fd: '\"x\"'"},
    {"{\"params\":{\"table\":\"conn\",\"keys\":{\"fd\":-1}}}", -32602, "can't parse fd: '-1'"},
    {"{\"params\":{\"scope\":\"nothere\"}}", -32603, "tmstore_status failure"},
    {"{\"params\":{\"scope\":\"public/linux_w/x\"}}", -32603, "tmstore_status failure"},
    {"{\"params\":{\"write_to_file\":\"../stats.txt\"}}", -32602, "write_to_file must be a bare file name"},
    {"{\"params\":{\"write_to_file\":\"sub/stats.txt\"}}", -32602, "write_to_file must be a bare file name"},
    {"{\"params\":{\"write_to_file\":\"/etc/passwd\"}}", -32602, "write_to_file must be a bare file name"},
};

TEST_F(MethodTest, ErrorsAnswerWithCodeAndMessage) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.request);
    const tmstat::QueryReply r = ask(c.request);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.message);
  }
}

TEST_F(MethodTest, AScopeMayNameOneSegmentFile) {
  put({4, 0, 1, "f", 0, 0});
  // The part after "public/" is the label the fixture gave its segment.
  EXPECT_EQ(result("{\"params\":{\"scope\":\"public/linux_w\",\"table\":\"conn\",\"select\":[\"fd\"]}}"),
            "{\"cols\":[{\"name\":\"fd\",\"rule\":\"key\",\"type\":\"unsigned\"}],\"rows\":[[4]],\"table\":"
            "\"conn\"}");
}

TEST_F(MethodTest, TextDumpAlignsColumns) {
  put({1234, 0, 5, "ab", -3, 1.5});
  Conn full{7, 0, 12345, {}, 0, 0};
  memcpy(full.peer, "abcdefgh", 8);  // a text filling its field has no NUL
  put(full);
  std::ostringstream out;
  tmstat::dumpScope(store(), out, "conn");
  // Each column is as wide as its longest cell or its title, with one space after it. Here fd
  // takes 4 from "1234" and load takes 4 from its title. Integers are aligned right, texts and
  // floats left.
  EXPECT_EQ(out.str(),
            "fd   bytes peer     delta load \n"
            "==== ----- -------- ----- ---- \n"
            "1234     5 ab          -3 1.5  \n"
            "   7 12345 abcdefgh     0 0    \n"
            "\n");
  std::ostringstream missing;
  tmstat::dumpScope(store(), missing, "absent");
  // A table that is not there still prints its empty title line, empty rule line and closing blank
  // line.
  EXPECT_EQ(missing.str(), "\n\n\n");
}

TEST_F(MethodTest, DumpOfEveryTableSkipsTheMetaTablesButLabels) {
  put({1, 0, 2, "p", 0, 0});
  std::ostringstream out;
  tmstat::dumpScope(store(), out, "");
  const std::string text = out.str();
  EXPECT_EQ(text.find(".table\n"), std::string::npos);
  EXPECT_EQ(text.find(".inode\n"), std::string::npos);
  // Searching backwards from position 0 can only match at the start, so .label must be the first
  // table dumped.
  EXPECT_EQ(text.rfind(".label\n======\n\nname ", 0), 0u) << text;
  EXPECT_NE(text.find("\nconn\n====\n\nfd bytes peer delta load \n"), std::string::npos) << text;
}

TEST(MethodScopeTest, DumpWithoutPublicLogsTheFailure) {
  tmenv env;
  // This store has no "public" folder, so subscribing fails; the dump then writes nothing and logs
  // one line.
  tmstore_mem store(&env);
  auto src = BasicLog::make_logsource_instance("vncommon");
  GlobalCapture capture;
  std::ostringstream out;
  tmstat::dumpScope(&store, out, "");
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].content.find("tmstat subscribe failed"), std::string::npos);
  EXPECT_NE(capture.lines[0].content.find("error=tmstore_status failure"), std::string::npos);
}

// The dump goes into the folder the device's working-folder rule names: for
// this build's product type, the process's working folder.
class WriteToFileTest : public MethodTest {
 protected:
  // The working folder belongs to the whole process, so the old one is kept for the destructor to
  // restore.
  WriteToFileTest() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) saved_ = cwd;
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // The destructor body runs before the members are destroyed, so the process has left the folder
  // when dir_ goes away.
  ~WriteToFileTest() override { EXPECT_EQ(chdir(saved_.c_str()), 0); }
  velomar::test::TempDir dir_;
  std::string saved_;
};

TEST_F(WriteToFileTest, TheDumpGoesIntoTheWorkingFolder) {
  // The rest of the test relies on this: a different folder would put the file where dir_.file
  // does not look.
  ASSERT_EQ(DeviceUtils::determineWorkingDir(), dir_.path() + "/");
  put({2, 0, 3, "z", 0, 0});
  // The table parameter has no effect on a file dump, which matches the dump of every table made
  // below.
  const tmstat::QueryReply r = ask("{\"params\":{\"write_to_file\":\"stats.txt\",\"table\":\"ignored\"}}");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "{\"ready\":true}");
  std::ostringstream expected;
  tmstat::dumpScope(store(), expected, "");
  EXPECT_EQ(velomar::test::readFile(dir_.file("stats.txt")), expected.str());
  // Guards against two equal dumps that both lack the data.
  EXPECT_NE(expected.str().find("conn\n"), std::string::npos);

  // A folder already has the requested name, so opening it as a file for writing must fail.
  ASSERT_EQ(mkdir(dir_.file("taken").c_str(), 0755), 0);
  const tmstat::QueryReply failed = ask("{\"params\":{\"write_to_file\":\"taken\"}}");
  EXPECT_EQ(failed.code, -32603);
  EXPECT_EQ(failed.text.rfind("can't open " + dir_.file("taken"), 0), 0u) << failed.text;
}

TEST_F(WriteToFileTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  // The request must fail, and the text "keep" shows that nothing was written through the link.
  const std::string target = dir_.write("target", "keep");
  ASSERT_EQ(symlink(target.c_str(), dir_.file("stats.txt").c_str()), 0);
  EXPECT_EQ(ask("{\"params\":{\"write_to_file\":\"stats.txt\"}}").code, -32603);
  EXPECT_EQ(velomar::test::readFile(target), "keep");
}

}  // namespace
