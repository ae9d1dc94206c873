#!/bin/sh
# Answers without reading its body, closes its standard output and runs on.
echo $$ > "$PELORIN_TEST_PIDS.new"
mv "$PELORIN_TEST_PIDS.new" "$PELORIN_TEST_PIDS"
printf 'Content-Type: text/plain\n\nnot read\n'
exec >&-
sleep 300
