#!/bin/sh
# SPDX-License-Identifier: MIT
# manual-test.sh PAGE DIR: what the manual PAGE promises, against the
# command in DIR: section 1, a synopsis of the command and its one argument
# alone, the exit statuses 0 and 1 alone, and each literal block of
# EXAMPLES, a transcript (tests/transcript.sh) run with DIR first on PATH,
# nothing else of the builder's environment, and an empty HOME of its own.
set -u
page=$1
dir=$(cd "$2" && pwd) || exit 1
transcript=$(cd "$(dirname "$0")" && pwd)/transcript.sh
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0
complain() { echo "manual-test: $page: $1" >&2; fail=1; }

section() { # the lines of the section named $1
	awk -v sh=".Sh $1" '/^\.Sh / { on = $0 == sh; next } on' "$page"
}

[ "$(sed -n 's/^\.Dt //p' "$page")" = "LOCALE-PROBE 1" ] ||
	complain "not section 1 of LOCALE-PROBE"
[ "$(section SYNOPSIS | tr '\n' ' ')" = ".Nm .Ar locale " ] ||
	complain "the synopsis is not the command and its locale alone"
[ "$(section 'EXIT STATUS' | sed -n 's/^\.It //p' | tr '\n' ' ')" = "0 1 " ] ||
	complain "EXIT STATUS lists other statuses than 0 and 1"

section EXAMPLES | awk -v out="$tmp/example" '
	/^\.Bd -literal/ { n++; on = 1; next }
	/^\.Ed/ { on = 0 }
	on { print > (out n) }'
[ -e "$tmp/example1" ] || complain "no example"
for example in "$tmp"/example*; do
	rm -rf "${tmp:?}/home" && mkdir "$tmp/home" &&
	    (cd "$tmp/home" && env -i PATH="$dir:/usr/bin:/bin" HOME="$tmp/home" \
	    sh "$transcript" <"$example") ||
		complain "$(head -n 1 "$example") ...: not what the page shows"
done
exit $fail
