#!/bin/sh
printf 'Content-Type: text/plain\nX-Bad\r: 1\n\nbody\n'
