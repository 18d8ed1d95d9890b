#!/bin/sh
# SPDX-License-Identifier: MIT
# check-elf.sh BINARY [PROMISE...]: read back from the ELF file what its
# build promised: pie, now, relro, fortify, and libc-only (it needs no
# library but the C library, libc.so.6 or, as on alpha, libc.so.6.1: no
# C++ runtime, no libm).  An empty promise is none.
set -u
# readelf's words are matched below: in their untranslated form.
export LC_ALL=C
bin=$1
shift
elf=$(readelf -W -h -l -d -s "$bin") || exit 1
fail=0

expect() { # pattern, what its absence means
	printf '%s\n' "$elf" | grep -Eq "$1" || { echo "check-elf: $bin: $2" >&2; fail=1; }
}

for promise; do
	case $promise in
	pie)
		expect 'Type: +DYN' "not position-independent"
		expect 'FLAGS_1.*PIE' "no PIE flag" ;;
	now)
		expect 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' "symbols are bound lazily, not at start-up" ;;
	relro)
		expect 'GNU_RELRO' "no read-only relocations segment" ;;
	fortify)
		expect '__printf_chk' "printf is not the fortified one" ;;
	libc-only)
		# 32-bit ARM's C++ unwind tables name libgcc_s's routines.
		libs='libc\.so\.6[.0-9]*'
		! printf '%s\n' "$elf" | grep -Eq 'Machine: +ARM$' || libs="$libs|libgcc_s\.so\.1"
		if printf '%s\n' "$elf" | grep NEEDED | grep -Evq "\[($libs)\]"; then
			echo "check-elf: $bin: needs more than the C library" >&2
			fail=1
		fi ;;
	'') ;;
	*)
		echo "check-elf: unknown promise '$promise'" >&2
		fail=1 ;;
	esac
done
exit $fail
