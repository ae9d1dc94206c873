// Request dispatch: the URL path is checked and folded, walked prefix by prefix through
// the tree's aliases and access checks to a file-system path and a target kind, and the
// request is handed to the handler of that kind.
#pragma once

#include "server/AccessChecks.h"
#include "server/HandlerTable.h"
#include "server/RequestContext.h"
#include "server/TargetKind.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane {

// The path part of the URL as the client sent it (before any decoding), taken from the
// request line by the parser's rules: the second blank-delimited token, cut at 255
// bytes, up to its first ";" or "?". A "#" ends the path too: what follows is a fragment,
// and `query` is cleared when the fragment began before it.
struct RawUrl {
    std::string_view path;
    bool fragmentBeforeQuery = false;
};
RawUrl RawUrlOfRequestLine(std::string_view requestLine);

// Decodes a raw path as the parser does ("+" is a blank, "%XY" a byte) into `out`.
// Returns false when the decoded path holds a NUL byte: such a path names one thing to
// the checks and another to the file system, and is refused.
bool DecodeUrlPath(std::string_view rawPath, char (&out)[kPathSize]);

// Folds a decoded URL path in place so that the checks and the file opened always see
// the same path: every "\" becomes "/", empty and "." segments go, and ".." removes
// itself and the segment before it (a ".." at the end leaves no slash: "/a/.." is empty).
// A trailing "/" or "/." keeps one trailing slash. Returns false when a ".." would climb
// above the root.
bool FoldUrlPath(char* path);

// Appends a decoded path to a URL being built: blank, '"', '#', '%', '<', '>', '?',
// DEL and the control bytes become "%" and two upper-case hex digits.
void AppendUrlEscaped(std::string& out, std::string_view path);

// Maps `urlPath` (changed in place: folded) into `physicalPath` and returns the mapping
// result; `trailingSlash` is set from the folded path. Runs the access checks of every
// prefix, the empty one (the root) first.
TargetKind MapPath(RequestContext& context, char (&physicalPath)[kPathSize],
                   char (&urlPath)[kPathSize], std::int32_t& trailingSlash,
                   AccessCheckState& access);

// Answers a GET, POST or HEAD request whose head has been read, restarts counted from 0.
void Dispatch(RequestContext& context);

// The same one restart deeper (a CGI program's local Location), and from URL mapping on
// with the request head as it stands (an image map's local URL); the method is unchanged.
// These are the entries of the Redispatch object that handlers get.
void Dispatch(RequestContext& context, const Redispatch& redispatch);
void DispatchFromMapping(RequestContext& context, const Redispatch& redispatch);

// The Redispatch of a request not restarted yet, with the two entries above.
Redispatch FirstRedispatch();

}  // namespace sorvane
