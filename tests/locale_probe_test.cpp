// SPDX-License-Identifier: MIT
// The command, run as a real process with an exact argument vector and an
// environment holding only what each case names.  With LOCALE_PROBE_LAUNCHER
// set (a command and its options, split into words as the shell splits them,
// such as valgrind or qemu-aarch64), every run goes through that launcher;
// LOCALE_PROBE_COMMAND names another build of the command to run instead of
// this tree's (one cross-built for another architecture).  With
// LOCALE_PROBE_REQUIRE_LOCALES set, a case whose locale could not be made
// fails instead of skipping.
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Where the command's standard output goes: a pipe that is read; /dev/full;
// no descriptor at all; a pipe whose reader has gone, with SIGPIPE at its
// default or ignored; a pipe whose close fails.
enum class Output {
	pipe,
	full,
	closed,
	gone,
	gone_sigpipe_ignored,
	close_fails
};

struct Result {
	int status; // exit status, or 128 + signal
	std::string out;
	std::string err;
	std::string report; // what the spy library wrote as the command exited
};

// The command's line takes a few bytes; more is a report of a launcher or
// a sanitizer, shown cut short.  A run under valgrind takes a second.
constexpr std::size_t most_output = 4096;
constexpr std::chrono::seconds deadline{30};

std::string error_text(const char *what)
{
	return std::string(what) + ": " + std::strerror(errno);
}

// Whether the command has exited, leaving it to be reaped: until then its
// process group's id cannot be taken by another.
bool has_exited(pid_t pid)
{
	siginfo_t info{};
	return waitid(P_PID, static_cast<id_t>(pid), &info,
	           WEXITED | WNOHANG | WNOWAIT) == 0 &&
	    info.si_pid == pid;
}

// Read what is ready on the pipes fds[0] and fds[1] into text, closing a
// pipe at its end.  False, after a failure, when either has brought more
// than most_output.
bool read_ready(pollfd fds[], std::string *text[])
{
	for (std::size_t i = 0; i < 2; i++) {
		if (fds[i].fd < 0 || fds[i].revents == 0)
			continue;
		char buf[4096];
		const ssize_t n = read(fds[i].fd, buf, sizeof buf);
		if (n <= 0) {
			close(fds[i].fd);
			fds[i].fd = -1;
			continue;
		}
		text[i]->append(buf, static_cast<std::size_t>(n));
		if (text[i]->size() > most_output) {
			text[i]->resize(most_output);
			ADD_FAILURE()
			    << "the command wrote more than " << most_output
			    << " bytes to " << (i == 0 ? "stdout" : "stderr");
			return false;
		}
	}
	return true;
}

// Read the command's standard output and standard error together, so that
// neither pipe fills while the other is read, until both end and the
// command has exited; one that writes more than most_output to either, or
// has not ended by the deadline, fails its case.  Then its process group is
// killed, whatever it left running (a background child, a launcher's), and
// only after that is the command reaped.  Returns the wait status.
int wait_reading(pid_t pid, int out, int err, Result &r)
{
	std::string *text[] = {&r.out, &r.err};
	// Readable once the command has exited.  Debian 12's glibc declares
	// pidfd_open without C linkage for C++.
	const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	if (pidfd < 0)
		ADD_FAILURE() << error_text("pidfd_open");
	pollfd fds[] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {pidfd, POLLIN, 0}};
	const auto end = std::chrono::steady_clock::now() + deadline;
	bool exited = false;
	for (;;) {
		exited = exited || has_exited(pid);
		if (exited && fds[0].fd < 0 && fds[1].fd < 0)
			break;
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(
		        end - std::chrono::steady_clock::now())
		        .count();
		if (left <= 0) {
			ADD_FAILURE() << "the command did not end within "
			              << deadline.count() << " s";
			break;
		}
		// Without the pidfd to wake it, poll looks for the exit
		// every 10 ms.
		const bool watched = exited || fds[2].fd >= 0;
		const auto wait =
		    watched ? left : std::min<decltype(left)>(left, 10);
		const int ready = poll(fds, 3, static_cast<int>(wait));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0) {
			ADD_FAILURE() << error_text("poll");
			break;
		}
		if (!read_ready(fds, text))
			break;
		if (fds[2].revents != 0) // it has exited: no more wake-ups
			fds[2].fd = -1;
	}
	kill(-pid, SIGKILL);
	for (const int fd : {fds[0].fd, fds[1].fd, pidfd})
		if (fd >= 0)
			close(fd);
	int wstatus = 0;
	if (waitpid(pid, &wstatus, 0) != pid)
		ADD_FAILURE() << error_text("waitpid");
	return wstatus;
}

// LOCALE_PROBE_LAUNCHER's words, unquoted as the shell would (without
// command substitution), so that a path in it may hold a blank.
const std::vector<std::string> &launcher()
{
	static const std::vector<std::string> split = [] {
		std::vector<std::string> w;
		const char *line = std::getenv("LOCALE_PROBE_LAUNCHER");
		wordexp_t words;
		if (line == nullptr)
			return w;
		if (wordexp(line, &words, WRDE_NOCMD) != 0) {
			std::fprintf(stderr,
			    "LOCALE_PROBE_LAUNCHER: cannot split '%s'\n", line);
			std::exit(2);
		}
		w.assign(words.we_wordv, words.we_wordv + words.we_wordc);
		wordfree(&words);
		return w;
	}();
	return split;
}

const char *command()
{
	const char *path = std::getenv("LOCALE_PROBE_COMMAND");
	return path != nullptr && *path != '\0' ? path : LOCALE_PROBE;
}

// The ELF header of the file at path, and the file, open; or -1 where it is
// no ELF file.
int open_elf(const char *path, ElfW(Ehdr) & header)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd >= 0 && pread(fd, &header, sizeof header, 0) == sizeof header &&
	    std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

// Whether the ELF file fd names a dynamic loader to start it.
bool has_interpreter(int fd, const ElfW(Ehdr) & header)
{
	for (std::size_t i = 0; i < header.e_phnum; i++) {
		ElfW(Phdr) ph{};
		const auto at =
		    static_cast<off_t>(header.e_phoff + i * header.e_phentsize);
		if (pread(fd, &ph, sizeof ph, at) == sizeof ph &&
		    ph.p_type == PT_INTERP)
			return true;
	}
	return false;
}

// Why the spy library cannot be preloaded into the program at path, or ""
// where it can: the dynamic loader preloads a library only into a
// dynamically linked program of this machine's kind, as this test is.
std::string cannot_preload(const char *path)
{
	ElfW(Ehdr) self{};
	ElfW(Ehdr) it{};
	const int self_fd = open_elf("/proc/self/exe", self);
	if (self_fd >= 0)
		close(self_fd);
	const int fd = open_elf(path, it);
	if (fd < 0) // a script, say: its interpreter takes the library
		return "";
	std::string why;
	if (it.e_ident[EI_CLASS] != self.e_ident[EI_CLASS] ||
	    it.e_machine != self.e_machine)
		why = "it is built for another machine";
	else if (!has_interpreter(fd, it))
		why = "it is statically linked";
	close(fd);
	return why;
}

// Add to env what preloads the spy library into the command, and returns
// the file that it reports to (or "", after a failure).
std::string add_spy(std::vector<std::string> &env, Output output)
{
	std::string report = SPY_DIR "/spy-report.XXXXXX";
	const int fd = mkstemp(report.data());
	if (fd < 0) {
		ADD_FAILURE() << error_text("mkstemp in " SPY_DIR);
		return {};
	}
	close(fd);
	// The library by name, found through LD_LIBRARY_PATH: LD_PRELOAD
	// splits at blanks, which the build directory may hold.
	env.push_back("LD_LIBRARY_PATH=" SPY_DIR);
	env.push_back("LD_PRELOAD=" SPY_NAME);
	env.push_back("SPY_REPORT=" + report);
	if (output == Output::close_fails)
		env.push_back("SPY_CLOSE_FAILS=1");
	return report;
}

// What the spy library wrote to report, which is then removed.
std::string take_report(const std::string &report)
{
	std::string text;
	if (report.empty())
		return text;
	const int fd = open(report.c_str(), O_RDONLY | O_CLOEXEC);
	char buf[4096];
	ssize_t n = 0;
	while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<std::size_t>(n));
	if (fd >= 0)
		close(fd);
	unlink(report.c_str());
	return text;
}

// Where output says: standard output, and standard error into the pipe err.
// The reading end of out is closed where the reader is to be gone.
void route_output(
    posix_spawn_file_actions_t &actions, Output output, int (&out)[2], int err)
{
	switch (output) {
	case Output::gone:
	case Output::gone_sigpipe_ignored:
		close(out[0]);
		out[0] = -1;
		[[fallthrough]];
	case Output::pipe:
	case Output::close_fails:
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		break;
	case Output::full:
		posix_spawn_file_actions_addopen(
		    &actions, 1, "/dev/full", O_WRONLY, 0);
		break;
	case Output::closed:
		posix_spawn_file_actions_addclose(&actions, 1);
		break;
	}
	posix_spawn_file_actions_adddup2(&actions, err, 2);
	// Whatever the test runner left open is not the command's to see.
	posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// Start argv[0] as path finds it, in a process group of its own, with
// SIGPIPE as a shell hands it to a command: at its default, or ignored
// where output asks.  An ignored signal stays ignored across exec, so the
// runner ignores it while it starts the command.  Returns the process id,
// or -1 after a failure.
pid_t spawn(const char *path, std::vector<const char *> &argv,
    std::vector<char *> &envp, const posix_spawn_file_actions_t &actions,
    Output output)
{
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	short flags = POSIX_SPAWN_SETPGROUP;
	if (output != Output::gone_sigpipe_ignored) {
		sigset_t pipe_signal;
		sigemptyset(&pipe_signal);
		sigaddset(&pipe_signal, SIGPIPE);
		posix_spawnattr_setsigdefault(&attr, &pipe_signal);
		flags |= POSIX_SPAWN_SETSIGDEF;
	}
	posix_spawnattr_setflags(&attr, flags);
	const auto runner_sigpipe = std::signal(SIGPIPE, SIG_IGN);
	pid_t pid = -1;
	const int failed = posix_spawnp(&pid, path, &actions, &attr,
	    const_cast<char *const *>(argv.data()), envp.data());
	std::signal(SIGPIPE, runner_sigpipe);
	posix_spawnattr_destroy(&attr);
	if (failed != 0) {
		ADD_FAILURE()
		    << "cannot run " << path << ": " << std::strerror(failed);
		return -1;
	}
	return pid;
}

// Run the command with argv exactly as given (argv[0] included) and env as
// its whole environment, the spy library preloaded where spied.  A launcher
// takes argv[0]'s place with its own words and the command's path.
Result run(std::vector<const char *> argv, std::vector<std::string> env,
    Output output = Output::pipe, bool spied = false)
{
	const char *path = command();
	if (!launcher().empty()) {
		std::vector<const char *> words;
		for (const std::string &w : launcher())
			words.push_back(w.c_str());
		words.push_back(path);
		if (!argv.empty())
			words.insert(words.end(), argv.begin() + 1, argv.end());
		path = words[0];
		argv = words;
	}
	env.push_back("LOCPATH=" LOCALE_DIR);
	const std::string report = spied ? add_spy(env, output) : "";
	// A sanitizer build takes its runtime's options through the cleared
	// environment too.
	for (const char *name :
	    {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
		if (const char *value = std::getenv(name))
			env.push_back(std::string(name) + '=' + value);
	std::vector<char *> envp;
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	argv.push_back(nullptr);

	Result r{-1, {}, {}, {}};
	int out[2];
	int err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
		ADD_FAILURE() << error_text("pipe2");
		return r;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	route_output(actions, output, out, err[1]);
	const pid_t pid = spawn(path, argv, envp, actions, output);
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);
	close(err[1]);
	if (pid < 0) {
		close(out[0]);
		close(err[0]);
		return r;
	}
	const int wstatus = wait_reading(pid, out[0], err[0], r);
	r.report = take_report(report);
	if (WIFEXITED(wstatus))
		r.status = WEXITSTATUS(wstatus);
	else if (WIFSIGNALED(wstatus))
		r.status = 128 + WTERMSIG(wstatus);
	return r;
}

bool have_locale(const char *folder)
{
	if (folder == nullptr)
		return true;
	std::string ctype = std::string(LOCALE_DIR "/") + folder + "/LC_CTYPE";
	struct stat st;
	return stat(ctype.c_str(), &st) == 0;
}

template <typename T> std::string title(const testing::TestParamInfo<T> &row)
{
	return row.param.title;
}

struct Case {
	const char *title;
	std::vector<const char *> argv;
	std::vector<std::string> env;
	const char *needs; // generated locale folder the case relies on
	int status;
	const char *out;
	Output output = Output::pipe;
	// The names the command leaves in glibc as it exits, a line each:
	// program_invocation_name, then program_invocation_short_name.
	const char *names = nullptr;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

class Command : public testing::TestWithParam<Case> {};

TEST_P(Command, AnswersWithTheLineAndTheStatus)
{
	const Case &c = GetParam();
	if (!have_locale(c.needs)) {
		// In CI a skipped case is a check that never happened.
		if (std::getenv("LOCALE_PROBE_REQUIRE_LOCALES") != nullptr)
			FAIL() << "no " << c.needs << " under " LOCALE_DIR;
		GTEST_SKIP() << "no " << c.needs << " under " LOCALE_DIR
		             << ": localedef lacked its sources";
	}
	// The spy library shows only what it sees from inside the command.
	const bool spied =
	    c.output == Output::close_fails || c.names != nullptr;
	if (c.names != nullptr && !launcher().empty())
		GTEST_SKIP()
		    << "a launcher gives the command an argv[0] of its own";
	const std::string why = spied ? cannot_preload(command()) : "";
	if (!why.empty())
		GTEST_SKIP() << "no library can be preloaded into " << command()
		             << ": " << why;
	Result r = run(c.argv, c.env, c.output, spied);
	if (spied && r.report.empty()) {
		ADD_FAILURE()
		    << "the spy library did not report from " << command()
		    << ": it was not preloaded, or the command did not exit";
	} else if (c.names != nullptr) {
		EXPECT_EQ(r.report, c.names);
	}
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, c.status);
}

const char *const p = "locale-probe";
const char *const en = "en_US.utf8";
const char *const ja = "ja_JP.eucjp";
const char *const zh = "zh_CN.gb18030";
const char *const tw = "zh_TW.big5";
const char *const de = "de_DE.iso88591";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, Command, testing::Values(
    Case{"NoArgument", {p}, {}, nullptr, 1, ""},
    Case{"C", {p, "C"}, {}, nullptr, 0, "1\n"},
    Case{"POSIX", {p, "POSIX"}, {}, nullptr, 0, "1\n"},
    Case{"CUtf8", {p, "C.UTF-8"}, {}, nullptr, 0, "6\n"},
    Case{"CUtf8Normalised", {p, "C.utf8"}, {}, nullptr, 0, "6\n"},
    Case{"OnlyFirstArgumentCounts", {p, "C.UTF-8", "C"}, {}, nullptr, 0, "6\n"},
    Case{"MissingFirstWinsOverGoodSecond", {p, "xx_YY.UTF-8", "C"}, {},
        nullptr, 1, ""},
    Case{"Missing", {p, "xx_YY.UTF-8"}, {}, nullptr, 1, ""},
    Case{"Utf8", {p, "en_US.UTF-8"}, {}, en, 0, "6\n"},
    Case{"Utf8Normalised", {p, "en_US.utf8"}, {}, en, 0, "6\n"},
    Case{"EucJp", {p, "ja_JP.EUC-JP"}, {}, ja, 0, "3\n"},
    Case{"EucJpNormalised", {p, "ja_JP.eucjp"}, {}, ja, 0, "3\n"},
    Case{"Gb18030", {p, "zh_CN.GB18030"}, {}, zh, 0, "4\n"},
    Case{"Big5", {p, "zh_TW.BIG5"}, {}, tw, 0, "2\n"},
    Case{"Latin1", {p, "de_DE.ISO-8859-1"}, {}, de, 0, "1\n"},
    Case{"ShortOption", {p, "-h"}, {}, nullptr, 1, ""},
    Case{"LongOption", {p, "--help"}, {}, nullptr, 1, ""},
    Case{"Version", {p, "--version"}, {}, nullptr, 1, ""},
    Case{"DoubleDash", {p, "--", "C"}, {}, nullptr, 1, ""},
    Case{"EmptyIsTheCDefault", {p, ""}, {}, nullptr, 0, "1\n"},
    Case{"EmptyTakesLcAll", {p, ""}, {"LC_ALL=ja_JP.EUC-JP"}, ja, 0, "3\n"},
    Case{"EmptyTakesLcCtype", {p, ""}, {"LC_CTYPE=zh_CN.GB18030"}, zh, 0,
        "4\n"},
    Case{"EmptyTakesLang", {p, ""}, {"LANG=en_US.UTF-8"}, en, 0, "6\n"},
    Case{"EmptyLcAllBeatsLang", {p, ""}, {"LC_ALL=C", "LANG=en_US.UTF-8"}, en,
        0, "1\n"},
    Case{"EmptyLcCtypeBeatsLang", {p, ""},
        {"LC_CTYPE=zh_TW.BIG5", "LANG=en_US.UTF-8"}, tw, 0, "2\n"},
    Case{"EmptyRefusedWhenLcAllMissing", {p, ""}, {"LC_ALL=xx_YY.UTF-8"},
        nullptr, 1, ""},
    Case{"EmptyRefusedWhenLangMissing", {p, ""}, {"LANG=xx_YY.UTF-8"},
        nullptr, 1, ""},
    Case{"NamedBeatsEnvironment", {p, "C"}, {"LC_ALL=en_US.UTF-8"}, en, 0,
        "1\n"},
    // Every category's locale must exist, not only LC_CTYPE's.
    Case{"EmptyRefusedWhenLcMessagesMissing", {p, ""},
        {"LANG=en_US.UTF-8", "LC_MESSAGES=xx_YY.UTF-8"}, en, 1, ""},
    Case{"NameRecordedWithoutBuildTreeMarks",
        {"/src/build/.libs/lt-locale-probe", "C.UTF-8"}, {}, nullptr, 0, "6\n",
        Output::pipe, "locale-probe\nlocale-probe\n"}),
    title<Case>);
// clang-format on

// What a careless or hostile caller may hand over.  Nothing is validated
// here: the C library alone decides, and the command only reports it.
const std::string longest_name(131071, 'a'); // MAX_ARG_STRLEN less the NUL

// clang-format off
INSTANTIATE_TEST_SUITE_P(Hostile, Command, testing::Values(
    Case{"LongestArgument", {p, longest_name.c_str()}, {}, nullptr, 1, ""},
    Case{"ParentOfLocale", {p, "../C.utf8"}, {}, nullptr, 1, ""},
    Case{"LocaleThenParent", {p, "C.utf8/.."}, {}, nullptr, 1, ""},
    Case{"Slash", {p, "a/b"}, {}, nullptr, 1, ""},
    Case{"AbsolutePath", {p, "/usr/lib/locale/C.utf8"}, {}, nullptr, 1, ""},
    Case{"PathInEnvironment", {p, ""}, {"LC_ALL=/usr/lib/locale/C.utf8"},
        nullptr, 1, ""},
    Case{"PathThroughLocpath", {p, "../locales/en_US.utf8"}, {},
        en, 1, ""},
    Case{"FormatString", {p, "%n%s%s%s"}, {}, nullptr, 1, ""},
    Case{"NotUtf8", {p, "\xff\xfe.UTF-8"}, {}, nullptr, 1, ""},
    Case{"CNewline", {p, "C\n"}, {}, nullptr, 1, ""},
    Case{"CompositeName", {p, "LC_CTYPE=C.UTF-8;LC_NUMERIC=C"}, {}, nullptr,
        1, ""},
    // glibc folds a codeset to lower-case alphanumerics before it looks.
    Case{"CodesetFolded", {p, "C.utf-8"}, {}, nullptr, 0, "6\n"},
    Case{"CodesetNewline", {p, "C.UTF-8\n"}, {}, nullptr, 0, "6\n"}),
    title<Case>);
// clang-format on

// Linux 5.18 and later give an exec with no arguments an empty argv[0];
// older kernels pass none, and progname reports it and aborts.
TEST(Command, EmptyArgumentVector)
{
	if (!launcher().empty())
		GTEST_SKIP() << "a launcher cannot pass on an empty argv";
	Result r = run({}, {});
	EXPECT_EQ(r.out, "");
	if (r.status == 128 + SIGABRT) {
		EXPECT_EQ(r.err,
		    "A NULL argv[0] was passed through an exec system call.\n");
	} else {
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 1);
	}
}

// Where the line cannot be written, or standard output not closed, the run
// is a failure, still silent; a reader that has gone ends it through
// SIGPIPE, unless that is ignored.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Streams, Command, testing::Values(
    Case{"StdoutFull", {p, "C.UTF-8"}, {}, nullptr, 1, "", Output::full},
    Case{"StdoutClosed", {p, "C.UTF-8"}, {}, nullptr, 1, "", Output::closed},
    Case{"ReaderGone", {p, "C.UTF-8"}, {}, nullptr, 128 + SIGPIPE, "",
        Output::gone},
    Case{"ReaderGoneSigpipeIgnored", {p, "C.UTF-8"}, {}, nullptr, 1, "",
        Output::gone_sigpipe_ignored},
    Case{"StdoutFullAndRefused", {p, "xx_YY.UTF-8"}, {}, nullptr, 1, "",
        Output::full},
    Case{"CloseFails", {p, "C.UTF-8"}, {}, nullptr, 1, "6\n",
        Output::close_fails}),
    title<Case>);
// clang-format on

} // namespace
