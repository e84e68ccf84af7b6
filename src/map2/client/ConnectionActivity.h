// Stand-in for the manager connection's activity record, which it calls
// when a session renewal is answered. The connection keeps no such record
// yet, so this records nothing; the connection unit replaces the body.
#pragma once

#include <string>

namespace M2ConnectionActivity {
constexpr int kSessionRenewed = 1;

void externalizeActivity(int activity, const std::string& msgId);
}  // namespace M2ConnectionActivity
