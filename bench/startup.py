#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Start-up cost of locale-probe against the same job done other ways.

bench/README.md says what it builds, runs and prints.
Run from anywhere:  bench/startup.py [--runs N] [--archive-locale NAME]
"""

import argparse
import os
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The folder locales: what tests/make-locales.sh makes, and their values.
FOLDER_LOCALES = {"ja_JP.EUC-JP": "3", "zh_CN.GB18030": "4", "zh_TW.BIG5": "2",
                  "de_DE.ISO-8859-1": "1", "en_US.UTF-8": "6"}
CXX_ONLY = ("-Wold-style-cast", "-Wuseless-cast")
# The start-up flag of the command's link, which its variant goes without.
START_UP_FLAG = "-Wl,-z,nodynamic-undefined-weak"


def sh(*argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def build():
    """The release preset's command, built where no other build lives."""
    build_dir = ROOT / "build" / "bench" / "release"
    sh("cmake", "--preset", "release", "-B", str(build_dir), cwd=ROOT,
       stdout=subprocess.DEVNULL)
    sh("cmake", "--build", str(build_dir), "--target", "locale-probe",
       stdout=subprocess.DEVNULL)
    return build_dir


def options(command):
    """The compiler and the options of one compile or link command."""
    words = shlex.split(command.replace(": && ", "").replace(" && :", ""))
    kept, skip = [], False
    for w in words[1:]:
        if skip:
            skip = False
        elif w in ("-o", "-MT", "-MF"):
            skip = True
        # Dependency files are the build's bookkeeping, named relative to
        # its folder (newer CMake writes one at the link too).
        elif (w.startswith("-") and w not in ("-c", "-MD")
              and not w.startswith(("-std=", "-I", "-Wl,--dependency-file="))):
            kept.append(w)
    return words[0], kept


def c_driver(cxx):
    """The C driver beside a C++ one: g++ -> gcc, clang++ -> clang."""
    name = Path(cxx).name
    c = {"g++": "gcc", "c++": "cc"}.get(name, name.replace("++", ""))
    return str(Path(cxx).with_name(c))


def build_commands(build_dir):
    """The commands that build locale-probe, in order, the link last."""
    return subprocess.run(["ninja", "-C", str(build_dir), "-t", "commands", "locale-probe"],
                          check=True, capture_output=True, text=True).stdout.splitlines()


def build_floor(build_dir):
    """The floor, compiled and linked with what locale-probe's own build used."""
    commands = build_commands(build_dir)
    cxx, cflags = options(next(c for c in commands if "src/locale-probe.cpp" in c))
    _, ldflags = options(commands[-1])
    out = build_dir / "bench" / "floor"
    out.parent.mkdir(exist_ok=True)
    flags = [f for f in cflags + ldflags if f not in CXX_ONLY]
    sh(c_driver(cxx), *flags, "-o", str(out), str(ROOT / "bench" / "floor.c"))
    return out


def build_without(build_dir, flag):
    """locale-probe linked again from its build's own objects, as the build
    links it but for flag, at a path as long as its own: a longer one alone
    costs instructions."""
    link = shlex.split(build_commands(build_dir)[-1].replace(": && ", "").replace(" && :", ""))
    if flag not in link:
        sys.exit(f"startup: the link of locale-probe has no {flag}")
    link = [w for w in link if w != flag and not w.startswith("-Wl,--dependency-file=")]
    link[link.index("-o") + 1] = "without-flag"
    sh(*link, cwd=build_dir)
    return build_dir / "without-flag"


def peers(build_dir):
    """Each peer: (label, argv for a locale, expected stdout for a value)."""
    locale = shutil.which("locale")
    found = [(label, lambda l, b=binary: [str(b), l], "{}\n") for label, binary in [
        ("locale-probe", build_dir / "locale-probe"),
        ("floor (plain C)", build_floor(build_dir)),
        ("  without " + START_UP_FLAG.replace("-Wl,-z,", "-z "),
         build_without(build_dir, START_UP_FLAG)),
    ]]
    if locale:
        found.append(("locale -k", lambda l: [locale, "-k", "ctype-mb-cur-max"],
                      "ctype-mb-cur-max={}\n"))
    return found


def make_folder_locales():
    """The tests' locales, compiled once into a folder for LOCPATH."""
    folder = ROOT / "build" / "bench" / "locales"
    sh("sh", str(ROOT / "tests" / "make-locales.sh"), str(folder))
    return folder


def cases(archive_locale, folder):
    """Each case: (label, environment beside LC_ALL, [(locale, value)])."""
    into_folder = {"LOCPATH": str(folder)}
    folder_locales = list(FOLDER_LOCALES.items())
    return [
        ("C", {}, [("C", "1")]),
        ("C.UTF-8", {}, [("C.UTF-8", "6")]),
        (f"archive {archive_locale}", {}, [(archive_locale, "6")]),
        (f"folder {folder_locales[0][0]}", into_folder, folder_locales[:1]),
        (f"loop of {len(folder_locales) + 2}", into_folder,
         [("C", "1"), ("C.UTF-8", "6")] + folder_locales),
    ]


def check(label, argv, env, expected):
    run = subprocess.run(argv, env=env, capture_output=True, text=True)
    if run.stdout != expected or run.returncode != 0:
        sys.exit(f"startup: {label} printed {run.stdout!r}, status {run.returncode},"
                 f" not {expected!r}, 0 (environment {env})")


def check_archive_locale(probe, name):
    """The archive case needs a UTF-8 locale that the system's archive has."""
    got = subprocess.run([str(probe), name], env={}, capture_output=True, text=True).stdout
    if got != "6\n":
        sys.exit(f"startup: {name} is not a UTF-8 locale of this system:"
                 " make it with locale-gen (uncomment its line in /etc/locale.gen),"
                 " or name a UTF-8 locale of the archive with --archive-locale")


def one_run(argv, env):
    """Wall time in ns and the child's page faults, minor and major."""
    devnull = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=devnull)
    _, _, usage = os.wait4(pid, 0)
    return time.perf_counter_ns() - start, usage.ru_minflt + usage.ru_majflt


def instructions(argv, env):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          *argv], env=env, capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", run.stderr)
    return int(m.group(1)) if m else None


def measure(table, locales, extra_env, runs):
    """For each peer: (median wall us, median faults, instructions) of one
    pass over the locales, each probed by a process of its own."""
    # Every peer gets the same environment: LC_ALL for the peers that read
    # the locale there; locale-probe and the floor take the argument.
    envs = [dict(extra_env, LC_ALL=loc) for loc, _ in locales]
    for label, argv, out in table:
        for (loc, value), env in zip(locales, envs):
            check(label, argv(loc), env, out.format(value))
    passes = {label: [] for label, _, _ in table}
    order = list(table)
    shuffle = random.Random(1).shuffle
    for _ in range(runs):
        # Interleaved, in a new order each round: no peer should always be
        # the one that runs after another has cooled the caches.
        shuffle(order)
        for label, argv, _ in order:
            one = [one_run(argv(loc), env) for (loc, _), env in zip(locales, envs)]
            passes[label].append((sum(t for t, _ in one), sum(f for _, f in one)))
    result = {}
    for label, argv, _ in table:
        times, faults = zip(*passes[label])
        counts = [instructions(argv(loc), env) for (loc, _), env in zip(locales, envs)]
        result[label] = (statistics.median(times) / 1000, statistics.median(faults),
                         sum(counts) if None not in counts else None)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=500, help="runs of each peer per case")
    ap.add_argument("--archive-locale", default="en_US.UTF-8",
                    help="a UTF-8 locale in the system's locale archive"
                         " (locale-gen makes it)")
    args = ap.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("startup: needs valgrind, for the instruction counts")
    build_dir = build()
    check_archive_locale(build_dir / "locale-probe", args.archive_locale)
    folder = make_folder_locales()
    table = peers(build_dir)

    print(f"{'peer':<38} {'case':<22} {'median us':>10} {'x probe':>8}"
          f" {'faults':>7} {'instructions':>13} {'x probe':>8}")
    for case, extra_env, locales in cases(args.archive_locale, folder):
        result = measure(table, locales, extra_env, args.runs)
        bus, _, bins = result["locale-probe"]
        for label, _, _ in table:
            us, faults, ins = result[label]
            ins_text = f"{ins:>13,}" if ins else f"{'n/a':>13}"
            ratio = f"{ins / bins:>8.3f}" if ins and bins else f"{'n/a':>8}"
            print(f"{label:<38} {case:<22} {us:>10.0f} {us / bus:>8.2f} {faults:>7.0f}"
                  f" {ins_text} {ratio}")
    print(f"\n{args.runs} interleaved runs of each: medians of wall time and of page"
          " faults (the child's rusage); instructions from callgrind, one run.\n"
          "A loop row adds up one process per locale.")


if __name__ == "__main__":
    main()
