// An in-process command or event: a JSON object whose "msg" names it, with
// an optional deadline and completion callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

class JsonMessage : public JsonHash {
 public:
  using Callback = std::function<void(const JsonHash*)>;

  explicit JsonMessage(const std::string& text);
  // Without a "msg" of its own the message is a piece of work: "run_async".
  JsonMessage(const std::string& text, Callback callback);
  ~JsonMessage() override;

  using JsonHash::operator==;
  bool operator==(const JsonNode& other) const override;

  // Logs a text that does not parse; the object keeps what the parser read.
  void parse(const std::string& text);
  std::string getMessageName() const;
  void run();
  int64_t getDeadline() const { return deadline_; }
  void setDeadline(int64_t deadline) { deadline_ = deadline; }

 private:
  int64_t deadline_ = 0;  // monotonic microseconds, 0 for none
  Callback callback_;
};
