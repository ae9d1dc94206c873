#!/bin/sh
echo "first complaint" >&2
printf 'Content-Type: text/plain\n\nok\n'
echo "second complaint" >&2
