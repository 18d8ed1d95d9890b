#!/bin/sh
# SPDX-License-Identifier: MIT
# transcript.sh < TRANSCRIPT: run the lines that a reader types ("$ " and a
# command) in one sh in this environment, and check that together they
# print, on stdout and stderr, the transcript's other lines.
set -u
transcript=$(cat)
commands=$(printf '%s\n' "$transcript" | sed -n 's/^\$ //p')
want=$(printf '%s\n' "$transcript" | sed '/^\$ /d')
got=$(sh -c "${commands:?no command in the transcript}" 2>&1)
[ "$got" = "$want" ] && exit 0
printf 'transcript: these commands\n%s\nprinted\n%s\nnot\n%s\n' "$commands" "$got" "$want" >&2
exit 1
