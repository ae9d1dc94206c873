#!/usr/bin/python3
# A Python CGI/1.1 program: the fields of a GET query or a POSTed form, decoded.
import os
import sys
import urllib.parse

if os.environ["REQUEST_METHOD"] == "POST":
    data = sys.stdin.buffer.read(int(os.environ["CONTENT_LENGTH"])).decode()
else:
    data = os.environ["QUERY_STRING"]
fields = urllib.parse.parse_qs(data)
sys.stdout.write("Status: 201 Made\r\nContent-Type: text/plain\r\nX-Program: python\r\n\r\n")
for name in sorted(fields):
    sys.stdout.write("%s=%s\n" % (name, ",".join(fields[name])))
