/*
 * Turns a JSON request into libcurl options, drives the transfer on the calling thread and keeps
 * the answer in the object. configure wipes the old state and builds new handles, and doRequest
 * then pumps the multi handle until the transfer ends, is cancelled, times out or fills the body
 * limit. Meanwhile libcurl calls back into the object to store body and headers and to fetch
 * upload data. The status text links the steps: an error set by configure makes doRequest refuse
 * to run, and an empty one afterwards means no error was recorded. Call configure before each
 * doRequest, since the HTTP status and the cancel flag are cleared only by reset.
 */
#include "map2/Curler.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vantor-common/conn/ConnLog.h"
#include "vantor-common/qvl-basic/device/DeviceUtils.h"
#include "vantor-common/qvl-basic/files/ConfigUtils.h"
#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/linux/LinuxNamespaces.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

std::atomic<bool> Curler::initialized{false};

namespace {

using m2conn_detail::agentLogsrc;

// Bounds only what header_data parses; longer lines are still accepted from libcurl.
constexpr size_t kMaxHeaderLine = 1024;
constexpr long kSecondMs = 1000;

// Request headers that carry credentials: their values never reach a trace.
bool isSecretHeader(std::string_view name) {
  static const char* const kSecret[] = {"x-qvl-cookie", "cookie", "authorization", "proxy-authorization"};
  for (const char* s : kSecret) {
    // The length test comes first because strncasecmp over the name's length alone would also
    // accept a mere prefix, such as "cook" for "cookie". It also means the name needs no
    // terminating zero.
    if (name.size() == std::strlen(s) && strncasecmp(name.data(), s, name.size()) == 0) return true;
  }
  return false;
}

// The outgoing header block with the values of credential headers masked.
std::string maskHeaders(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    // A last line without a newline runs to the end of the block; otherwise the newline belongs to
    // the line, so pos moves forward on every turn.
    end = end == std::string_view::npos ? block.size() : end + 1;
    std::string_view line = block.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && isSecretHeader(line.substr(0, colon))) {
      out.append(line.substr(0, colon + 1));
      out.append(" ***");
      if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
        out.append("\r\n");
      else if (!line.empty() && line.back() == '\n')
        out.push_back('\n');
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

// Prints rows of 16 bytes as hex, then as text. A short last row is padded so that the text column
// lines up: 20 bytes give rows 0000 and 0010, the second with 4 values and 12 blank cells.
void dump(const char* label, const unsigned char* data, size_t size) {
  std::fprintf(stderr, "%s, %10.10zd bytes (0x%8.8zx)\n", label, size, size);
  for (size_t row = 0; row < size; row += 16) {
    std::fprintf(stderr, "%4.4zx: ", row);
    for (size_t i = 0; i < 16; ++i) {
      if (row + i < size)
        std::fprintf(stderr, "%02x ", data[row + i]);
      else
        std::fputs("   ", stderr);
    }
    for (size_t i = 0; i < 16 && row + i < size; ++i) {
      const unsigned char c = data[row + i];
      std::fputc(std::isprint(c) ? c : '.', stderr);
    }
    std::fputc('\n', stderr);
  }
}

// Debug callback for libcurl, which requires a return of 0. Kinds not listed, such as raw TLS
// data, are dropped.
int tracePrinter(CURL*, curl_infotype type, char* data, size_t size, void*) {
  switch (type) {
    case CURLINFO_TEXT:
      // The text is not zero-terminated, so its size has to be given as the precision.
      std::fprintf(stderr, "== Info: %.*s", static_cast<int>(size), data);
      break;
    case CURLINFO_HEADER_OUT: {
      const std::string masked = maskHeaders(std::string_view(data, size));
      // The byte count printed is that of the masked text, which can differ from what was sent.
      dump("=> Send header", reinterpret_cast<const unsigned char*>(masked.data()), masked.size());
      break;
    }
    case CURLINFO_DATA_OUT:
      dump("=> Send data", reinterpret_cast<unsigned char*>(data), size);
      break;
    case CURLINFO_HEADER_IN:
      dump("<= Recv header", reinterpret_cast<unsigned char*>(data), size);
      break;
    case CURLINFO_DATA_IN:
      dump("<= Recv data", reinterpret_cast<unsigned char*>(data), size);
      break;
    default:
      break;
  }
  return 0;
}

// Accepts all-lower or all-upper spelling only; "Post" matches neither.
bool isMethod(const std::string& method, const char* lower, const char* upper) {
  return method == lower || method == upper;
}

// The leading decimal number of a field; false when it does not start with one.
bool leadingNumber(const std::string& text, long long& value) {
  // strtoll would also take leading blanks and a sign, so " 5" and "-5" are turned away here.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  // Parsing stops at the first non-digit, so a header field "42\r\n" gives 42. On overflow the
  // caller's value is left untouched.
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return false;
  value = v;
  return true;
}

}  // namespace

Curler::Curler() = default;

Curler::~Curler() {
  reset();
}

// Releases everything and restores the defaults; it can be called repeatedly, as each pointer is
// nulled once freed. The order matters: the easy handle leaves the multi handle before either is
// destroyed, and the header list and form are freed only after the easy handle that refers to
// them.
void Curler::reset() {
  if (easy != nullptr) {
    if (multi != nullptr) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
  }
  if (multi != nullptr) {
    curl_multi_cleanup(multi);
    multi = nullptr;
  }
  if (headerList != nullptr) {
    curl_slist_free_all(headerList);
    headerList = nullptr;
  }
  if (form != nullptr) {
    curl_mime_free(form);
    form = nullptr;
  }
  if (outStream) outStream->flush();
  outStream.reset();
  inStream.reset();
  body.clear();
  status.clear();
  error.clear();
  responseHeaders.clear();
  requestBody.clear();
  netns.clear();
  methodOption = CURLOPT_HTTPGET;
  // A cancel that arrives before configure is therefore forgotten, while one between configure and
  // doRequest still takes effect.
  cancelled.store(false);
  timeoutSecs = 0;
  httpStatus = 0;
  contentLength = 0;
  // Stays -1 until doRequest has timed a transfer.
  requestTimeMillis = -1;
  bodyLimit = kDefaultBodyLimit;
  bodyCut = false;
}

// The non-empty status is what stops a later doRequest; the error text carries the detail.
void Curler::fail(const std::string& text, const char* logText) {
  status = "error";
  error = text;
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, logText).add("err", error);
}

void Curler::configure(const JsonHash* request) {
  reset();
  static std::once_flag once;
  // Global initialisation must run once per process and before any handle is created; call_once
  // makes other threads wait until it is done.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    initialized.store(true);
  });
  multi = curl_multi_init();
  easy = curl_easy_init();
  if (multi == nullptr || easy == nullptr) {
    fail("unable to create the transfer", "Curler::configure() error");
    return;
  }
  // A null request acts like an empty object, so every option falls back to its default. The
  // object is static so that the reference stays valid.
  static const JsonHash kEmpty;
  const JsonHash& r = request != nullptr ? *request : kEmpty;

  const bool verbose = r.getBoolValue("verbose");
  curl_easy_setopt(easy, CURLOPT_VERBOSE, verbose ? 1L : 0L);
  const bool debug =
      ConfigUtils::getConfigValue(DeviceUtils::getDefaultConfigFullName(), "curl_debug") == "true";
  if (debug) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  // libcurl's own verbose output would show credential headers: every
  // trace goes through the printer, which masks them.
  if (debug || verbose) curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, tracePrinter);

  // libcurl copies string options, so the strings passed here need not outlive the call. Header
  // list, form and POST data are different and are held in members.
  curl_easy_setopt(easy, CURLOPT_URL, r.getStringValue("url").c_str());
  if (r.contains("sslcert")) applyClientCertificate(r);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  // ca_path and ssl_verifyhost are read only when ssl_verifypeer is on.
  if (r.getBoolValue("ssl_verifypeer")) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    const std::string& caPath = r.getStringValue("ca_path");
    if (!caPath.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caPath.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, r.getBoolValue("ssl_verifyhost") ? 1L : 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, 0L);
  const std::string& ciphers = r.getStringValue("ssl_ciphers");
  if (!ciphers.empty()) curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, ciphers.c_str());

  if (const JsonArray* headers = r.getArrayValue("headers")) {
    for (const JsonNode* h : *headers) {
      const JsonString* text = h != nullptr ? h->asStringValue() : nullptr;
      if (text == nullptr) continue;  // only text lines are headers
      headerList = curl_slist_append(headerList, text->getStr().c_str());
    }
    // libcurl keeps the pointer and does not copy the list, so headerList must live as long as the
    // easy handle.
    if (headerList != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  }
  // Without this key the limit stays at the 10240 bytes set by reset.
  if (const auto limit = r.getLongValue("max_response_body")) bodyLimit = static_cast<uint64_t>(*limit);

  // Any other method, including an empty or mixed-case one, is sent as GET. methodOption records
  // the choice, because only a POST gets a body further down.
  const std::string& method = r.getStringValue("method");
  if (isMethod(method, "post", "POST")) {
    methodOption = CURLOPT_POST;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else if (isMethod(method, "head", "HEAD")) {
    methodOption = CURLOPT_NOBODY;
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    methodOption = CURLOPT_HTTPGET;
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callb);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_callb);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_callb);
  // The callbacks get this object back as their last argument, so it must not move while the
  // handle exists; the class is not copyable.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_READDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  // Cleared so that no text of an earlier request remains; libcurl writes into this member during
  // the transfer.
  std::fill(std::begin(errorBuffer), std::end(errorBuffer), '\0');
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);

  if (r.contains("interface"))
    curl_easy_setopt(easy, CURLOPT_INTERFACE, r.getStringValue("interface").c_str());
  if (r.contains("unix_socket"))
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, r.getStringValue("unix_socket").c_str());
  // Enforced by the loop in doRequest and not by libcurl; 0 means no time limit.
  if (r.contains("timeout_s")) timeoutSecs = r.getIntValue("timeout_s");
  if (r.contains("connecttimeout_s")) {
    const int secs = r.getIntValue("connecttimeout_s");
    // Zero or a negative value leaves libcurl's own connect timeout in place.
    if (secs > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(secs));
  }
  if (r.contains("max_send_speed")) {
    curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE,
                     static_cast<curl_off_t>(r.getLongValue("max_send_speed").value_or(-1)));
  }
  if (r.contains("max_recv_speed")) {
    curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(r.getLongValue("max_recv_speed").value_or(-1)));
  }
  // By default a transfer slower than 1 byte per second for 60 seconds is given up by libcurl.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   r.contains("low_speed_time") ? static_cast<long>(r.getIntValue("low_speed_time")) : 60L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                   r.contains("low_speed_limit") ? static_cast<long>(r.getIntValue("low_speed_limit")) : 1L);

  const std::string& outPath = r.getStringValue("out_path");
  if (!outPath.empty()) {
    const auto mode =
        std::ios::binary | std::ios::out | (r.getBoolValue("append") ? std::ios::app : std::ios::trunc);
    outStream = std::make_unique<std::ofstream>(outPath, mode);
    // Configuration goes on after this failure, but the status now set keeps doRequest from
    // starting.
    if (!outStream->good()) {
      outStream.reset();
      fail("unable to open file " + outPath + " for writing", "Curler::configure() error");
    }
  }
  const std::string& range = r.getStringValue("range");
  if (!range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  if (methodOption == CURLOPT_POST) applyBody(r);
  netns = r.getStringValue("netns");
}

// Called only when the request has "sslcert". With an engine named, the key type "ENG" makes
// libcurl take sslkey as a key identifier for that engine instead of a file name, so the engine is
// selected first.
void Curler::applyClientCertificate(const JsonHash& r) {
  const std::string& engine = r.getStringValue("sslengine");
  if (!engine.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLENGINE, engine.c_str());
    curl_easy_setopt(easy, CURLOPT_SSLENGINE_DEFAULT, 1L);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "ENG");
  }
  curl_easy_setopt(easy, CURLOPT_SSLKEY, r.getStringValue("sslkey").c_str());
  const std::string& passwd = r.getStringValue("keypasswd");
  if (!passwd.empty()) curl_easy_setopt(easy, CURLOPT_KEYPASSWD, passwd.c_str());
  curl_easy_setopt(easy, CURLOPT_SSLCERT, r.getStringValue("sslcert").c_str());
}

// Picks one source in fixed order: form parts, then the file at in_path, then the inline data.
// Later ones are ignored when an earlier key is present.
void Curler::applyBody(const JsonHash& r) {
  if (r.contains("formparts")) {
    buildForm(r);
    return;
  }
  const std::string& inPath = r.getStringValue("in_path");
  if (r.contains("in_path")) {
    inStream = std::make_unique<std::ifstream>(inPath, std::ios::binary | std::ios::in);
    if (!inStream->good()) {
      inStream.reset();
      fail("unable to open file " + inPath + " for reading", "Curler::configure error");
      return;
    }
    struct stat st {};
    const curl_off_t size = ::stat(inPath.c_str(), &st) == 0 ? static_cast<curl_off_t>(st.st_size) : 0;
    // With no POST data pointer libcurl fetches the body through read_callb, and the size set next
    // tells it how much to expect.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    return;
  }
  // libcurl does not copy POSTFIELDS, so the text is kept in a member until the next reset. The
  // explicit size lets data with embedded zero bytes through.
  requestBody = r.getStringValue("data");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, requestBody.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
}

void Curler::buildForm(const JsonHash& r) {
  // Kept in a member because the transfer reads from it; reset frees it after the easy handle.
  form = curl_mime_init(easy);
  if (const JsonArray* parts = r.getArrayValue("formparts")) {
    for (const JsonNode* node : *parts) {
      const JsonHash* part = node != nullptr ? node->asObject() : nullptr;
      if (part == nullptr) continue;
      const std::string& name = part->getStringValue("name");
      const std::string& data = part->getStringValue("data");
      const std::string& type = part->getStringValue("content_type");
      // Also guarantees that data[0] below exists.
      if (name.empty() || data.empty()) {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_WARN, "Curler: skipping incomplete formpart").add("name", name);
        continue;
      }
      curl_mimepart* p = curl_mime_addpart(form);
      curl_mime_name(p, name.c_str());
      if (!type.empty()) curl_mime_type(p, type.c_str());
      // A leading '@' means a file: "@/tmp/a.bin" uploads /tmp/a.bin. libcurl reads it during the
      // transfer, so the file must still be there when doRequest runs.
      if (data[0] == '@') {
        const std::string path = data.substr(1);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "Curler: upload file")
              .add("name", name)
              .add("path", path)
              .add("size", std::to_string(st.st_size));
          curl_mime_filedata(p, path.c_str());
        } else {
          QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Curler: file not found").add("path", path);
        }
      } else {
        curl_mime_data(p, data.c_str(), CURL_ZERO_TERMINATED);
      }
    }
  }
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
}

// Does nothing before configure. The setting belongs to the current easy handle, so it has to be
// repeated after each configure or reset.
void Curler::setProgressCallback(curl_xferinfo_callback fn, void* data) {
  if (easy == nullptr) return;
  // libcurl leaves its progress meter off by default and then never calls the callback.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, fn);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, data);
}

void Curler::printBuf() const {
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_DEBUG, "Curler::printBuf")
      .add("data", std::string(body.begin(), body.end()));
}

void Curler::finishTiming(long startMicros) {
  // Microseconds to whole milliseconds, rounded down: 1,234,567 becomes 1234.
  requestTimeMillis = (get_monotonic_time() - startMicros) / 1000;
}

void Curler::doRequest() {
  QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_TRACE, "Curler::doRequest()")
      .add("netns", netns)
      .add("LXNS::CurrentNamespace()", LXNS::CurrentNamespace());
  // Lives until the function returns, so the sockets libcurl opens during the transfer belong to
  // this namespace.
  LXNS::ScopedNamespace inside(netns, "doRequest");
  if (!status.empty() || easy == nullptr || multi == nullptr) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "Curler::doRequest aborting request").add("status", status);
    return;
  }
  body.clear();
  body.reserve(kDefaultBodyLimit);
  responseHeaders.clear();
  bodyCut = false;

  curl_multi_add_handle(multi, easy);
  const long start = get_monotonic_time();
  int running = 0;
  CURLMcode rc = curl_multi_perform(multi, &running);
  if (rc != CURLM_OK) {
    QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "curl_multi_perform failed").add("code", std::to_string(rc));
    finishTiming(start);
    return;
  }
  // Each turn waits for activity, lets libcurl work, then checks the reasons to stop. The body
  // runs at least once, even if the first perform already finished the transfer.
  do {
    long suggested = -1;
    curl_multi_timeout(multi, &suggested);
    // No suggestion (-1) or one of 2000 ms and more becomes 1000 ms; 1500 stays 1500 and 0 polls
    // without waiting. The cap matters because cancelRequest only sets a flag and does not wake
    // the poll.
    const long wait = suggested < 0 || suggested >= 2 * kSecondMs ? kSecondMs : suggested;
    // libcurl's own poll: no limit on descriptor numbers, and it sleeps the
    // turn's wait when the transfer has no descriptor yet.
    int ready = 0;
    rc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), &ready);
    if (rc != CURLM_OK) {
      QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "curl_multi_poll failed").add("code", std::to_string(rc));
      break;
    }
    if (!cancelled.load()) curl_multi_perform(multi, &running);
    // Whole seconds are compared with "greater than", so a timeout of 5 fires once 6 seconds have
    // passed. The caller then sees "timed_out" and an HTTP status of 408, whatever the server had
    // sent.
    if (running != 0 && timeoutSecs > 0 && (get_monotonic_time() - start) / 1'000'000 > timeoutSecs) {
      status = "timed_out";
      curl_multi_remove_handle(multi, easy);
      httpStatus = 408;
      finishTiming(start);
      return;
    }
  } while (!cancelled.load() && running != 0 && body.size() < bodyLimit);
  finishTiming(start);
  // A transfer that finished in the same turn as it reached the limit is complete and not marked
  // as cut.
  if (running != 0 && !cancelled.load() && body.size() >= bodyLimit) bodyCut = true;

  if (cancelled.load()) {
    status = "cancelled";
  } else {
    int left = 0;
    // Read before the handle is removed, because removal invalidates its messages. A transfer
    // stopped at the body limit has no message, so its status stays empty.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->easy_handle != easy) {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "received multi_info with unknown handle");
      } else if (msg->msg != CURLMSG_DONE) {
        QVL_LOG(agentLogsrc(), QVL_LOGLEVEL_ERROR, "ignoring multi_info with unexpected CURLMSG");
      } else if (msg->data.result != CURLE_OK) {
        status = curl_easy_strerror(msg->data.result);
        // The error buffer may hold more detail than the general text in status.
        error = errorBuffer;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);
  // Closing the file here lets the caller use it once doRequest returns.
  if (outStream) outStream->flush();
  outStream.reset();
  inStream.reset();
}

// libcurl needs plain functions, so the three callbacks pass on to the object given as user data;
// the length in bytes is size times count.
size_t Curler::write_callb(char* data, size_t size, size_t count, void* self) {
  return static_cast<Curler*>(self)->write_data(data, size * count);
}

size_t Curler::read_callb(char* data, size_t size, size_t count, void* self) {
  return static_cast<Curler*>(self)->read_data(data, size * count);
}

size_t Curler::header_callb(char* data, size_t size, size_t count, void* self) {
  return static_cast<Curler*>(self)->header_data(data, size * count);
}

// Data goes either to the file or to the body, so getContent is empty when out_path is used.
size_t Curler::write_data(const char* data, size_t length) {
  if (outStream)
    outStream->write(data, static_cast<std::streamsize>(length));
  else
    body.insert(body.end(), data, data + length);
  return length;
}

// Returning 0 tells libcurl that the upload has ended. For a 100-byte file and a 64-byte buffer
// the calls give 64, 36 and then 0, since the short read leaves the stream no longer good.
size_t Curler::read_data(char* data, size_t length) {
  if (!inStream || !inStream->good()) return 0;
  inStream->read(data, static_cast<std::streamsize>(length));
  return static_cast<size_t>(inStream->gcount());
}

// Called once per header line. Splitting at each blank turns "HTTP/1.1 200 OK" into three fields
// and "Content-Length: 42" into two, with the line ending left on the last field.
size_t Curler::header_data(const char* data, size_t length) {
  const std::string line(data, std::min(length, kMaxHeaderLine));
  std::vector<std::string> fields;
  size_t pos = 0;
  while (true) {
    const size_t blank = line.find(' ', pos);
    if (blank == std::string::npos) {
      fields.push_back(line.substr(pos));
      break;
    }
    fields.push_back(line.substr(pos, blank - pos));
    pos = blank + 1;
  }
  // Only the first final status is kept; once httpStatus is set, later status lines do not change
  // it.
  if (httpStatus == 0 && fields.size() >= 2 && fields[0].rfind("HTTP/", 0) == 0) {
    long long code = 0;
    // An interim 1xx answer is skipped; a code that is no number leaves the
    // status unknown and the transfer going.
    if (fields[1].rfind('1', 0) != 0 && leadingNumber(fields[1], code) && code <= INT32_MAX)
      httpStatus = static_cast<int32_t>(code);
  } else if (fields.size() == 2) {
    // The key keeps its colon, as the comparison below expects, and emplace keeps the first value
    // when a header repeats.
    responseHeaders.emplace(fields[0], fields[1]);
    long long value = 0;
    if (strcasecmp(fields[0].c_str(), "Content-Length:") == 0 && leadingNumber(fields[1], value))
      contentLength = value;
  }
  // Reports the full length even if the line was shortened for parsing, since any other count
  // makes libcurl abort the transfer.
  return length;
}
