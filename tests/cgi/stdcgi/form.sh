#!/bin/sh
# A shell CGI/1.1 program: the query and the posted form echoed back with a few variables.
printf 'Content-Type: text/plain\r\n\r\n'
echo "gateway=$GATEWAY_INTERFACE"
echo "method=$REQUEST_METHOD"
echo "query=$QUERY_STRING"
if [ "$REQUEST_METHOD" = POST ]; then
    echo "length=$CONTENT_LENGTH"
    echo "type=$CONTENT_TYPE"
    printf 'body='
    head -c "$CONTENT_LENGTH"
    echo
fi
