"""The printed result of tools/reference/bench: per case, each phase at each thread count with both
medians, their ratio and its range over the rounds, then both peak resident sizes."""
import os
import statistics
import subprocess

from benchmark.cases import PHASES


def uptime():
    try:
        return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    except OSError:
        with open("/proc/loadavg") as f:
            return "load average: " + ", ".join(f.read().split()[:3])


def cpu_ranges(cpus):
    cpus, ranges = sorted(cpus), []
    for c in cpus:
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in ranges)


def fmt_time(s):
    if s is None:
        return "-"
    if s >= 1.0:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.1f} ms" if s >= 0.1 else f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.0f} us"


def fmt_info(value):
    if isinstance(value, float):
        return f"{value:.0f}" if abs(value) >= 10 else f"{value:.3g}"
    return str(value)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ratio_text(ours, ref):
    return f"{ref / ours:.2f}x" if ours and ref else "-"


def report(family_name, family, cases, threads, rounds, samples, loads, uptime_before):
    cpus = os.sched_getaffinity(0)
    print(f"{family_name}: velora against {family.REFERENCE}")
    print(f"{rounds} interleaved round{'s' if rounds != 1 else ''}, each side in its own process; medians over the "
          "rounds; ratio = reference time / velora time (above 1: velora is faster), with its range over the rounds")
    print(f"CPUs this process may use: {cpu_ranges(cpus)} ({len(cpus)}); 1-minute load average during the run: "
          f"{min(loads):.1f} to {max(loads):.1f}")
    print(f"before: {uptime_before}")
    print(f"after:  {uptime()}")
    for case in cases:
        rows = []
        for phase in PHASES:
            if phase not in case.phases:
                continue
            for t in threads:
                ours = [s["phases"].get(phase) if s else None for s in samples.get((case.name, t, "ours"), [])]
                ref = [s["phases"].get(phase) if s else None for s in samples.get((case.name, t, "reference"), [])]
                per_round = [f / o for o, f in zip(ours, ref) if o and f]
                spread = f"{min(per_round):.2f}-{max(per_round):.2f}x" if len(per_round) > 1 else ""
                mo, mf = median(ours), median(ref)
                rows.append([f"{PHASES[phase]}: {case.phases[phase]}", str(t), fmt_time(mo), fmt_time(mf),
                             ratio_text(mo, mf), spread])
        for t in threads:
            peaks = [max((s["peak_rss_mib"] for s in samples.get((case.name, t, side), []) if s), default=None)
                     for side in ("ours", "reference")]
            rows.append(["peak resident size of the process", str(t)] +
                        [f"{p:.0f} MiB" if p else "-" for p in peaks] + [ratio_text(*peaks), ""])
        header = ["", "threads", "velora", "reference", "ratio", "range"]
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
        print()
        print(case.title)
        for r in [header] + rows:
            print("  " + r[0].ljust(widths[0]) + "".join("  " + c.rjust(w) for c, w in zip(r[1:], widths[1:])))
        for t in threads:
            notes = []
            for side, name in (("ours", "velora"), ("reference", "reference")):
                runs = [s["info"] for s in samples.get((case.name, t, side), []) if s]
                keys = sorted({k for info in runs for k in info})
                if keys:
                    notes.append(f"{name} " + ", ".join(
                        f"{k} {fmt_info(median([info.get(k) for info in runs]))}" for k in keys))
            if notes:
                print(f"  {t} thread{'s' if t != 1 else ''}: " + "; ".join(notes))
