"""The symbol index against universal-ctags, measured in the same run:

  cold walk     routes.symbol_atlas's ProjectIndex over a large real tree (the
                standard library of the project's interpreter, by default),
                as a ratio to ctags' wall time over the same files;
  second walk   the same index walking the unchanged tree again, and a walk
                after one file changed and one was deleted (checked: the new
                names are found, the deleted file's are gone), as how many
                times faster than ctags;
  huge files    a 200 MB .py file and a 2 MB file of random bytes, each
                asked for its definitions and walked;
  bundles       peak and remaining memory of a walk over a 96 MB JavaScript
                tree with eight 10 MB bundles (in a child interpreter, from
                its own /proc figures), and its time against ctags'.
  past budget   a fresh index walking a generated 50 MB tree of 3,498
                modules under a 32 MiB index budget, and walking it again;
                with --against, the other build's walks side by side.

  against       with --against HOST_DIR (the host folder of another build),
                the cold walk of each build in child interpreters, taken in
                turn: the ratio of their times, the memory each holds after
                the walk, and whether both give the same definitions and
                references.

Each figure is printed per round and as the median of the rounds: the
machine is shared, so a single round says little.

    .venv/bin/python bench/symbol_index.py [--root PATH] [--rounds 5] [--against HOST_DIR]
        [--past-budget-only]

Needs universal-ctags (Debian package universal-ctags) for the ratios.
"""
import argparse
import os
import pathlib
import random
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))

import routes.symbol_atlas as atlas  # noqa: E402


def source_files(root):
    """The files the index reads: what its walk would hand over."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in atlas._SKIP_DIRS]
        for name in filenames:
            if os.path.splitext(name)[1].lower() in atlas._SOURCE_EXTENSIONS:
                path = os.path.join(dirpath, name)
                try:
                    found.append((path, os.path.getsize(path)))
                except OSError:
                    pass
    return found


def cpu_seconds(who):
    r = resource.getrusage(who)
    return r.ru_utime + r.ru_stime


class Prober:
    """A thread asking the index for a name while a walk runs: the worst
    wait it sees is how long the walk holds the index."""

    def __init__(self, index):
        self.index, self.worst, self.lookups = index, 0.0, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            t = time.perf_counter()
            self.index.find_definition("join")
            self.worst = max(self.worst, time.perf_counter() - t)
            self.lookups += 1
            time.sleep(0.0005)

    def end(self):
        self.stop.set()
        self.thread.join()


def timed_walk(index, root):
    cpu = cpu_seconds(resource.RUSAGE_SELF)
    started = time.perf_counter()
    count = index.index_project(root, 10**9, 10**9)
    return time.perf_counter() - started, cpu_seconds(resource.RUSAGE_SELF) - cpu, count


def run_ctags(ctags, root):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "tags")
        cmd = [ctags, "-R", "--languages=Python,JavaScript,TypeScript,Go", "-f", out]
        cmd += [f"--exclude={d}" for d in sorted(atlas._SKIP_DIRS)]
        cpu = cpu_seconds(resource.RUSAGE_CHILDREN)
        started = time.perf_counter()
        subprocess.run(cmd + [root], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - started
        with open(out, "rb") as f:
            tags = sum(1 for line in f if not line.startswith(b"!_"))
    return elapsed, cpu_seconds(resource.RUSAGE_CHILDREN) - cpu, tags


def median(values):
    return statistics.median(values)


def line(label, values, unit=""):
    return f"{label}: median {median(values):.2f}{unit} (rounds: {', '.join(f'{v:.2f}' for v in values)})"


def bench_stdlib(root, ctags, rounds):
    files = source_files(root)
    size = sum(s for _, s in files)
    print(f"tree: {root}: {len(files)} source files, {size / 1e6:.1f} MB")
    cold, cold_cpu, second, c_wall, c_cpu = [], [], [], [], []
    for r in range(rounds):
        index = atlas.ProjectIndex()
        prober = Prober(index) if r == rounds - 1 else None
        wall, cpu, count = timed_walk(index, root)
        if prober:
            prober.end()
        again, _, count2 = timed_walk(index, root)
        assert count == count2 == len(files), (count, count2, len(files))
        cold.append(wall)
        cold_cpu.append(cpu)
        second.append(again)
        if ctags:
            t, c, tags = run_ctags(ctags, root)
            c_wall.append(t)
            c_cpu.append(c)
    print(f"symbol index: {count} files, {index.symbol_count} names ({os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f})")
    print(line("  cold walk s", cold) + "; cpu s " + f"{median(cold_cpu):.2f}")
    print(line("  second walk ms", [s * 1000 for s in second]))
    print(f"  lookups during the last cold walk: {prober.lookups}, worst {prober.worst * 1000:.3f} ms")
    if not ctags:
        print("ctags: not installed (Debian package universal-ctags)")
        return
    print(line("  ctags s", c_wall) + f"; cpu s {median(c_cpu):.2f}; {tags} tags")
    print(line("cold walk / ctags wall (goal <= 1.25)", [a / b for a, b in zip(cold, c_wall)]))
    print(line("cold walk cpu / ctags cpu", [a / b for a, b in zip(cold_cpu, c_cpu)]))
    print(line("ctags / second walk (goal >= 10)", [b / a for a, b in zip(second, c_wall)]))


def bench_changes(root, ctags, rounds):
    """A copy of the tree, settled, then one file changed and one deleted."""
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "tree")
        files = source_files(root)
        for path, _ in files:
            target = os.path.join(copy, os.path.relpath(path, root))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(path, target)
        time.sleep(atlas._SETTLE_SECONDS + 0.5)  # the copies' change times settle
        index = atlas.ProjectIndex()
        timed_walk(index, copy)
        copied = sorted(p for p, _ in source_files(copy) if p.endswith(".py"))
        walks = []
        for r in range(rounds):
            changed, deleted = copied[2 * r], copied[2 * r + 1]
            with open(changed, "a") as f:
                f.write(f"\n\ndef bench_added_name_{r}():\n    pass\n")
            gone = {rec["name"] for rec in index.get_file_definitions(deleted)}
            os.remove(deleted)
            wall, _, _ = timed_walk(index, copy)
            walks.append(wall)
            assert [p for p, _ in index.find_definition(f"bench_added_name_{r}")] == [changed]
            assert index.get_file_definitions(deleted) == []
            assert all(p != deleted for name in gone for p, _ in index.find_definition(name))
        print(line("walk after a change and a deletion ms", [w * 1000 for w in walks]) +
              " (new name found, deleted file's names gone)")
        if ctags:
            c_wall = [run_ctags(ctags, copy)[0] for _ in range(rounds)]
            print(line("ctags / that walk", [b / a for a, b in zip(walks, c_wall)]))


def bench_huge_files():
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "huge")
        os.makedirs(folder)
        huge = os.path.join(folder, "huge.py")
        chunk = "".join(f"def function_{i}(a, b):\n    return a + b * {i}\n\n" for i in range(1000)).encode()
        with open(huge, "wb") as f:
            while f.tell() < 200 * 10**6:
                f.write(chunk)
        noise = os.path.join(folder, "noise.js")
        with open(noise, "wb") as f:
            f.write(random.Random(7).randbytes(2 * 10**6))
        for label, path in (("200 MB .py file", huge), ("2 MB of random bytes", noise)):
            started = time.perf_counter()
            found = atlas.extract_definitions(path)
            took = time.perf_counter() - started
            print(f"{label}: definitions in {took * 1000:.1f} ms ({len(found)} found; goal < 1 s)")
        index = atlas.ProjectIndex()
        wall, _, count = timed_walk(index, folder)
        print(f"walk over both: {wall * 1000:.1f} ms, {count} files counted, {index.symbol_count} names")


# A child's cold walk of sys.argv[1] with the modules of sys.argv[2]:
# `count`, `took`, `start` (MB) and status_mb() for what follows.
WALK_CHILD = textwrap.dedent("""
    import hashlib, pickle, sys, time
    sys.path.insert(0, sys.argv[2])
    import routes.symbol_atlas as atlas

    def status_mb(field):
        with open("/proc/self/status") as f:
            return int(next(l for l in f if l.startswith(field + ":")).split()[1]) / 1024

    start = status_mb("VmRSS")
    index = atlas.ProjectIndex()
    began = time.perf_counter()
    count = index.index_project(sys.argv[1], 10**9, 10**9)
    took = time.perf_counter() - began
""")


BUNDLE_CHILD = WALK_CHILD + textwrap.dedent("""
    print(count, index.symbol_count, took, start, status_mb("VmHWM") - start, status_mb("VmRSS") - start)
""")


def make_bundle_tree(root):
    """Eight 10 MB bundles and 16 MB of ordinary modules: 96 MB."""
    rnd = random.Random(1)
    unit = "".join(
        f"  var mod{i} = {{ id: {i}, name: 'module_{i}', deps: [{rnd.randrange(99)}, {rnd.randrange(99)}] }};\n"
        f"  function handler{i}(req, res) {{ if (req.path === '/api/{i}') {{ return res.json(mod{i}); }} "
        f"return null; }}\n"
        f"  class Store{i} extends Base {{ constructor(a) {{ super(a); }} async load(p) {{ return fetch(p); }} }}\n"
        for i in range(2000))
    for b in range(8):
        path = os.path.join(root, "public", f"bundle{b}.js")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"var bundle{b} = (function () {{\n")
            while f.tell() < 10 * 10**6:
                f.write(unit)
            f.write("})();\n")
    # Ordinary modules of about 8 KB: a few exported functions and classes
    # with real bodies and comments (15 names each).
    def module(m):
        parts = [f"import {{ helper }} from '../shared/helper{m % 7}.js';\n"]
        for i in range(3):
            parts.append(
                f"/**\n * Turns the items of a page into rows for the table view: drops the empty\n"
                f" * ones, doubles their values through the helper and sorts what is left.\n"
                f" * @param {{Array<object>}} items the page's items\n"
                f" * @param {{object}} options min (smallest value kept) and limit (rows)\n */\n"
                f"export function transform{i}(items, options = {{}}) {{\n"
                f"  switch (options.mode) {{\n"
                + "".join(f"    case 'mode{k}': options = {{ ...options, min: {k}, limit: {k * 10} }}; break;\n"
                          for k in range(12)) +
                f"    default: break;\n"
                f"  }}\n"
                f"  const out = [];\n"
                f"  for (const item of items) {{\n"
                f"    if (item && item.value > (options.min ?? {i})) {{\n"
                f"      out.push({{ id: item.id, value: helper(item.value) * {m + i}, label: `item-${{item.id}}` }});\n"
                f"    }}\n"
                f"  }}\n"
                f"  return out.sort((a, b) => a.value - b.value).slice(0, options.limit || 100);\n"
                f"}}\n\n"
                f"export class Store{i} extends Object {{\n"
                f"  constructor(options) {{ super(); this.options = options; this.cache = new Map(); }}\n"
                f"  get(key) {{ return this.cache.has(key) ? this.cache.get(key) : this.options.fallback; }}\n"
                f"  async load(url) {{\n"
                f"    const response = await fetch(url, {{ headers: {{ accept: 'application/json' }} }});\n"
                f"    if (!response.ok) throw new Error(`load failed: ${{response.status}} for ${{url}}`);\n"
                f"    const data = await response.json();\n"
                f"    for (const [key, value] of Object.entries(data)) this.cache.set(key, value);\n"
                f"    return this.cache.size;\n"
                f"  }}\n"
                f"}}\n\n")
        return "".join(parts)
    written, m = 0, 0
    while written < 16 * 10**6:
        path = os.path.join(root, "src", f"pkg{m % 40}", f"module{m}.js")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            written += f.write(module(m))
        m += 1


def bench_bundles(ctags, rounds):
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "web")
        make_bundle_tree(tree)
        size = sum(s for _, s in source_files(tree))
        peaks, afters, walls, c_wall = [], [], [], []
        for _ in range(rounds):
            done = subprocess.run([sys.executable, "-c", BUNDLE_CHILD, tree, str(ROOT / "host")],
                                  capture_output=True, text=True, check=True, stdin=subprocess.DEVNULL)
            count, names, took, start, peak, after = done.stdout.split()
            peaks.append(float(peak))
            afters.append(float(after))
            walls.append(float(took))
            if ctags:
                c_wall.append(run_ctags(ctags, tree)[0])
        print(f"bundle tree: {count} files, {size / 1e6:.0f} MB, {names} names; start {float(start):.0f} MB")
        print(line("  peak above start MB (goal <= 300)", peaks))
        print(line("  held after the walk MB (goal <= 50)", afters))
        if ctags:
            print(line("  walk / ctags wall", [a / b for a, b in zip(walls, c_wall)]))


PAST_BUDGET_CHILD = textwrap.dedent("""
    import resource, sys, time
    sys.path.insert(0, sys.argv[2])
    import routes.symbol_atlas as atlas

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    atlas._INDEX_BUDGET_BYTES = int(sys.argv[3])
    index = atlas.ProjectIndex()
    cpu0, began = cpu(), time.perf_counter()
    count = index.index_project(sys.argv[1], 10**9, 10**9)
    took, took_cpu = time.perf_counter() - began, cpu() - cpu0
    began = time.perf_counter()
    again = index.index_project(sys.argv[1], 10**9, 10**9)
    print(count, took, again, time.perf_counter() - began, took_cpu)
""")


def make_generated_tree(root, files=3498, total=50_000_000):
    """A generated tree of `files` Python modules, `total` bytes in all:
    most small, a few large (sizes drawn at random, seeded), in 50 folders."""
    rnd = random.Random(7)
    weights = [rnd.lognormvariate(0, 1.2) for _ in range(files)]
    scale = total / sum(weights)
    for i, w in enumerate(weights):
        folder = os.path.join(root, f"gen{i % 50:02d}")
        os.makedirs(folder, exist_ok=True)
        parts, size, j = [], 0, 0
        while size < w * scale:
            part = (f"def handler_{i}_{j}(request, context):\n    return request.get({j}) or context\n\n"
                    if j % 3 else f"FIELD_{i}_{j} = {j}  # generated field\n")
            parts.append(part)
            size += len(part)
            j += 1
        with open(os.path.join(folder, f"module_{i}.py"), "w") as f:
            f.write("".join(parts))


def bench_past_budget(rounds, other=None, budget=32 << 20):
    """A fresh index walking a generated tree past its budget (and walking
    it again), in a child of its own; with `other`, that build's walk too,
    taken in turn."""
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "generated")
        make_generated_tree(tree)
        time.sleep(atlas._SETTLE_SECONDS + 0.5)  # the stamps vouch for what a walk reads
        files = source_files(tree)
        print(f"generated tree: {len(files)} files, {sum(s for _, s in files) / 1e6:.0f} MB, "
              f"budget {budget >> 20} MiB")
        builds = [("this", ROOT / "host")] + ([("other", pathlib.Path(other))] if other else [])
        runs = {label: [] for label, _ in builds}
        for _ in range(rounds):
            for label, host in builds:
                done = subprocess.run([sys.executable, "-c", PAST_BUDGET_CHILD, tree, str(host), str(budget)],
                                      capture_output=True, text=True, check=True, stdin=subprocess.DEVNULL)
                count, took, again, took_again, took_cpu = done.stdout.split()
                runs[label].append((int(count), float(took), int(again), float(took_again), float(took_cpu)))
        for label, _ in builds:
            r = runs[label]
            print(f"  {label}: {r[0][0]} files stored on the first walk, {r[0][2]} on the second")
            print(line(f"  {label}: first walk s", [x[1] for x in r]) + f"; cpu s {median([x[4] for x in r]):.2f}")
            print(line(f"  {label}: second walk s", [x[3] for x in r]))
        if other:
            print(line("  first walk this / other", [a[1] / b[1] for a, b in zip(runs["this"], runs["other"])]))
            print(line("  first walk cpu this / other", [a[4] / b[4] for a, b in zip(runs["this"], runs["other"])]))


AGAINST_CHILD = WALK_CHILD + textwrap.dedent("""
    held = status_mb("VmRSS") - start
    table = [(name, [(p, sorted(r.items())) for p, r in pairs]) for name, pairs in index.get_all_symbols().items()]
    files = sorted({p for _, pairs in table for p, _ in pairs})
    refs = [(p, n, atlas.find_references_ast(p, n)) for p in files[::40] for n in ("self", "join", "os")]
    digest = hashlib.sha256(pickle.dumps((table, refs))).hexdigest()[:16]
    print(count, took, held, digest)
""")


def bench_against(root, other, rounds):
    """This build and another, each walking `root` cold in a child of its own."""
    runs = {"this": [], "other": []}
    for _ in range(rounds):
        for label, host in (("this", ROOT / "host"), ("other", pathlib.Path(other))):
            done = subprocess.run([sys.executable, "-c", AGAINST_CHILD, root, str(host)],
                                  capture_output=True, text=True, check=True, stdin=subprocess.DEVNULL)
            count, took, held, digest = done.stdout.split()
            runs[label].append((int(count), float(took), float(held), digest))
    this, that = runs["this"], runs["other"]
    same = {r[3] for r in this} == {r[3] for r in that} and len({r[3] for r in this}) == 1
    print(f"against {other}: {this[0][0]} files; definitions and references "
          f"{'equal' if same else 'DIFFER'}")
    print(line("  cold walk this / other", [a[1] / b[1] for a, b in zip(this, that)]))
    print(line("  held after the walk MB, this", [r[2] for r in this]))
    print(line("  held after the walk MB, other", [r[2] for r in that]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--against", metavar="HOST_DIR", help="another build's host folder to compare with")
    parser.add_argument("--past-budget-only", action="store_true",
                        help="only the generated tree walked past the index budget")
    args = parser.parse_args()
    if args.past_budget_only:
        bench_past_budget(args.rounds, args.against)
        return
    ctags = shutil.which("ctags") or shutil.which("universal-ctags")
    if not atlas._HAS_TREE_SITTER:
        sys.exit("symbol_index: the grammar packages are not installed")
    if args.against:
        bench_against(args.root, args.against, args.rounds)
    bench_stdlib(args.root, ctags, args.rounds)
    bench_changes(args.root, ctags, args.rounds)
    bench_huge_files()
    bench_bundles(ctags, max(1, args.rounds // 2))
    bench_past_budget(args.rounds, args.against)


if __name__ == "__main__":
    main()
