#!/bin/sh
# Writes its whole reply itself, status line included.
printf 'HTTP/1.0 299 Odd\r\nX-Raw: yes\r\n\r\nraw body'
