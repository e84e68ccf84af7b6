// Mix-in of the link-manager monitor's pluggable class; nothing calls it.
#pragma once

class SystemChangesNotifierInterface {
 protected:
  ~SystemChangesNotifierInterface() = default;
};
