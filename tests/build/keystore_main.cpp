// Exits 0 when the file keystore, registered only by a static initialiser of
// a unit nothing references, is known to the factory.
#include <cstdio>
#include <memory>

#include "vantor-common/qvl-basic/crypto/Keystore.h"

int main() {
  std::unique_ptr<Keystore> ks(KeystoreFactory::getSpecificKeystore("file"));
  std::printf("file keystore %s\n", ks ? "registered" : "missing");
  return ks && ks->isAvailable() ? 0 : 1;
}
