"""Reads safetensors files (a little-endian u64 header length, a JSON header naming each tensor's
type, shape and byte range, then the data) into numpy arrays, and the sharded form whose
model.safetensors.index.json maps tensor names to files."""

import json
import os
import struct

import numpy as np

from errors import SourceError

_DTYPES = {"F64": "<f8", "F32": "<f4", "F16": "<f2", "I64": "<i8", "I32": "<i4", "I16": "<i2", "I8": "i1",
           "U8": "u1", "BOOL": "?"}


class FormatError(SourceError):
    pass


def read_file(path):
    """{name: array} of one safetensors file; BF16 tensors come back as float32."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 8:
        raise FormatError(f"{path}: shorter than a safetensors header")
    (n,) = struct.unpack_from("<Q", data, 0)
    if n > len(data) - 8:
        raise FormatError(f"{path}: header length {n} runs past the end of the file")
    try:
        header = json.loads(data[8:8 + n].decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise FormatError(f"{path}: the header is not JSON ({e})") from None
    if not isinstance(header, dict):
        raise FormatError(f"{path}: the header is not a JSON object")
    body = memoryview(data)[8 + n:]
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        try:
            dtype, shape, (begin, end) = info["dtype"], [int(d) for d in info["shape"]], info["data_offsets"]
        except (KeyError, TypeError, ValueError):
            raise FormatError(f"{path}: tensor {name} has no dtype, shape and data_offsets") from None
        count = int(np.prod(shape, dtype=np.int64)) if shape else 1
        if not 0 <= begin <= end <= len(body):
            raise FormatError(f"{path}: tensor {name} lies outside the file")
        raw = body[begin:end]
        if dtype == "BF16":
            if len(raw) != 2 * count:
                raise FormatError(f"{path}: tensor {name} holds {len(raw)} bytes for {count} values")
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            out[name] = bits.view(np.float32).reshape(shape)
            continue
        if dtype not in _DTYPES:
            raise FormatError(f"{path}: tensor {name} has unsupported type {dtype}")
        np_type = np.dtype(_DTYPES[dtype])
        if len(raw) != np_type.itemsize * count:
            raise FormatError(f"{path}: tensor {name} holds {len(raw)} bytes for {count} values")
        out[name] = np.frombuffer(raw, dtype=np_type).reshape(shape)
    return out


def read_checkpoint(directory):
    """Every tensor of a checkpoint directory: model.safetensors, or the shards its index names."""
    single = os.path.join(directory, "model.safetensors")
    index = os.path.join(directory, "model.safetensors.index.json")
    if os.path.exists(single):
        return read_file(single)
    if os.path.exists(index):
        with open(index, encoding="utf-8") as f:
            shards = sorted(set(json.load(f).get("weight_map", {}).values()))
        out = {}
        for shard in shards:
            out.update(read_file(os.path.join(directory, shard)))
        return out
    raise FormatError(f"{directory}: no model.safetensors or model.safetensors.index.json")
