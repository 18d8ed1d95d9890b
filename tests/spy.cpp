// SPDX-License-Identifier: MIT
// Preloaded into the command by the tests, it reports on descriptor 3: as
// the command starts, stdout's buffering ("line" or "full"), by lines where
// SPY_LINE_BUFFERED asks; as it exits, glibc's program_invocation_name and
// program_invocation_short_name, a line each.  With SPY_CLOSE_FAILS, the
// close of stdout closes it, then reports EIO, as NFS may.
#include <dlfcn.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void buffer()
{
	if (std::getenv("SPY_LINE_BUFFERED") != nullptr)
		(void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
	dprintf(3, "%s\n", __flbf(stdout) != 0 ? "line" : "full");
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
