#!/bin/sh
# A small CGI program: the server names the file for the reply in OUTPUT_FILE.
out="${OUTPUT_FILE:-/dev/stdout}"
{
    printf 'Content-type: text/plain\r\n\r\n'
    printf 'Hello from the Pelorin sample CGI program.\n'
    printf 'Request method: %s\n' "${REQUEST_METHOD:-unknown}"
    printf 'Server time: %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
} > "$out"
