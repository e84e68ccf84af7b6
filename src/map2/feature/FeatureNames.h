// The feature definitions' capability names: the one list, kept in the base
// library for the device utilities and exported here for the agent.
#pragma once

#include <array>

#include "vantor-common/qvl-basic/device/FeatureNames.h"

using feature_names::builtinCapabilityNames;

// Capabilities of diagnostics this build does not carry out: the manager's
// requests behind them get an error status for their key
// (features/SupportFeature.cpp: "check_sas", "http_req", "tcp_open",
// "tmstat_query", "trace_route", "ifdump"), a packet capture
// ("pcap_capture") runs nothing, and there is no support bundle. The
// description the manager gets leaves them out: it would offer what can
// only fail.
inline constexpr std::array<const char*, 8> refusedDiagnosticCapabilities = {
    "diag_check_sas", "diag_http",    "diag_pcap",    "diag_tcp",
    "diag_tmstat",    "diag_tracert", "pcap_snaplen", "support_bundle",
};
