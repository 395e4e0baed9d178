"""Compares two GGUF files tensor by tensor (F32, F16 and I32 tensors; others byte for byte) and
their metadata, for checking that regenerated golden files agree with the committed ones.

    compare_gguf.py A.gguf B.gguf [--tolerance T]

Prints one line per tensor that differs (largest |a - b| / (1 + |b|)) and exits 1 when a tensor
or a value differs by more than T (default 0: byte-for-byte equal values).
"""

import argparse
import struct
import sys

import numpy as np

_SCALAR = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q",
           12: "<d"}
_NUMPY = {0: np.float32, 1: np.float16, 26: np.int32}
_BLOCK = {8: (32, 34)}  # Q8_0: 32 values in 34 bytes


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return v[0] if len(v) == 1 else v

    def string(self):
        n = self.take("<Q")
        s = self.data[self.pos:self.pos + n].decode("utf-8")
        self.pos += n
        return s

    def value(self, kind):
        if kind == 8:
            return self.string()
        if kind == 9:
            elem, n = self.take("<I"), self.take("<Q")
            return [self.value(elem) for _ in range(n)]
        return self.take(_SCALAR[kind])


def read(path):
    with open(path, "rb") as f:
        r = _Reader(f.read())
    if r.take("<4s") != b"GGUF":
        raise SystemExit(f"{path}: not a GGUF file")
    _, n_tensors, n_kv = r.take("<IQQ")
    kv = {}
    for _ in range(n_kv):
        key = r.string()
        kv[key] = r.value(r.take("<I"))
    infos = []
    for _ in range(n_tensors):
        name = r.string()
        n_dims = r.take("<I")
        ne = [r.take("<Q") for _ in range(n_dims)]
        kind, offset = r.take("<IQ")
        infos.append((name, ne, kind, offset))
    align = kv.get("general.alignment", 32)
    start = (r.pos + align - 1) // align * align
    tensors = {}
    for name, ne, kind, offset in infos:
        count = int(np.prod(ne))
        if kind in _NUMPY:
            size = count * np.dtype(_NUMPY[kind]).itemsize
            raw = r.data[start + offset:start + offset + size]
            tensors[name] = (kind, ne, np.frombuffer(raw, dtype=_NUMPY[kind]).astype(np.float64))
        else:
            per, nbytes = _BLOCK.get(kind, (1, 1))
            size = count // per * nbytes
            tensors[name] = (kind, ne, r.data[start + offset:start + offset + size])
    return kv, tensors


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--tolerance", type=float, default=0.0)
    args = ap.parse_args(argv)
    kv_a, t_a = read(args.a)
    kv_b, t_b = read(args.b)
    bad = False
    for key in sorted(set(kv_a) | set(kv_b)):
        if kv_a.get(key) != kv_b.get(key):
            print(f"value {key}: {kv_a.get(key)!r} != {kv_b.get(key)!r}")
            bad = bad or key not in ("reference.torch", "reference.transformers")
    worst = 0.0
    for name in sorted(set(t_a) | set(t_b)):
        if name not in t_a or name not in t_b:
            print(f"tensor {name}: only in one file")
            bad = True
            continue
        (ka, na, a), (kb, nb, b) = t_a[name], t_b[name]
        if ka != kb or na != nb:
            print(f"tensor {name}: type or shape differs")
            bad = True
        elif isinstance(a, bytes):
            if a != b:
                print(f"tensor {name}: bytes differ")
                bad = True
        else:
            err = float(np.max(np.abs(a - b) / (1.0 + np.abs(b)))) if a.size else 0.0
            worst = max(worst, err)
            if err > 0.0:
                print(f"tensor {name}: largest difference {err:.3g}")
            bad = bad or err > args.tolerance
    print(f"{len(t_a)} tensors compared, largest difference {worst:.3g}: {'DIFFER' if bad else 'agree'}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
