// The extensions' entries in the core's handler table.
#include "server/ext/Extensions.h"

#include "server/dispatch/HandlerTable.h"
#include "server/ext/CgiRun.h"
#include "server/ext/DirListingHandler.h"
#include "server/ext/ImageMapHandler.h"

namespace sorvane {

// Ties target kinds, folder listings and a start hook to the functions that serve them; the three
// CGI kinds share one function, so changing it affects all three.
void RegisterExtensions() {
    RegisterHandler(TargetKind::ImageMap, &ServeImageMap);
    RegisterHandler(TargetKind::WinCgi, &RunCgiRequest);
    RegisterHandler(TargetKind::Cgi, &RunCgiRequest);
    RegisterHandler(TargetKind::StdCgi, &RunCgiRequest);
    // The lambda adapts the signature: ServeDirectoryListing takes no Redispatch, so it is dropped
    // here.
    RegisterListingHandler([](RequestContext& context, const Redispatch&) { ServeDirectoryListing(context); });
    RegisterStartHook(&PrepareCgiRuns);
}

}  // namespace sorvane
