"""The gigaam reference cases: seeded tiny recognisers built in PyTorch, saved as state-dict
checkpoints, converted by tools/convert gigaam, and their outputs over a test signal.

  tools/reference/run tools/reference/gigaam/make_case.py OUT_DIR [--fault NAME]

For each case (conformer_rnnt, conformer_ctc, zapformer) writes OUT_DIR/CASE/checkpoint/ (model.pt,
config.json, tokens.txt: the input of the converter), OUT_DIR/CASE/model.gguf (its output) and
OUT_DIR/CASE/golden.gguf with the input "pcm", the log-mel "features" [mels, frames], the encoder's
"enc.subsample.out", block or stage outputs and "enc.out" [T, d], and the greedy "tokens" and "frames"
(I32). The arithmetic is tools/reference/gigaam/network.py, in double precision.

--fault NAME perturbs the reference to show that the check catches it: "rope_pairs" rotates the
conformer's adjacent pairs instead of NEOX halves, "mask_shift" lets the zapformer attend to one
padded frame.
"""
import argparse
import json
import math
import os
import sys

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
import gigaam as converter  # noqa: E402
import network  # noqa: E402
from gguf_writer import F32, I32, GgufWriter  # noqa: E402

torch.set_default_dtype(torch.float64)

PIECES = ["<unk>", "\u2581"] + [chr(c) for c in range(ord("a"), ord("a") + 10)] + ["\u2581da", "\u2581net"]
MELS, N_FFT, HOP = 16, 320, 160

CASES = {
    "conformer_rnnt": dict(head="rnnt", encoder="conformer", d_model=16, n_layers=2, n_heads=2, d_ff=32,
                           conv_kernel=5, subs_kernel=5, pred_hidden=8, joint_hidden=12, max_symbols=3),
    "conformer_ctc": dict(head="ctc", encoder="conformer", d_model=16, n_layers=1, n_heads=4, d_ff=24,
                          conv_kernel=3, subs_kernel=3),
    "zapformer": dict(head="rnnt", encoder="zapformer", d_model=16, activation="swish", frontend_channels=[2, 4, 4],
                      out_norm_scale=0.2, out_norm_eps=0.1, rope_base=10000.0, pred_hidden=8, joint_hidden=12,
                      max_symbols=3, languages=["ru", "en"], embedding_dim=4, film_layers=[1], fusion=8,
                      stages=[dict(layers=1, dim=16, heads=2, qdim=4, vdim=4, ff_mult=2, conv_kernel=5,
                                   downsampling=1, input_scale=1.0, residual_scales=[1.0, 0.5]),
                              dict(layers=2, dim=12, heads=2, qdim=4, vdim=3, ff_mult=2, conv_kernel=3,
                                   downsampling=2, input_scale=0.5, residual_scales=[1.0, 0.7, 0.4])],
                      slot=2),
}


def signal(n):
    t = np.arange(n, dtype=np.float64) / 16000.0
    x = 0.4 * np.sin(2 * np.pi * 310.0 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 2.0 * t))
    x += 0.1 * np.sin(2 * np.pi * 1730.0 * t + 0.5)
    x[n // 2: n // 2 + 1600] *= 0.05
    return torch.tensor(x.astype(np.float32), dtype=torch.float64)


def filterbank():
    bins = N_FFT // 2 + 1
    fb = np.zeros((MELS, bins))
    spacing = (bins - 1) / (MELS + 1)
    for m in range(MELS):
        c = spacing * (m + 1)
        for b in range(bins):
            fb[m, b] = max(0.0, 1.0 - abs(b - c) / spacing) * 0.02
    return torch.tensor(fb.astype(np.float32), dtype=torch.float64)


class Seeded:
    def __init__(self, seed):
        self.g = torch.Generator().manual_seed(seed)
        self.w = {}

    def add(self, name, *shape, scale=None, near_one=False):
        r = torch.rand(*shape, generator=self.g, dtype=torch.float64) * 2.0 - 1.0
        if near_one:
            v = 1.0 + 0.1 * r
        else:
            fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 10
            v = r * (scale if scale is not None else 1.0 / math.sqrt(fan_in))
        self.w[name] = v.to(torch.float32).to(torch.float64)  # what a float32 checkpoint holds

    def pair(self, name, out, *inner, near_one=False):
        self.add(name + ".weight", out, *inner, near_one=near_one)
        self.add(name + ".bias", out, scale=0.1)


def conformer_weights(s, c):
    d, f, k = c["d_model"], c["d_ff"], c["subs_kernel"]
    s.pair("encoder.pre_encode.conv.0", d, MELS, k)
    s.pair("encoder.pre_encode.conv.2", d, d, k)
    for i in range(c["n_layers"]):
        p = f"encoder.layers.{i}."
        for n in ("norm_ff1", "norm_conv", "norm_attn", "norm_ff2", "norm_out", "conv.ln"):
            s.pair(p + n, d, near_one=True)
        for n in ("ff1", "ff2"):
            s.pair(p + n + ".linear1", f, d)
            s.pair(p + n + ".linear2", d, f)
        s.pair(p + "conv.pointwise1", 2 * d, d, 1)
        s.pair(p + "conv.depthwise", d, 1, c["conv_kernel"])
        s.pair(p + "conv.pointwise2", d, d, 1)
        for n in ("q", "k", "v", "out"):
            s.pair(p + "attn.linear_" + n, d, d)


def zapformer_weights(s, c):
    d = c["d_model"]
    c0, c1, c2 = c["frontend_channels"]
    w2 = ((MELS - 1) // 2 - 1) // 2
    for i, (o, ic) in enumerate(((c0, 1), (c1, c0), (c2, c1))):
        s.pair(f"encoder.frontend.conv.{i}", o, ic, 3, 3)
    s.pair("encoder.frontend.convnext.dw", c2, 1, 3, 3)
    s.pair("encoder.frontend.convnext.pw1", 3 * c2, c2, 1, 1)
    s.pair("encoder.frontend.convnext.pw2", c2, 3 * c2, 1, 1)
    s.pair("encoder.frontend.out", d, c2 * w2)
    g = 0
    for si, st in enumerate(c["stages"]):
        dim, ff, fs = st["dim"], st["ff_mult"] * st["dim"], st["downsampling"]
        s.add(f"encoder.stages.{si}.proj.weight", dim, d * fs)
        s.add(f"encoder.stages.{si}.proj_out.weight", d * fs, dim)
        for li in range(st["layers"]):
            p = f"encoder.stages.{si}.layers.{li}."
            s.pair(p + "ff1.in", ff, dim)
            s.pair(p + "ff1.out", dim, ff)
            s.add(p + "attn.in_norm.weight", dim, near_one=True)
            s.pair(p + "attn.qk_in", 2 * st["heads"] * st["qdim"], dim)
            s.pair(p + "attn.vg_in", 3 * st["heads"] * st["vdim"], dim)
            s.pair(p + "attn.out", dim, st["heads"] * st["vdim"])
            if st["conv_kernel"] > 0:
                s.pair(p + "conv_in", 2 * dim, dim)
                s.pair(p + "conv.dw", dim, 1, st["conv_kernel"])
                s.add(p + "conv.weighted_mean.weight", dim, scale=0.5)
                s.pair(p + "conv_out", dim, dim)
                s.pair(p + "ff2.in", ff, dim)
                s.pair(p + "ff2.out", dim, ff)
            s.add(p + "out_norm.weight", dim, near_one=True)
            if g in c["film_layers"]:
                s.pair(f"lang.film.{g}", 2 * dim, c["embedding_dim"])
            g += 1
    e, fh = c["embedding_dim"], c["fusion"]
    s.add("lang.embed.weight", len(c["languages"]) + 1, e, scale=1.0)
    s.add("lang.fusion.0.weight", fh, d)
    s.add("lang.fusion.0.emb.weight", fh, e)
    s.add("lang.fusion.0.bias", fh, scale=0.1)
    s.pair("lang.fusion.1", d, fh)


def head_weights(s, c):
    v, d = len(PIECES) + 1, c["d_model"]
    if c["head"] == "ctc":
        s.add("head.ctc.weight", v, d, 1, scale=1.5)
        s.add("head.ctc.bias", v, scale=0.3)
        return
    p, j = c["pred_hidden"], c["joint_hidden"]
    s.add("decoder.embed.weight", v, p, scale=1.0)
    for n in ("weight_ih_l0", "weight_hh_l0"):
        s.add("decoder.lstm." + n, 4 * p, p)
    for n in ("bias_ih_l0", "bias_hh_l0"):
        s.add("decoder.lstm." + n, 4 * p, scale=0.2)
    s.add("joint.enc.weight", j, d, scale=1.0)
    s.add("joint.enc.bias", j, scale=0.1)
    s.pair("joint.pred", j, p)
    s.add("joint.out.weight", v, j, scale=2.0)
    s.add("joint.out.bias", v, scale=0.2)
    s.w["joint.out.bias"][v - 1] += 1.2  # blank often enough that frames end early


def write_checkpoint(path, w, cfg):
    os.makedirs(path, exist_ok=True)
    torch.save({k: v.to(torch.float32).contiguous() for k, v in w.items()}, os.path.join(path, "model.pt"))
    keys = {k: v for k, v in cfg.items() if k not in ("pred_hidden", "joint_hidden", "fusion", "slot")}
    keys.update(n_fft=N_FFT, hop_length=HOP, num_mels=MELS, variant="reference-" + cfg["encoder"])
    with open(os.path.join(path, "config.json"), "w", encoding="utf-8") as f:
        json.dump(keys, f, indent=1)
    with open(os.path.join(path, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("".join(p + "\n" for p in PIECES))


def make(out_dir, name, c, fault):
    s = Seeded(17 + len(name))
    s.w["preprocessor.window"] = torch.hann_window(N_FFT, periodic=True).to(torch.float32).to(torch.float64)
    s.w["preprocessor.mel_filterbank"] = filterbank()
    (zapformer_weights if c["encoder"] == "zapformer" else conformer_weights)(s, c)
    head_weights(s, c)
    case_dir = os.path.join(out_dir, name)
    write_checkpoint(os.path.join(case_dir, "checkpoint"), s.w, c)
    converter.convert([os.path.join(case_dir, "checkpoint")], os.path.join(case_dir, "model.gguf"))

    pcm = signal(16000)
    mel = network.log_mel(pcm, s.w["preprocessor.window"], s.w["preprocessor.mel_filterbank"], N_FFT, HOP)
    taps = {}
    if c["encoder"] == "zapformer":
        if fault == "mask_shift":
            network.MASK_SHIFT = 1
        enc = network.zapformer_encoder(s.w, mel, c, c["slot"], taps)
    else:
        if fault == "rope_pairs":
            network.rotary_neox = lambda x, base=5000.0: network.rope_pairs(
                x.reshape(x.shape[0], x.shape[1], -1), base)
        enc = network.conformer_encoder(s.w, mel, c, taps)
    ids, frames = (network.ctc_greedy(s.w, enc) if c["head"] == "ctc" else
                   network.rnnt_greedy(s.w, enc, c["max_symbols"]))
    g = GgufWriter()
    g.u32("case.language_slot", c.get("slot", 0))
    g.tensor("pcm", pcm.numpy().astype(np.float32))
    g.tensor("features", mel.numpy().astype(np.float32))  # [mels, frames]: band-major
    for k, v in taps.items():
        g.tensor(k, v.numpy().astype(np.float32))
    g.tensor("enc.out", enc.numpy().astype(np.float32))
    g.tensor("tokens", np.array(ids or [-1], dtype=np.int32), I32)
    g.tensor("frames", np.array(frames or [-1], dtype=np.int32), I32)
    g.write(os.path.join(case_dir, "golden.gguf"))
    print(f"{name}: {mel.shape[1]} mel frames, {enc.shape[0]} encoder frames, tokens {ids} at {frames}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--fault")
    a = ap.parse_args()
    for name, c in CASES.items():
        make(a.out_dir, name, c, a.fault)


if __name__ == "__main__":
    main()
