// The handlers dispatch hands a mapped request to beside static files, by target kind,
// registered at start by the extensions (the program does it before the server starts),
// and the object with which a handler serves a request again inside the server.
#pragma once

#include "server/conn/RequestContext.h"
#include "server/http/TargetKind.h"

namespace sorvane {

class Redispatch;

// Writes the whole response and its log line of a mapped request.
using Handler = void (*)(RequestContext& context, const Redispatch& redispatch);

// Serves a request again inside the server for the context's request head, a head the
// handler made for the new target (ScopedRequestHead): from URL mapping (an image map's
// local URL), or from the start of dispatch (a CGI program's local Location). Each restart runs one level deeper; a handler refuses to go on past its own
// bound of Depth(). The depth lives in the object, so nothing is kept per thread.
class Redispatch {
public:
    using Entry = void (*)(RequestContext& context, const Redispatch& redispatch);

    Redispatch(Entry fromMapping, Entry fromStart, int depth = 0)
        : fromMapping(fromMapping), fromStart(fromStart), depth(depth) {}

    // Restarts made so far for this request.
    int Depth() const { return depth; }

    void FromMapping(RequestContext& context) const { fromMapping(context, Deeper()); }
    void FromStart(RequestContext& context) const { fromStart(context, Deeper()); }

private:
    Redispatch Deeper() const { return Redispatch(fromMapping, fromStart, depth + 1); }

    Entry fromMapping;
    Entry fromStart;
    int depth;
};

// Registers the handler of a target kind (ImageMap, WinCgi, Cgi, StdCgi), or of folder
// listings. Called at start, before any worker runs; a later call for the same kind
// replaces the handler.
void RegisterHandler(TargetKind kind, Handler handler);
void RegisterListingHandler(Handler handler);
// Registers work to do once the server's settings are read, before it serves (the
// extensions' own start).
void RegisterStartHook(void (*hook)());

// The handler of a kind or of listings; nullptr when none is registered.
Handler HandlerOf(TargetKind kind);
Handler ListingHandler();
// Runs the start hooks in the order they were registered.
void RunStartHooks();

}  // namespace sorvane
