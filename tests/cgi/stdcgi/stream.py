#!/usr/bin/python3
# Writes its first piece, waits until the client tells (through a file) that it has seen
# it, then writes the rest: 10 MiB in all, over about two seconds.
import os
import sys
import time

out = sys.stdout.buffer
out.write(b"Content-Type: application/octet-stream\n\n")
piece = bytes(range(256)) * 400   # 102400 bytes
out.write(piece)
out.flush()
go = os.environ["PELORIN_TEST_GO"]
deadline = time.monotonic() + 30
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.01)
for _ in range(101):
    out.write(piece)
    out.flush()
    time.sleep(0.02)
