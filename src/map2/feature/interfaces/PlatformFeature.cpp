/*
 * Defines the Platform default that returns a new, default-constructed RawJson on each call and
 * never null.
 */
#include "map2/feature/interfaces/PlatformFeature.h"

#include "vantor-common/qvl-basic/json/JsonArray.h"
#include "vantor-common/qvl-basic/json/JsonHash.h"
#include "vantor-common/qvl-basic/json/JsonScalar.h"
#include "vantor-common/qvl-basic/json/RawJson.h"

RawJson* PlatformFeaturePluggable::getPlatformConfigJson() {
  return new RawJson();
}
