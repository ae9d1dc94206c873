#!/usr/bin/python3
# Writes a megabyte of its answer before it reads its body, then the body's checksum.
import hashlib
import os
import sys

out = sys.stdout.buffer
out.write(b"Content-Type: application/octet-stream\n\n")
out.write(b"a" * (1 << 20))
out.flush()
body = sys.stdin.buffer.read(int(os.environ["CONTENT_LENGTH"]))
out.write(b"\n" + hashlib.sha256(body).hexdigest().encode() + b"\n")
