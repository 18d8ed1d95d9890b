// SPDX-License-Identifier: MIT
// Preloaded into the command by the tests.  As the command exits, it writes
// the names that glibc then holds for the program, program_invocation_name
// and program_invocation_short_name, a line each, to descriptor 3: a test
// reads there what the command recorded as its name, and that the library
// reached it at all.  SPY_STDOUT=line or none buffers standard output so
// from the start, as stdbuf does.  With SPY_CLOSE_FAILS set, closing
// standard output closes it, then reports EIO, as NFS may report a failed
// write only at close.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void buffer()
{
	const char *mode = std::getenv("SPY_STDOUT");
	if (mode != nullptr)
		(void)std::setvbuf(stdout, nullptr,
		    std::strcmp(mode, "line") == 0 ? _IOLBF : _IONBF, 0);
}

__attribute__((destructor)) void report()
{
	dprintf(3, "%s\n%s\n", program_invocation_name,
	    program_invocation_short_name);
	close(3); // not left for valgrind to report
}

} // namespace

extern "C" int fclose(FILE *stream)
{
	static const auto real =
	    reinterpret_cast<int (*)(FILE *)>(dlsym(RTLD_NEXT, "fclose"));
	const bool out = stream == stdout;
	if (real(stream) != 0)
		return EOF;
	if (!out || std::getenv("SPY_CLOSE_FAILS") == nullptr)
		return 0;
	errno = EIO;
	return EOF;
}
