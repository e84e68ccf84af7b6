/*
 * Turns a byte stream into messages and builds the same wire text for sending. Bytes gather in the
 * reader's buffer; each pass takes one line, picks the JSON or protobuf form, splits the head and
 * notes the first problem found as a fault instead of throwing. A faulty message is still
 * returned, so reading goes on behind it. The builders put the same head in front of either
 * payload form.
 */
#include "testmgr/Wire.h"

#include <cstdlib>

#include "proto/m2_message_pb.pb.h"

namespace velomar::testmgr {
namespace {

// A size after "@" must be all digits; anything else is refused here
// rather than guessed at.
bool parseSize(std::string_view text, size_t& size) {
  // Nine digits give at most 999999999, so the sum below cannot overflow even a 32-bit size_t.
  if (text.empty() || text.size() > 9) return false;
  size = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + static_cast<size_t>(c - '0');
  }
  return size > 0;
}

void fillHead(WireMessage& m, std::string_view head) {
  if (!parseHead(head, m.verb, m.id, m.sessionId)) {
    // parseHead may have stored a verb before failing: "PUT  7" with two spaces yields "PUT" and
    // an empty id.
    m.verb.clear();
    m.fault = "bad_head";
  }
}

}  // namespace

std::string WireMessage::str(const char* member) const {
  if (!json.is_object()) return "";
  auto it = json.find(member);
  return it != json.end() && it->is_string() ? it->get<std::string>() : "";
}

bool parseHead(std::string_view head, std::string& verb, std::string& id, std::string& session) {
  verb.clear();
  id.clear();
  session.clear();
  // The space before the payload goes first, or "PUT 7 s1 " would give the session "s1 " with a
  // space at its end.
  if (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  const size_t sp = head.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  verb = head.substr(0, sp);
  std::string_view rest = head.substr(sp + 1);
  const size_t sp2 = rest.find(' ');
  id = rest.substr(0, sp2);
  if (sp2 != std::string_view::npos) session = rest.substr(sp2 + 1);
  return !id.empty();
}

std::vector<WireMessage> WireReader::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<WireMessage> out;
  size_t pos = 0;
  for (;;) {
    const size_t lf = buf_.find('\n', pos);
    if (lf == std::string::npos) break;
    const std::string_view line(buf_.data() + pos, lf - pos);
    const size_t brace = line.find('{');
    const size_t at = line.find('@');
    WireMessage m;
    // Whichever mark comes first decides, so an "@" inside a JSON string does not make the line a
    // protobuf head.
    if (brace != std::string_view::npos && (at == std::string_view::npos || brace < at)) {
      m.raw = std::string(line) + "\n";
      fillHead(m, line.substr(0, brace));
      const std::string_view text = line.substr(brace);
      Json parsed = Json::parse(text, nullptr, false);
      if (parsed.is_discarded()) {
        // A bad head found earlier keeps its place as the fault.
        if (m.fault.empty()) m.fault = "bad_json";
      } else if (!parsed.is_object()) {
        if (m.fault.empty()) m.fault = "not_object";
      } else {
        // Parsing sorts the keys and dump adds no spaces, so {"b":1,"a":2} compares unequal. Must
        // run before parsed is moved away.
        m.canonical = parsed.dump() == text;
        m.json = std::move(parsed);
      }
      pos = lf + 1;
    } else if (at != std::string_view::npos) {
      size_t size = 0;
      if (!parseSize(line.substr(at + 1), size)) {
        m.raw = std::string(line) + "\n";
        fillHead(m, line.substr(0, at));
        m.fault = "bad_size";
        pos = lf + 1;
      } else {
        // pos still points at the head, so the next feed reads it again: after "@5" and three
        // bytes, nothing is consumed.
        if (buf_.size() - (lf + 1) < size) break;  // the payload is still coming
        m.raw = buf_.substr(pos, lf + 1 - pos + size);
        fillHead(m, line.substr(0, at));
        m.isProto = true;
        m.protoBytes = buf_.substr(lf + 1, size);
        auto pb = std::make_shared<M2MessagePB>();
        if (pb->ParseFromString(m.protoBytes)) {
          m.proto = std::move(pb);
        } else if (m.fault.empty()) {
          m.fault = "bad_proto";
        }
        pos = lf + 1 + size;
      }
    } else {
      m.raw = std::string(line) + "\n";
      m.fault = "invalid_line";
      pos = lf + 1;
    }
    out.push_back(std::move(m));
  }
  // Erased only after the loop, because line and text are views into buf_.
  buf_.erase(0, pos);
  return out;
}

std::string wireJson(const std::string& verb, const std::string& id, const std::string& sessionId,
                     const Json& payload) {
  std::string out = verb + " " + id;
  if (!sessionId.empty()) out += " " + sessionId;
  out += " ";
  // dump escapes line feeds inside strings, so the payload stays on one line.
  out += payload.is_null() ? std::string("{}") : payload.dump();
  out += "\n";
  return out;
}

std::string wireProto(const std::string& verb, const std::string& id, const std::string& sessionId,
                      const std::string& protoBytes) {
  std::string out = verb + " " + id;
  if (!sessionId.empty()) out += " " + sessionId;
  out += " @" + std::to_string(protoBytes.size()) + "\n";
  out += protoBytes;
  return out;
}

std::string wireProto(const std::string& verb, const std::string& id, const std::string& sessionId,
                      const M2MessagePB& payload) {
  return wireProto(verb, id, sessionId, payload.SerializeAsString());
}

Json statusBody(const std::string& code) {
  if (code.empty() || code == "success") return Json{{"status", "success"}};
  return Json{{"status", "error"}, {"error_code", code}};
}

}  // namespace velomar::testmgr
