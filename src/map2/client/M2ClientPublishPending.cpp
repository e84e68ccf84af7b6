// The publications the session start and the factory reset make, in their
// least form until the client's publishing unit lands: that unit replaces
// this file.
#include "map2/client/M2Client.h"
#include "map2/conn/M2Connection.h"
#include "map2/conn/M2Message.h"
#include "map2/conn/M2Utils.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"

void M2Client::publishVantorClearCert() {}

void M2Client::publishVantorInfo() {}

bool M2Client::publishFactoryReset(bool wait) {
  if (connection == nullptr) return false;
  auto* data = new JsonHash;
  data->add("factory_reset", new JsonHash);
  auto* payload = new JsonHash;
  payload->add("channel", M2Utils::makeVantorChannel("yrd_publish"));
  payload->add("data", data);
  auto* message = new M2Message(M2_PUBLISH, connection->getSessionId(), payload, M2_SUCCESS);
  // Waiting, the manager's answer decides; otherwise being queued does.
  return wait ? connection->sendM2(message, QVL_M2_TRACK_REPLY | QVL_M2_SEND_BLOCKING, 3)
              : connection->sendM2(message, QVL_M2_TRACK_REPLY, 0);
}
