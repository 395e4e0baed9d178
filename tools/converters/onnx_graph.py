"""Reads an ONNX model as data: its constant tensors (initializers and Constant nodes, in every
subgraph) and its nodes, and evaluates the few constant-only operations that a quantised export
wraps around its weights (casts, scale and zero-point arithmetic, DequantizeLinear, Transpose,
Reshape), so that a weight comes out exactly as the graph computes it."""

import numpy as np

from errors import SourceError


def load(path):
    """The parsed model; a missing, truncated or foreign file raises SourceError."""
    try:
        import onnx
    except ImportError:
        raise SourceError("the Python onnx package is missing (Debian: python3-onnx; tools/deps.sh installs it)") \
            from None
    try:
        model = onnx.load(path)
    except FileNotFoundError:
        raise SourceError(f"{path}: no such file") from None
    except Exception as e:  # protobuf raises its own DecodeError, and others for a foreign file
        raise SourceError(f"{path}: not an ONNX model ({type(e).__name__}: {e})") from None
    # Debian 12's onnx is older than the exports' IR version, so its checker is not asked; a file that
    # parses but holds no graph is refused here, and each converter checks the nodes it reads.
    if not model.graph.node:
        raise SourceError(f"{path}: not an ONNX model (no graph nodes)")
    return model


def load_source(sources, family):
    """(path, model) of a converter's one source, the maker's ONNX file."""
    if len(sources) != 1:
        raise SourceError(f"{family} takes one source: the maker's ONNX file")
    return sources[0], load(sources[0])


def walk_graphs(graph):
    """The graph and every subgraph below it (the branches of If nodes and the bodies of loops)."""
    import onnx

    yield graph
    for node in graph.node:
        for attr in node.attribute:
            if attr.type == onnx.AttributeProto.GRAPH:
                yield from walk_graphs(attr.g)
            elif attr.type == onnx.AttributeProto.GRAPHS:
                for g in attr.graphs:
                    yield from walk_graphs(g)


def constants(graph):
    """{name: array} of the graph's initializers and Constant-node values (this graph only)."""
    from onnx import numpy_helper

    out = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    for node in graph.node:
        if node.op_type != "Constant":
            continue
        for attr in node.attribute:
            if attr.name == "value":
                out[node.output[0]] = numpy_helper.to_array(attr.t)
            elif attr.name == "value_float":
                out[node.output[0]] = np.array(attr.f, dtype=np.float32)
            elif attr.name == "value_floats":
                out[node.output[0]] = np.array(list(attr.floats), dtype=np.float32)
            elif attr.name == "value_int":
                out[node.output[0]] = np.array(attr.i, dtype=np.int64)
            elif attr.name == "value_ints":
                out[node.output[0]] = np.array(list(attr.ints), dtype=np.int64)
    return out


def _attr(node, name, default=None):
    import onnx

    for a in node.attribute:
        if a.name == name:
            return onnx.helper.get_attribute_value(a)
    return default


_CAST = {1: np.float32, 2: np.uint8, 3: np.int8, 6: np.int32, 7: np.int64, 10: np.float16, 11: np.float64}


class Folder:
    """Evaluates the constant part of one graph: a value is known when it is a constant, or when it
    is the output of a supported node whose inputs are all known."""

    def __init__(self, graph, outer=None):
        self.values = dict(outer or {})
        self.values.update(constants(graph))
        self.unknown = set()
        self.producer = {}
        for node in graph.node:
            for out in node.output:
                self.producer[out] = node

    def value(self, name):
        """The array of a constant-only value, or None when it depends on the graph's inputs."""
        if name in self.values:
            return self.values[name]
        if name in self.unknown:
            return None
        node = self.producer.get(name)
        result = None
        if node is not None:
            inputs = [self.value(i) if i else None for i in node.input]
            if all(x is not None for x, i in zip(inputs, node.input) if i):
                result = self._evaluate(node, inputs)
        if result is None:
            self.unknown.add(name)
        else:
            self.values[name] = result
        return result

    @staticmethod
    def _evaluate(node, x):
        op = node.op_type
        if op == "Identity":
            return x[0]
        if op == "Cast":
            to = _attr(node, "to")
            return x[0].astype(_CAST[to]) if to in _CAST else None
        if op in ("Mul", "Add", "Sub", "Div"):
            a, b = x[0], x[1]
            if op == "Mul":
                r = a * b
            elif op == "Add":
                r = a + b
            elif op == "Sub":
                r = a - b
            else:
                r = a / b
            return r.astype(np.result_type(a.dtype, b.dtype))
        if op == "DequantizeLinear":
            q, scale = x[0], x[1]
            zero = x[2] if len(x) > 2 and x[2] is not None else np.zeros((), dtype=q.dtype)
            axis = _attr(node, "axis", 1)
            if scale.ndim == 1 and scale.size > 1:
                shape = [1] * q.ndim
                shape[axis] = scale.size
                scale, zero = scale.reshape(shape), zero.reshape(shape)
            return ((q.astype(np.int32) - zero.astype(np.int32)).astype(np.float32) * scale).astype(np.float32)
        if op == "Transpose":
            perm = _attr(node, "perm")
            return np.transpose(x[0], perm) if perm is not None else x[0].T
        if op == "Reshape":
            shape = [int(d) for d in x[1]]
            shape = [x[0].shape[i] if d == 0 else d for i, d in enumerate(shape)]
            return x[0].reshape(shape)
        if op in ("Squeeze", "Unsqueeze"):
            axes = x[1] if len(x) > 1 and x[1] is not None else _attr(node, "axes")
            if axes is None:
                return np.squeeze(x[0]) if op == "Squeeze" else None
            axes = [int(a) for a in np.atleast_1d(axes)]
            return np.squeeze(x[0], axis=tuple(axes)) if op == "Squeeze" else np.expand_dims(x[0], tuple(axes))
        return None
