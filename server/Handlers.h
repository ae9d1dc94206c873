// The handlers that dispatch hands a request to beside static files: directory listings,
// image maps and CGI programs. Each takes the mapped request (physicalPath, urlPath,
// targetKind and, for listings, dirListSettings) and writes the whole response and its
// log line.
#pragma once

#include "server/RequestContext.h"

namespace sorvane {

// A directory without an index document (trailingSlash is 1, dirListSettings is read).
void ServeDirectoryListing(RequestContext& context);

// A request under an Image alias: physicalPath names the map file.
void ServeImageMap(RequestContext& context);

// A request under a CGI (targetKind 6) or WinCGI (targetKind 5) alias: physicalPath
// names the program.
void RunCgiRequest(RequestContext& context);

}  // namespace sorvane
