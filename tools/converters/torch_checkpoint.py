"""Reads the tensors of a PyTorch checkpoint (the zip layout that torch.save writes: a pickled state
dict beside one raw file per storage) into numpy arrays, without PyTorch.

The pickle is read with an unpickler that knows only the few names a state dict uses (ordered
dictionaries, tensor rebuilding and the storage types); any other name in the file is refused, so a
checkpoint cannot run code while it is read."""
import pickle
import zipfile

import numpy as np

from errors import SourceError

_STORAGE_DTYPES = {
    "FloatStorage": np.dtype("<f4"), "DoubleStorage": np.dtype("<f8"), "HalfStorage": np.dtype("<f2"),
    "BFloat16Storage": "bfloat16", "LongStorage": np.dtype("<i8"), "IntStorage": np.dtype("<i4"),
    "ShortStorage": np.dtype("<i2"), "CharStorage": np.dtype("i1"), "ByteStorage": np.dtype("u1"),
    "BoolStorage": np.dtype("?"),
}


class CheckpointError(Exception):
    pass


class _StorageType:
    def __init__(self, name):
        self.name = name


def _rebuild_tensor(storage, offset, size, stride, *_unused):
    n = 1
    for s in size:
        n *= s
    if n == 0:
        return np.zeros(size, dtype=storage.dtype)
    last = offset + sum((s - 1) * st for s, st in zip(size, stride))
    if offset < 0 or last >= storage.size or any(st < 0 for st in stride):
        raise CheckpointError("a tensor reaches outside its storage")
    view = np.lib.stride_tricks.as_strided(storage[offset:], shape=tuple(size),
                                           strides=tuple(st * storage.itemsize for st in stride))
    return np.array(view)


def _ordered_dict(*args):
    import collections
    return collections.OrderedDict(*args)


class _Unpickler(pickle.Unpickler):
    def __init__(self, data, read_storage):
        import io
        super().__init__(io.BytesIO(data))
        self._read_storage = read_storage
        self._storages = {}

    def find_class(self, module, name):
        if (module, name) == ("collections", "OrderedDict"):
            return _ordered_dict
        if (module, name) == ("torch._utils", "_rebuild_tensor_v2"):
            return _rebuild_tensor
        if module == "torch" and name in _STORAGE_DTYPES:
            return _StorageType(name)
        raise CheckpointError(f"unexpected object {module}.{name} in the checkpoint")

    def persistent_load(self, pid):
        if not (isinstance(pid, tuple) and len(pid) == 5 and pid[0] == "storage" and isinstance(pid[1], _StorageType)):
            raise CheckpointError("unexpected persistent record in the checkpoint")
        _, kind, key, _location, numel = pid
        if key not in self._storages:
            self._storages[key] = self._read_storage(str(key), kind.name, int(numel))
        return self._storages[key]


def _decode(raw, kind, numel):
    dtype = _STORAGE_DTYPES[kind]
    if dtype == "bfloat16":
        if len(raw) != 2 * numel:
            raise CheckpointError("storage size does not match its element count")
        bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
        return bits.view(np.float32)
    if len(raw) != dtype.itemsize * numel:
        raise CheckpointError("storage size does not match its element count")
    return np.frombuffer(raw, dtype=dtype).copy()


def checked_tensor(state, name, source, ndim=None):
    """state[name] as float64, refused (SourceError naming source) when missing or not of ndim
    dimensions."""
    if name not in state:
        raise SourceError(f"{source}: tensor {name} missing")
    a = state[name].astype(np.float64)
    if ndim is not None and a.ndim != ndim:
        raise SourceError(f"{source}: {name} has {a.ndim} dimensions, expected {ndim}")
    return a


def load_state_dict(path):
    """name -> numpy array of a checkpoint saved with torch.save(module.state_dict(), path)."""
    if not zipfile.is_zipfile(path):
        raise CheckpointError(f"{path} is not a PyTorch zip checkpoint")
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        pickles = [n for n in names if n.endswith("/data.pkl") or n == "data.pkl"]
        if len(pickles) != 1:
            raise CheckpointError(f"{path} holds no single data.pkl")
        prefix = pickles[0][: -len("data.pkl")]

        def read_storage(key, kind, numel):
            member = prefix + "data/" + key
            if member not in names:
                raise CheckpointError(f"{path}: storage {key} is missing")
            return _decode(z.read(member), kind, numel)

        try:
            state = _Unpickler(z.read(pickles[0]), read_storage).load()
        except CheckpointError:
            raise
        except Exception as e:  # a malformed pickle
            raise CheckpointError(f"{path}: unreadable checkpoint ({e})") from None
    if not isinstance(state, dict) or not all(isinstance(k, str) and isinstance(v, np.ndarray)
                                              for k, v in state.items()):
        raise CheckpointError(f"{path} does not hold a state dict of tensors")
    return dict(state)
