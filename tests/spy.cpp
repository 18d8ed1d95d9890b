// SPDX-License-Identifier: MIT
// Preloaded into the command by the tests.  As the command exits, it writes
// the names that glibc then holds for the program, program_invocation_name
// and program_invocation_short_name, a line each, to the file that
// SPY_REPORT names: a test reads there what the command recorded as its
// name, and that the library reached it at all.  A launcher that execs the
// command never exits, so the report is the command's.  With
// SPY_CLOSE_FAILS set, closing standard output closes it, then reports EIO,
// as NFS may report a failed write only at close.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

template <typename Function> Function next(const char *name)
{
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool close_fails()
{
	static const bool set = std::getenv("SPY_CLOSE_FAILS") != nullptr;
	return set;
}

__attribute__((destructor)) void report()
{
	const char *path = std::getenv("SPY_REPORT");
	if (path == nullptr)
		return;
	const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
	if (fd < 0)
		return;
	dprintf(fd, "%s\n%s\n", program_invocation_name,
	    program_invocation_short_name);
	close(fd);
}

} // namespace

extern "C" int close(int fd)
{
	static const auto real = next<int (*)(int)>("close");
	if (real(fd) != 0)
		return -1;
	if (fd != STDOUT_FILENO || !close_fails())
		return 0;
	errno = EIO;
	return -1;
}

extern "C" int fclose(FILE *stream)
{
	static const auto real = next<int (*)(FILE *)>("fclose");
	const bool out = stream == stdout;
	if (real(stream) != 0)
		return EOF;
	if (!out || !close_fails())
		return 0;
	errno = EIO;
	return EOF;
}
