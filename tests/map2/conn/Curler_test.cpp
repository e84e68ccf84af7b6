// Requests described in JSON against small HTTP and HTTPS servers of the
// test's own (TCP, a unix socket, and one reachable only inside a network
// namespace): methods and bodies, headers both ways, the body limit, output
// files, time-out, cancellation, the failures, client certificates and
// peer verification against a CA folder.
#include "map2/Curler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "map2/conn/ConnTestSupport.h"
#include "support/Background.h"
#include "support/HttpsTestServer.h"
#include "support/Netns.h"
#include "support/Root.h"
#include "support/TempDir.h"
#include "testmgr/TestPki.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"

namespace {

using conntest::LogLines;
using velomar::test::HttpsTestServer;
using velomar::test::readFile;
using velomar::test::TempDir;
using velomar::test::TestNetns;
using velomar::testmgr::TestPki;

std::unique_ptr<JsonHash> request(const std::string& text) {
  std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
  if (node == nullptr || node->asObject() == nullptr) throw std::runtime_error("bad request text: " + text);
  return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

HttpsTestServer::Options plain() {
  HttpsTestServer::Options o;
  o.tls = false;
  return o;
}

std::string url(const HttpsTestServer& server, const std::string& path, bool tls = false) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Runs one request described by `json` (with "%URL%" replaced).
void run(Curler& c, std::string json, const std::string& where) {
  const size_t at = json.find("%URL%");
  if (at != std::string::npos) json.replace(at, 5, where);
  c.configure(request(json).get());
  c.doRequest();
}

// The writes a callback sees while the rest of the process's standard error stays intact.
class StderrCapture {
 public:
  StderrCapture() : file_("stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return readFile(file_.file("err"));
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir file_;
  int saved_ = -1;
};

// The bytes of every "=> Send header" dump in a trace, from its hex columns.
std::string sentHeaders(const std::string& trace) {
  std::string out;
  bool inDump = false;
  size_t pos = 0;
  while (pos < trace.size()) {
    size_t end = trace.find('\n', pos);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("=> Send header", 0) == 0) {
      inDump = true;
      continue;
    }
    if (line.size() < 6 || line[4] != ':' || !inDump) {
      inDump = false;
      continue;
    }
    for (size_t i = 0; i < 16; ++i) {
      const std::string hex = line.substr(6 + 3 * i, 2);
      if (hex == "  " || hex.size() < 2) break;
      out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    }
  }
  return out;
}

X509* parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

class CurlerTest : public ::testing::Test {
 protected:
  HttpsTestServer server{plain()};
  TempDir dir{"curler"};
  LogLines log;
};

// How the description's method and body reach the server.
TEST_F(CurlerTest, MethodsAndBodiesReachTheServerAsDescribed) {
  const std::string binary("a\0b\r\nc\xff", 7);
  const std::string inFile = dir.write("in.bin", binary);
  const std::string attachment = dir.write("report.txt", "attached text");
  struct Case {
    const char* name;
    std::string json;
    std::string method;
    std::function<void(const std::string& body)> check;
  };
  const std::vector<Case> cases = {
      {"no method", R"({"url":"%URL%"})", "GET", [](const std::string& b) { EXPECT_EQ(b, ""); }},
      {"mixed case is neither", R"({"url":"%URL%","method":"Post","data":"x"})", "GET",
       [](const std::string& b) { EXPECT_EQ(b, ""); }},
      {"post text", R"({"url":"%URL%","method":"post","data":"a=1&b=2"})", "POST",
       [](const std::string& b) { EXPECT_EQ(b, "a=1&b=2"); }},
      {"post file", R"({"url":"%URL%","method":"POST","in_path":")" + inFile + R"("})", "POST",
       [&](const std::string& b) { EXPECT_EQ(b, binary); }},
      {"head", R"({"url":"%URL%","method":"head"})", "HEAD", [](const std::string& b) { EXPECT_EQ(b, ""); }},
      {"form",
       R"({"url":"%URL%","method":"post","formparts":[
          {"name":"note","data":"plain words","content_type":"text/plain"},
          {"name":"file","data":"@)" +
           attachment + R"("},
          {"name":"gone","data":"@/nonexistent/missing.txt"},
          {"name":"empty","data":""}]})",
       "POST",
       [](const std::string& b) {
         EXPECT_NE(b.find("name=\"note\""), std::string::npos) << b;
         EXPECT_NE(b.find("Content-Type: text/plain"), std::string::npos) << b;
         EXPECT_NE(b.find("plain words"), std::string::npos) << b;
         EXPECT_NE(b.find("name=\"file\"; filename=\"report.txt\""), std::string::npos) << b;
         EXPECT_NE(b.find("attached text"), std::string::npos) << b;
         // The missing file's part goes out with its name and nothing in it.
         const size_t gone = b.find("name=\"gone\"");
         ASSERT_NE(gone, std::string::npos) << b;
         const size_t content = b.find("\r\n\r\n", gone) + 4;
         EXPECT_EQ(b.compare(content, 4, "\r\n--"), 0) << b;
         EXPECT_EQ(b.find("name=\"empty\""), std::string::npos) << b;
       }},
  };
  server.setReply("/x", 200, "fine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    Curler curler;
    run(curler, c.json, url(server, "/x"));
    EXPECT_EQ(curler.getStatus(), "");
    EXPECT_EQ(curler.getHttpStatus(), 200);
    EXPECT_EQ(curler.getContent(), c.method == "HEAD" ? "" : "fine");
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    c.check(seen.body);
  }
  EXPECT_TRUE(log.has("Curler: skipping incomplete formpart"));
  EXPECT_TRUE(log.has("Curler: file not found"));
}

// Request headers go out in order; an element that is not text is skipped.
TEST_F(CurlerTest, RequestHeadersGoOutAndNonTextElementsAreSkipped) {
  server.setReply("/h", 204, "");
  Curler c;
  run(c, R"({"url":"%URL%","headers":["X-One: 1", 7, {"a":1}, "X-Two: two"]})", url(server, "/h"));
  EXPECT_EQ(c.getHttpStatus(), 204);
  const std::string head = server.requests().at(0).head;
  EXPECT_NE(head.find("\r\nX-One: 1\r\nX-Two: two"), std::string::npos) << head;
}

// Interim answers are skipped, Content-Length is found in any case, values
// with blanks are not stored.
TEST_F(CurlerTest, ResponseHeadersFollowTheirRules) {
  server.setRawReply("/r",
                     "HTTP/1.1 100 Continue\r\n\r\n"
                     "HTTP/1.1 200 OK\r\ncontent-length: 12\r\nX-Token: abc\r\nX-Spaced: a b\r\n"
                     "X-Two:  blanks\r\nConnection: close\r\n\r\nhello world!");
  Curler c;
  run(c, R"({"url":"%URL%"})", url(server, "/r"));
  EXPECT_EQ(c.getStatus(), "");
  EXPECT_EQ(c.getHttpStatus(), 200);
  EXPECT_EQ(c.getContentLength(), 12);
  EXPECT_EQ(c.getContent(), "hello world!");
  const auto& h = c.getResponseHeaders();
  ASSERT_TRUE(h.count("X-Token:"));
  EXPECT_EQ(h.at("X-Token:"), "abc\r\n");
  EXPECT_EQ(h.at("content-length:"), "12\r\n");
  EXPECT_EQ(h.count("X-Spaced:"), 0u);
  EXPECT_EQ(h.count("X-Two:"), 0u);
  EXPECT_GE(c.getRequestTimeMillis(), 0);
}

// Header lines as libcurl hands them over, one object per case.
TEST(CurlerHeaderLines, EachLineSetsWhatItShould) {
  struct Case {
    std::vector<std::string> lines;
    int status;
    long length;
    std::vector<std::pair<std::string, std::string>> stored;
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 100 Continue\r\n", "HTTP/1.1 201 Created\r\n"}, 201, 0, {}},
      // Once the status is known a two-field status line is just a header.
      {{"HTTP/2 302\r\n", "HTTP/1.1 200\r\n", "HTTP/1.1 204 No Content\r\n"},
       302,
       0,
       {{"HTTP/1.1", "200\r\n"}}},
      // A code that is no number leaves the status unknown and the transfer going.
      {{"HTTP/1.1 abc OK\r\n", "HTTP/1.1 99999999999999999999 Big\r\n"}, 0, 0, {}},
      {{"CONTENT-LENGTH: 77\r\n", "Content-Length: 5\r\n"},
       0,
       5,
       {{"CONTENT-LENGTH:", "77\r\n"}, {"Content-Length:", "5\r\n"}}},
      {{"Content-Length: lots\r\n"}, 0, 0, {{"Content-Length:", "lots\r\n"}}},
      {{"A: 1\r\n", "A: 2\r\n"}, 0, 0, {{"A:", "1\r\n"}}},
      {{"\r\n", "lonely\r\n", "a b c\r\n"}, 0, 0, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Curler c;
    for (const auto& line : cases[i].lines) {
      std::string copy = line;
      EXPECT_EQ(Curler::header_callb(copy.data(), 1, copy.size(), &c), copy.size());
    }
    EXPECT_EQ(c.getHttpStatus(), cases[i].status);
    EXPECT_EQ(c.getContentLength(), cases[i].length);
    std::vector<std::pair<std::string, std::string>> stored(c.getResponseHeaders().begin(),
                                                            c.getResponseHeaders().end());
    EXPECT_EQ(stored, cases[i].stored);
  }
  // Only the first 1024 bytes of a line are looked at.
  Curler c;
  std::string longLine = "X-Long: " + std::string(2000, 'v');
  Curler::header_callb(longLine.data(), 1, longLine.size(), &c);
  ASSERT_EQ(c.getResponseHeaders().count("X-Long:"), 1u);
  EXPECT_EQ(c.getResponseHeaders().at("X-Long:").size(), 1024u - 8u);
}

// A body beyond the limit stops the transfer: the status stays empty, and
// the caller can tell the body was cut. An output file takes it all.
TEST_F(CurlerTest, TheBodyLimitCutsTheTransferAndSaysSo) {
  const std::string big(4 << 20, 'b');
  server.setReply("/big", 200, big);
  Curler c;
  run(c, R"({"url":"%URL%"})", url(server, "/big"));
  EXPECT_EQ(c.getStatus(), "");
  EXPECT_EQ(c.getHttpStatus(), 200);
  EXPECT_GE(c.getContent().size(), 10240u);
  EXPECT_LT(c.getContent().size(), big.size());
  EXPECT_TRUE(c.isBodyCut());

  run(c, R"({"url":"%URL%","max_response_body":8000000})", url(server, "/big"));
  EXPECT_EQ(c.getContent().size(), big.size());
  EXPECT_FALSE(c.isBodyCut());

  const std::string out = dir.file("big.out");
  run(c, R"({"url":"%URL%","out_path":")" + out + R"("})", url(server, "/big"));
  EXPECT_EQ(c.getStatus(), "");
  EXPECT_TRUE(c.getContent().empty());
  EXPECT_FALSE(c.isBodyCut());
  EXPECT_EQ(readFile(out), big);

  // The body lands exactly on the limit while the transfer still runs: cut.
  // (Last: the server's connection stays open until it stops.)
  server.setRawReply("/stalls", "HTTP/1.1 200 OK\r\nContent-Length: 8000\r\n\r\n" + std::string(4000, 's'),
                     true);
  run(c, R"({"url":"%URL%","max_response_body":4000,"timeout_s":60})", url(server, "/stalls"));
  EXPECT_EQ(c.getStatus(), "");
  EXPECT_EQ(c.getContent().size(), 4000u);
  EXPECT_TRUE(c.isBodyCut());
}

TEST_F(CurlerTest, OutputFilesAreTruncatedOrAppendedTo) {
  server.setReply("/a", 200, "one\n");
  const std::string out = dir.write("out.txt", "old\n");
  Curler c;
  run(c, R"({"url":"%URL%","out_path":")" + out + R"(","append":true})", url(server, "/a"));
  run(c, R"({"url":"%URL%","out_path":")" + out + R"(","append":true})", url(server, "/a"));
  EXPECT_EQ(readFile(out), "old\none\none\n");
  run(c, R"({"url":"%URL%","out_path":")" + out + R"("})", url(server, "/a"));
  EXPECT_EQ(readFile(out), "one\n");
}

// The rows of the failure table that a test can bring about.
TEST_F(CurlerTest, FailuresAreReportedAsTheTableSays) {
  server.setReply("/a", 200, "fine");
  struct Case {
    const char* name;
    std::string json;
    std::string status;
    std::string error;  // a prefix
    int http;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"output file", R"({"url":"%URL%","out_path":"/nonexistent/dir/out"})", "error",
       "unable to open file /nonexistent/dir/out for writing", 0, "Curler::configure() error"},
      {"input file", R"({"url":"%URL%","method":"post","in_path":"/nonexistent/in"})", "error",
       "unable to open file /nonexistent/in for reading", 0, "Curler::configure error"},
      {"refused", R"({"url":"http://127.0.0.1:1/a"})", "Couldn't connect to server", "Failed to connect", 0,
       nullptr},
      {"bad url", R"({"url":"nope://x/"})", "Unsupported protocol", "Protocol \"nope\"", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const size_t before = server.requests().size();
    Curler curler;
    run(curler, c.json, url(server, "/a"));
    EXPECT_EQ(curler.getStatus(), c.status);
    EXPECT_EQ(curler.getError().rfind(c.error, 0), 0u) << curler.getError();
    EXPECT_EQ(curler.getHttpStatus(), c.http);
    EXPECT_EQ(server.requests().size(), before);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.has(c.logged));
      EXPECT_TRUE(log.has("Curler::doRequest aborting request"));
    }
  }
}

// A silent server: the overall time-out ends the request after about two
// seconds (whole seconds must exceed the limit) with 408.
TEST_F(CurlerTest, TheOverallTimeOutEndsASilentRequest) {
  server.setSilent("/slow");
  Curler c;
  run(c, R"({"url":"%URL%","timeout_s":1})", url(server, "/slow"));
  EXPECT_EQ(c.getStatus(), "timed_out");
  EXPECT_EQ(c.getHttpStatus(), 408);
  EXPECT_GE(c.getRequestTimeMillis(), 2000);
  EXPECT_LT(c.getRequestTimeMillis(), 6000);
}

TEST_F(CurlerTest, CancellingFromAnotherThreadStopsTheRequest) {
  server.setSilent("/slow");
  Curler c;
  c.configure(request(R"({"url":")" + url(server, "/slow") + R"("})").get());
  std::thread canceller([&] {
    velomar::test::eventually([&] { return !server.requests().empty(); });
    c.cancelRequest();
  });
  c.doRequest();
  canceller.join();
  EXPECT_EQ(c.getStatus(), "cancelled");
  EXPECT_EQ(c.getHttpStatus(), 0);
}

TEST_F(CurlerTest, AUnixSocketServerAnswers) {
  HttpsTestServer::Options o = plain();
  o.unixPath = dir.file("api.sock");
  HttpsTestServer local(o);
  local.setReply("/v1/info", 200, "{\"ok\":true}");
  Curler c;
  run(c, R"({"url":"http://localhost/v1/info","unix_socket":")" + o.unixPath + R"("})", "");
  EXPECT_EQ(c.getStatus(), "");
  EXPECT_EQ(c.getHttpStatus(), 200);
  EXPECT_EQ(c.getContent(), "{\"ok\":true}");
}

// A server reachable only inside a namespace: the request enters it.
TEST(CurlerNetns, TheRequestRunsInsideTheNamedNamespace) {
  VELOMAR_REQUIRE_ROOT();
  TestNetns ns("curl");
  ns.ip({"link", "set", "lo", "up"});
  std::unique_ptr<HttpsTestServer> inside;
  std::thread([&] {
    LXNS::ScopedNamespace enter(ns.name(), "test");
    inside = std::make_unique<HttpsTestServer>(plain());
  }).join();
  inside->setReply("/ns", 200, "inside");
  Curler c;
  run(c, R"({"url":"%URL%","netns":")" + ns.name() + R"("})", url(*inside, "/ns"));
  EXPECT_EQ(c.getStatus(), "");
  EXPECT_EQ(c.getContent(), "inside");

  // A namespace that cannot be entered: no transfer, the caller hears of it.
  Curler missing;
  missing.configure(request(R"({"url":")" + url(*inside, "/ns") + R"(","netns":"no-such-ns-curl"})").get());
  EXPECT_THROW(missing.doRequest(), std::runtime_error);
  EXPECT_EQ(inside->requests().size(), 1u);
}

// TLS: the client certificate against a server that asks for one, and the
// server's certificate checked against a CA folder.
TEST(CurlerTls, ClientCertificatesAndPeerVerificationAgainstACaFolder) {
  const TestPki& pki = TestPki::shared();
  HttpsTestServer::Options o;
  o.clientCas = {pki.root().credential().certPem(), pki.intermediate().credential().certPem()};
  HttpsTestServer server(o);
  server.setReply("/secure", 200, "granted");
  TempDir dir("curltls");
  const std::string cert = dir.write("device.pem", pki.device().certPem());
  const std::string key = dir.write("device.key", pki.device().keyPem("key phrase"));
  X509* ca = parseCert(server.caPem());
  ASSERT_NE(ca, nullptr);
  velomar::testmgr::writeHashedCaDir(dir.file("ca-certs"), {velomar::testmgr::X509Ptr(ca, X509_free)});
  velomar::testmgr::writeHashedCaDir(dir.file("other-cas"), {pki.root().credential().cert});

  const std::string withCert =
      R"("sslcert":")" + cert + R"(","sslkey":")" + key + R"(","keypasswd":"key phrase")";
  struct Case {
    const char* name;
    std::string members;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"certificate, verified peer",
       withCert + R"(,"ssl_verifypeer":true,"ca_path":")" + dir.file("ca-certs") + "\"", true},
      // Host names are not checked unless asked: the certificate names
      // localhost and 127.0.0.1 either way.
      {"verified host",
       withCert + R"(,"ssl_verifypeer":true,"ssl_verifyhost":true,"ca_path":")" + dir.file("ca-certs") + "\"",
       true},
      {"peer unknown to the folder",
       withCert + R"(,"ssl_verifypeer":true,"ca_path":")" + dir.file("other-cas") + "\"", false},
      {"no verification", withCert + R"(,"ssl_verifypeer":false,"ssl_verifyhost":true)", true},
      {"no certificate", R"("sslkey":")" + key + R"(","keypasswd":"key phrase")", false},
      {"wrong pass phrase", R"("sslcert":")" + cert + R"(","sslkey":")" + key + R"(","keypasswd":"nope")",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Curler curler;
    run(curler, R"({"url":"%URL%",)" + c.members + "}", url(server, "/secure", true));
    if (c.granted) {
      EXPECT_EQ(curler.getStatus(), "");
      EXPECT_EQ(curler.getContent(), "granted");
    } else {
      EXPECT_NE(curler.getStatus(), "");
      EXPECT_EQ(curler.getHttpStatus(), 0);
    }
  }
  ASSERT_FALSE(server.requests().empty());
  EXPECT_NE(server.requests().front().clientSubject.find("CN="), std::string::npos);
}

// Traces show neither the session cookie nor the key's pass phrase.
TEST_F(CurlerTest, TracesMaskCredentials) {
  server.setReply("/t", 200, "ok");
  StderrCapture err;
  Curler c;
  run(c, R"({"url":"%URL%","verbose":true,"headers":["X-QVL-Cookie: cookie-secret-1","x-hit: 2001:db8::1"],
             "sslcert":"/nonexistent.pem","sslkey":"/nonexistent.key","keypasswd":"phrase-secret-2"})",
      url(server, "/t"));
  const std::string trace = err.text();
  EXPECT_EQ(c.getHttpStatus(), 200);
  const std::string sent = sentHeaders(trace);
  EXPECT_NE(sent.find("X-QVL-Cookie: ***\r\n"), std::string::npos) << trace;
  EXPECT_NE(sent.find("x-hit: 2001:db8::1\r\n"), std::string::npos) << trace;
  for (const char* secret : {"cookie-secret-1", "phrase-secret-2"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(log.has(secret));
  }
  // The server did get the cookie.
  EXPECT_NE(server.requests().at(0).head.find("X-QVL-Cookie: cookie-secret-1"), std::string::npos);
}

// Descriptors numbered 1024 and above are waited on like any other.
TEST_F(CurlerTest, HighDescriptorNumbersAreWaitedOn) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> filler;
  for (int fd = ::dup(0); fd >= 0 && fd < 1100; fd = ::dup(0)) filler.push_back(fd);
  server.setSilent("/slow");
  server.setReply("/a", 200, "high");
  Curler c;
  run(c, R"({"url":"%URL%"})", url(server, "/a"));
  EXPECT_EQ(c.getContent(), "high");
  // The wait still wakes for the time-out.
  run(c, R"({"url":"%URL%","timeout_s":1})", url(server, "/slow"));
  EXPECT_EQ(c.getStatus(), "timed_out");
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The progress callback sees the transfer, and a non-zero answer aborts it.
TEST_F(CurlerTest, TheProgressCallbackCanAbortTheTransfer) {
  server.setReply("/big", 200, std::string(1 << 20, 'p'));
  struct Progress {
    int calls = 0;
    bool abort = false;
  } progress;
  auto fn = [](void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    auto* p = static_cast<Progress*>(data);
    ++p->calls;
    return p->abort ? 1 : 0;
  };
  Curler c;
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    progress = Progress{0, abort};
    c.configure(request(R"({"url":")" + url(server, "/big") + R"(","max_response_body":2000000})").get());
    c.setProgressCallback(fn, &progress);
    c.doRequest();
    EXPECT_GT(progress.calls, 0);
    EXPECT_EQ(c.getStatus(), abort ? "Operation was aborted by an application callback" : "");
  }
}

// Two objects configured at once initialise libcurl once, and both work.
TEST_F(CurlerTest, TwoThreadsConfiguringAtOnceBothWork) {
  server.setReply("/p", 200, "par");
  std::string results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      Curler c;
      run(c, R"({"url":"%URL%"})", url(server, "/p"));
      results[i] = std::string(c.getContent());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Curler::isInitialized());
  EXPECT_EQ(results[0], "par");
  EXPECT_EQ(results[1], "par");
}

}  // namespace
