// Method names to handlers. A Binding enters itself into the process's
// dispatcher when it is made and leaves it when it is destroyed; the first
// binding of a name wins. Handlers run on the server thread and each call is
// counted in the statistics table "jsonrpc_handler".
//
// A static binding is a global object named __jsonRpcStaticBinding_<method>
// in the handler's own unit; a member binding is built in its owner's
// constructor with a handler that calls the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "vantor-common/qvl-basic/core/Mutex.h"
#include "vantor-common/qvl-basic/tmstat/tmstat_classes.h"

class JsonRpcMessage;

class JsonRpcDispatcher {
 public:
  class Binding {
   public:
    using Handler = std::function<void(JsonRpcMessage*)>;

    // One row of "jsonrpc_handler".
    struct Stats {
      char name[48];  // the first 48 bytes of the method, zero-filled, maybe without a NUL
      uint64_t tot_calls;

      explicit Stats(const std::string& method);
      static const tmcol* cols();
    };

    Binding(const std::string& method, Handler handler);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    const std::string& getMethod() const { return method_; }

   private:
    friend class JsonRpcDispatcher;
    std::string method_;
    Handler handler_;
    tmstat::row<Stats> row_;  // under the dispatcher's mutex_
  };

  static JsonRpcDispatcher* getInstance();

  // Refused (and logged) when the name is taken.
  void bindHandler(Binding* binding);
  // Runs the bound handler, or answers "method not found"; a handler that
  // throws is answered with an internal error. Deletes the message.
  void dispatchMessage(JsonRpcMessage* message);
  // Makes the table once and a row for every binding without one.
  void publishBindings();

 private:
  JsonRpcDispatcher() = default;
  void publishLocked() REQUIRES(mutex_);
  void unbind(Binding* binding) EXCLUDES(mutex_);

  std::map<std::string, Binding*> bindings_ GUARDED_BY(mutex_);  // not owned
  tmstat::table<Binding::Stats>* table_ GUARDED_BY(mutex_) = nullptr;
  // Also guards each binding's row_; handlers run without it.
  qvl::Mutex mutex_;
};

static_assert(sizeof(JsonRpcDispatcher::Binding::Stats) == 56);
