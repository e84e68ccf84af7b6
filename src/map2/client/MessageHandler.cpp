#include "map2/client/MessageHandler.h"

#include "vantor-common/qvl-basic/rpc/JsonMessage.h"

// The agent's dispatch and plug-in threads queue JSON messages.
template class MessageHandler<JsonMessage>;
