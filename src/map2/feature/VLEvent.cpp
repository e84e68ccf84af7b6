/*
 * Builds event records held in a VelomarEvent protobuf message and writes them out as CSV lines or
 * JSON. A Column number ties the parts together: it indexes a table of kinds and a table of names,
 * and selects the message field in the switches. The set() overloads look up the column's kind
 * first, and only a matching value goes on to pb_assign, which stores it; a mismatch is logged and
 * the event stays as it was. Output runs the other way, with toCSV walking the columns in order
 * and printColumn turning each field into text. PolicyEvent and TunnelEvent fill the same message
 * from a flow or a tunnel state, writing most fields directly rather than through set().
 */
#include "map2/feature/VLEvent.h"

#include <array>
#include <limits>

#include "proto/M2ProtoMessage.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

namespace VLEvent {

namespace {

// The static shared_ptr is made on the first call and keeps the log source alive, so the raw
// pointer handed out stays valid between calls.
BasicLog::Source* logsrc() {
  static const std::shared_ptr<BasicLog::Source> src = BasicLog::make_logsource_instance("vncommon");
  return src.get();
}

// Sizes both tables below and bounds the CSV loops. A new column needs its entry at the same
// position in both tables as in the Column enum, plus a case in pb_assign if it can be set and one
// in printColumn. A name left out would still compile, as a null pointer at the end of the array.
constexpr int kColumns = 29;

// Built before main; column 29 is a kind without a column.
constexpr std::array<ColumnType, kColumns + 1> kKinds = {
    Number, Fixed,  Fixed,  Text,   Text,   Fixed,   Fixed,   Number, Number, Number,
    IPAddr, IPAddr, IPAddr, IPAddr, IPAddr, IPAddr,  Number,  Number, Text,   Text,
    Text,   Text,   Text,   Number, Number, MACAddr, MACAddr, Number, Number, Fixed,
};

// The header line prints these in order and the log messages use them too, so the order here is
// the column order of the CSV.
constexpr std::array<const char*, kColumns> kNames = {
    "timestamp",  "severity",   "type",    "subtype",  "product",   "source", "model",  "src_peer",
    "dst_peer",   "relay_peer", "src_hit", "dst_hit",  "relay_hit", "src_ip", "dst_ip", "nat_ip",
    "src_device", "dst_device", "user",    "trg_user", "hostname",  "json",   "misc",   "src_l4port",
    "dst_l4port", "src_mac",    "dst_mac", "src_pg",   "dst_pg",
};

// Types count from 1, hence the shift: 2 gives kTexts[1], "policy". Zero or a number above 7 gives
// an empty text, which leaves the CSV column empty.
std::string typeText(int type) {
  static const char* const kTexts[] = {"tunnel", "policy", "map", "security", "auth", "system", "network"};
  return type >= 1 && type <= 7 ? kTexts[type - 1] : "";
}

// Unlike the types, severities count from 0, so 3 gives "ERROR" with no shift.
std::string severityText(int severity) {
  static const char* const kTexts[] = {"EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG"};
  return severity >= 0 && severity <= 7 ? kTexts[severity] : "";
}

// Only logs. The set() overloads still return the event afterwards, so a chain of calls goes on
// past a refused value.
void incompatible(Column column, const std::string& value) {
  QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Attribute cannot be set (incompatible type)")
      .add("attr", Event::columnName(column))
      .add("v", value);
}

// Numeric fields; the 32-bit ones keep the low bits.
bool pb_assign(VelomarEvent& e, Column column, long value) {
  switch (column) {
    case Column::timestamp:
      e.set_timestamp(value);
      return true;
    case Column::src_peer:
      e.set_src_peer(value);
      return true;
    case Column::dst_peer:
      e.set_dst_peer(value);
      return true;
    case Column::relay_peer:
      e.set_relay_peer(value);
      return true;
    case Column::src_device:
      e.set_src_device(value);
      return true;
    case Column::dst_device:
      e.set_dst_device(value);
      return true;
    case Column::src_l4port:
      // The cast wraps modulo 2^32 without a log entry: 4294967297 is stored as 1.
      e.set_src_l4port(static_cast<uint32_t>(value));
      return true;
    case Column::dst_l4port:
      e.set_dst_l4port(static_cast<uint32_t>(value));
      return true;
    case Column::src_pg:
      e.set_src_pg(static_cast<uint32_t>(value));
      return true;
    case Column::dst_pg:
      e.set_dst_pg(static_cast<uint32_t>(value));
      return true;
    default:
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Type mismatch - attribute is not numeric")
          .add("attribute", Event::columnName(column))
          .add("val", value);
      return false;
  }
}

// Text and byte fields. Texts come from outside (user and host names,
// messages), so they enter the string fields as valid UTF-8.
bool pb_assign(VelomarEvent& e, Column column, const std::string& value) {
  switch (column) {
    case Column::subtype:
      e.set_subtype(M2ProtoMessage::validUtf8(value));
      return true;
    case Column::user:
      e.set_user(M2ProtoMessage::validUtf8(value));
      return true;
    case Column::trg_user:
      e.set_trg_user(M2ProtoMessage::validUtf8(value));
      return true;
    case Column::hostname:
      e.set_hostname(M2ProtoMessage::validUtf8(value));
      return true;
    case Column::json:
      e.set_json(M2ProtoMessage::validUtf8(value));
      return true;
    case Column::misc:
      e.set_misc(M2ProtoMessage::validUtf8(value));
      return true;
    // From here on the values are raw address bytes, not text. They are stored untouched, because
    // a UTF-8 clean-up could change the bytes and so the address.
    case Column::src_hit:
      e.set_src_hit(value);
      return true;
    case Column::dst_hit:
      e.set_dst_hit(value);
      return true;
    case Column::relay_hit:
      e.set_relay_hit(value);
      return true;
    case Column::src_ip:
      e.set_src_ip(value);
      return true;
    case Column::dst_ip:
      e.set_dst_ip(value);
      return true;
    case Column::nat_ip:
      e.set_nat_ip(value);
      return true;
    case Column::src_mac:
      e.set_src_mac(value);
      return true;
    case Column::dst_mac:
      e.set_dst_mac(value);
      return true;
    default:
      QVL_LOG(logsrc(), QVL_LOGLEVEL_ERROR, "Type mismatch - attribute is neither string nor bytes")
          .add("attribute", Event::columnName(column));
      return false;
  }
}

// A CSV field of outside text: quoted, with inner quotes doubled, when it
// holds a separator, a quote or a line end, so it cannot shift or split the
// line.
void writeText(const std::string& text, bool alwaysQuote, std::ostream& out) {
  // For example, a,b becomes "a,b" and a"b becomes "a""b", while plain text goes out unquoted
  // unless the caller asks for quotes.
  if (!alwaysQuote && text.find_first_of(",\"\r\n") == std::string::npos) {
    out << text;
    return;
  }
  out << '"';
  for (char c : text) {
    if (c == '"') out << '"';
    out << c;
  }
  out << '"';
}

// Bytes that do not make a valid address write nothing, so the column stays empty but keeps its
// place in the line.
void writeIp(const std::string& raw, std::ostream& out) {
  const IPAddress ip = IPAddress::fromByteString(raw);
  if (ip.isValid()) out << ip.toString();
}

void writeMac(const std::string& raw, std::ostream& out) {
  const MACAddress mac = MACAddress::fromByteString(raw);
  if (mac.isValid()) out << mac.toString();
}

// Zero stands for "not set" here, since an unset numeric protobuf field reads as zero by default;
// an empty column therefore cannot tell the two apart.
template <class N>
void writeNonZero(N value, std::ostream& out) {
  if (value != 0) out << value;
}

}  // namespace

// The table has one entry more than there are columns, so 29 is looked up and gives Fixed; -1 or
// 30 fails the bounds check and gives Fixed as well. Every set() overload refuses Fixed, so an
// out-of-range column never reaches a field.
ColumnType columnType(Column column) {
  return column >= 0 && column < static_cast<int>(kKinds.size()) ? kKinds[column] : Fixed;
}

// Severity and type are given here because set() refuses both columns as Fixed. The timestamp is
// stored as passed; PolicyEvent converts its milliseconds to microseconds before the call.
Event::Event(VelomarEvent_Type type, const std::string& subtype, VelomarEvent_Severity severity,
             long timestamp)
    : event(std::make_unique<VelomarEvent>()) {
  event->set_timestamp(timestamp);
  event->set_severity(severity);
  event->set_type(type);
  event->set_subtype(M2ProtoMessage::validUtf8(subtype));
}

// Takes ownership of the message, so the caller must not delete it. Null is replaced by an empty
// message, which lets the other methods dereference the pointer without a check.
Event::Event(VelomarEvent* message) : event(message != nullptr ? message : new VelomarEvent) {}

// Copies the whole message, so later changes to one event do not show in the other.
Event::Event(const Event& other) : event(std::make_unique<VelomarEvent>(*other.event)) {}

Event& Event::operator=(const Event& other) {
  if (this != &other) *event = *other.event;
  return *this;
}

Event::~Event() = default;

// Text for an address column is parsed first and stored in byte form. If it does not parse, the
// field keeps its earlier value and nothing is logged. Text for a numeric column is not converted:
// set(src_peer, "12") is logged as incompatible and changes nothing.
Event& Event::set(Column column, const std::string& value) {
  switch (columnType(column)) {
    case Text:
      pb_assign(*event, column, value);
      break;
    case IPAddr: {
      const IPAddress ip(value);
      if (ip.isValid()) pb_assign(*event, column, ip.toByteString());
      break;
    }
    case MACAddr: {
      const MACAddress mac(value);
      if (mac.isValid()) pb_assign(*event, column, mac.toByteString());
      break;
    }
    default:
      incompatible(column, value);
  }
  return *this;
}

Event& Event::set(Column column, long value) {
  if (columnType(column) == Number) {
    pb_assign(*event, column, value);
  } else {
    incompatible(column, std::to_string(value));
  }
  return *this;
}

Event& Event::set(Column column, const IPAddress& value) {
  if (columnType(column) == IPAddr) {
    pb_assign(*event, column, value.toByteString());
  } else {
    incompatible(column, value.toString());
  }
  return *this;
}

Event& Event::set(Column column, const MACAddress& value) {
  if (columnType(column) == MACAddr) {
    pb_assign(*event, column, value.toByteString());
  } else {
    incompatible(column, value.toString());
  }
  return *this;
}

long Event::timestamp() const {
  return event->timestamp();
}

std::string Event::subtype() const {
  return event->subtype();
}

void Event::toCSV(long source, std::ostream& out) const {
  toCSV(event.get(), source, out);
}

JsonHash* Event::asJson() const {
  return asJson(event.get());
}

// The bound is kColumns, not the size of the kinds table, so column 29 has a kind but is named
// "invalid".
std::string Event::columnName(Column column) {
  return column >= 0 && column < kColumns ? kNames[column] : "invalid";
}

void Event::printHeader(std::ostream& out) {
  for (int c = 0; c < kColumns; ++c) {
    if (c != 0) out << ',';
    out << kNames[c];
  }
  out << '\n' << std::flush;
}

// Commas are written here and not in printColumn, so an empty column still holds its position:
// each line has 28 separators for 29 columns. The flush pushes each event out as soon as its line
// is complete. The message must not be null.
void Event::toCSV(const VelomarEvent* e, long source, std::ostream& out) {
  for (int c = 0; c < kColumns; ++c) {
    if (c != 0) out << ',';
    printColumn(e, static_cast<Column>(c), source, out);
  }
  out << '\n' << std::flush;
}

void Event::printColumn(const VelomarEvent* e, Column column, long source, std::ostream& out) {
  switch (column) {
    case Column::timestamp:
      out << M2ProtoMessage::timeText(e->timestamp(), 'T');
      break;
    case Column::severity:
      out << severityText(e->severity());
      break;
    case Column::type:
      out << typeText(e->type());
      break;
    case Column::subtype:
      writeText(e->subtype(), false, out);
      break;
    case Column::product:
      out << "Velomar";
      break;
    // The source is not part of the message; the caller supplies it for each line, and zero leaves
    // the column empty.
    case Column::source:
      writeNonZero(source, out);
      break;
    case Column::model:
      out << "Vantor";
      break;
    case Column::src_peer:
      writeNonZero(e->src_peer(), out);
      break;
    case Column::dst_peer:
      writeNonZero(e->dst_peer(), out);
      break;
    case Column::relay_peer:
      writeNonZero(e->relay_peer(), out);
      break;
    case Column::src_hit:
      writeIp(e->src_hit(), out);
      break;
    case Column::dst_hit:
      writeIp(e->dst_hit(), out);
      break;
    case Column::relay_hit:
      writeIp(e->relay_hit(), out);
      break;
    case Column::src_ip:
      writeIp(e->src_ip(), out);
      break;
    case Column::dst_ip:
      writeIp(e->dst_ip(), out);
      break;
    case Column::nat_ip:
      writeIp(e->nat_ip(), out);
      break;
    case Column::src_device:
      writeNonZero(e->src_device(), out);
      break;
    case Column::dst_device:
      writeNonZero(e->dst_device(), out);
      break;
    case Column::user:
      writeText(e->user(), false, out);
      break;
    case Column::trg_user:
      writeText(e->trg_user(), false, out);
      break;
    case Column::hostname:
      writeText(e->hostname(), false, out);
      break;
    case Column::json:
      // JSON is quoted whatever it holds, so {"a":1} goes out as "{""a"":1}". The check for empty
      // comes first because writeText would otherwise print a pair of quotes for no content.
      if (!e->json().empty()) writeText(e->json(), true, out);
      break;
    case Column::misc:
      writeText(e->misc(), false, out);
      break;
    case Column::src_l4port:
      writeNonZero(e->src_l4port(), out);
      break;
    case Column::dst_l4port:
      writeNonZero(e->dst_l4port(), out);
      break;
    case Column::src_mac:
      writeMac(e->src_mac(), out);
      break;
    case Column::dst_mac:
      writeMac(e->dst_mac(), out);
      break;
    case Column::src_pg:
      writeNonZero(e->src_pg(), out);
      break;
    case Column::dst_pg:
      writeNonZero(e->dst_pg(), out);
      break;
  }
}

// release() gives up ownership, so the caller must delete the returned object.
JsonHash* Event::asJson(const VelomarEvent* e) {
  return M2ProtoMessage::jsonNodeFromProto(*e).release();
}

namespace {

// Flow times are milliseconds; a value from the wire that would overflow as
// microseconds is held at the limit.
long msecToUsec(int64_t msec) {
  // Dividing the limit first makes the test itself free of overflow. The bound is
  // 9223372036854775, so 1500 becomes 1500000, while 9223372036854776 is held at
  // 9223372036854775000.
  constexpr int64_t kBound = std::numeric_limits<int64_t>::max() / 1000;
  if (msec > kBound) return static_cast<long>(kBound * 1000);
  if (msec < -kBound) return static_cast<long>(-kBound * 1000);
  return static_cast<long>(msec * 1000);
}

}  // namespace

// The subtype is the flow state as text and the time is the flow's creation time. Addresses are
// copied in byte form as the flow carries them, without the parsing that set() does for text. The
// link ids go into the src_pg and dst_pg columns, cut to 32 bits. relay_peer is not filled, so it
// prints as an empty column.
PolicyEvent::PolicyEvent(const OverlayFlow& flow, VelomarEvent_Severity severity)
    : Event(VelomarEvent_Type_policy, M2ProtoMessage::overlayFlowState(flow.state()), severity,
            msecToUsec(flow.created_at())) {
  event->set_src_peer(flow.src_peer_id());
  event->set_dst_peer(flow.dst_peer_id());
  event->set_src_device(flow.src_device_id());
  event->set_dst_device(flow.dst_device_id());
  event->set_src_pg(static_cast<uint32_t>(flow.src_link_id()));
  event->set_dst_pg(static_cast<uint32_t>(flow.dst_link_id()));
  event->set_src_ip(flow.src_sock().ip());
  event->set_src_l4port(flow.src_sock().l4());
  event->set_dst_ip(flow.dst_sock().ip());
  event->set_dst_l4port(flow.dst_sock().l4());
  event->set_src_mac(flow.src_mac());
  event->set_dst_mac(flow.dst_mac());
}

PolicyEvent::~PolicyEvent() = default;

// Overwrites the flow state that the constructor stored as the subtype; the earlier text is not
// kept.
void PolicyEvent::setEvicted() {
  event->set_subtype("EVICTED");
}

// Stores the value without conversion, so it must already be in microseconds like the
// constructor's result: 1500 ms is passed as 1500000.
void PolicyEvent::updateTimestamp(long time) {
  event->set_timestamp(time);
}

// The time goes in as given, without the millisecond conversion that PolicyEvent makes. The
// message gets only the text of the state, as its subtype, so the enum value is kept beside it in
// the object.
TunnelEvent::TunnelEvent(long time, SAStat_State saState, long srcPeer, long dstPeer,
                         VelomarEvent_Severity severity)
    : Event(VelomarEvent_Type_tunnel, M2ProtoMessage::saStatState(saState), severity, time), state(saState) {
  event->set_src_peer(srcPeer);
  event->set_dst_peer(dstPeer);
}

TunnelEvent::~TunnelEvent() = default;

}  // namespace VLEvent
