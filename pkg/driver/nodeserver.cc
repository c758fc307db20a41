#include "pkg/driver/nodeserver.h"

namespace driver {

NodeServer* NewNodeServer(driver* d) { return new NodeServer(d); }

}  // namespace driver
