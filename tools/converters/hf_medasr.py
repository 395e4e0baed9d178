"""medasr from a directory saved by transformers' LasrForCTC (config.json, model.safetensors,
preprocessor_config.json, tokenizer.json)."""
import json
import math
import os

import numpy as np

import hf_checkpoint
import safetensors_reader
from errors import SourceError
from gguf_writer import F16, F32, Q8_0, Q8_0_BLOCK, GgufWriter

BLOCK_NAMES = {
    "norm_feed_forward1.weight": "norm_ff1.weight", "feed_forward1.linear1.weight": "ff1_up.weight",
    "feed_forward1.linear2.weight": "ff1_down.weight", "norm_self_att.weight": "norm_attn.weight",
    "self_attn.q_proj.weight": "attn_q.weight", "self_attn.k_proj.weight": "attn_k.weight",
    "self_attn.v_proj.weight": "attn_v.weight", "self_attn.o_proj.weight": "attn_o.weight",
    "norm_conv.weight": "norm_conv.weight", "conv.pointwise_conv1.weight": "conv_pointwise1.weight",
    "conv.depthwise_conv.weight": "conv_depthwise.weight", "conv.pointwise_conv2.weight": "conv_pointwise2.weight",
    "conv.norm.weight": "conv_bn.weight", "conv.norm.bias": "conv_bn.bias",
    "conv.norm.running_mean": "conv_bn.running_mean", "conv.norm.running_var": "conv_bn.running_var",
    "norm_feed_forward2.weight": "norm_ff2.weight", "feed_forward2.linear1.weight": "ff2_up.weight",
    "feed_forward2.linear2.weight": "ff2_down.weight", "norm_out.weight": "norm_post.weight",
}
MATRICES = ("ff1_up", "ff1_down", "ff2_up", "ff2_down", "attn_q", "attn_k", "attn_v", "attn_o", "dense_0", "dense_1")
LOWER_HZ, UPPER_HZ, LOG_FLOOR = 125.0, 7500.0, 1e-5


def kaldi_mel(hz):
    return 1127.0 * np.log(1.0 + np.asarray(hz, dtype=np.float64) / 700.0)


def filterbank(mels, n_fft, sample_rate):
    """Triangles on the Kaldi mel scale between LOWER_HZ and UPPER_HZ, one row per FFT bin (the DC bin
    zero), as the feature extractor builds them."""
    bins = n_fft // 2 + 1
    freq = kaldi_mel(np.linspace(0.0, sample_rate / 2.0, bins)[1:])[:, None]
    edges = np.linspace(kaldi_mel(LOWER_HZ), kaldi_mel(UPPER_HZ), mels + 2)
    lo, mid, hi = edges[:-2][None, :], edges[1:-1][None, :], edges[2:][None, :]
    w = np.maximum(0.0, np.minimum((freq - lo) / (mid - lo), (hi - freq) / (hi - mid)))
    return np.concatenate([np.zeros((1, mels)), w]).astype(np.float32)  # [bins, mels]


def symmetric_hann(n):
    i = np.arange(n, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * math.pi * i / (n - 1))).astype(np.float32)


def read_json(path, what):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise SourceError(f"{path}: {what} is not readable JSON ({e})") from None


def vocabulary(hf_dir, n_classes):
    """Pieces, scores and token types of the Unigram tokenizer.json, one per CTC class."""
    path = os.path.join(hf_dir, "tokenizer.json")
    if not os.path.exists(path):
        raise SourceError(f"{hf_dir}: no tokenizer.json")
    js = read_json(path, "the tokenizer")
    vocab = js.get("model", {}).get("vocab")
    if not isinstance(vocab, list) or len(vocab) < n_classes:
        raise SourceError(f"{path}: a Unigram vocabulary of at least {n_classes} pieces is needed")
    pieces = [str(p[0]) for p in vocab[:n_classes]]
    scores = [float(p[1]) for p in vocab[:n_classes]]
    special = {t.get("content") for t in js.get("added_tokens", []) if t.get("special")}
    types = [2 if p == "<unk>" else 3 if p in special else 1 for p in pieces]
    return pieces, scores, types


def encoder_keys(g, enc, hf_dir):
    if enc.get("attention_bias", False) or enc.get("convolution_bias", False):
        raise SourceError(f"{hf_dir}: attention or convolution biases are not part of this architecture")
    rope = enc.get("rope_parameters") or {}
    heads = enc["num_attention_heads"]
    p = "stt.medasr.encoder."
    g.u32(p + "n_layers", enc["num_hidden_layers"])
    g.u32(p + "hidden", enc["hidden_size"])
    g.u32(p + "n_heads", heads)
    g.u32(p + "n_kv_heads", enc.get("num_key_value_heads", heads))
    g.u32(p + "head_dim", enc.get("head_dim") or enc["hidden_size"] // heads)
    g.u32(p + "intermediate", enc["intermediate_size"])
    g.string(p + "hidden_act", enc.get("hidden_act", "silu"))
    g.u32(p + "conv_kernel", enc["conv_kernel_size"])
    conv_w = enc.get("conv_residual_weights", [2.0, 1.0])
    ff_w = enc.get("feed_forward_residual_weights", [1.5, 0.5])
    g.f32(p + "conv_residual_w0", conv_w[0])
    g.f32(p + "conv_residual_w1", conv_w[1])
    g.f32(p + "ff_residual_w0", ff_w[0])
    g.f32(p + "ff_residual_w1", ff_w[1])
    g.f32(p + "layer_norm_eps", enc.get("layer_norm_eps", 1e-6))
    g.u32(p + "max_pos_emb", enc.get("max_position_embeddings", 10000))
    g.f32(p + "batch_norm_momentum", enc.get("batch_norm_momentum", 0.01))
    g.f32(p + "rope_theta", rope.get("rope_theta", 10000.0))
    g.string(p + "rope_type", rope.get("rope_type", "default"))
    g.u32(p + "num_mel_bins", enc["num_mel_bins"])
    g.u32(p + "sub_kernel", enc["subsampling_conv_kernel_size"])
    g.u32(p + "sub_stride", enc.get("subsampling_conv_stride", 2))
    g.u32(p + "sub_channels", enc["subsampling_conv_channels"])
    g.u32(p + "sub_n_layers", 2)


def frontend_keys(g, pre, enc):
    mels = pre.get("feature_size", enc["num_mel_bins"])
    g.string("stt.frontend.type", "lasr_mel")
    g.u32("stt.frontend.sample_rate", pre.get("sampling_rate", 16000))
    g.u32("stt.frontend.num_mels", mels)
    g.u32("stt.frontend.n_fft", pre.get("n_fft", 512))
    g.u32("stt.frontend.win_length", pre.get("win_length", 400))
    g.u32("stt.frontend.hop_length", pre.get("hop_length", 160))
    g.string("stt.frontend.window", "hann_symmetric")
    g.string("stt.frontend.normalize", "none")
    g.string("stt.frontend.pad_mode", "none")
    g.string("stt.frontend.mel_norm", "none")
    g.f32("stt.frontend.log_clamp_min", LOG_FLOOR)
    g.f32("stt.frontend.mel_lower_hz", LOWER_HZ)
    g.f32("stt.frontend.mel_upper_hz", UPPER_HZ)
    return mels


def gguf_name(k):
    if k.startswith("encoder.subsampler."):
        return "enc.subsampling." + k[len("encoder.subsampler."):]
    if k.startswith("encoder.layers."):
        parts = k.split(".")
        rest = ".".join(parts[3:])
        if rest not in BLOCK_NAMES:
            return None
        return "enc.blocks.%s.%s" % (parts[2], BLOCK_NAMES[rest])
    return {"encoder.out_norm.weight": "enc.out_norm.weight", "ctc_head.weight": "ctc.proj.weight",
            "ctc_head.bias": "ctc.proj.bias"}.get(k)


def convert(sources, out, matrix_type=F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "medasr")
    cfg = hf_checkpoint.config(hf_dir, ("lasr_ctc",), "medasr (LasrForCTC)")
    enc = cfg.get("encoder_config") or {}
    pre_path = os.path.join(hf_dir, "preprocessor_config.json")
    pre = read_json(pre_path, "the preprocessor config") if os.path.exists(pre_path) else {}
    vocab = cfg.get("vocab_size", 512)
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}
    g = GgufWriter()
    g.string("general.architecture", "medasr")
    g.string("stt.variant", variant or "medasr")
    g.strings("general.languages", ["en"])
    encoder_keys(g, enc, hf_dir)
    g.u32("stt.medasr.ctc.vocab_size", vocab)
    g.u32("stt.medasr.ctc.blank_id", cfg.get("pad_token_id", 0))
    mels = frontend_keys(g, pre, enc)
    pieces, scores, types = vocabulary(hf_dir, vocab)
    g.string("tokenizer.ggml.model", "unigram")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", scores)
    g.i32s("tokenizer.ggml.token_type", types)
    if "<unk>" in pieces:
        g.u32("tokenizer.ggml.unknown_token_id", pieces.index("<unk>"))

    n_fft = pre.get("n_fft", 512)
    g.tensor("frontend.mel_filterbank", filterbank(mels, n_fft, pre.get("sampling_rate", 16000)))
    g.tensor("frontend.window", symmetric_hann(pre.get("win_length", 400)))
    for k, a in w.items():
        if k.endswith("num_batches_tracked"):
            continue
        name = gguf_name(k)
        if name is None:
            raise SourceError(f"{hf_dir}: unexpected tensor {k}")
        matrix = name.rsplit(".", 2)[-2] in MATRICES and a.ndim == 2
        if not matrix or matrix_type == F32:
            g.tensor(name, a, F32 if a.ndim < 2 or matrix_type == F32 else F16)
        elif matrix_type == Q8_0 and a.shape[-1] % Q8_0_BLOCK == 0:
            g.tensor(name, a, Q8_0)
        else:
            g.tensor(name, a, F16)
    g.write(out)
