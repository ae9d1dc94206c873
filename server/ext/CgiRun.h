// Running a CGI program for a request: finding the program in the mapped path, choosing
// its command, spooling the request, starting and waiting for the process, and answering
// from its output file. RunCgiRequest is the handler of the three CGI alias kinds.
#pragma once

#include "server/conn/RequestContext.h"
#include "server/dispatch/HandlerTable.h"
#include "server/ext/CgiProgram.h"

namespace sorvane {

// Readies CGI runs when the server starts: the spool folder cleared of what a killed
// server left (its programs included), the filter of the programs built. A failure is
// reported as an event; runs are then refused (the filter) or go on (the folder).
void PrepareCgiRuns();

// Splits physicalPath into the program file and the extra path after it: the extra path
// goes in front of the request's query into the mapping's programQuery (every '\' of
// them as '/'), and leaves physicalPath and the end of the mapping's urlPath. Returns 0,
// or -1 after answering 404 (no such file, or a folder).
int LocateCgiProgram(RequestContext& context);

// Runs the program with the chosen command and answers the request from its output. The
// reply (or an error reply) has been sent when it returns, except when the task's abort
// signal cut the connection: then the program was killed with its process group and
// context.connection.io.aborted is set.
void ExecuteCgi(RequestContext& context, const CgiCommand& command, const Redispatch& redispatch);

// A request under a CGI, WinCGI or StdCGI alias: physicalPath names the program. A local
// Location of its reply is served again through `redispatch`.
void RunCgiRequest(RequestContext& context, const Redispatch& redispatch);

}  // namespace sorvane
