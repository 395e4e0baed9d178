"""The host side of tools/reference/bench: checks, the files the cases need, the interleaved rounds
(each side in its own process) and the table."""
import importlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from benchmark import table

KIT = os.path.dirname(os.path.abspath(__file__))
REFERENCE_DIR = os.path.dirname(KIT)
REPO = os.path.dirname(os.path.dirname(REFERENCE_DIR))


class BenchError(Exception):
    """A problem that ends the command with its message."""


class SideFailed(Exception):
    """One side of one measurement failed; the rounds go on without it."""


# ---- families ---------------------------------------------------------------------------------

def benchmarked_families():
    return sorted(f[:-3] for f in os.listdir(os.path.join(KIT, "families"))
                  if f.endswith(".py") and not f.startswith("_"))


def library_families():
    """The families of library/src/arch/families.def: (built, pending) name lists."""
    built, pending = [], []
    with open(os.path.join(REPO, "library", "src", "arch", "families.def"), encoding="utf-8") as f:
        for m in re.finditer(r'^VELORA_FAMILY(_PENDING)?\("([a-z0-9_]+)"', f.read(), re.M):
            (pending if m.group(1) else built).append(m.group(2))
    return built, pending


def load_family(name):
    known = benchmarked_families()
    if name in known:
        return importlib.import_module(f"benchmark.families.{name}")
    built, pending = library_families()
    listed = ", ".join(known)
    if name in built:
        raise BenchError(f"{name} has no reference in the reference environment yet, so there is nothing to "
                         f"compare it with (families with one: {listed}); its own benchmarks are in tools/bench")
    if name in pending:
        raise BenchError(f"{name} is not built yet (families with a reference: {listed})")
    raise BenchError(f"unknown family '{name}' (families with a reference: {listed})")


def select_cases(family, names):
    if not names:
        return [c for c in family.CASES if c.default]
    by_name = {c.name: c for c in family.CASES}
    unknown = [n for n in names if n not in by_name]
    if unknown:
        raise BenchError(f"no case {', '.join(unknown)} (cases: {', '.join(by_name)})")
    return [by_name[n] for n in names]


# ---- the two environments ---------------------------------------------------------------------

def reference_root():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "velora", "reference")


def missing_reference_modules(modules):
    """The modules of `modules` that the reference environment lacks; ends with a clear message when
    there is no reference environment at all."""
    if not os.environ.get("VELORA_REFERENCE_PYTHON") and not os.path.exists(os.path.join(reference_root(),
                                                                                        ".complete")):
        venv = os.environ.get("VIRTUAL_ENV")
        if not venv or subprocess.run([os.path.join(venv, "bin", "python"), "-c", "import torch, transformers"],
                                      capture_output=True).returncode != 0:
            raise BenchError(f"no reference environment: {reference_root()} is not built (and neither "
                             "VELORA_REFERENCE_PYTHON nor an active venv with torch and transformers is set); "
                             "build it with tools/reference/setup")
    probe = subprocess.run([os.path.join(REFERENCE_DIR, "run"), os.path.join(KIT, "side.py"), "probe", *modules],
                           capture_output=True, text=True)
    lines = [line for line in probe.stdout.splitlines() if line.startswith("[")]
    if probe.returncode != 0 or not lines:
        raise BenchError(f"the reference environment does not run (exit status {probe.returncode}):\n{tail(probe)}")
    return json.loads(lines[-1])


def runnable_cases(cases):
    """The cases whose reference side the environment can run; the others are named and left out."""
    missing = missing_reference_modules(sorted({m for c in cases for m in c.needs} | {"torch", "transformers"}))
    if "torch" in missing or "transformers" in missing:
        raise BenchError(f"the reference environment lacks {', '.join(missing)}; tools/reference/setup installs it")
    kept = []
    for c in cases:
        lacking = [m for m in c.needs if m in missing]
        if lacking:
            print(f"bench: leaving out {c.name}: the reference environment has no {', '.join(lacking)} "
                  "(tools/reference/setup installs it)", file=sys.stderr)
        else:
            kept.append(c)
    if not kept:
        raise BenchError("no case left to measure")
    return kept


def ensure_built(build, programs, configure):
    """Brings the benchmark programs of the build tree up to date (configuring a missing tree)."""
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        if not configure:
            raise BenchError(f"no build tree at {build} (without --no-build it is configured and built)")
        print(f"bench: configuring {build}", file=sys.stderr, flush=True)
        result = subprocess.run([os.path.join(REPO, "tools", "configure.sh"), build, "-DCMAKE_BUILD_TYPE=Release",
                                 "-DVELORA_BUILD_TESTS=OFF", "-DVELORA_BUILD_BENCHMARKS=ON"],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise BenchError(f"configuring {build} failed:\n{tail(result)}")
    if configure:
        result = subprocess.run(["cmake", "--build", build, "--target", *sorted(programs)], capture_output=True,
                                text=True)
        if result.returncode != 0:
            hint = (" (configure the tree with -DVELORA_BUILD_BENCHMARKS=ON)" if "unknown target" in
                    result.stdout + result.stderr else "")
            raise BenchError(f"building {', '.join(sorted(programs))} in {build} failed{hint}:\n{tail(result)}")
    for p in programs:
        if not os.access(os.path.join(build, "tools", "bench", p), os.X_OK):
            raise BenchError(f"{build}/tools/bench/{p} is missing; build the benchmarks: tools/configure.sh {build} "
                             "-DCMAKE_BUILD_TYPE=Release -DVELORA_BUILD_BENCHMARKS=ON")


def tail(result, lines=15):
    return "\n".join((result.stdout + result.stderr).strip().splitlines()[-lines:])


# ---- the files the cases share ----------------------------------------------------------------

class Kit:
    """What a family's prepare() works with: the work directory, the reference environment and our
    converters."""

    def __init__(self, family, workdir):
        self.family = family
        self.workdir = workdir

    def path(self, name):
        return os.path.join(self.workdir, name)

    def has(self, name):
        return os.path.exists(self.path(name))

    def checkpoint(self, case, name):
        """The family's checkpoint(case, dir) run in the reference environment, into the work directory."""
        self._call([os.path.join(REFERENCE_DIR, "run"), os.path.join(KIT, "side.py"), "checkpoint", self.family,
                    case, self.path(name)], f"making the {case} checkpoint")

    def script(self, script, *args):
        self._call([os.path.join(REFERENCE_DIR, "run"), os.path.join(REFERENCE_DIR, script), *args],
                   f"{script} {' '.join(args)}")

    def convert(self, arch, source, out, *options):
        self._call([os.path.join(REFERENCE_DIR, "convert"), arch, self.path(source), self.path(out), *options],
                   f"converting {source} to {out}")

    @staticmethod
    def _call(cmd, what):
        result = subprocess.run(cmd, capture_output=True, text=True)
        if result.returncode != 0:
            raise BenchError(f"{what} failed:\n{tail(result)}")


# ---- one measurement of each side -------------------------------------------------------------

def run_ours(build, case, threads, workdir):
    """Our benchmarks of one case: one process per program and model file. Returns the phases (in
    seconds), the info and the largest peak resident size."""
    groups = {}
    for o in case.ours:
        groups.setdefault((o.program, o.model), []).append(o)
    out = {"phases": {}, "info": {}, "peak_rss_mib": 0.0}
    for (program, model), entries in groups.items():
        names = [o.benchmark.format(threads=threads) for o in entries]
        env = dict(os.environ, VELORA_BENCH_THREADS=str(threads))
        env.pop("VELORA_BENCH_MODEL", None)
        if model is not None:
            env["VELORA_BENCH_MODEL"] = os.path.join(workdir, model)
        json_out = os.path.join(workdir, f"{program}.json")
        cmd = [os.path.join(build, "tools", "bench", program), f"--benchmark_filter=^({'|'.join(names)})(/|$)",
               f"--benchmark_out={json_out}", "--benchmark_out_format=json"]
        result = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if result.returncode != 0:
            raise SideFailed(f"{program} exited with status {result.returncode}:\n{tail(result)}")
        with open(json_out) as f:
            runs = json.load(f).get("benchmarks", [])
        for o, name in zip(entries, names):
            r = next((b for b in runs if b.get("run_type", "iteration") == "iteration" and
                      (b["name"] == name or b["name"].startswith(name + "/"))), None)
            if r is None:
                raise SideFailed(f"{program} ran no benchmark {name}")
            if r.get("error_occurred"):
                raise SideFailed(f"{program} {name}: {r.get('error_message', 'failed')}")
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[r.get("time_unit", "ns")]
            r = dict(r, real_time=r["real_time"] * scale)
            for phase, read in o.phases.items():
                out["phases"][phase] = read(r)
            for key, read in o.info.items():
                out["info"][key] = read(r)
            out["peak_rss_mib"] = max(out["peak_rss_mib"], r.get("peak_rss_MiB", 0.0))
    return out


def run_reference(family, case, threads, workdir):
    env = dict(os.environ, VELORA_REFERENCE_THREADS=str(threads))
    cmd = [os.path.join(REFERENCE_DIR, "run"), os.path.join(KIT, "side.py"), "measure", family, case.name,
           str(threads), workdir]
    result = subprocess.run(cmd, capture_output=True, text=True, env=env)
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    if result.returncode != 0 or not lines:
        raise SideFailed(f"the reference side exited with status {result.returncode}:\n{tail(result)}")
    return json.loads(lines[-1])


# ---- the rounds -------------------------------------------------------------------------------

def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def measure(family_name, cases, threads, rounds, build, workdir):
    """Every round runs, for each thread count and case, both sides one after the other (which goes
    first alternates), so that a change in the machine's load falls on both."""
    family = load_family(family_name)
    samples = {}  # (case, threads, side) -> list of results, one per round (None when that run failed)
    loads, failures = [], []
    step = 0
    for r in range(rounds):
        for t in threads:
            for case in cases:
                loads.append(load_average())
                sides = [("ours", lambda: run_ours(build, case, t, workdir)),
                         ("reference", lambda: run_reference(family_name, case, t, workdir))]
                if step % 2:
                    sides.reverse()
                step += 1
                for side, run in sides:
                    try:
                        value = run()
                    except SideFailed as e:
                        failures.append(f"{case.name}, {t} threads, round {r + 1}, {side}: {e}")
                        print(f"bench: {failures[-1]}", file=sys.stderr, flush=True)
                        value = None
                    samples.setdefault((case.name, t, side), []).append(value)
                print(f"bench: round {r + 1}/{rounds}, {t} thread{'s' if t != 1 else ''}, {case.name} done "
                      f"(load {loads[-1]:.1f})", file=sys.stderr, flush=True)
    loads.append(load_average())
    return family, samples, loads, failures


def main(argv=None):
    import argparse

    p = argparse.ArgumentParser(prog="tools/reference/bench",
                                description="Our family against its reference, side by side.")
    p.add_argument("family")
    p.add_argument("--threads", default="1,8", help="thread counts, e.g. 1,8 (default)")
    p.add_argument("--rounds", type=int, default=3, help="interleaved rounds; medians are printed (default 3)")
    p.add_argument("--cases", help="comma-separated cases of the family (default: its default cases)")
    p.add_argument("--build", default=os.path.join(REPO, "build", "release"), help="the release build tree")
    p.add_argument("--no-build", action="store_true", help="use the benchmark programs as they are")
    p.add_argument("--workdir", help="keep the seeded models here (in a directory per family) and reuse them "
                                     "(default: a temporary directory)")
    a = p.parse_args(argv)
    try:
        try:
            threads = [int(t) for t in a.threads.split(",") if t.strip()]
        except ValueError:
            threads = []
        if not threads or min(threads) < 1:
            raise BenchError(f"--threads takes positive counts such as 1,8, not '{a.threads}'")
        if a.rounds < 1:
            raise BenchError("--rounds must be at least 1")
        family = load_family(a.family)
        cases = select_cases(family, [c for c in (a.cases or "").split(",") if c])
        build = os.path.abspath(a.build)
        ensure_built(build, {o.program for c in cases for o in c.ours}, not a.no_build)
        cases = runnable_cases(cases)
        top = os.path.abspath(a.workdir) if a.workdir else tempfile.mkdtemp(prefix="velora-bench-")
        workdir = os.path.join(top, a.family)
        os.makedirs(workdir, exist_ok=True)
        try:
            if hasattr(family, "prepare"):
                print(f"bench: making the seeded models in {workdir}", file=sys.stderr, flush=True)
                family.prepare(Kit(a.family, workdir), cases)
            uptime_before = table.uptime()
            family, samples, loads, failures = measure(a.family, cases, threads, a.rounds, build, workdir)
            table.report(a.family, family, cases, threads, a.rounds, samples, loads, uptime_before)
        finally:
            if not a.workdir:
                shutil.rmtree(top, ignore_errors=True)
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 2
    if failures:
        print(f"\n{len(failures)} measurement(s) failed:", *failures, sep="\n", file=sys.stderr)
        return 1
    return 0

