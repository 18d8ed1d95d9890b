// SPDX-License-Identifier: MIT
// Preloaded into the command by the tests: closing standard output closes
// it, then reports EIO, as NFS may report a failed write only at close.
// Loaded into the program that CLOSE_FAILS_IN names, and not only into a
// launcher of this machine's that runs it (qemu-aarch64), the library
// removes the file that CLOSE_FAILS_MARK names: so a test tells a command
// it cannot reach (a static build, another architecture) from one that
// ignores the error.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function> Function next(const char *name)
{
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void mark_loaded()
{
	const char *mark = std::getenv("CLOSE_FAILS_MARK");
	const char *in = std::getenv("CLOSE_FAILS_IN");
	if (mark != nullptr && in != nullptr &&
	    std::strcmp(program_invocation_short_name, in) == 0)
		unlink(mark);
}

} // namespace

extern "C" int close(int fd)
{
	static const auto real = next<int (*)(int)>("close");
	if (real(fd) != 0)
		return -1;
	if (fd != STDOUT_FILENO)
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
	if (!out)
		return 0;
	errno = EIO;
	return EOF;
}
