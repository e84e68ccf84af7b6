// Features for tests that live until the process exits, as the agent's do.
#pragma once

namespace velomar::test {

// Made, registered and enabled on first use, never destroyed: threads the
// agent started may still call them while static objects go.
template <class T>
T& feature() {
  static T* f = [] {
    auto* made = new T;
    made->setRegistred();
    return made;
  }();
  return *f;
}

}  // namespace velomar::test
