"""The reference side of tools/reference/bench, run in the reference environment
(tools/reference/run):

    side.py measure FAMILY CASE THREADS WORKDIR   prints one JSON line: the phases in seconds, the
                                                  info and the peak resident size of this process
    side.py checkpoint FAMILY CASE OUT_DIR        the family's seeded checkpoint of the case
    side.py probe MODULE...                       prints the JSON list of the modules that do not import

This torch build runs its own OpenMP threads and OpenBLAS's threads side by side; with libgomp's
default active waiting the two starve each other at 8 threads on 8 cores, so the OpenMP threads wait
passively here.
"""
import os

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")  # before torch loads libgomp

import importlib  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import sys  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def family(name):
    return importlib.import_module(f"benchmark.families.{name}")


def case_of(module, name):
    for c in module.CASES:
        if c.name == name:
            return c
    sys.exit(f"side: {module.__name__} has no case {name}")


def main(argv):
    if len(argv) >= 1 and argv[0] == "probe":
        missing = []
        for m in argv[1:]:
            try:
                importlib.import_module(m)
            except ImportError:
                missing.append(m)
        print(json.dumps(missing), flush=True)
        return 0
    if len(argv) == 5 and argv[0] == "measure":
        module = family(argv[1])
        threads = int(argv[3])
        import torch

        torch.set_num_threads(threads)
        result = module.measure(case_of(module, argv[2]), threads, argv[4])
        result["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        print(json.dumps(result), flush=True)
        return 0
    if len(argv) == 4 and argv[0] == "checkpoint":
        module = family(argv[1])
        module.checkpoint(case_of(module, argv[2]), argv[3])
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
