// Where a request's URL path led: the file-system path (or the URL of a redirect) and
// the kind of target that answers it.
#pragma once

#include "server/http/Fields.h"
#include "server/http/TargetKind.h"

#include <cstdint>

namespace sorvane {

struct Mapping {
    char physicalPath[kPathSize];        // file-system path, or the URL of a redirect
    TargetKind targetKind = TargetKind::NotMapped;
    std::int32_t trailingSlash = 0;      // the request path ends in "/"

    Mapping() { Clear(); }
    void Clear() {
        physicalPath[0] = '\0';
        targetKind = TargetKind::NotMapped;
        trailingSlash = 0;
    }
};

}  // namespace sorvane
