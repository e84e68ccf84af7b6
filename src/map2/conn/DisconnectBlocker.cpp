/*
 * Takes a hold on the process's current manager connection at construction and releases it by the
 * same key at destruction; without a current connection neither registers anything.
 */
#include "map2/conn/DisconnectBlocker.h"

#include "map2/conn/M2Connection.h"
#include "vantor-common/qvl-basic/time/timeutils.h"

DisconnectBlocker::DisconnectBlocker(const std::string& name, const std::string& id) {
  std::string suffix = id;
  if (suffix.empty()) standard_timestamp(suffix, current_time_usec1970(), true, '-');
  key_ = name + ":" + suffix;
  if (M2Connection* connection = M2Connection::current()) connection->blockDisconnect(key_);
}

DisconnectBlocker::~DisconnectBlocker() {
  if (M2Connection* connection = M2Connection::current()) connection->unblockDisconnect(key_);
}
