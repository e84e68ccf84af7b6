// Event records: one VelomarEvent message with typed columns, rendered as a
// CSV line or a JSON object.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "proto/m2_message_pb.pb.h"

class IPAddress;
class JsonHash;
class MACAddress;

namespace VLEvent {

enum Column : int {
  timestamp = 0,
  severity,
  type,
  subtype,
  product,
  source,
  model,
  src_peer,
  dst_peer,
  relay_peer,
  src_hit,
  dst_hit,
  relay_hit,
  src_ip,
  dst_ip,
  nat_ip,
  src_device,
  dst_device,
  user,
  trg_user,
  hostname,
  json,
  misc,
  src_l4port,
  dst_l4port,
  src_mac,
  dst_mac,
  src_pg,
  dst_pg,
};

// Which setter may fill a column.
enum ColumnType : int { Text = 0, Number = 1, IPAddr = 2, MACAddr = 3, Fixed = 4 };

// The kind of a column; columns outside the table count as fixed.
ColumnType columnType(Column column);

class Event {
 public:
  Event(VelomarEvent_Type type, const std::string& subtype, VelomarEvent_Severity severity, long timestamp);
  // Takes ownership.
  explicit Event(VelomarEvent* event);
  Event(const Event& other);
  Event& operator=(const Event& other);
  virtual ~Event();

  // A value of the wrong kind is logged and changes nothing; text that is no
  // address leaves an address column unchanged, silently.
  Event& set(Column column, const std::string& value);
  Event& set(Column column, long value);
  Event& set(Column column, const IPAddress& value);
  Event& set(Column column, const MACAddress& value);

  long timestamp() const;
  std::string subtype() const;

  virtual void toCSV(long source, std::ostream& out) const;
  // A new object; the caller owns it.
  JsonHash* asJson() const;

  static std::string columnName(Column column);
  static void printHeader(std::ostream& out);
  static void toCSV(const VelomarEvent* event, long source, std::ostream& out);
  static void printColumn(const VelomarEvent* event, Column column, long source, std::ostream& out);
  static JsonHash* asJson(const VelomarEvent* event);

  // Never null while the record lives; the telemetry feature takes the
  // message over with release() before it deletes the record.
  std::unique_ptr<VelomarEvent> event;
};

// A policy decision on an overlay flow.
class PolicyEvent : public Event {
 public:
  PolicyEvent(const OverlayFlow& flow, VelomarEvent_Severity severity);
  ~PolicyEvent() override;

  void setEvicted();
  void updateTimestamp(long timestamp);
};

// A security association's change of state.
class TunnelEvent : public Event {
 public:
  TunnelEvent(long timestamp, SAStat_State state, long srcPeer, long dstPeer, VelomarEvent_Severity severity);
  ~TunnelEvent() override;

  SAStat_State state;
};

}  // namespace VLEvent
