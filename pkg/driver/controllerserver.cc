#include "pkg/driver/controllerserver.h"

namespace driver {

ControllerServer* NewControllerServer(driver* d) { return new ControllerServer(d); }

}  // namespace driver
