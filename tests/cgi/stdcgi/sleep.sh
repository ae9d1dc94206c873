#!/bin/sh
# Never answers; tells where its processes are.
sleep 300 &
echo $$ $! > "$PELORIN_TEST_PIDS.new"
mv "$PELORIN_TEST_PIDS.new" "$PELORIN_TEST_PIDS"
wait
