"""granite_speech5_ctc from a transformers checkpoint directory of the granite speech conformer CTC
encoder (config.json with model_type "granite_speech_encoder", model.safetensors, tokenizer.json with
the CTC classes as its pieces). config.json may add what that class does not hold: "subsample_layers"
(blocks that halve the frame rate, default none), "self_conditioning_layer" (default num_layers // 2),
"blank_id" (default 0), "num_mel_bins" and "deltas" (default: deltas on, input_dim / 4 mels)."""

import os

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import safetensors_reader
from errors import SourceError
from hf_granite_speech import ATTENTION_AND_CONVOLUTION, htk_filterbank
from hf_medasr import read_json

BLOCK = {
    "norm_ff1.weight": "ff1.pre_norm.weight", "norm_ff1.bias": "ff1.pre_norm.bias",
    "ff1.linear1.weight": "ff1.up_proj.weight", "ff1.linear1.bias": "ff1.up_proj.bias",
    "ff1.linear2.weight": "ff1.down_proj.weight", "ff1.linear2.bias": "ff1.down_proj.bias",
    **ATTENTION_AND_CONVOLUTION,
    "norm_ff2.weight": "ff2.pre_norm.weight", "norm_ff2.bias": "ff2.pre_norm.bias",
    "ff2.linear1.weight": "ff2.up_proj.weight", "ff2.linear1.bias": "ff2.up_proj.bias",
    "ff2.linear2.weight": "ff2.down_proj.weight", "ff2.linear2.bias": "ff2.down_proj.bias",
    "norm_out.weight": "post_norm.weight", "norm_out.bias": "post_norm.bias",
}
TOP = {
    "enc.input_linear.weight": "input_linear.weight", "enc.input_linear.bias": "input_linear.bias",
    "enc.ctc_proj.weight": "out.weight", "enc.ctc_proj.bias": "out.bias",
    "enc.ctc_bypass.weight": "out_mid.weight", "enc.ctc_bypass.bias": "out_mid.bias",
}
PREFIXES = ("", "encoder.", "model.encoder.")
SIZE_KEYS = ("num_layers", "hidden_dim", "num_heads", "input_dim", "output_dim")


def _get(cfg, key):
    if key not in cfg:
        raise SourceError(f"config.json has no \"{key}\"")
    return cfg[key]


def vocabulary(hf_dir, n_classes):
    """The pieces of tokenizer.json, one per CTC class (a Unigram list or a BPE map), and their types."""
    path = os.path.join(hf_dir, "tokenizer.json")
    if not os.path.exists(path):
        raise SourceError(f"{hf_dir}: no tokenizer.json")
    vocab = read_json(path, "the tokenizer").get("model", {}).get("vocab")
    if isinstance(vocab, list):
        pieces = [str(p[0]) for p in vocab]
    elif isinstance(vocab, dict):
        pieces = [None] * len(vocab)
        for piece, i in vocab.items():
            if isinstance(i, int) and 0 <= i < len(pieces):
                pieces[i] = piece
        pieces = [p if p is not None else f"<unused_{i}>" for i, p in enumerate(pieces)]
    else:
        raise SourceError(f"{path}: no vocabulary")
    if len(pieces) < n_classes:
        raise SourceError(f"{path}: {len(pieces)} pieces for {n_classes} CTC classes")
    pieces = pieces[:n_classes]
    return pieces, [2 if p == "<unk>" else 3 if p.startswith("<") and p.endswith(">") else 1 for p in pieces]


def periodic_hann(n):
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)).astype(np.float32)


def matrix(name, array):
    """Pointwise convolutions as [out, in] matrices; every other tensor as stored."""
    if name.endswith((".pointwise1.weight", ".pointwise2.weight")) and array.ndim == 3:
        return array[:, :, 0]
    return array


def storage_type(name, array, matrix_type):
    if array.ndim < 2 or "norm" in name or name.endswith(".depthwise.weight"):
        return gw.F32
    if matrix_type == gw.Q8_0 and array.shape[-1] % gw.Q8_0_BLOCK != 0:
        return gw.F16
    return matrix_type


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "granite_speech5_ctc")
    cfg = hf_checkpoint.config(hf_dir, ("granite_speech_encoder",), "granite_speech5_ctc")
    for key in SIZE_KEYS:
        value = _get(cfg, key)
        if not isinstance(value, int) or value < 1:
            raise SourceError(f"config.json: \"{key}\" must be a positive integer, not {value!r}")
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}

    take = hf_checkpoint.tensor_taker(w, hf_dir, lambda name: [prefix + name for prefix in PREFIXES])

    n_layers, hidden, heads = cfg["num_layers"], cfg["hidden_dim"], cfg["num_heads"]
    input_dim, classes = cfg["input_dim"], cfg["output_dim"]
    deltas = bool(cfg.get("deltas", True))
    mels = cfg.get("num_mel_bins", input_dim // (4 if deltas else 2))
    subsample = sorted(int(i) for i in cfg.get("subsample_layers") or [])
    if any(i < 0 or i >= n_layers for i in subsample):
        raise SourceError(f"config.json: subsample_layers {subsample} outside the {n_layers} blocks")
    tensors = {ours: take(theirs) for ours, theirs in TOP.items()}
    for i in range(n_layers):
        for ours, theirs in BLOCK.items():
            tensors[f"enc.blocks.{i}.{ours}"] = matrix(ours, take(f"layers.{i}.{theirs}"))
    pieces, types = vocabulary(hf_dir, classes)

    g = gw.GgufWriter()
    g.string("general.architecture", "granite_speech5_ctc")
    g.string("stt.variant", variant or "granite-speech-5.0-470m-turboctc")
    e = "stt.granite5_ctc.encoder."
    for key, value in (("n_layers", n_layers), ("hidden", hidden), ("n_heads", heads),
                       ("head_dim", cfg.get("dim_head") or hidden // heads),
                       ("intermediate", hidden * cfg.get("feedforward_mult", 4)), ("input_dim", input_dim),
                       ("output_dim", classes), ("conv_kernel_size", cfg.get("conv_kernel_size", 15)),
                       ("conv_expansion", cfg.get("conv_expansion_factor", 2)),
                       ("context_size", cfg.get("context_size", 200)), ("max_pos_emb", cfg.get("max_pos_emb", 512)),
                       ("self_cond_layer", cfg.get("self_conditioning_layer", n_layers // 2))):
        g.u32(e + key, value)
    if subsample:
        g.i32s(e + "subsample_layers", subsample)
    g.u32("stt.granite5_ctc.blank_id", cfg.get("blank_id", 0))
    f = "stt.frontend."
    g.string(f + "type", "mel")
    for key, value in (("sample_rate", 16000), ("num_mels", mels), ("n_fft", 512), ("win_length", 400),
                       ("hop_length", 160), ("delta_win_length", 3), ("stack_factor", 2)):
        g.u32(f + key, value)
    for key, value in (("window", "hann_periodic"), ("normalize", "per_utterance"), ("pad_mode", "reflect"),
                       ("mel_norm", "htk")):
        g.string(f + key, value)
    g.f32(f + "dither", 0.0)
    g.f32(f + "logmel_floor_db", -80.0)
    g.boolean(f + "deltas", deltas)

    g.string("tokenizer.ggml.model", "unigram")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [-float(i) for i in range(len(pieces))])
    g.i32s("tokenizer.ggml.token_type", types)
    if "<unk>" in pieces:
        g.u32("tokenizer.ggml.unknown_token_id", pieces.index("<unk>"))
    g.tensor("frontend.mel_filterbank", htk_filterbank(mels, 512, 16000), gw.F32)
    g.tensor("frontend.window", periodic_hann(400), gw.F32)
    for name, array in tensors.items():
        g.tensor(name, array, storage_type(name, array, matrix_type))
    g.write(out_path)
