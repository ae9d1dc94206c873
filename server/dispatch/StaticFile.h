// Sending a static document: its MIME type and encoding, the conditional GET, the header
// block, the body straight from the file with sendfile(2), and the access-log line.
#pragma once

#include "platform/UniqueFd.h"
#include "server/conn/RequestContext.h"
#include "server/http/Dates.h"
#include "server/http/TextUtil.h"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

namespace sorvane {

// The extension of a path for the MIME lookup: from its last "." on when that dot comes
// after the last "/", else empty ("/a/README" and "/a.d/README" have none).
std::string_view FileExtension(std::string_view path);

// True when the request's If-Modified-Since text parses and the file's time (GMT) is not
// later than it, to the second: the client's copy is current. A text that does not parse
// never counts.
bool IsNotModifiedSince(const char* ifModifiedSince, const SystemTime& fileTime);

// Sends the file named by physicalPath (the request is mapped and has no trailing slash).
// Only a regular file is sent; anything else (a folder, FIFO, socket or device) is
// answered 403 without ever blocking on it. Writes the response and its log line; a
// client that goes away during the body leaves neither a response nor a log line.
void SendFile(RequestContext& context);

// The same for a document the caller has opened already (O_NONBLOCK) and looked at.
void SendOpenedFile(RequestContext& context, platform::UniqueFd file, const struct stat& status);

// The same for a document whose body the document cache kept; status is the path's.
void SendKeptFile(RequestContext& context, std::string_view body, const struct stat& status);

}  // namespace sorvane
