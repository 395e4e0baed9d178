"""A small writer of GGUF (version 3) files: typed metadata and tensors, for the converters and the
golden files of the reference checks."""

import struct

import numpy as np

# Metadata value types.
_U8, _I8, _U16, _I16, _U32, _I32, _F32, _BOOL, _STR, _ARR, _U64, _I64, _F64 = range(13)

# Tensor types (ggml numbering).
F32, F16, Q8_0, I32 = 0, 1, 8, 26
_TYPE_NAMES = {"f32": F32, "f16": F16, "q8_0": Q8_0}
ALIGNMENT = 32
Q8_0_BLOCK = 32


def tensor_type(name):
    """The tensor type of a name such as "f16"."""
    try:
        return _TYPE_NAMES[name.lower()]
    except KeyError:
        raise ValueError(f"unknown tensor type {name!r} (f32, f16, q8_0)") from None


def q8_0_round_trip(values):
    """The values that Q8_0 storage holds for `values` (rows whose length is a multiple of 32):
    per block of 32, an F16 scale d = max|x| / 127 and integers round(x / d)."""
    x = np.asarray(values, dtype=np.float32)
    blocks = x.reshape(-1, Q8_0_BLOCK)
    d = (np.abs(blocks).max(axis=1) / 127.0).astype(np.float16)
    df = d.astype(np.float32)
    inv = np.divide(1.0, df, out=np.zeros_like(df), where=df != 0)
    q = np.clip(np.rint(blocks * inv[:, None]), -127, 127).astype(np.int8)
    return (q.astype(np.float32) * df[:, None]).reshape(x.shape), d, q


def _q8_0_bytes(values):
    _, d, q = q8_0_round_trip(values)
    out = np.empty(len(d), dtype=[("d", "<f2"), ("q", "i1", (Q8_0_BLOCK,))])
    out["d"] = d
    out["q"] = q
    return out.tobytes()


class GgufWriter:
    def __init__(self):
        self._kv = []
        self._tensors = []

    # Metadata, in the order written.
    def u32(self, key, value):
        self._kv.append((key, _U32, int(value)))

    def i32(self, key, value):
        self._kv.append((key, _I32, int(value)))

    def f32(self, key, value):
        self._kv.append((key, _F32, float(value)))

    def boolean(self, key, value):
        self._kv.append((key, _BOOL, bool(value)))

    def string(self, key, value):
        self._kv.append((key, _STR, str(value)))

    def strings(self, key, values):
        self._kv.append((key, _ARR, (_STR, [str(v) for v in values])))

    def i32s(self, key, values):
        self._kv.append((key, _ARR, (_I32, [int(v) for v in values])))

    def u8s(self, key, values):
        self._kv.append((key, _ARR, (_U8, [int(v) for v in values])))

    def f32s(self, key, values):
        self._kv.append((key, _ARR, (_F32, [float(v) for v in values])))

    def tensor(self, name, array, ggml_type=F32):
        """A tensor given in numpy (row-major) order; GGUF stores the dimensions innermost first."""
        a = np.ascontiguousarray(array)
        if ggml_type == F32:
            data = a.astype("<f4").tobytes()
        elif ggml_type == F16:
            data = a.astype("<f2").tobytes()
        elif ggml_type == I32:
            data = a.astype("<i4").tobytes()
        elif ggml_type == Q8_0:
            if a.shape[-1] % Q8_0_BLOCK != 0:
                raise ValueError(f"{name}: rows of {a.shape[-1]} values do not split into Q8_0 blocks")
            data = _q8_0_bytes(a)
        else:
            raise ValueError(f"{name}: unsupported tensor type {ggml_type}")
        self._tensors.append((name, tuple(reversed(a.shape)) or (1,), ggml_type, data))

    def write(self, path):
        out = bytearray()
        out += b"GGUF" + struct.pack("<IQQ", 3, len(self._tensors), len(self._kv))
        for key, kind, value in self._kv:
            out += _string(key) + struct.pack("<I", kind) + _value(kind, value)
        offset = 0
        offsets = []
        for _, _, _, data in self._tensors:
            offsets.append(offset)
            offset = _aligned(offset + len(data))
        for (name, ne, ggml_type, _), off in zip(self._tensors, offsets):
            out += _string(name) + struct.pack("<I", len(ne)) + struct.pack(f"<{len(ne)}Q", *ne)
            out += struct.pack("<IQ", ggml_type, off)
        out += bytes(_aligned(len(out)) - len(out))
        for _, _, _, data in self._tensors:
            out += data + bytes(_aligned(len(data)) - len(data))
        with open(path, "wb") as f:
            f.write(out)


def _aligned(n):
    return (n + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def _string(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


_SCALAR = {_U8: "<B", _I8: "<b", _U16: "<H", _I16: "<h", _U32: "<I", _I32: "<i", _F32: "<f",
           _BOOL: "<?", _U64: "<Q", _I64: "<q", _F64: "<d"}


def _value(kind, value):
    if kind == _STR:
        return _string(value)
    if kind == _ARR:
        elem, items = value
        body = b"".join(_value(elem, v) for v in items)
        return struct.pack("<IQ", elem, len(items)) + body
    return struct.pack(_SCALAR[kind], value)
