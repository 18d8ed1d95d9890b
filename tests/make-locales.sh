#!/bin/sh
# SPDX-License-Identifier: MIT
# make-locales.sh DIR: compile the locales the tests need into DIR, once,
# each named as glibc folds its codeset (en_US.utf8), which both spellings
# (en_US.UTF-8, en_US.utf8) reach through LOCPATH.  A locale whose source
# or charmap localedef lacks is left out, and its cases skip; one that it
# has and cannot make fails the run.
set -u
dir=$1
mkdir -p "$dir" || exit 1
i18n=/usr/share/i18n
# The builder's locale, I18NPATH and LOCPATH are not localedef's or locale's.
export LC_ALL=C
unset I18NPATH LOCPATH

# made VARIABLE=NAME CHARMAP: glibc reports CHARMAP for the locale NAME of
# DIR in VARIABLE (localedef -c writes ASCII where it lacks the charmap).
made() {
	[ "$(env LOCPATH="$dir" LC_ALL= "$1" locale charmap 2>/dev/null)" = "$2" ]
}

make_locale() { # SOURCE.CHARMAP
	source=${1%%.*} charmap=${1#*.}
	folder=$source.$(printf '%s' "$charmap" | tr -cd '[:alnum:]' | tr '[:upper:]' '[:lower:]')
	if [ ! -r "$i18n/locales/$source" ] ||
	    { [ ! -r "$i18n/charmaps/$charmap.gz" ] && [ ! -r "$i18n/charmaps/$charmap" ]; }; then
		echo "make-locales: localedef has no source or charmap for $1; its cases skip" >&2
		return 0
	fi
	made "LC_ALL=$folder" "$charmap" && return 0
	rm -rf "${dir:?}/$folder"
	# -c: BIG5 draws warnings and status 1, yet the locale is usable.
	localedef -c -i "$source" -f "$charmap" "$dir/$folder" >/dev/null 2>&1
	made "LC_ALL=$folder" "$charmap" || {
		echo "make-locales: localedef could not make $1" >&2
		rm -rf "${dir:?}/$folder"
		return 1
	}
}

pids=
for name in en_US.UTF-8 ja_JP.EUC-JP zh_CN.GB18030 zh_TW.BIG5 de_DE.ISO-8859-1; do
	make_locale "$name" & pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
[ -d "$dir/en_US.utf8" ] || exit $status
# en_US.utf8 named like options, and with a '%' and a byte over 0x7f.
for name in -h -- --help "$(printf '%%n%%s\377')"; do
	[ -d "$dir/$name" ] || cp -R "$dir/en_US.utf8" "$dir/$name" || status=1
done
# A locale of LC_CTYPE alone, which only that category can take.
mkdir -p "$dir/ctype_only" && cp "$dir/en_US.utf8/LC_CTYPE" "$dir/ctype_only/" &&
	made LC_CTYPE=ctype_only UTF-8 || status=1
exit $status
