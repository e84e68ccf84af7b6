// One HTTP or HTTPS request at a time over libcurl, described by a JSON
// object; requests run synchronously on the caller's thread.
//
//   Curler c;
//   c.configure(request);   // {"url": ..., "method": "post", "data": ..., ...}
//   c.doRequest();
//   if (c.getStatus().empty() && c.getHttpStatus() == 200) use(c.getContent());
//
// Only cancelRequest may come from another thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

class JsonHash;

class Curler {
 public:
  Curler();
  virtual ~Curler();
  Curler(const Curler&) = delete;
  Curler& operator=(const Curler&) = delete;

  // Starts from a clean state; failures land in the status and error texts.
  void configure(const JsonHash* request);
  // Runs inside the configured network namespace; throws std::runtime_error
  // when that namespace cannot be entered.
  void doRequest();
  void reset();
  void cancelRequest() { cancelled.store(true); }
  // After configure: libcurl's progress meter with fn as its callback.
  void setProgressCallback(curl_xferinfo_callback fn, void* data);
  void printBuf() const;

  int getHttpStatus() const { return httpStatus; }
  const std::string& getStatus() const { return status; }
  const std::string& getError() const { return error; }
  std::string_view getContent() const { return std::string_view(body.data(), body.size()); }
  long getContentLength() const { return contentLength; }
  const std::map<std::string, std::string>& getResponseHeaders() const { return responseHeaders; }
  long getRequestTimeMillis() const { return requestTimeMillis; }
  // The transfer stopped at the body limit: the body is cut, though the
  // status stays empty.
  bool isBodyCut() const { return bodyCut; }

  static size_t write_callb(char* data, size_t size, size_t count, void* self);
  static size_t read_callb(char* data, size_t size, size_t count, void* self);
  static size_t header_callb(char* data, size_t size, size_t count, void* self);

  // Whether libcurl's global initialisation has run in this process.
  static bool isInitialized() { return initialized.load(); }

 protected:
  size_t write_data(const char* data, size_t length);
  size_t read_data(char* data, size_t length);
  size_t header_data(const char* data, size_t length);

 private:
  void applyClientCertificate(const JsonHash& request);
  void applyBody(const JsonHash& request);
  void buildForm(const JsonHash& request);
  void fail(const std::string& text, const char* logText);
  void finishTiming(long startMicros);

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::vector<char> body;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  uint32_t methodOption = CURLOPT_HTTPGET;
  curl_slist* headerList = nullptr;
  std::unique_ptr<std::ofstream> outStream;
  std::string requestBody;
  std::unique_ptr<std::ifstream> inStream;
  std::string netns;
  std::map<std::string, std::string> responseHeaders;
  long requestTimeMillis = -1;
  std::atomic<bool> cancelled{false};
  int32_t timeoutSecs = 0;
  int32_t httpStatus = 0;
  int64_t contentLength = 0;
  uint64_t bodyLimit = kDefaultBodyLimit;
  std::string status;
  std::string error;
  curl_mime* form = nullptr;
  bool bodyCut = false;

  static constexpr uint64_t kDefaultBodyLimit = 10240;
  static std::atomic<bool> initialized;
};
