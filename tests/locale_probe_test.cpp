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
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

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
	bool preloaded; // the close_fails library reached the command
};

// The command's line takes a few bytes; more is a report of a launcher or
// a sanitizer, shown cut short.  A run under valgrind takes a second.
constexpr std::size_t most_output = 4096;
constexpr std::chrono::seconds deadline{30};

// Read the command's standard output and standard error together, so that
// neither pipe fills while the other is read, until both end and the
// command has exited.  A command that writes more than most_output to
// either, or has not ended by the deadline, is killed and fails its case.
// Returns the wait status.
int wait_reading(pid_t pid, int out, int err, Result &r)
{
	std::string *text[] = {&r.out, &r.err};
	// Readable once the command has exited.  Debian 12's glibc declares
	// pidfd_open without C linkage for C++.
	const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	pollfd fds[] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {pidfd, POLLIN, 0}};
	const auto end = std::chrono::steady_clock::now() + deadline;
	bool cut = false; // it wrote too much, or has not ended: killed
	while (!cut && (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0)) {
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(
		        end - std::chrono::steady_clock::now());
		if (left.count() <= 0) {
			ADD_FAILURE() << "the command did not end within "
			              << deadline.count() << " s";
			cut = true;
			break;
		}
		if (poll(fds, 3, static_cast<int>(left.count())) < 0 &&
		    errno != EINTR) {
			ADD_FAILURE() << "poll failed";
			cut = true;
			break;
		}
		for (std::size_t i = 0; i < 2; i++) {
			if (fds[i].revents == 0)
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
				ADD_FAILURE() << "the command wrote more than "
				              << most_output << " bytes to "
				              << (i == 0 ? "stdout" : "stderr");
				cut = true;
			}
		}
		if (fds[2].revents != 0) { // it has exited
			close(fds[2].fd);
			fds[2].fd = -1;
		}
	}
	if (cut)
		kill(-pid, SIGKILL); // its group: a launcher's children too
	for (pollfd &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	int wstatus = 0;
	if (waitpid(pid, &wstatus, 0) != pid)
		ADD_FAILURE() << "waitpid failed";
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

// Add to env what preloads the close_fails library into the command,
// which runs as runs_as; returns the mark that the library removes there.
// (ASan wants its own library first: the asan preset sets
// verify_asan_link_order=0.)
std::string preload_close_fails(
    std::vector<std::string> &env, const char *runs_as)
{
	std::string mark = CLOSE_FAILS_DIR "/close-fails-mark.XXXXXX";
	close(mkstemp(mark.data()));
	// The library by name, found through LD_LIBRARY_PATH: LD_PRELOAD
	// splits at blanks, which the build folder may hold.
	env.push_back("LD_LIBRARY_PATH=" CLOSE_FAILS_DIR);
	env.push_back("LD_PRELOAD=" CLOSE_FAILS_NAME);
	env.push_back("CLOSE_FAILS_MARK=" + mark);
	const char *slash = std::strrchr(runs_as, '/');
	env.push_back(std::string("CLOSE_FAILS_IN=") +
	    (slash != nullptr ? slash + 1 : runs_as));
	return mark;
}

// Run the command with argv exactly as given (argv[0] included) and env as
// its whole environment.  A launcher takes argv[0]'s place with its own
// words and the command's path.
Result run(std::vector<const char *> argv, std::vector<std::string> env,
    Output output = Output::pipe)
{
	const char *path = command();
	// The name the command runs under: a launcher gives it the path.
	const char *runs_as =
	    launcher().empty() && !argv.empty() ? argv[0] : path;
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
	const std::string mark = output == Output::close_fails
	    ? preload_close_fails(env, runs_as)
	    : std::string();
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

	int out[2];
	int err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		ADD_FAILURE() << "pipe2 failed";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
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
	posix_spawn_file_actions_adddup2(&actions, err[1], 2);
	// Whatever the test runner left open is not the command's to see.
	posix_spawn_file_actions_addclosefrom_np(&actions, 3);

	// SIGPIPE as a shell hands it to a command, whatever this runner
	// inherited: at its default, or ignored where the case asks.  An
	// ignored signal stays ignored across exec, so the runner, which
	// writes to no pipe, ignores it and resets it for the command.
	std::signal(SIGPIPE, SIG_IGN);
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	short flags = POSIX_SPAWN_SETPGROUP; // a group of its own, to be killed
	if (output != Output::gone_sigpipe_ignored) {
		sigset_t pipe_signal;
		sigemptyset(&pipe_signal);
		sigaddset(&pipe_signal, SIGPIPE);
		posix_spawnattr_setsigdefault(&attr, &pipe_signal);
		flags |= POSIX_SPAWN_SETSIGDEF;
	}
	posix_spawnattr_setflags(&attr, flags);

	pid_t pid = -1;
	int spawned = posix_spawnp(&pid, path, &actions, &attr,
	    const_cast<char *const *>(argv.data()), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attr);
	close(out[1]);
	close(err[1]);
	Result r{-1, {}, {}, false};
	if (spawned != 0) {
		ADD_FAILURE() << "cannot run " << path;
		close(out[0]);
		close(err[0]);
		return r;
	}
	const int wstatus = wait_reading(pid, out[0], err[0], r);
	if (output == Output::close_fails)
		r.preloaded = unlink(mark.c_str()) != 0;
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
	Result r = run(c.argv, c.env, c.output);
	if (c.output == Output::close_fails && !r.preloaded)
		GTEST_SKIP() << "a library cannot be preloaded into "
		             << command() << ": a static build, or one for "
		             << "another machine";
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
    Case{"BuildTreeName", {"/src/build/.libs/lt-locale-probe", "C.UTF-8"},
        {}, nullptr, 0, "6\n"}),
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
