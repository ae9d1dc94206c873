// Answering an image-map request: the click is looked up in the map file named by
// physicalPath, and the region's URL is served inside the server or sent as a redirect.
#pragma once

#include "server/conn/RequestContext.h"
#include "server/dispatch/HandlerTable.h"

namespace sorvane {

// A region's local URL starts the request again from URL mapping at most this many times
// in one request; one more (a map that leads to itself) is answered 500.
inline constexpr int kMaxMapRedispatch = 10;

// Evaluates the map file `context.mapping.physicalPath` for the click in the request's query:
// no valid click point gives 400; a file that cannot be opened or read gives 500 (event
// MSG_IMAGEMAP_OPEN_FAILED with the C library's error text); a point without y, or a line with more
// than 100 points, gives 500 (event MSG_IMAGEMAP_BAD_POINT with the file's path). A URL beginning
// with "/" is served by `redispatch` from URL mapping as if it had been requested (500
// once kMaxMapRedispatch restarts are made): its path, decoded, becomes urlPath and its
// own query (or none: the click's is dropped) the queryString of a new request head made
// for it; the original head is left as it is. Any other URL is sent as a 302 redirect, unchanged.
// No region and no default: no reply.
void ServeImageMap(RequestContext& context, const Redispatch& redispatch);

}  // namespace sorvane
