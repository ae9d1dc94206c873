// The server's extensions (CGI runs, image maps, folder listings) made known to the core:
// the program calls this once, before the server starts.
#pragma once

namespace sorvane {

// Registers the handlers of the CGI, WinCGI, StdCGI and Image alias kinds and of folder
// listings, and the CGI runs' start (the spool folder readied) as a start hook.
void RegisterExtensions();

}  // namespace sorvane
