// Operations of the M2Client feature and the defaults of its pluggable class.
#pragma once

#include "map2/feature/FeatureTypes.h"
#include "map2/feature/PluggableFeature.h"
#include "map2/feature/TimedFeatureInterface.h"

// Controls the client connection: connect, disconnect or reconnect with a reason code, and switch
// to a disconnected mode. By default each request is ignored and, as the methods return void, the
// caller gets no sign of it.
class M2ClientFeatureInterface {
 public:
  static const char* getName() { return "M2Client"; }

  virtual void connect() = 0;
  virtual void disconnect(unsigned int reason) = 0;
  virtual void reConnect(unsigned int reason) = 0;
  virtual void mapRpcControl(JsonRpcMessage* message) = 0;
  virtual void setDisconnectedMode(int mode) = 0;
  virtual void enterDisconnectedMode() = 0;
};

// Nothing from TimedFeatureInterface is overridden here, so a derived class inherits its timing
// behaviour unchanged and must define whatever it leaves pure.
class M2ClientFeaturePluggable : public M2ClientFeatureInterface,
                                 public TimedFeatureInterface,
                                 public PluggableFeature<M2ClientFeaturePluggable> {
 public:
  void connect() override {}
  void disconnect(unsigned int) override {}
  void reConnect(unsigned int) override {}
  void mapRpcControl(JsonRpcMessage*) override {}
  void setDisconnectedMode(int) override {}
  void enterDisconnectedMode() override {}

 protected:
  M2ClientFeaturePluggable() = default;
};
