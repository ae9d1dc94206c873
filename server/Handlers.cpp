// The handlers of Handlers.h are defined in server/ext/: listings, image maps and CGI runs
// (CgiRun.cpp).
#include "server/Handlers.h"

#include "server/Responses.h"

namespace sorvane {

}  // namespace sorvane
