#!/bin/sh
# The body sent back as it is.
printf 'Content-Type: application/octet-stream\n\n'
exec cat
