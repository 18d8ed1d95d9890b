# SPDX-License-Identifier: MIT
# Warnings, hardening and start-up flags for the program's own targets, each
# added only where this compiler and target accept it: one set of presets
# then builds warning-free with g++ and clang, on x86-64 and arm64 alike.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
# The checks below report to CMake's logs under CMakeFiles, not to the
# screen, where a flag that this compiler lacks reads as a failure.
set(CMAKE_REQUIRED_QUIET ON)

# The flags every target of ours compiles and links with.
add_library(locale_probe_flags INTERFACE)

# checked_compile_options(TARGET SCOPE FLAG...): each FLAG the compiler
# takes without a word.  -Werror, because clang only warns of an unknown
# warning option or of a flag meant for another target.
function(checked_compile_options target scope)
	set(CMAKE_REQUIRED_FLAGS -Werror)
	foreach(flag IN LISTS ARGN)
		string(MAKE_C_IDENTIFIER "cxx_accepts${flag}" accepted)
		check_cxx_compiler_flag("${flag}" ${accepted})
		if(${accepted})
			target_compile_options(${target} ${scope} "${flag}")
		endif()
	endforeach()
endfunction()

# checked_link_options(TARGET SCOPE FLAG...): each FLAG the linker takes.
# --fatal-warnings, because ld only warns that it ignores a -z it lacks.
function(checked_link_options target scope)
	foreach(flag IN LISTS ARGN)
		string(MAKE_C_IDENTIFIER "ld_accepts${flag}" accepted)
		check_linker_flag(CXX "LINKER:--fatal-warnings;${flag}" ${accepted})
		if(${accepted})
			target_link_options(${target} ${scope} "${flag}")
		endif()
	endforeach()
endfunction()

checked_compile_options(locale_probe_flags INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-qual -Wformat=2 -Wundef -Wold-style-cast -Wnull-dereference
    -Wuseless-cast -Wduplicated-cond -Wlogical-op)

# Calls into libc go through the GOT, filled once at start-up, rather than
# through PLT stubs; fewer instructions for a process that makes few calls.
checked_compile_options(locale_probe_flags INTERFACE -fno-plt)

# The build types this tree builds: CMAKE_BUILD_TYPE, or each one of a
# multi-config generator.
if(multi_config)
	set(build_types ${CMAKE_CONFIGURATION_TYPES})
else()
	set(build_types ${CMAKE_BUILD_TYPE})
endif()

# types_compiling(VAR SOURCE [FLAGS]): the build types whose own flags, with
# FLAGS after them, compile SOURCE.  Asked anew at each configure, so that
# changed flags count.
function(types_compiling var source)
	set(types)
	foreach(type IN LISTS build_types)
		set(CMAKE_TRY_COMPILE_CONFIGURATION ${type})
		set(CMAKE_REQUIRED_FLAGS "${ARGN}")
		string(MAKE_C_IDENTIFIER "${var}_${type}" result)
		unset(${result} CACHE)
		check_cxx_source_compiles("${source}" ${result})
		if(${result})
			list(APPEND types ${type})
		endif()
	endforeach()
	set(${var} ${types} PARENT_SCOPE)
endfunction()

# The types that _FORTIFY_SOURCE would fortify and whose flags leave it to
# us: glibc fortifies only optimised code, and at -O0 (Debug, or Debian's
# DEB_BUILD_OPTIONS=noopt) warns of a level that it ignores; a level that
# a distribution's flags or the compiler itself set stands as it is.
types_compiling(fortifiable_types [=[
#if !defined __OPTIMIZE__ || defined _FORTIFY_SOURCE
#error not optimised, or fortified already
#endif
int main() {}]=])

# hardening_compile(PATTERN FLAG): FLAG, where the compiler takes it and
# the builder's own flags (a distribution's) do not match PATTERN: what
# those decide, at whatever level, stands.  hardening_link likewise.
function(hardening_compile pattern flag)
	if(NOT CMAKE_CXX_FLAGS MATCHES "${pattern}")
		checked_compile_options(locale_probe_flags INTERFACE ${flag})
	endif()
endfunction()
function(hardening_link pattern flag)
	if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "${pattern}")
		checked_link_options(locale_probe_flags INTERFACE ${flag})
	endif()
endfunction()

set(fortify_flags)
if(LOCALE_PROBE_HARDENING)
	hardening_compile("-f[a-z-]*stack-protector" -fstack-protector-strong)
	hardening_compile("-f[a-z-]*stack-clash-protection"
	    -fstack-clash-protection)
	# -fcf-protection puts CET's landing pads in our code, but the kernel
	# enforces CET only for a binary marked as such, and the linker marks
	# one only when every object is: the C library's start files are not.
	hardening_compile("-f[a-z-]*cf-protection" -fcf-protection)
	hardening_compile("-mbranch-protection" -mbranch-protection=standard)
	if(fortifiable_types)
		set(fortify_flags -D_FORTIFY_SOURCE=3)
		list(JOIN fortifiable_types , types)
		target_compile_options(locale_probe_flags INTERFACE
		    "$<$<CONFIG:${types}>:${fortify_flags}>")
	endif()
	hardening_link("z,[a-z]*relro" LINKER:-z,relro)
	hardening_link("z,(now|lazy)" LINKER:-z,now)
	hardening_link("z,[a-z]*execstack" LINKER:-z,noexecstack)
endif()

if(LOCALE_PROBE_SANITIZE)
	# Halting at the first error, with every frame in its stacks.
	target_compile_options(locale_probe_flags INTERFACE
	    -fsanitize=address,undefined -fno-sanitize-recover=all
	    -fno-omit-frame-pointer)
	target_link_options(locale_probe_flags INTERFACE
	    -fsanitize=address,undefined)
endif()

# The types whose printf glibc fortifies, whoever set _FORTIFY_SOURCE: in
# C++ it does so only through GCC's __builtin_va_arg_pack, which clang
# lacks.  The ELF check holds each type's binary to this.
list(JOIN fortify_flags " " fortify_flags)
types_compiling(fortify_types [=[
#include <cstdio>
#if !(__USE_FORTIFY_LEVEL > 0 && defined __va_arg_pack)
#error printf not fortified
#endif
int main() {}]=] "${fortify_flags}")
