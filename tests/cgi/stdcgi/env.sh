#!/bin/sh
# Every variable of the program's environment, and its arguments.
printf 'Content-Type: text/plain\n\n'
env
for word in "$@"; do echo "arg=$word"; done
