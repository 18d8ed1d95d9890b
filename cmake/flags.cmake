# SPDX-License-Identifier: MIT
# Warnings, hardening and sanitizers for the program's own targets, each
# flag added only where this compiler and target accept it: one set of
# presets then builds warning-free with g++ and clang, on any architecture.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
# To CMake's logs: on the screen, a flag this compiler lacks reads as a
# failure.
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

# The build types that optimise: glibc fortifies only optimised code, and
# warns of the macro at -O0.
set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
if(LOCALE_PROBE_HARDENING)
	# -fcf-protection puts CET's landing pads in our code, but the kernel
	# enforces CET only for a binary marked as such, and the linker marks
	# one only when every object is: the C library's start files are not.
	checked_compile_options(locale_probe_flags INTERFACE
	    -fstack-protector-strong -fstack-clash-protection -fcf-protection
	    -mbranch-protection=standard)
	# Undefined first: a level that CXXFLAGS already set (Debian's 2)
	# would otherwise draw a warning of its redefinition.
	target_compile_options(locale_probe_flags INTERFACE
	    "$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
	checked_link_options(locale_probe_flags INTERFACE
	    LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
endif()

if(LOCALE_PROBE_SANITIZE)
	# Halting at the first error, with every frame in its stacks.
	target_compile_options(locale_probe_flags INTERFACE
	    -fsanitize=address,undefined -fno-sanitize-recover=all
	    -fno-omit-frame-pointer)
	target_link_options(locale_probe_flags INTERFACE
	    -fsanitize=address,undefined)
endif()
