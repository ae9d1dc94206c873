#!/usr/bin/env python3
"""Writes an access log in the server's own format (CR LF lines) with N lines:
make_access_log.py FILE [N]. Dates run over three months, sizes and times vary."""
import random
import sys

path = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
rng = random.Random(7)
pages = ["/", "/index.html", "/docs/manual/chapter%d.html", "/images/photo%d.jpg", "/cgi-bin/search?q=term%d",
         "/downloads/pelorin-%d.tar.gz", "/missing/page%d"]
statuses = [200] * 14 + [304, 304, 302, 404, 401, 500]
trees = ["Sample site", "Intranet", "Downloads"]
with open(path, "wb") as out:
    second = 0
    for i in range(count):
        second += rng.randint(0, 8)
        day = 1 + (second // 86400) % 28
        month = 10 + (second // (86400 * 28)) % 3
        hh, mm, ss = (second // 3600) % 24, (second // 60) % 60, second % 60
        page = rng.choice(pages)
        if "%d" in page:
            page = page % rng.randint(1, 5000)
        status = rng.choice(statuses)
        size = 0 if status in (304, 302) else rng.randint(120, 2000000)
        elapsed = "-" if rng.random() < 0.2 else "%d.%03d" % (rng.randint(0, 3), rng.randint(0, 999))
        client = "10.%d.%d.%d" % (rng.randint(0, 255), rng.randint(0, 255), rng.randint(1, 254))
        user = "-" if rng.random() < 0.9 else "user%d" % rng.randint(1, 50)
        line = '%s - %s [%02d/%02d/2026:%02d:%02d:%02d +0000] "GET %s HTTP/1.0" %d %d %s "%s"\r\n' % (
            client, user, day, month, hh, mm, ss, page, status, size, elapsed, rng.choice(trees))
        out.write(line.encode("latin-1"))
