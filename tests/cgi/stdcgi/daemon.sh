#!/bin/sh
# Answers, leaving behind a process that holds its standard output.
printf 'Content-Type: text/plain\n\ndone\n'
sleep 300 &
echo $! > "$PELORIN_TEST_PIDS.new"
mv "$PELORIN_TEST_PIDS.new" "$PELORIN_TEST_PIDS"
