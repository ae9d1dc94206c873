// Request dispatch: the URL path is checked and folded, walked prefix by prefix through
// the tree's aliases and access checks to a file-system path and a target kind, and the
// request is handed to the handler of that kind.
#pragma once

#include "server/conn/RequestContext.h"
#include "server/dispatch/AccessChecks.h"
#include "server/dispatch/HandlerTable.h"
#include "server/http/TargetKind.h"
#include "server/http/Url.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane {

// Maps the decoded URL path `urlPath` of the context's tree into `mapping`: the path
// folded, the file-system path (or a redirect's URL), the trailing slash of the folded
// path and the target kind, which is also returned. Runs the access checks of every
// prefix, the empty one (the root) first, for the context's request and client; the
// request head is left as it is.
TargetKind MapPath(RequestContext& context, std::string_view urlPath, Mapping& mapping,
                   AccessCheckState& access);

// Answers a GET, POST or HEAD request whose head has been read, restarts counted from 0.
void Dispatch(RequestContext& context);

// The same one restart deeper (a CGI program's local Location), and from URL mapping on
// (an image map's local URL), each for the context's request head, which the handler
// that restarts makes for the new target; the method is unchanged.
// These are the entries of the Redispatch object that handlers get.
void Dispatch(RequestContext& context, const Redispatch& redispatch);
void DispatchFromMapping(RequestContext& context, const Redispatch& redispatch);

// The Redispatch of a request not restarted yet, with the two entries above.
Redispatch FirstRedispatch();

}  // namespace sorvane
