"""Runs clang-tidy over every C++ source of ours, in parallel (scripts/lint.sh).

    lint_tidy.py CLANG_TIDY BUILD_DIR JOBS

The sources are those of the build's compile_commands.json plus the fuzz
targets (core/*/*_fuzz.cc, built only in the fuzz build), which are checked
with the core library's flags. .clang-tidy holds the checks; every finding is
an error. A source that passed is not checked again while it, the headers it
includes (the build's dependency record), its flags, .clang-tidy and
clang-tidy read the same (by content): the passing keys are kept in
BUILD_DIR/lint-tidy.pass.

The sources of one folder that share their flags (tests apart) are first
checked as one unit, a file that includes each of them: clang-tidy's
matchers walk every header a source includes (the library headers are most
of the work), so a unit walks them once for all its sources. A unit that
passes passes each of its sources; one that does not (a finding, or two
sources that cannot share a unit: helpers of the same name) has each of its
sources checked alone, and only those runs report.
Exit status 1 when any source has a finding.
"""

import concurrent.futures
import glob
import hashlib
import json
import os
import shlex
import subprocess
import sys

# The compile commands are the build's (GCC): clang reads them, so GCC-only
# warning options must not fail the parse, and compiler warnings are the
# build's business, not the lint's.
EXTRA_ARGS = ["--extra-arg=-Wno-unknown-warning-option", "--extra-arg=-Wno-error"]


def load_commands(root, build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    # Our tracked sources only: a file the build generates (the keeper's
    # embedded image, a byte string) is no source of ours to lint.
    tracked = set(subprocess.run(["git", "ls-files", "-z"], cwd=root, capture_output=True,
                                 check=True).stdout.decode().split("\0"))
    ours = [e for e in entries
            if os.path.relpath(os.path.realpath(e["file"]), os.path.realpath(root)) in tracked]
    template = next(e for e in ours if "/quillon_core.dir/" in e.get("output", e["command"]))
    known = {os.path.realpath(e["file"]) for e in ours}
    for src in sorted(glob.glob(os.path.join(root, "core", "*", "*_fuzz.cc"))):
        if os.path.realpath(src) in known:
            continue
        args = shlex.split(template["command"])
        out = args.index("-o")
        args[out + 1] = os.path.join("lint-fuzz", os.path.basename(src) + ".o")
        args[-1] = src
        ours.append({"directory": template["directory"], "file": src,
                     "command": shlex.join(args), "fuzz": True})
    return ours


def ninja_deps(build):
    """Object file (absolute) -> the files it was built from, per ninja's record."""
    ninja = os.path.join(os.environ.get("QUILLON_VENV", ""), "bin", "ninja")
    if not os.access(ninja, os.X_OK):
        ninja = "ninja"
    try:
        text = subprocess.run([ninja, "-C", build, "-t", "deps"], capture_output=True,
                              text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    deps, current = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            target, _, rest = line.partition(": ")
            current = None
            if "(VALID)" in rest:
                current = deps.setdefault(os.path.normpath(os.path.join(build, target)), [])
        elif line.strip() and current is not None:
            current.append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


def compiler_deps(entry):
    """The files a source includes, asked of the compiler (no build record)."""
    args = shlex.split(entry["command"])
    out = args.index("-o")
    del args[out:out + 2]
    args += ["-M", "-MF", "/dev/stdout"]
    text = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True).stdout
    paths = text.replace("\\\n", " ").split(":", 1)[-1].split()
    return [os.path.normpath(os.path.join(entry["directory"], p)) for p in paths] or None


def cache_key(entry, deps, salt, digests):
    """The source's key: its flags and the contents of every file it reads
    (`digests` keeps each file's hash once per run)."""
    h = hashlib.sha256(salt)
    h.update(entry["command"].encode())
    for path in sorted(set(deps + [entry["file"]])):
        if path not in digests:
            try:
                with open(path, "rb") as f:
                    digests[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                digests[path] = None
        if digests[path] is None:
            return None
        h.update(f"{path} {digests[path]}\n".encode())
    return h.hexdigest()


def run_tidy(tidy, db_dir, entry, config=None):
    extra = [f"--config-file={config}"] if config else []
    proc = subprocess.run([tidy, "-p", db_dir, "--quiet", *extra, *EXTRA_ARGS, entry["file"]],
                          capture_output=True, text=True)
    # clang-tidy prints "N warnings generated." and suppression counts on
    # stderr; the findings are on stdout, and stderr says why when none are.
    return proc.returncode, proc.stdout.strip() or proc.stderr.strip()


def flags_of(entry):
    """The command without its output and source: what a unit's sources share."""
    args = shlex.split(entry["command"])
    out = args.index("-o")
    del args[out:out + 2]
    return shlex.join(args[:-1])


def make_units(root, entries, unit_dir):
    """Groups of entries checked as one unit: the sources of one folder with
    the same flags, tests apart. Fuzz targets (each defines the fuzzer's
    entry point) and a group of one stay alone. Each unit gets its source
    (in `unit_dir`) and an entry of its own: (entry, members)."""
    groups = {}
    for e in entries:
        rel = os.path.relpath(e["file"], root)
        if e.get("fuzz"):
            continue
        kind = "test" if rel.endswith("_test.cc") else "src"
        groups.setdefault((os.path.dirname(rel), kind, flags_of(e)), []).append(e)
    os.makedirs(unit_dir, exist_ok=True)
    units = []
    for (folder, kind, _), members in sorted(groups.items(), key=lambda g: g[0][:2]):
        if len(members) < 2:
            continue
        name = os.path.join(unit_dir, f"{folder.replace(os.sep, '_')}_{kind}_{len(units)}.cc")
        text = "".join(f'#include "{m["file"]}"  // NOLINT(bugprone-suspicious-include)\n'
                       for m in members)
        try:
            with open(name) as f:
                same = f.read() == text
        except OSError:
            same = False
        if not same:
            with open(name, "w") as f:
                f.write(text)
        args = shlex.split(members[0]["command"])
        out = args.index("-o")
        args[out + 1] = os.path.join("lint-units", os.path.basename(name) + ".o")
        args[-1] = name
        units.append(({"directory": members[0]["directory"], "file": name,
                       "command": shlex.join(args)}, members))
    return units


def print_new_findings(out, shown):
    """Prints each finding of `out` not printed yet: one in a header shows
    once, not once per source including it."""
    block = []
    for line in out.splitlines() + [""]:
        if (line.startswith("/") and ": error: " in line) or not line:
            text = "\n".join(block)
            if block and text not in shown:
                shown.add(text)
                print(text, flush=True)
            block = []
        if line:
            block.append(line)


def main():
    tidy, build, jobs = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    entries = load_commands(root, build)

    # The fuzz sources and the units need entries of their own: one
    # database for all.
    db_dir = os.path.join(build, "lint")
    units = make_units(root, entries, os.path.join(db_dir, "units"))
    with open(os.path.join(db_dir, "compile_commands.json"), "w") as f:
        json.dump([{k: e[k] for k in ("directory", "file", "command")}
                   for e in entries + [u for u, _ in units]], f)
    # A unit's source lies in the build folder, which need not be below the
    # tree's .clang-tidy.
    config = os.path.join(root, ".clang-tidy")

    version = subprocess.run([tidy, "--version"], capture_output=True, text=True).stdout
    with open(config, "rb") as f:
        salt = version.encode() + f.read() + " ".join(EXTRA_ARGS).encode()
    pass_file = os.path.join(build, "lint-tidy.pass")
    try:
        with open(pass_file) as f:
            passed_before = set(f.read().split())
    except OSError:
        passed_before = set()

    recorded = ninja_deps(build)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        def deps_of(entry):
            if not entry.get("fuzz") and "output" in entry:
                output = os.path.join(entry["directory"], entry["output"])
                if deps := recorded.get(os.path.normpath(output)):
                    return deps
            return compiler_deps(entry)

        digests = {}
        key_of = {e["file"]: cache_key(e, deps, salt, digests) if deps else None
                  for e, deps in zip(entries, pool.map(deps_of, entries))}
        todo = [e for e in entries
                if key_of[e["file"]] is None or key_of[e["file"]] not in passed_before]
        passed = {k for k in key_of.values() if k is not None and k in passed_before}
        print(f"lint: clang-tidy over {len(todo)} of {len(entries)} sources "
              f"({len(entries) - len(todo)} unchanged since they passed)", flush=True)

        # A unit stands for those of its sources still to check; the others
        # go alone at once.
        waiting = {e["file"] for e in todo}
        runs = [(u, [m for m in members if m["file"] in waiting]) for u, members in units]
        runs = [(u, members) for u, members in runs if len(members) > 1]
        in_units = {m["file"] for _, members in runs for m in members}
        failed, shown = [], set()
        futures = {pool.submit(run_tidy, tidy, db_dir, u, config): ("unit", members)
                   for u, members in runs}
        futures.update({pool.submit(run_tidy, tidy, db_dir, e): ("alone", [e])
                        for e in todo if e["file"] not in in_units})
        while futures:
            done, _ = concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                how, members = futures.pop(fut)
                code, out = fut.result()
                if code == 0:
                    passed.update(k for k in (key_of[m["file"]] for m in members) if k)
                    continue
                if how == "unit":
                    futures.update({pool.submit(run_tidy, tidy, db_dir, m): ("alone", [m])
                                    for m in members})
                    continue
                entry = members[0]
                failed.append(os.path.relpath(entry["file"], root))
                print_new_findings(out or f"{entry['file']}: clang-tidy failed (exit {code})", shown)

    with open(pass_file + ".tmp", "w") as f:
        f.write("\n".join(sorted(passed)) + "\n")
    os.replace(pass_file + ".tmp", pass_file)
    if failed:
        print(f"lint: clang-tidy findings in {len(failed)} sources: {' '.join(sorted(failed))}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
