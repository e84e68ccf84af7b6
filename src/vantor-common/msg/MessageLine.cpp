/*
 * Assembles the line in one string stream. The constructor opens the object with "msg", so each
 * later member can start with a comma without checking whether it is the first. The closing brace
 * and newline come only from str(), which works on a copy and leaves the builder open for more
 * members, or from take(), which ends it.
 */
#include "vantor-common/msg/MessageLine.h"

#include <utility>

#include "vantor-common/qvl-basic/json/JsonNode.h"
#include "vantor-common/qvl-basic/json/JsonUtil.h"

namespace {

// Counts what is written into it and keeps nothing.
class CountingBuffer : public std::streambuf {
 public:
  CountingBuffer() { setp(scratch_, scratch_ + sizeof(scratch_)); }
  size_t count() const { return counted_ + static_cast<size_t>(pptr() - pbase()); }

 protected:
  // Runs when the scratch space is full: the 4097th single character moves 4096 into counted_ and
  // leaves one in the scratch, so count() gives 4097.
  int_type overflow(int_type c) override {
    counted_ += static_cast<size_t>(pptr() - pbase());
    setp(scratch_, scratch_ + sizeof(scratch_));
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    counted_ += static_cast<size_t>(n);
    return n;
  }

 private:
  char scratch_[4096];
  size_t counted_ = 0;
};

}  // namespace

MessageLine::MessageLine(const std::string& msg) {
  out_ << "{\"msg\":";
  JsonUtil::encodeString(msg, out_, true);
}

void MessageLine::name(const std::string& name) {
  out_ << ',';
  JsonUtil::encodeString(name, out_, true);
  out_ << ':';
}

MessageLine& MessageLine::text(const std::string& member, const std::string& value) {
  name(member);
  JsonUtil::encodeString(value, out_, true);
  return *this;
}

MessageLine& MessageLine::boolean(const std::string& member, bool value) {
  name(member);
  out_ << (value ? "true" : "false");
  return *this;
}

MessageLine& MessageLine::integer(const std::string& member, int64_t value) {
  name(member);
  out_ << value;
  return *this;
}

// The text goes in unescaped, so a line break in it would split the message.
MessageLine& MessageLine::json(const std::string& member, const std::string& json) {
  name(member);
  out_ << json;
  return *this;
}

MessageLine& MessageLine::json(const std::string& member, const JsonNode& json) {
  // The parameter hides the method of the same name, hence this->.
  return this->json(member, [&json](std::ostream& out) { json.serialize(out); });
}

MessageLine& MessageLine::json(const std::string& member, const std::function<void(std::ostream&)>& write) {
  name(member);
  CountingBuffer counter;
  std::ostream measure(&counter);
  // Both calls should put out the same text; a longer second one would only cost a reallocation.
  write(measure);
  // Room for the text and the line's end; the stream writes into the
  // string's spare capacity, so nothing is moved while the text goes in.
  std::string line = std::move(out_).str();
  line.reserve(line.size() + counter.count() + 2);
  // Because the stream was opened with ios_base::ate, writing resumes at the string's end;
  // otherwise the next text would overwrite the line from its start.
  out_.str(std::move(line));
  write(out_);
  return *this;
}

std::string MessageLine::str() const {
  return out_.str() + "}\n";
}

std::string MessageLine::take() {
  out_ << "}\n";
  return std::move(out_).str();
}
