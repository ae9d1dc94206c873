// The steps that every CGI flavour's run shares: the trace option, the request's facts,
// PATH_TRANSLATED, the server's environment and the request body in the content file.
#pragma once

#include "platform/Win32Types.h"
#include "server/conn/RequestContext.h"
#include "server/ext/CgiEnvironment.h"
#include "server/ext/CgiSpool.h"

#include <string>
#include <vector>

namespace sorvane {

// The CGI trace option of DebugMask: every spool file stays, every step is traced.
bool TraceOn();

// An argument vector as one line, for traces.
std::string CommandLineText(const std::vector<std::string>& argv);

// An errno value for a Win32 code of the process layer.
int ErrnoOfWin32(platform::LONG error);

// PATH_TRANSLATED: the path info mapped as a URL of the tree. False when it maps to
// nothing.
bool TranslatePathInfo(RequestContext& context, const std::string& pathInfo, std::string& translated);

// What the interface data tell of the request, from the context and the settings.
CgiRequestFacts GatherFacts(RequestContext& context, const SpoolFiles& files, bool isPost, bool trace);

// The server process's own environment, "NAME=value" entries.
std::vector<std::string> ServerEnvironment();

// The request body into files.contentFile. True when it is there whole; otherwise the
// request has been answered (400 or 500) or dropped, and logged.
bool SpoolBody(RequestContext& context, const SpoolFiles& files);

}  // namespace sorvane
