// The entity headers of a successful response as a handler sets them, before the header
// block is written (Responses.h).
#pragma once

#include "server/http/Fields.h"
#include "server/http/RequestHead.h"

#include <array>
#include <cstdint>

namespace sorvane {

struct ResponseHead {
    char contentType[kPathSize];         // Content-type; empty: none
    std::int32_t contentLength = 0;      // Content-length; 0: none
    char contentEncoding[kPathSize];     // Content-encoding; empty: none
    char lastModified[kDateTextSize];    // Last-modified; empty: none

    // Headers of a CGI reply written after the entity headers.
    std::int32_t extraHeaderCount = 0;
    std::array<ExtraHeader, kMaxExtraHeaders> extraHeaders;

    ResponseHead() { Clear(); }
    // Empties every field; the extra headers' strings keep their capacity.
    void Clear() {
        contentType[0] = contentEncoding[0] = lastModified[0] = '\0';
        contentLength = 0;
        extraHeaderCount = 0;
    }
};

}  // namespace sorvane
