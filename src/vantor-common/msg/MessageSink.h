// A receiver of owned messages, known to the sender only by this face: the
// agent's message handlers are sinks, and the common writers hold one that
// the receiving side registers at start-up.
#pragma once

template <class T>
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Takes ownership; a null message is ignored.
  virtual void addMessage(T* message) = 0;
};
