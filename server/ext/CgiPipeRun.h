// Running a CGI/1.1 program: the request body on its standard input, its answer read from
// its standard output and sent on as it comes, its standard error into the error log.
#pragma once

#include "server/conn/RequestContext.h"
#include "server/dispatch/HandlerTable.h"
#include "server/ext/CgiProgram.h"

namespace sorvane {

// Runs the located program with the chosen command and answers the request from what it
// writes. The reply (or an error reply) has been sent when it returns, except when the
// connection was cut (context.connection.io.aborted). The program and its process group are killed
// when its standard output ends, when it ends, at the time-out and when the client goes;
// a reply that had not begun by then is 500. The reply's head waits up to 100 ms and 64 KiB
// of body, so that a program that ends meanwhile has its reply's length told.
void ExecuteStandardCgi(RequestContext& context, const CgiCommand& command, const Redispatch& redispatch);

}  // namespace sorvane
