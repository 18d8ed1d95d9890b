#!/bin/sh
# SPDX-License-Identifier: MIT
# transcript.sh < TRANSCRIPT: run the commands of a transcript, each line
# that a reader types ("$ " and the command), in one sh in this environment,
# and check that together they print, on stdout and stderr, its other lines.
set -u
transcript=$(cat)
commands=$(printf '%s\n' "$transcript" | sed -n 's/^\$ //p')
want=$(printf '%s\n' "$transcript" | sed '/^\$ /d')
[ -n "$commands" ] || { echo "transcript: no command in it" >&2; exit 1; }
got=$(sh -c "$commands" 2>&1)
[ "$got" = "$want" ] && exit 0
printf 'transcript: these commands\n%s\nprinted\n%s\nnot\n%s\n' \
    "$commands" "$got" "$want" >&2
exit 1
