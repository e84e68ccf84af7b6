// Parses outside bytes as each manager message. Whatever parses must
// serialise to bytes that parse again into an equal message, and render as
// JSON without fault. Texts made valid by validUtf8 must always travel.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "FuzzSupport.h"
#include "proto/M2ProtoMessage.h"

namespace {

// Map entries sorted by key, so equal messages give equal bytes.
std::string deterministic(const google::protobuf::MessageLite& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!m.SerializeToCodedStream(&coded)) std::abort();
  }
  return out;
}

template <class M, bool kRender = true>
void roundTrip(const std::string& data) {
  M first;
  if (!first.ParseFromString(data)) return;
  const std::string wire = first.SerializeAsString();
  M second;
  if (!second.ParseFromString(wire)) std::abort();
  if (deterministic(first) != deterministic(second)) std::abort();
  if (second.ByteSizeLong() != wire.size()) std::abort();
  if constexpr (kRender) {
    auto node = M2ProtoMessage::jsonNodeFromProto(second);
    (void)node->toString();
  }
}

void validText(const std::string& data) {
  const std::string fixed = M2ProtoMessage::validUtf8(data);
  if (!M2ProtoMessage::isValidUtf8(fixed)) std::abort();
  if (M2ProtoMessage::isValidUtf8(data) != (fixed == data)) std::abort();
  TStat stat;
  stat.set_iface(fixed);
  TStat back;
  if (!back.ParseFromString(stat.SerializeAsString()) || back.iface() != fixed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogging();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  roundTrip<SAStats>(bytes);
  roundTrip<SAStat>(bytes);
  roundTrip<TStats>(bytes);
  roundTrip<TStat>(bytes);
  roundTrip<HealthMessages>(bytes);
  roundTrip<HealthMessage>(bytes);
  roundTrip<VantorData>(bytes);
  roundTrip<VantorDatum>(bytes);
  roundTrip<VantorDatumGateway, false>(bytes);
  roundTrip<ProtoL34Tuple>(bytes);
  roundTrip<ProtoIpCidr, false>(bytes);
  roundTrip<M2MessagePB>(bytes);
  roundTrip<VelomarEvents>(bytes);
  roundTrip<VelomarEvent>(bytes);
  roundTrip<DeviceDiscoveryInfos>(bytes);
  roundTrip<DeviceDiscoveryInfo>(bytes);
  roundTrip<OverlayFlows>(bytes);
  roundTrip<OverlayFlow>(bytes);
  roundTrip<OverlayFlowUpdate>(bytes);
  validText(bytes);
  return 0;
}
