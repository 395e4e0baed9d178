"""What a family module declares (plain Python, no third-party imports: the host side reads it).

A family module under families/ holds:
    REFERENCE   what the reference is, for the heading
    CASES       the Case list; the cases marked default run when none is named
    prepare(kit, cases)                host side, optional: makes the files the cases need in
                                       kit.workdir (seeded checkpoints, their conversions)
    checkpoint(case, workdir)          reference side, optional: writes a seeded checkpoint, for prepare
    measure(case, threads, workdir)    reference side: {"phases": {phase: seconds}, "info": {...}}
The reference side runs in the reference environment and may import torch inside its functions.
"""
from dataclasses import dataclass, field

# The phases in the order they are printed, and their names.
PHASES = {
    "front_end": "front end",
    "encoder": "encoder",
    "prefill": "prefill",
    "decoder": "decoder",
    "decode": "per-token decode",
    "run": "whole 60 s run",
}


def real_time(result):
    """A benchmark result's real time per iteration, in seconds."""
    return result["real_time"]


def ms(name):
    """A reader of a counter that holds milliseconds, in seconds."""
    return lambda result: result[name] / 1e3


def counter(name):
    """A reader of one counter of a benchmark result, as it is."""
    return lambda result: result[name]


def run_phases():
    """The readers of a whole-run benchmark: its front-end, encoder and decoder counters and its real
    time."""
    return {"front_end": ms("frontend_ms"), "encoder": ms("encode_ms"), "decoder": ms("decode_ms"), "run": real_time}


def tokens_and_size():
    """The readers of a recogniser benchmark's token count and model file size."""
    return {"tokens": counter("tokens"), "file MiB": counter("file_MiB")}


@dataclass
class Ours:
    """One benchmark of one of our programs (build/<tree>/tools/bench/<program>). `benchmark` is its
    full name with "{threads}" for the thread count; `phases` and `info` map a phase or an info key to a
    reader of the result (its counters, and "real_time" in seconds); `model` names a file of the work
    directory that the program runs instead of its own fixture (VELORA_BENCH_MODEL). Info values are
    numbers."""
    program: str
    benchmark: str
    phases: dict
    info: dict = field(default_factory=dict)
    model: str = None


@dataclass
class Case:
    """One comparison: our benchmarks against one reference process. `phases` maps each measured
    phase to what it covers (printed beside the phase name); `needs` lists the Python modules the
    reference side imports beyond torch and transformers."""
    name: str
    title: str
    phases: dict
    ours: list
    default: bool = True
    needs: tuple = ()
