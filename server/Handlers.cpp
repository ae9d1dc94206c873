// Stand-ins for the listing and image-map handlers until they are built: each answers
// "not found", so that nothing under them is ever sent as a plain file. CGI runs are in
// server/ext/CgiRun.cpp.
#include "server/Handlers.h"

#include "server/Responses.h"

namespace sorvane {

void ServeDirectoryListing(RequestContext& context) { WriteShortResponse(context, kKindNotFound); }

void ServeImageMap(RequestContext& context) { WriteShortResponse(context, kKindNotFound); }

}  // namespace sorvane
