// What a request's head says about its connection: whether the client asks to keep it
// for another request, and the HTTP/1.1 rules a kept connection answers by.
#pragma once

#include "server/http/RequestHead.h"

namespace sorvane {

// The request line names HTTP/1.1 or a later 1.x version ("HTTP/1.1", "HTTP/1.12").
bool IsHttp11OrLater(const RequestHead& request);

// The client asks to keep the connection after this request's answer: an HTTP/1.1 (or
// later 1.x) request without the Connection token "close", or an HTTP/1.0 request with
// the token "keep-alive" (and without "close"). A simple request, another protocol and
// a request with a body (a Content-length other than 0, or any Transfer-Encoding) never
// ask: the end of a body the answer did not read is not known here. Nor does a head
// whose extra headers overflowed (a dropped header may have said "close").
bool KeepAliveAsked(const RequestHead& request);

// An HTTP/1.1 (or later 1.x) request without a Host header. A head whose extra headers
// overflowed (some were dropped) is given the benefit of the doubt.
bool HostMissing(const RequestHead& request);

// An HTTP/1.1 (or later 1.x) request with "Expect: 100-continue".
bool ExpectsContinue(const RequestHead& request);

}  // namespace sorvane
