// What a request's URL path maps to: the handler that answers it, or the refusal.
#pragma once

#include <cstdint>

namespace sorvane {

// The result of mapping a URL path. The numbers are those of the tree's alias types and
// of the short replies the refusals become.
enum class TargetKind : std::int32_t {
    Failed = -1,       // the mapping failed: 500
    File = 1,          // under the root or a Standard alias
    NotMapped = 2,     // the URL has not been mapped yet
    Redirect = 3,      // physicalPath holds the URL
    ImageMap = 4,
    WinCgi = 5,
    Cgi = 6,
    StdCgi = 7,        // a CGI/1.1 program on pipes
    AboveRoot = 1005,  // 400
    Login = 1007,      // 401
    Refused = 1008,    // 403
};

}  // namespace sorvane
