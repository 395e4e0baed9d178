"""Smart Turn from its maker's ONNX export: the network from log-mel windows to the end-of-turn
probability (transformers' WhisperEncoder, the attention pooling and the classifier); the whisper
log-mel front end that feeds it is not in the file and is written from its fixed parameters.

The float32 export keeps the dotted names of most weights; the matrices of its MatMul nodes are
anonymous transposed constants, found by the module path in the node's name. The encoder's width,
layers and positions come from the weights' shapes, its attention heads from the head split of the
first block's attention.
"""

import re

import numpy as np

import gguf_writer as gw
import hf_whisper
import onnx_graph
from errors import SourceError

SAMPLE_RATE, N_FFT, HOP = 16000, 400, 160
THRESHOLD = 0.5  # the maker's decision point for the turn probability
NORMALIZE_EPS = 1e-7  # the whisper feature extractor's zero-mean unit-variance epsilon

# Our head tensors and the export's names for them.
HEAD = [
    ("head.pool.0.weight", "pool_attention.0.weight"),
    ("head.pool.0.bias", "pool_attention.0.bias"),
    ("head.pool.2.weight", "pool_attention.2.weight"),
    ("head.pool.2.bias", "pool_attention.2.bias"),
    ("head.cls.0.weight", "classifier.0.weight"),
    ("head.cls.0.bias", "classifier.0.bias"),
    ("head.cls.1.weight", "classifier.1.weight"),
    ("head.cls.1.bias", "classifier.1.bias"),
    ("head.cls.4.weight", "classifier.4.weight"),
    ("head.cls.4.bias", "classifier.4.bias"),
    ("head.cls.6.weight", "classifier.6.weight"),
    ("head.cls.6.bias", "classifier.6.bias"),
]
HEAD_MATRICES = {"head.pool.0.weight", "head.pool.2.weight", "head.cls.0.weight", "head.cls.4.weight",
                 "head.cls.6.weight"}
POSITIONS = "encoder.embed_positions.weight"


def _module_path(node_name):
    """'/encoder/layers.0/self_attn/q_proj/MatMul' -> 'encoder.layers.0.self_attn.q_proj'; a scope that
    repeats its parent's name ('/classifier/classifier.0/Gemm') is taken whole."""
    parts = [p for p in node_name.split("/") if p][:-1]
    path = []
    for p in parts:
        if path and p.startswith(path[-1] + "."):
            path[-1] = p
        else:
            path.append(p)
    return ".".join(path)


def _weights(model):
    """{torch name: array}: the named constants, and the matrices of MatMul and Gemm nodes by module
    path in the torch layout (out, in)."""
    graph = model.graph
    folder = onnx_graph.Folder(graph)
    found = {name: v for name, v in onnx_graph.constants(graph).items() if not name.startswith("onnx::")}
    for node in graph.node:
        for i in node.input:  # a named weight may reach its node through an Identity
            if i and i not in found and not i.startswith(("onnx::", "/")) and folder.value(i) is not None:
                found[i] = folder.value(i)
        if node.op_type in ("MatMulInteger", "QLinearMatMul", "ConvInteger"):
            raise SourceError(f"{node.name}: a quantised export ({node.op_type}) is not read; give the float32 export")
        if node.op_type not in ("MatMul", "Gemm") or len(node.input) < 2:
            continue
        b = folder.value(node.input[1])
        if b is None or b.ndim != 2:
            continue
        name = _module_path(node.name) + ".weight"
        if node.op_type == "Gemm":
            trans_b = next((a.i for a in node.attribute if a.name == "transB"), 0)
            found.setdefault(name, b if trans_b else b.T)
        else:
            found.setdefault(name, b.T)
    if POSITIONS not in found:
        for node in graph.node:
            if node.op_type != "Add" or not re.fullmatch(r"/encoder/Add(_\d+)?", node.name):
                continue
            for i in node.input:
                v = folder.value(i)
                if v is not None and v.ndim == 2:
                    found[POSITIONS] = v
                    break
            if POSITIONS in found:
                break
    return folder, found


def _heads(model, folder, d_model):
    """The attention heads, from the shape that splits the first block's queries or keys."""
    for node in model.graph.node:
        if node.op_type != "Reshape" or not node.name.startswith("/encoder/layers.0/self_attn/"):
            continue
        shape = folder.value(node.input[1])
        if shape is None or shape.ndim != 1 or shape.size != 4:
            continue
        heads, head_dim = int(shape[2]), int(shape[3])  # (batch, frames, heads, head_dim), one may be -1
        if heads > 0 and d_model % heads == 0:
            return heads
        if head_dim > 0 and d_model % head_dim == 0:
            return d_model // head_dim
    raise SourceError("cannot tell the encoder's attention heads (no head split in /encoder/layers.0/self_attn/)")


def _geometry(found, model, folder, path):
    for need in ("encoder.conv1.weight", "encoder.layers.0.fc1.weight", POSITIONS, "pool_attention.0.weight"):
        if need not in found:
            raise SourceError(f"{path}: not a Smart Turn export (no {need})")
    d_model, mels, _ = found["encoder.conv1.weight"].shape
    layers = 0
    while f"encoder.layers.{layers}.fc1.weight" in found:
        layers += 1
    return {"d_model": int(d_model), "mels": int(mels), "layers": layers,
            "ffn": int(found["encoder.layers.0.fc1.weight"].shape[0]),
            "positions": int(found[POSITIONS].shape[0]), "heads": _heads(model, folder, int(d_model))}


def _tensor_rows(layers):
    """(our name, torch name) of the encoder, in catalogue order."""
    rows = list(hf_whisper.ENCODER_TOP)
    for i in range(layers):
        rows += [(f"enc.blocks.{i}.{a}", f"encoder.layers.{i}.{b}") for a, b in hf_whisper.ENCODER_BLOCK]
    return rows


def _expected_shapes(g, found):
    """{torch name: shape} of every weight, from the geometry and the head's widths."""
    d, f, m, p = g["d_model"], g["ffn"], g["mels"], g["positions"]
    ph = found["pool_attention.0.weight"].shape[0]
    c1 = found["classifier.0.weight"].shape[0] if "classifier.0.weight" in found else 0
    c2 = found["classifier.4.weight"].shape[0] if "classifier.4.weight" in found else 0
    shapes = {"encoder.conv1.weight": (d, m, 3), "encoder.conv2.weight": (d, d, 3), POSITIONS: (p, d),
              "pool_attention.0.weight": (ph, d), "pool_attention.0.bias": (ph,), "pool_attention.2.weight": (1, ph),
              "pool_attention.2.bias": (1,), "classifier.0.weight": (c1, d), "classifier.0.bias": (c1,),
              "classifier.1.weight": (c1,), "classifier.1.bias": (c1,), "classifier.4.weight": (c2, c1),
              "classifier.4.bias": (c2,), "classifier.6.weight": (1, c2), "classifier.6.bias": (1,)}
    for i in range(g["layers"]):
        b = f"encoder.layers.{i}."
        shapes.update({b + n: (d, d) for n in ("self_attn.q_proj.weight", "self_attn.k_proj.weight",
                                               "self_attn.v_proj.weight", "self_attn.out_proj.weight")})
        shapes.update({b + "fc1.weight": (f, d), b + "fc1.bias": (f,), b + "fc2.weight": (d, f)})
    return shapes


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    path, model = onnx_graph.load_source(sources, "smart_turn")
    folder, found = _weights(model)
    g = _geometry(found, model, folder, path)
    window = 2 * g["positions"] * HOP

    rows = _tensor_rows(g["layers"]) + HEAD
    shapes = _expected_shapes(g, found)
    for _, theirs in rows:
        if theirs not in found:
            raise SourceError(f"{path}: the export has no weight {theirs}")
        v = found[theirs]
        want = shapes.get(theirs, (g["d_model"],))  # the rest are vectors of the encoder's width
        if tuple(v.shape) != want:
            raise SourceError(f"{path}: {theirs} has shape {tuple(v.shape)}, expected {want}")
        if v.dtype != np.float32 or not np.all(np.isfinite(v)):
            raise SourceError(f"{path}: {theirs} is not finite float32 data")

    w = gw.GgufWriter()
    w.string("general.architecture", "smart_turn")
    if variant:
        w.string("stt.variant", variant)
    w.u32("stt.smart_turn.encoder.n_layers", g["layers"])
    w.u32("stt.smart_turn.encoder.d_model", g["d_model"])
    w.u32("stt.smart_turn.encoder.n_heads", g["heads"])
    w.u32("stt.smart_turn.encoder.ffn_dim", g["ffn"])
    w.u32("stt.smart_turn.encoder.num_mel_bins", g["mels"])
    w.u32("stt.smart_turn.encoder.max_source_positions", g["positions"])
    w.string("stt.smart_turn.encoder.activation", "gelu")
    w.u32("stt.smart_turn.max_audio_samples", window)
    w.f32("stt.smart_turn.threshold", THRESHOLD)
    w.boolean("stt.smart_turn.waveform_normalize", True)
    w.f32("stt.smart_turn.waveform_normalize_eps", NORMALIZE_EPS)
    hf_whisper.write_frontend_keys(w, g["mels"], SAMPLE_RATE, N_FFT, HOP, 0.0, SAMPLE_RATE / 2.0,
                                   max(1, window // SAMPLE_RATE), window, 2 * g["positions"])

    filters = hf_whisper.mel_filters(N_FFT, g["mels"], SAMPLE_RATE).astype(np.float32)
    hann = (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)).astype(np.float32)
    w.tensor("frontend.mel_filterbank", filters)
    w.tensor("frontend.window", hann)
    for ours, theirs in rows:
        v = found[theirs]
        if ours in HEAD_MATRICES:
            kind = matrix_type
        elif ours.startswith("enc."):
            kind = hf_whisper.storage_type(ours, matrix_type)
        else:
            kind = gw.F32
        if kind == gw.Q8_0 and v.shape[-1] % gw.Q8_0_BLOCK != 0:
            kind = gw.F16  # rows that do not split into Q8_0 blocks
        w.tensor(ours, v, kind)
    w.write(out_path)
