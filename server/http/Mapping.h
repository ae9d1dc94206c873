// Where a request's URL path led: the path as mapping folded it, the file-system path (or
// the URL of a redirect) and the kind of target that answers it.
#pragma once

#include "server/http/Fields.h"
#include "server/http/TargetKind.h"

#include <cstdint>

namespace sorvane {

struct Mapping {
    char urlPath[kPathSize];             // the URL path as folded (FoldUrlPath in Url.h),
                                         // less a CGI program's extra path
    char physicalPath[kPathSize];        // file-system path, or the URL of a redirect
    TargetKind targetKind = TargetKind::NotMapped;
    std::int32_t trailingSlash = 0;      // the request path ends in "/"
    // A CGI program's extra path followed by the request's query, every "\" of them as
    // "/", as the program takes its query; empty: no extra path (the request's query).
    char programQuery[kPathSize];

    Mapping() { Clear(); }
    void Clear() {
        urlPath[0] = physicalPath[0] = programQuery[0] = '\0';
        targetKind = TargetKind::NotMapped;
        trailingSlash = 0;
    }
};

}  // namespace sorvane
