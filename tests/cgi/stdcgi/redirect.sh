#!/bin/sh
case "$QUERY_STRING" in
local) printf 'Location: /page.htm\n\n' ;;
loop) printf 'Location: /bin/redirect.sh?loop\n\n' ;;
*) printf 'Location: http://elsewhere.test/x\n\n' ;;
esac
