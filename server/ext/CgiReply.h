// Answering a request from the output file of a CGI program that has ended.
#pragma once

#include "server/conn/RequestContext.h"
#include "server/dispatch/HandlerTable.h"
#include "server/ext/CgiSpool.h"

#include <string_view>

namespace sorvane {

// The most local redirects ("Location: /...") one request follows; one more is answered 500.
inline constexpr int kMaxLocalRedirects = 10;

// Answers from run.files.outputFile: 204 when the program wrote none, 500 when it is
// empty, unreadable or holds no header block; output that begins with "HTTP/1.0" or
// comes from an "nph-" script goes out as it stands; otherwise the header block becomes
// the reply's head, a remote location a 302, and a local one is served in its place (a
// URL dispatched again with `redispatch`, at most 10 deep in one request, or a file-system
// path). The access-log line says 200 whatever status the program gave. `commandLine` is
// for the trace.
void AnswerFromCgiOutput(RequestContext& context, SpoolRun& run, std::string_view commandLine, bool trace,
                         const Redispatch& redispatch);

// Serves a program's local location in its place: a URL ('/' first) dispatched again
// with GET by `redispatch`, at most 10 deep in one request (then 500), or a file-system
// path served as a document (a relative one from the program's folder).
void FollowLocalLocation(RequestContext& context, const std::string& location, std::string_view programPath,
                         const Redispatch& redispatch);

}  // namespace sorvane
