"""Converts a GigaAM-style recogniser saved as a PyTorch state dict into a gigaam model file.

    tools/convert gigaam SOURCE_DIR OUT.gguf [--type f32|f16|q8_0] [--variant NAME]

SOURCE_DIR holds model.pt (the state dict), config.json and tokens.txt (one SentencePiece piece a
line, in id order; the blank is the class after the last piece). The layout is the one our seeded
reference model writes (tools/reference/gigaam/make_case.py): "preprocessor.window" and
"preprocessor.mel_filterbank" (mels x bins); the conformer's "encoder.pre_encode.conv.{0,2}" and
"encoder.layers.N.*", or the zapformer's "encoder.frontend.*" and "encoder.stages.S.*" with "lang.*";
the CTC head "head.ctc" or the RNN-T "decoder.embed", "decoder.lstm" (nn.LSTM, one layer) and
"joint.{enc,pred,out}". config.json gives "head" ("rnnt" or "ctc"), "encoder" ("conformer" or
"zapformer"), the geometry the weights do not show (n_heads, n_fft, hop_length, max_symbols; the
zapformer's stages, activation, out-norm, rotary base and language settings)."""
import json
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from errors import SourceError  # noqa: E402
from gguf_writer import F16, F32, Q8_0, GgufWriter  # noqa: E402
from torch_checkpoint import CheckpointError, load_state_dict  # noqa: E402


def check(cond, message):
    if not cond:
        raise SourceError(message)


def read_config(src):
    path = os.path.join(src, "config.json")
    try:
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
    except (OSError, ValueError) as e:
        raise SourceError(f"{path}: {e}") from None
    check(isinstance(cfg, dict), f"{path}: not an object")
    check(cfg.get("head") in ("rnnt", "ctc"), f"{path}: head must be \"rnnt\" or \"ctc\"")
    check(cfg.get("encoder", "conformer") in ("conformer", "zapformer"),
          f"{path}: encoder must be \"conformer\" or \"zapformer\"")
    return cfg


def read_pieces(src):
    path = os.path.join(src, "tokens.txt")
    with open(path, encoding="utf-8") as f:
        pieces = [line.rstrip("\n") for line in f if line.rstrip("\n") != ""]
    check(pieces, f"{path}: no pieces")
    return pieces


class Writer:
    def __init__(self, state, matrix_type):
        self.state, self.g, self.used = state, GgufWriter(), set()
        self.matrix = matrix_type
        self.conv = F32 if matrix_type == F32 else F16

    def get(self, name, ndim):
        check(name in self.state, f"model.pt: tensor {name} missing")
        a = np.asarray(self.state[name], dtype=np.float32)
        check(a.ndim == ndim, f"model.pt: {name} has {a.ndim} dimensions, expected {ndim}")
        self.used.add(name)
        return a

    def put(self, name, a, kind="vector"):
        t = {"vector": F32, "matrix": self.matrix, "conv": self.conv}[kind]
        if t == Q8_0 and a.shape[-1] % 32 != 0:
            t = F16
        self.g.tensor(name, np.asarray(a, dtype=np.float32), t)

    def copy(self, src, dst, ndim, kind):
        self.put(dst, self.get(src, ndim), kind)


def write_conformer(w, cfg):
    n_layers = sum(1 for k in w.state if re.fullmatch(r"encoder\.layers\.\d+\.norm_out\.weight", k))
    c0 = w.get("encoder.pre_encode.conv.0.weight", 3)
    d, feat_in, k = c0.shape
    for i in (0, 2):
        w.copy(f"encoder.pre_encode.conv.{i}.weight", f"enc.pre_encode.conv.{i}.weight", 3, "conv")
        w.copy(f"encoder.pre_encode.conv.{i}.bias", f"enc.pre_encode.conv.{i}.bias", 1, "vector")
    parts = [("norm_ff1", 1, "vector"), ("ff1.linear1", 2, "matrix"), ("ff1.linear2", 2, "matrix"),
             ("norm_conv", 1, "vector"), ("conv.pointwise1", 3, "conv"), ("conv.depthwise", 3, "conv"),
             ("conv.ln", 1, "vector"), ("conv.pointwise2", 3, "conv"), ("norm_attn", 1, "vector"),
             ("attn.linear_q", 2, "matrix"), ("attn.linear_k", 2, "matrix"), ("attn.linear_v", 2, "matrix"),
             ("attn.linear_out", 2, "matrix"), ("norm_ff2", 1, "vector"), ("ff2.linear1", 2, "matrix"),
             ("ff2.linear2", 2, "matrix"), ("norm_out", 1, "vector")]
    for i in range(n_layers):
        for part, ndim, kind in parts:
            src, dst = f"encoder.layers.{i}.{part}", f"enc.blocks.{i}.{part}"
            w.copy(src + ".weight", dst + ".weight", ndim, kind)
            w.copy(src + ".bias", dst + ".bias", 1, "vector")
    d_ff = w.get("encoder.layers.0.ff1.linear1.weight", 2).shape[0] if n_layers else 4 * d
    kernel = w.get("encoder.layers.0.conv.depthwise.weight", 3).shape[2] if n_layers else 1
    g = w.g
    g.string("stt.gigaam.encoder.type", "conformer")
    g.u32("stt.gigaam.encoder.n_layers", n_layers)
    g.u32("stt.gigaam.encoder.d_model", d)
    g.u32("stt.gigaam.encoder.n_heads", int(cfg.get("n_heads", 1)))
    g.u32("stt.gigaam.encoder.d_ff", d_ff)
    g.u32("stt.gigaam.encoder.conv_kernel", kernel)
    g.u32("stt.gigaam.encoder.subsampling_factor", 4)
    g.u32("stt.gigaam.encoder.subs_kernel_size", k)
    g.u32("stt.gigaam.encoder.pos_emb_max_len", int(cfg.get("pos_emb_max_len", 5000)))
    g.u32("stt.gigaam.encoder.feat_in", feat_in)
    g.string("stt.gigaam.encoder.self_attention_model", "rotary")
    g.string("stt.gigaam.encoder.conv_norm_type", "layer_norm")
    return d, feat_in


def write_zapformer(w, cfg):
    stages = cfg.get("stages")
    check(isinstance(stages, list) and stages, "config.json: a zapformer needs its \"stages\"")
    for i in range(3):
        w.copy(f"encoder.frontend.conv.{i}.weight", f"enc.frontend.conv.{i}.weight", 4, "conv")
        w.copy(f"encoder.frontend.conv.{i}.bias", f"enc.frontend.conv.{i}.bias", 1, "vector")
    for part in ("dw", "pw1", "pw2"):
        w.copy(f"encoder.frontend.convnext.{part}.weight", f"enc.frontend.convnext.conv.{part}.weight", 4, "conv")
        w.copy(f"encoder.frontend.convnext.{part}.bias", f"enc.frontend.convnext.conv.{part}.bias", 1, "vector")
    out = w.get("encoder.frontend.out.weight", 2)
    d = out.shape[0]
    w.copy("encoder.frontend.out.weight", "enc.frontend.out.weight", 2, "matrix")
    w.copy("encoder.frontend.out.bias", "enc.frontend.out.bias", 1, "vector")
    film = set(cfg.get("film_layers", []))
    g_index = 0
    for s, st in enumerate(stages):
        w.copy(f"encoder.stages.{s}.proj.weight", f"enc.stages.{s}.proj.weight", 2, "matrix")
        w.copy(f"encoder.stages.{s}.proj_out.weight", f"enc.stages.{s}.proj_out.weight", 2, "matrix")
        for li in range(int(st["layers"])):
            p = f"encoder.stages.{s}.layers.{li}."
            pairs = ["ff1.in", "ff1.out", "attn.qk_in", "attn.vg_in", "attn.out"]
            if int(st["conv_kernel"]) > 0:
                pairs += ["conv_in", "conv_out", "ff2.in", "ff2.out"]
                w.copy(p + "conv.dw.weight", "enc." + p[len("encoder."):] + "conv.dw.weight", 3, "conv")
                w.copy(p + "conv.dw.bias", "enc." + p[len("encoder."):] + "conv.dw.bias", 1, "vector")
                w.copy(p + "conv.weighted_mean.weight", "enc." + p[len("encoder."):] + "conv.weighted_mean.weight",
                       1, "vector")
            for part in pairs:
                w.copy(p + part + ".weight", "enc." + p[len("encoder."):] + part + ".weight", 2, "matrix")
                w.copy(p + part + ".bias", "enc." + p[len("encoder."):] + part + ".bias", 1, "vector")
            for part in ("attn.in_norm", "out_norm"):
                w.copy(p + part + ".weight", "enc." + p[len("encoder."):] + part + ".weight", 1, "vector")
            if g_index in film:
                w.copy(f"lang.film.{g_index}.weight", f"lang.film.{g_index}.weight", 2, "matrix")
                w.copy(f"lang.film.{g_index}.bias", f"lang.film.{g_index}.bias", 1, "vector")
            g_index += 1
    languages = cfg.get("languages", [])
    if languages:
        w.copy("lang.embed.weight", "lang.embed.weight", 2, "vector")
        for name, ndim, kind in (("lang.fusion.0.weight", 2, "matrix"), ("lang.fusion.0.emb.weight", 2, "matrix"),
                                 ("lang.fusion.0.bias", 1, "vector"), ("lang.fusion.1.weight", 2, "matrix"),
                                 ("lang.fusion.1.bias", 1, "vector")):
            w.copy(name, name, ndim, kind)
    g = w.g
    g.string("stt.gigaam.encoder.type", "zapformer")
    g.u32("stt.gigaam.encoder.n_layers", g_index)
    g.u32("stt.gigaam.encoder.d_model", d)
    g.u32("stt.gigaam.encoder.subsampling_factor", 4)
    g.string("stt.gigaam.encoder.activation", cfg.get("activation", "silu"))
    g.boolean("stt.gigaam.encoder.causal_frontend", True)
    g.f32("stt.gigaam.encoder.out_norm.scale", float(cfg["out_norm_scale"]))
    g.f32("stt.gigaam.encoder.out_norm.eps", float(cfg["out_norm_eps"]))
    g.f32("stt.gigaam.encoder.rope_base", float(cfg["rope_base"]))
    channels = [w.get(f"encoder.frontend.conv.{i}.weight", 4).shape[0] for i in range(3)]
    g.i32s("stt.gigaam.encoder.frontend_channels", channels)
    for key in ("layers", "dim", "heads", "qdim", "vdim", "ff_mult", "conv_kernel", "downsampling"):
        name = {"layers": "stage_layers", "dim": "stage_dims", "heads": "stage_heads"}.get(key, "stage_" + key)
        g.i32s("stt.gigaam.encoder." + name, [int(st[key]) for st in stages])
    g.f32s("stt.gigaam.encoder.stage_input_scales", [float(st["input_scale"]) for st in stages])
    for s, st in enumerate(stages):
        g.f32s(f"stt.gigaam.encoder.stage_{s}.residual_scales", [float(v) for v in st["residual_scales"]])
    if languages:
        g.strings("stt.gigaam.language.codes", languages)
        g.u32("stt.gigaam.language.embedding_dim", w.get("lang.embed.weight", 2).shape[1])
        g.i32s("stt.gigaam.language.film_layers", sorted(film))
    feat_in = int(cfg.get("num_mels", 0))
    return d, feat_in


def write_head(w, cfg, d, n_classes):
    g = w.g
    if cfg["head"] == "ctc":
        ctc = w.get("head.ctc.weight", 3)
        check(ctc.shape == (n_classes, d, 1), f"model.pt: head.ctc.weight is {ctc.shape}, expected "
                                              f"{(n_classes, d, 1)} (tokens.txt and the blank)")
        w.put("head.ctc.weight", ctc, "conv")
        w.copy("head.ctc.bias", "head.ctc.bias", 1, "vector")
        g.u32("stt.gigaam.head.feat_in", d)
        g.u32("stt.gigaam.head.num_classes", n_classes)
        return
    layers = sum(1 for k in w.state if re.fullmatch(r"decoder\.lstm\.weight_ih_l\d+", k))
    check(layers == 1, f"model.pt: the predictor has {layers} LSTM layers; one is converted")
    embed = w.get("decoder.embed.weight", 2)
    check(embed.shape[0] == n_classes, f"model.pt: decoder.embed.weight has {embed.shape[0]} rows, expected "
                                       f"{n_classes}")
    hidden = embed.shape[1]
    w.put("pred.embed.weight", embed, "matrix")
    w.put("pred.lstm.0.Wx", w.get("decoder.lstm.weight_ih_l0", 2), "matrix")
    w.put("pred.lstm.0.Wh", w.get("decoder.lstm.weight_hh_l0", 2), "matrix")
    w.put("pred.lstm.0.bias", w.get("decoder.lstm.bias_ih_l0", 1) + w.get("decoder.lstm.bias_hh_l0", 1))
    for part in ("enc", "pred", "out"):
        w.copy(f"joint.{part}.weight", f"joint.{part}.weight", 2, "matrix")
        w.copy(f"joint.{part}.bias", f"joint.{part}.bias", 1, "vector")
    joint = w.get("joint.out.weight", 2)
    check(joint.shape[0] == n_classes, f"model.pt: joint.out.weight has {joint.shape[0]} outputs, expected "
                                       f"{n_classes}")
    g.u32("stt.gigaam.predictor.hidden", hidden)
    g.u32("stt.gigaam.predictor.n_layers", 1)
    g.u32("stt.gigaam.predictor.vocab", n_classes)
    g.u32("stt.gigaam.joint.hidden", joint.shape[1])
    g.u32("stt.gigaam.joint.num_classes", n_classes)
    g.string("stt.gigaam.joint.activation", "relu")
    g.i32("stt.gigaam.rnnt.max_symbols", int(cfg.get("max_symbols", 10)))


def convert(sources, out, matrix_type=F32, variant=None):
    if len(sources) != 1:
        raise SourceError("give one checkpoint directory")
    src = sources[0]
    for f in ("model.pt", "config.json", "tokens.txt"):
        check(os.path.isfile(os.path.join(src, f)), f"{src} is not a gigaam checkpoint directory (no {f})")
    cfg = read_config(src)
    pieces = read_pieces(src)
    try:
        state = load_state_dict(os.path.join(src, "model.pt"))
    except CheckpointError as e:
        raise SourceError(str(e)) from None
    w = Writer(state, matrix_type)
    g = w.g
    g.string("general.architecture", "gigaam")
    g.string("stt.variant", variant or cfg.get("variant", "gigaam-" + cfg["head"]))
    g.string("stt.gigaam.head_kind", cfg["head"])
    window = w.get("preprocessor.window", 1)
    fb = w.get("preprocessor.mel_filterbank", 2)
    mels, bins = fb.shape
    n_fft = int(cfg.get("n_fft", 2 * (bins - 1)))
    check(bins == n_fft // 2 + 1, f"model.pt: the mel filterbank has {bins} bins, n_fft {n_fft} needs "
                                  f"{n_fft // 2 + 1}")
    w.put("frontend.mel_filterbank", fb)
    w.put("frontend.window", window)
    cfg.setdefault("num_mels", mels)
    if cfg.get("encoder", "conformer") == "zapformer":
        d, feat_in = write_zapformer(w, cfg)
    else:
        d, feat_in = write_conformer(w, cfg)
    check(feat_in == mels, f"the encoder takes {feat_in} features, the filterbank gives {mels}")
    if cfg.get("encoder") == "zapformer":
        g.u32("stt.gigaam.encoder.feat_in", feat_in)
    write_head(w, cfg, d, len(pieces) + 1)
    g.string("stt.frontend.type", "gigaam_mel")
    g.u32("stt.frontend.num_mels", mels)
    g.u32("stt.frontend.sample_rate", 16000)
    g.u32("stt.frontend.n_fft", n_fft)
    g.u32("stt.frontend.win_length", window.shape[0])
    g.u32("stt.frontend.hop_length", int(cfg.get("hop_length", 160)))
    g.string("stt.frontend.window", "hann")
    g.string("stt.frontend.normalize", "none")
    g.f32("stt.frontend.dither", 0.0)
    g.f32("stt.frontend.pre_emphasis", 0.0)
    g.f32("stt.frontend.f_min", 0.0)
    g.f32("stt.frontend.f_max", 8000.0)
    g.boolean("stt.frontend.center", False)
    g.string("stt.frontend.mel_norm", "htk")
    g.f32("stt.frontend.log_clamp_min", 1e-9)
    g.f32("stt.frontend.log_clamp_max", 1e9)
    g.string("tokenizer.ggml.model", "unigram")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [-float(i) for i in range(len(pieces))])
    g.i32s("tokenizer.ggml.token_type", [2 if p == "<unk>" else 1 for p in pieces])
    if "<unk>" in pieces:
        g.u32("tokenizer.ggml.unknown_token_id", pieces.index("<unk>"))
    unused = sorted(set(state) - w.used)
    check(not unused, f"model.pt: tensors this layout does not know: {', '.join(unused[:5])}")
    g.write(out)
