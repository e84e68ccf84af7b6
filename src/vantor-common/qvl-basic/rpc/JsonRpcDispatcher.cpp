/*
 * Maps method names to bindings in one process-wide object and runs the handler for each message.
 * A Binding enters the map in its constructor and leaves it in its destructor, so the map's
 * borrowed pointers stay valid. dispatchMessage() looks up the name, counts the call and copies
 * the handler under mutex_, then runs the copy without the lock. Statistics rows come from
 * publishBindings() or, for a binding still without one, from its next dispatch.
 */
#include "vantor-common/qvl-basic/rpc/JsonRpcDispatcher.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include "vantor-common/qvl-basic/rpc/JsonRpcMessage.h"
#include "vantor-common/qvl-basic/rpc/RpcLog.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_singleton.h"

namespace {

// The codes JSON-RPC 2.0 defines for an unknown method and an internal error.
constexpr int kMethodNotFound = -32601;
constexpr int kInternalError = -32603;

// Sizes and offsets must follow the layout of Stats: 48 bytes of name at 0 and 8 of counter at 48,
// 56 in all.
const tmcol kStatsCols[] = {
    {"name", 48, 0, TMCOL_TYPE_TEXT, TMCOL_RULE_KEY},
    {"tot_calls", 8, 48, TMCOL_TYPE_UNSIGNED, TMCOL_RULE_SUM},
    {nullptr, 0, 0, 0, TMCOL_RULE_END},
};

// Both are constant-initialised, so bindings made by static initialisers of
// any unit find them ready.
std::atomic<JsonRpcDispatcher*> instance{nullptr};
qvl::Mutex instanceMutex;

}  // namespace

JsonRpcDispatcher::Binding::Stats::Stats(const std::string& method) : tot_calls(0) {
  memset(name, 0, sizeof name);
  memcpy(name, method.data(), std::min(method.size(), sizeof name));
}

const tmcol* JsonRpcDispatcher::Binding::Stats::cols() {
  return kStatsCols;
}

JsonRpcDispatcher::Binding::Binding(const std::string& method, Handler handler)
    : method_(method), handler_(std::move(handler)) {
  // Comes after the members are initialised, because bindHandler() reads method_ and other threads
  // may dispatch to the binding from then on.
  JsonRpcDispatcher::getInstance()->bindHandler(this);
}

JsonRpcDispatcher::Binding::~Binding() {
  JsonRpcDispatcher::getInstance()->unbind(this);
}

JsonRpcDispatcher* JsonRpcDispatcher::getInstance() {
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the finished object.
  JsonRpcDispatcher* d = instance.load(std::memory_order_acquire);
  if (d != nullptr) return d;
  qvl::ScopedLock lock(instanceMutex);
  // Another thread may have made the object while this one waited for the lock.
  d = instance.load(std::memory_order_relaxed);
  if (d == nullptr) {
    // Never deleted, so static bindings destroyed at exit can still call unbind() on it.
    d = new JsonRpcDispatcher();
    instance.store(d, std::memory_order_release);
  }
  return d;
}

void JsonRpcDispatcher::bindHandler(Binding* binding) {
  qvl::ScopedLock lock(mutex_);
  // emplace keeps the first entry. A refused binding gets no calls, even after the first one is
  // gone.
  if (!bindings_.emplace(binding->method_, binding).second) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcDispatcher: method already bound")
        .add("method", binding->method_);
    return;
  }
  QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_DEBUG, "JsonRpcDispatcher: method bound")
      .add("method", binding->method_);
}

// Owners that go away (at exit, or before) must not leave a pointer behind.
void JsonRpcDispatcher::unbind(Binding* binding) {
  qvl::ScopedLock lock(mutex_);
  auto it = bindings_.find(binding->method_);
  // The pointer is compared because a refused duplicate has the same name and must not remove the
  // winner.
  if (it != bindings_.end() && it->second == binding) bindings_.erase(it);
  binding->row_.drop();
}

void JsonRpcDispatcher::publishBindings() {
  qvl::ScopedLock lock(mutex_);
  publishLocked();
}

void JsonRpcDispatcher::publishLocked() {
  if (table_ != nullptr)
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_WARN,
            "JsonRpcDispatcher::publishBindings late method binding published");
  else
    table_ = new tmstat::table<Binding::Stats>(tmstat::Singleton::getSegment(), "jsonrpc_handler",
                                               Binding::Stats::cols());
  for (auto& [name, binding] : bindings_) {
    // Existing rows keep their counts, so publishing again only adds the missing ones.
    if (binding->row_) continue;
    const Binding::Stats initial(name);
    binding->row_ = tmstat::row<Binding::Stats>(*table_, &initial);
  }
}

void JsonRpcDispatcher::dispatchMessage(JsonRpcMessage* message) {
  const std::string method = message->getMessageMethod();
  Binding::Handler handler;
  bool found = false;
  {
    // The lock ends with this block, so a handler may itself create or destroy bindings, which
    // take mutex_.
    qvl::ScopedLock lock(mutex_);
    auto it = bindings_.find(method);
    if (it != bindings_.end()) {
      found = true;
      Binding* binding = it->second;
      if (!binding->row_) {
        // Statistics are not worth failing the call for.
        try {
          publishLocked();
        } catch (const std::exception& e) {
          QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcDispatcher: statistics row failed")
              .add("method", method)
              .add("error", e.what());
        }
      }
      // The row is still missing if publishing failed; the call then runs uncounted.
      if (binding->row_) binding->row_->tot_calls++;
      // A copy: the binding may be destroyed while its handler runs.
      handler = binding->handler_;
    }
  }
  if (!found) {
    message->replyError(kMethodNotFound, "method not found");
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcDispatcher: received unknown method")
        .add("method", method)
        .add("msg", message->toString());
    delete message;
    return;
  }
  // Exceptions stop here, so the server thread goes on and the message is still deleted below.
  try {
    handler(message);
  } catch (const std::exception& e) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcDispatcher: handler failed")
        .add("method", method)
        .add("error", e.what());
    message->replyError(kInternalError, "internal error");
  } catch (...) {
    QVL_LOG(qvl_rpc::logSource(), QVL_LOGLEVEL_ERROR, "JsonRpcDispatcher: handler failed")
        .add("method", method);
    message->replyError(kInternalError, "internal error");
  }
  // Handlers must neither delete the message nor keep its pointer after they return.
  delete message;
}
