"""A minimal GGUF (version 3) writer: metadata of the types the library reads and F32/F16 tensors."""
import struct

import numpy as np

ALIGN = 32
T_UINT32, T_INT32, T_FLOAT32, T_BOOL, T_STRING, T_ARRAY = 4, 5, 6, 7, 8, 9
GGML_F32, GGML_F16 = 0, 1


def _str(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


class GgufWriter:
    def __init__(self):
        self.kv = []
        self.tensors = []

    def u32(self, key, v):
        self.kv.append(_str(key) + struct.pack("<II", T_UINT32, v))

    def i32(self, key, v):
        self.kv.append(_str(key) + struct.pack("<Ii", T_INT32, v))

    def f32(self, key, v):
        self.kv.append(_str(key) + struct.pack("<If", T_FLOAT32, v))

    def boolean(self, key, v):
        self.kv.append(_str(key) + struct.pack("<IB", T_BOOL, 1 if v else 0))

    def string(self, key, v):
        self.kv.append(_str(key) + struct.pack("<I", T_STRING) + _str(v))

    def strings(self, key, values):
        body = b"".join(_str(v) for v in values)
        self.kv.append(_str(key) + struct.pack("<IIQ", T_ARRAY, T_STRING, len(values)) + body)

    def i32s(self, key, values):
        body = struct.pack("<%di" % len(values), *values)
        self.kv.append(_str(key) + struct.pack("<IIQ", T_ARRAY, T_INT32, len(values)) + body)

    def f32s(self, key, values):
        body = struct.pack("<%df" % len(values), *values)
        self.kv.append(_str(key) + struct.pack("<IIQ", T_ARRAY, T_FLOAT32, len(values)) + body)

    def tensor(self, name, array, f16=False):
        """`array` in PyTorch order; GGUF stores the dimensions innermost first."""
        a = np.ascontiguousarray(array, dtype=np.float16 if f16 else np.float32)
        self.tensors.append((name, a, GGML_F16 if f16 else GGML_F32))

    def write(self, path):
        header = b"GGUF" + struct.pack("<IQQ", 3, len(self.tensors), len(self.kv)) + b"".join(self.kv)
        infos, offset, blobs = b"", 0, []
        for name, a, kind in self.tensors:
            dims = list(reversed(a.shape)) or [1]
            infos += _str(name) + struct.pack("<I", len(dims)) + struct.pack("<%dQ" % len(dims), *dims)
            infos += struct.pack("<IQ", kind, offset)
            data = a.tobytes()
            pad = (-len(data)) % ALIGN
            blobs.append(data + b"\0" * pad)
            offset += len(data) + pad
        head = header + infos
        head += b"\0" * ((-len(head)) % ALIGN)
        with open(path, "wb") as f:
            f.write(head)
            for b in blobs:
                f.write(b)
