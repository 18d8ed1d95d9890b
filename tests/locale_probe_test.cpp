// SPDX-License-Identifier: MIT
// The command, run as a real process with an exact argument vector and an
// environment holding only what each case names; through the launcher that
// LOCALE_PROBE_LAUNCHER names where it is set (valgrind, qemu-arm), and as
// the build that LOCALE_PROBE_COMMAND names where it is (the installed one).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// Where the command's standard output goes: a pipe that is read; /dev/full,
// buffered fully or by lines; no descriptor; a pipe whose reader has gone,
// with SIGPIPE at its default or ignored; a pipe whose close fails.
enum class Output {
	pipe,
	full,
	full_line_buffered,
	closed,
	gone,
	gone_sigpipe_ignored,
	close_fails
};

struct Result {
	int status = -1; // exit status, or 128 + signal
	std::string out;
	std::string err;
	std::string report; // what the spy library wrote
};

// The command's line takes a few bytes; more is a report of a launcher or
// a sanitizer, shown cut short.  A run under valgrind takes a second.
constexpr std::size_t most_output = 4096;
constexpr milliseconds deadline{30000};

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

// Read what is ready on the pipes into text, closing a pipe at its end.
// False, after a failure, when one has brought more than most_output.
bool read_ready(pollfd (&fds)[3], std::string *(&text)[3])
{
	for (std::size_t i = 0; i < 3; i++) {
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
			    << " bytes to descriptor " << i + 1;
			return false;
		}
	}
	return true;
}

// Read stdout, stderr and the spy's report together, so that no pipe fills
// while another is read, until all end and the command has exited; more
// than most_output, or no end within limit, fails the case.  Then kill its
// process group (a background child, a launcher's) and only then reap the
// command.  Returns the wait status.
int wait_reading(
    pid_t pid, const int (&pipes)[3], Result &r, milliseconds limit)
{
	std::string *text[] = {&r.out, &r.err, &r.report};
	pollfd fds[3];
	for (std::size_t i = 0; i < 3; i++)
		fds[i] = {pipes[i], POLLIN, 0};
	const auto end = std::chrono::steady_clock::now() + limit;
	for (;;) {
		const bool open = std::any_of(std::begin(fds), std::end(fds),
		    [](const pollfd &p) { return p.fd >= 0; });
		if (!open && has_exited(pid))
			break;
		const auto left = std::chrono::duration_cast<milliseconds>(
		    end - std::chrono::steady_clock::now());
		if (left.count() <= 0) {
			ADD_FAILURE() << "the command did not end within "
			              << limit.count() << " ms";
			break;
		}
		// Nothing wakes poll at the exit itself: it looks every 10 ms.
		const int ready = poll(fds, 3,
		    static_cast<int>(
		        std::min<milliseconds::rep>(left.count(), 10)));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0) {
			ADD_FAILURE() << error_text("poll");
			break;
		}
		if (!read_ready(fds, text))
			break;
	}
	kill(-pid, SIGKILL);
	for (const pollfd &p : fds)
		if (p.fd >= 0)
			close(p.fd);
	int wstatus = 0;
	if (waitpid(pid, &wstatus, 0) != pid)
		ADD_FAILURE() << error_text("waitpid");
	return wstatus;
}

// stdout where output says (out's reading end closed for a reader gone),
// stderr into err, and the spy's report, if any, into report as fd 3.
void route_output(posix_spawn_file_actions_t &actions, Output output,
    int (&out)[2], int err, int report)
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
	case Output::full_line_buffered:
		posix_spawn_file_actions_addopen(
		    &actions, 1, "/dev/full", O_WRONLY, 0);
		break;
	case Output::closed:
		posix_spawn_file_actions_addclose(&actions, 1);
		break;
	}
	posix_spawn_file_actions_adddup2(&actions, err, 2);
	if (report >= 0)
		posix_spawn_file_actions_adddup2(&actions, report, 3);
	// Whatever the test runner left open is not the command's to see.
	posix_spawn_file_actions_addclosefrom_np(&actions, report >= 0 ? 4 : 3);
}

// Start argv[0] as path finds it, in a process group of its own, with
// SIGPIPE at its default or, where output asks, ignored (as it stays across
// exec, the runner ignores it while it starts the command).  Returns the
// process id, or -1 after a failure.
pid_t spawn(const char *path, const std::vector<char *> &argv,
    const std::vector<char *> &envp, const posix_spawn_file_actions_t &actions,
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
	const int failed =
	    posix_spawnp(&pid, path, &actions, &attr, argv.data(), envp.data());
	std::signal(SIGPIPE, runner_sigpipe);
	posix_spawnattr_destroy(&attr);
	if (failed != 0) {
		ADD_FAILURE()
		    << "cannot run " << path << ": " << std::strerror(failed);
		return -1;
	}
	return pid;
}

// The strings' pointers, then a null one, as exec takes them.
std::vector<char *> pointers(const std::vector<std::string> &strings)
{
	std::vector<char *> p;
	for (const std::string &s : strings)
		p.push_back(const_cast<char *>(s.c_str()));
	p.push_back(nullptr);
	return p;
}

// Run path with argv exactly as given (argv[0] included) and env as its
// whole environment, the spy's report read where spied.
Result run(const char *path, const std::vector<std::string> &argv,
    const std::vector<std::string> &env, Output output = Output::pipe,
    bool spied = false, milliseconds limit = deadline)
{
	// An abort that a case expects leaves no core file behind.
	const rlimit no_core{0, 0};
	setrlimit(RLIMIT_CORE, &no_core);
	Result r;
	// Standard output, standard error, the spy's report.
	int fds[3][2];
	for (auto &fd : fds)
		if (pipe2(fd, O_CLOEXEC) != 0) {
			ADD_FAILURE() << error_text("pipe2");
			return r;
		}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	route_output(
	    actions, output, fds[0], fds[1][1], spied ? fds[2][1] : -1);
	const pid_t pid =
	    spawn(path, pointers(argv), pointers(env), actions, output);
	posix_spawn_file_actions_destroy(&actions);
	const int pipes[] = {fds[0][0], fds[1][0], fds[2][0]};
	for (const auto &fd : fds)
		close(fd[1]);
	if (pid < 0) {
		for (const int fd : pipes)
			if (fd >= 0)
				close(fd);
		return r;
	}
	const int wstatus = wait_reading(pid, pipes, r, limit);
	if (WIFEXITED(wstatus))
		r.status = WEXITSTATUS(wstatus);
	else if (WIFSIGNALED(wstatus))
		r.status = 128 + WTERMSIG(wstatus);
	return r;
}

void expect_answer(const Result &r, const std::string &out, int status,
    const std::string &err = "")
{
	EXPECT_EQ(r.out, out);
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.status, status);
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

// Run the command with argv, through the launcher where there is one, which
// takes argv[0]'s place with its own words and the command's path.
Result run_command(std::vector<std::string> argv,
    const std::vector<std::string> &env, Output output, bool spied)
{
	if (launcher().empty())
		return run(command(), argv, env, output, spied);
	std::vector<std::string> words = launcher();
	words.emplace_back(command());
	if (!argv.empty())
		words.insert(words.end(), argv.begin() + 1, argv.end());
	return run(words[0].c_str(), words, env, output, spied);
}

struct Case {
	const char *title;
	std::vector<std::string> argv;
	// The line, or "" where there is none; null: what setlocale here says
	// of argv[1], in the same environment.
	const char *out = nullptr;
	std::vector<std::string> env = {};
	// SOURCE.CHARMAP of a locale it needs: skips where localedef lacks one.
	const char *needs = nullptr;
	int status = -1; // -1: 0 with a line, 1 without
	Output output = Output::pipe;
	// program_invocation_name and _short_name as it exits, a line each.
	const char *names = nullptr;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.title; }

bool spied(const Case &c)
{
	return c.names != nullptr || c.output == Output::close_fails ||
	    c.output == Output::full_line_buffered;
}

// The command's whole environment for c: c's own, the tests' locales, the
// sanitizers' options, and the spy where c needs it, by name through
// LD_LIBRARY_PATH (LD_PRELOAD splits at blanks, which a path may hold).
std::vector<std::string> environment(const Case &c)
{
	std::vector<std::string> env = c.env;
	env.emplace_back("LOCPATH=" LOCALE_DIR);
	for (const char *name :
	    {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
		if (const char *value = std::getenv(name))
			env.push_back(std::string(name) + '=' + value);
	if (!spied(c))
		return env;
	env.emplace_back("LD_LIBRARY_PATH=" SPY_DIR);
	env.emplace_back("LD_PRELOAD=" SPY_NAME);
	if (c.output == Output::close_fails)
		env.emplace_back("SPY_CLOSE_FAILS=1");
	if (c.output == Output::full_line_buffered)
		env.emplace_back("SPY_LINE_BUFFERED=1");
	return env;
}

// The line setlocale and MB_CUR_MAX give name in this process with env as
// its whole environment, or "" where setlocale refuses it.
std::string glibc_says(
    const std::string &name, const std::vector<std::string> &env)
{
	std::vector<char *> envp = pointers(env);
	char **const own = environ;
	environ = envp.data();
	std::string line;
	if (std::setlocale(LC_ALL, name.c_str()) != nullptr)
		line = std::to_string(MB_CUR_MAX) + '\n';
	std::setlocale(LC_ALL, "C");
	environ = own;
	return line;
}

// Whether localedef has the source and the charmap of name, SOURCE.CHARMAP,
// where it looks for them.
bool localedef_has(const std::string &name)
{
	const std::string i18n = "/usr/share/i18n/";
	const std::size_t dot = name.find('.');
	const std::string charmap = i18n + "charmaps/" + name.substr(dot + 1);
	return access((i18n + "locales/" + name.substr(0, dot)).c_str(),
	           R_OK) == 0 &&
	    (access(charmap.c_str(), R_OK) == 0 ||
	        access((charmap + ".gz").c_str(), R_OK) == 0);
}

class Command : public testing::TestWithParam<Case> {};

TEST_P(Command, AnswersWithTheLineAndTheStatus)
{
	const Case &c = GetParam();
	if (c.needs != nullptr && !localedef_has(c.needs))
		GTEST_SKIP()
		    << "localedef has no source or charmap for " << c.needs;
	if (c.names != nullptr && !launcher().empty())
		GTEST_SKIP()
		    << "a launcher gives the command an argv[0] of its own";
	const std::vector<std::string> env = environment(c);
	const std::string out =
	    c.out != nullptr ? c.out : glibc_says(c.argv[1], env);
	const Result r = run_command(c.argv, env, c.output, spied(c));
	// The spy's first line: stdout's buffering, which it must have set as
	// asked, or else the case tests the default.  Then the names.
	const std::size_t eol = r.report.find('\n');
	EXPECT_TRUE(!spied(c) ||
	    r.report.substr(0, eol) ==
	        (c.output == Output::full_line_buffered ? "line" : "full"))
	    << "the spy's report from " << command() << ": " << r.report;
	EXPECT_TRUE(c.names == nullptr || r.report.substr(eol + 1) == c.names)
	    << "the spy's report: " << r.report;
	expect_answer(r, out, c.status >= 0 ? c.status : out.empty() ? 1 : 0);
}

const char *const p = "locale-probe";
const char *const en = "en_US.UTF-8";
const char *const ja = "ja_JP.EUC-JP";
const char *const zh = "zh_CN.GB18030";
const char *const tw = "zh_TW.BIG5";
const char *const de = "de_DE.ISO-8859-1";

// What setlocale(LC_ALL, NULL) returns, and takes back, where they differ.
const char *const composite =
    "LC_CTYPE=C.UTF-8;LC_NUMERIC=C;LC_TIME=C;LC_COLLATE=C;LC_MONETARY=C;"
    "LC_MESSAGES=C;LC_PAPER=C;LC_NAME=C;LC_ADDRESS=C;LC_TELEPHONE=C;"
    "LC_MEASUREMENT=C;LC_IDENTIFICATION=C";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Names, Command, testing::Values(
    Case{"NoArgument", {p}, ""},
    Case{"C", {p, "C"}, "1\n"},
    Case{"POSIX", {p, "POSIX"}, "1\n"},
    Case{"CUtf8", {p, "C.UTF-8"}, "6\n"},
    Case{"OnlyFirstArgumentCounts", {p, "C.UTF-8", "C"}, "6\n"},
    Case{"MissingFirstWinsOverGoodSecond", {p, "xx_YY.UTF-8", "C"}, ""},
    Case{"Utf8", {p, "en_US.UTF-8"}, "6\n", {}, en},
    Case{"EucJp", {p, "ja_JP.EUC-JP"}, "3\n", {}, ja},
    Case{"Gb18030", {p, "zh_CN.GB18030"}, "4\n", {}, zh},
    Case{"Big5", {p, "zh_TW.BIG5"}, "2\n", {}, tw},
    Case{"Latin1", {p, "de_DE.ISO-8859-1"}, "1\n", {}, de},
    Case{"CompositeOfEveryCategory", {p, composite}, "6\n"},
    // A locale must exist for every category, not only for LC_CTYPE.
    Case{"LcCtypeAlone", {p, "ctype_only"}, "", {}, en},
    // Names passed on as they stand: make-locales.sh makes locales of these.
    Case{"PercentAndNotAscii", {p, "%n%s\xff"}, "6\n", {}, en},
    Case{"ShortOption", {p, "-h"}, "6\n", {}, en},
    Case{"LongOption", {p, "--help"}, "6\n", {}, en},
    Case{"DoubleDash", {p, "--", "C"}, "6\n", {}, en},
    // The empty name leaves each category's locale to the environment, and
    // every one of them must exist, not only LC_CTYPE's.
    Case{"EmptyIsTheCDefault", {p, ""}, "1\n"},
    Case{"EmptyTakesLcAll", {p, ""}, "6\n", {"LC_ALL=C.UTF-8"}},
    Case{"EmptyTakesLcCtype", {p, ""}, "6\n", {"LC_CTYPE=C.UTF-8"}},
    Case{"EmptyTakesLang", {p, ""}, "6\n", {"LANG=C.UTF-8"}},
    Case{"EmptyLcAllBeatsLcCtype", {p, ""}, "1\n",
        {"LC_ALL=C", "LC_CTYPE=C.UTF-8"}},
    Case{"EmptyLcCtypeBeatsLang", {p, ""}, "6\n",
        {"LC_CTYPE=C.UTF-8", "LANG=C"}},
    Case{"EmptyRefusedWhenLcAllMissing", {p, ""}, "", {"LC_ALL=xx_YY.UTF-8"}},
    Case{"EmptyRefusedWhenLangMissing", {p, ""}, "", {"LANG=xx_YY.UTF-8"}},
    Case{"EmptyRefusedWhenLcMessagesMissing", {p, ""}, "",
        {"LANG=C.UTF-8", "LC_MESSAGES=xx_YY.UTF-8"}},
    Case{"NamedBeatsEnvironment", {p, "C"}, "1\n", {"LC_ALL=C.UTF-8"}},
    Case{"NameRecordedWithoutBuildTreeMarks",
        {"/src/build/.libs/lt-locale-probe", "C.UTF-8"}, "6\n", {}, nullptr,
        -1, Output::pipe, "locale-probe\nlocale-probe\n"}),
    testing::PrintToStringParamName());

// Odd and hostile names, each passed on as it stands: the command refuses
// and accepts what setlocale here refuses and accepts, no more.
const std::string longest_name(131071, 'a'); // MAX_ARG_STRLEN less the NUL

INSTANTIATE_TEST_SUITE_P(AsSetlocale, Command, testing::Values(
    Case{"LongestArgument", {p, longest_name}},
    Case{"ParentDirectory", {p, "../C.utf8"}},
    Case{"LeadingSlash", {p, "/en_US.utf8"}, nullptr, {}, en},
    Case{"PathOfALocaleDirectory", {p, "/usr/lib/locale/C.utf8"}},
    Case{"CNewline", {p, "C\n"}},
    Case{"CodesetNewline", {p, "C.UTF-8\n"}},
    Case{"CodesetFolded", {p, "C.utf-8"}},
    Case{"CUtf8Normalised", {p, "C.utf8"}},
    Case{"Utf8Normalised", {p, "en_US.utf8"}, nullptr, {}, en},
    Case{"EucJpNormalised", {p, "ja_JP.eucjp"}, nullptr, {}, ja},
    Case{"CompositeName", {p, "LC_CTYPE=C.UTF-8;LC_NUMERIC=C"}},
    Case{"Version", {p, "--version"}},
    Case{"UnknownOption", {p, "-x"}}),
    testing::PrintToStringParamName());

// Where the line cannot be written, or standard output not closed, the run
// is a failure, still silent; a reader that has gone ends it through
// SIGPIPE, unless that is ignored.
Case to(const char *title, Output output, int status = 1, const char *out = "",
    const char *name = "C.UTF-8")
{
	return Case{title, {p, name}, out, {}, nullptr, status, output};
}

INSTANTIATE_TEST_SUITE_P(Streams, Command, testing::Values(
    to("StdoutFull", Output::full),
    to("StdoutFullLineBuffered", Output::full_line_buffered),
    to("StdoutClosed", Output::closed),
    to("ReaderGone", Output::gone, 128 + SIGPIPE),
    to("ReaderGoneSigpipeIgnored", Output::gone_sigpipe_ignored),
    to("StdoutFullAndRefused", Output::full, 1, "", "xx_YY.UTF-8"),
    to("CloseFails", Output::close_fails, 1, "6\n")),
    testing::PrintToStringParamName());
// clang-format on

// Started with ARGC_PROBE set, this test program exits at once with its
// argc: how the kernel starts a program with an empty argument vector.
// Linux 5.18 and later pass an empty argv[0], and the command exits with 1;
// older kernels pass none, which progname reports before it aborts.
__attribute__((constructor)) void exit_with_argc(int argc, char **, char **)
{
	if (std::getenv("ARGC_PROBE") != nullptr)
		std::_Exit(argc);
}

TEST(Command, EmptyArgumentVector)
{
	if (!launcher().empty())
		GTEST_SKIP() << "a launcher cannot pass on an empty argv";
	const int argc = run("/proc/self/exe", {}, {"ARGC_PROBE=1"}).status;
	ASSERT_TRUE(argc == 0 || argc == 1)
	    << "the argc probe ended with " << argc;
	const Result r = run(command(), {}, environment(Case{"", {}}));
	if (argc == 0)
		expect_answer(r, "", 128 + SIGABRT,
		    "A NULL argv[0] was passed through an exec system call.\n");
	else
		expect_answer(r, "", 1);
}

// Stand-ins for the command that answer C with its line, then do what the
// command must not: the harness must fail each, and say why.
struct Control {
	const char *script;
	const char *failure;
};
const Control controls[] = {
    {"echo 1; echo unknown locale >&2", "unknown locale"},
    {"echo 1; exit 3", "Which is: 3"},
    {"echo 1; kill -TERM $$", "Which is: 143"},
    {"yes", "more than 4096 bytes"},
    {"echo 1; exec sleep 60", "did not end within 500 ms"},
};

TEST(Harness, FailsWhatTheCommandMustNotDo)
{
	for (const Control &c : controls) {
		SCOPED_TRACE(c.script);
		testing::TestPartResultArray failures;
		{
			const testing::ScopedFakeTestPartResultReporter catcher(
			    &failures);
			expect_answer(
			    run("/bin/sh", {"sh", "-c", c.script}, {},
			        Output::pipe, false, milliseconds{500}),
			    "1\n", 0);
		}
		std::string said;
		for (int i = 0; i < failures.size(); i++)
			said += failures.GetTestPartResult(i).message();
		EXPECT_NE(said.find(c.failure), std::string::npos) << said;
	}
}

} // namespace
