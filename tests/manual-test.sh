#!/bin/sh
# SPDX-License-Identifier: MIT
# manual-test.sh PAGE DIR: the manual PAGE's promises, against the command
# in DIR: section 1, a synopsis of the command and its locale alone, exit
# statuses 0 and 1 alone, and each literal block of EXAMPLES a transcript
# (transcript.sh) that holds with DIR first on PATH, an empty HOME, and
# nothing else of the builder's environment.
set -u
page=$1
dir=$(cd "$2" && pwd) || exit 1
transcript=$(cd "$(dirname "$0")" && pwd)/transcript.sh
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail=0
check() { # what the page says, what it must say, what is wrong else
	[ "$1" = "$2" ] || { echo "manual-test: $page: $3" >&2; fail=1; }
}
section() { awk -v sh=".Sh $1" '/^\.Sh / { on = $0 == sh; next } on' "$page"; }

check "$(sed -n 's/^\.Dt //p' "$page")" "LOCALE-PROBE 1" "not section 1"
check "$(section SYNOPSIS | tr '\n' ' ')" ".Nm .Ar locale " "a synopsis of more than the locale"
check "$(section 'EXIT STATUS' | sed -n 's/^\.It //p' | tr '\n' ' ')" "0 1 " "statuses other than 0 and 1"
section EXAMPLES | awk -v out="$tmp/example" '/^\.Ed/ { on = 0 } on { print > (out n) }
	/^\.Bd -literal/ { n++; on = 1 }'
for example in "$tmp"/example*; do
	rm -rf "${tmp:?}/home" && mkdir "$tmp/home" && (cd "$tmp/home" &&
	    env -i PATH="$dir:/usr/bin:/bin" HOME="$tmp/home" sh "$transcript" <"$example")
	check $? 0 "the example of '$(head -n 1 "$example")' shows what it does not print"
done
exit $fail
