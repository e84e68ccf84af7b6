// The JSON-RPC method "tmstat_query": the process's statistics context
// answers it (tmstat::Singleton::handleQuery).
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"
#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {
// Made before the binding, so the context outlives it: the method leaves
// the dispatcher before the context goes at exit.
[[maybe_unused]] tmstat::Singleton* const statisticsContext = tmstat::Singleton::getInstance();
}  // namespace

JsonRpcDispatcher::Binding __jsonRpcStaticBinding_tmstat_query("tmstat_query", [](JsonRpcMessage* m) {
  const tmstat::QueryReply r = tmstat::Singleton::getInstance()->handleQuery(m->getObjectValue("params"));
  if (r.code == 0)
    m->replyResult(r.text);
  else
    m->replyError(r.code, r.text);
});
