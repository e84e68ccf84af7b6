/*
 * Keeps one process-wide atomic pointer to the link in force; while it is null, mainConnection()
 * hands out a constant unwired link, so its callers get a reference in either case.
 */
#include "map2/conn/MainConnectionLink.h"

#include <atomic>

namespace M2 {

namespace {

class UnwiredConnection final : public MainConnectionLink {
 public:
  UnderlaySources getSSourceAddrInfo() const override { return {}; }
  bool isShutDown() const override { return false; }
  bool isConnected() const override { return true; }
};

const UnwiredConnection unwired;
std::atomic<const MainConnectionLink*> installed{nullptr};

}  // namespace

const MainConnectionLink& mainConnection() {
  // Loaded once, so the null test and the dereference see the same pointer even when another
  // thread stores a new one in between.
  const MainConnectionLink* link = installed.load();
  return link != nullptr ? *link : unwired;
}

void setMainConnection(const MainConnectionLink* link) {
  installed.store(link);
}

}  // namespace M2
