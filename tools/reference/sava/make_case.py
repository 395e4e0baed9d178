"""The sava reference case: a seeded tiny model built in PyTorch and its outputs over a test signal.

  tools/reference/run tools/reference/sava/make_case.py OUT_DIR [--fault NAME]

Writes OUT_DIR/model.gguf (the model in the library's layout) and OUT_DIR/golden.gguf with the input
"pcm" and, per frame, the log-mel features "features" [frames, feature_width], the Mamba-2 layer's
scan output "ssm_scan" [frames, inner] (after its causal depthwise convolution), the attention
layer's sub-block output "attn_out" [frames, hidden], and the logits "speech_logit", "speech_la_logit" [frames] and
"turn_logits" [frames, horizons]. The network runs over the whole signal at once from torch's own
operators (torch.stft, conv1d with groups, softplus, rms_norm, scaled_dot_product_attention with a
banded causal mask), not frame by frame.

--fault NAME perturbs the reference (to show that the check catches it): "mask_shift" lets each query
see one frame more of the past, "swap_bc" exchanges B and C in the scan.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
from gguf_writer import GgufWriter  # noqa: E402

torch.set_default_dtype(torch.float64)

GEOM = dict(n_fft=32, hop=16, mels=8, frame=64, hidden=16, ffn=32, layers=["mamba", "attention"],
            expand=2, mamba_hd=8, state=8, groups=2, kernel=4,
            trunk=dict(heads=4, kv=2, hd=8, window=12, xsa=False, alpha=1.0),
            vad=dict(heads=2, kv=1, hd=8, window=16, xsa=True, alpha=1.0),
            turn=dict(heads=2, kv=2, hd=8, window=8, xsa=True, alpha=0.5),
            vad_hidden=16, vad_ffn=24, turn_hidden=12, turn_ffn=24, horizons=[0, 4, 8], embed=8,
            lookahead=2, no_speech=-30.0, threshold=0.75, theta=10000.0, eps=1e-6, frames=72)


def signal(n):
    t = np.arange(n, dtype=np.float64) / 16000.0
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3.0 * t)
    x = 0.4 * env * np.sin(2 * np.pi * 340.0 * t) + 0.05 * np.sin(2 * np.pi * 2170.0 * t + 0.3)
    x[n // 3: n // 3 + 600] = 0.0  # a pause
    return torch.tensor(x.astype(np.float32), dtype=torch.float64)


def mel_filterbank(mels, bins):
    fb = np.zeros((mels, bins))
    spacing = (bins - 1) / (mels + 1)
    for m in range(mels):
        c = spacing * (m + 1)
        for b in range(bins):
            w = 1.0 - abs(b - c) / spacing
            if w > 0:
                fb[m, b] = 0.01 * w
    return torch.tensor(fb.astype(np.float32), dtype=torch.float64)


class Params:
    """Seeded weights under their tensor names, numpy order (out, in)."""

    def __init__(self, seed):
        self.gen = torch.Generator().manual_seed(seed)
        self.t = {}

    def rand(self, name, shape, scale):
        v = (torch.rand(shape, generator=self.gen) * 2 - 1) * scale
        self.t[name] = v.to(torch.float32).to(torch.float64)
        return self.t[name]

    def norm(self, name, n):
        v = 1.0 + 0.1 * (torch.rand(n, generator=self.gen) * 2 - 1)
        self.t[name] = v.to(torch.float32).to(torch.float64)
        return self.t[name]

    def linear(self, name, out, inp):
        return self.rand(name, (out, inp), 1.0 / math.sqrt(inp))


def make_params(g):
    p = Params(77)
    H = g["hidden"]
    fw = g["mels"] * (g["frame"] // g["hop"]) + 1
    inner = g["expand"] * H
    heads = inner // g["mamba_hd"]
    conv = inner + 2 * g["groups"] * g["state"]
    p.t["rope.freqs"] = torch.tensor([g["theta"] ** (-2.0 * i / g["trunk"]["hd"]) for i in range(g["trunk"]["hd"] // 2)],
                                     dtype=torch.float32).to(torch.float64)
    p.t["frontend.mel_filterbank"] = mel_filterbank(g["mels"], g["n_fft"] // 2 + 1)
    p.linear("mixer.proj.weight", H, 2 * fw)
    p.norm("mixer.norm_out.weight", H)

    def attn(prefix, dim, a):
        p.norm(prefix + ".norm_attn.weight", dim)
        p.linear(prefix + ".attn.qkv.weight", (a["heads"] + 2 * a["kv"]) * a["hd"], dim)
        p.norm(prefix + ".attn.q_norm.weight", a["hd"])
        p.norm(prefix + ".attn.k_norm.weight", a["hd"])
        p.linear(prefix + ".attn.out.weight", dim, a["heads"] * a["hd"])

    def mlp(prefix, dim, f):
        p.norm(prefix + ".norm_mlp.weight", dim)
        p.linear(prefix + ".mlp.gate.weight", f, dim)
        p.linear(prefix + ".mlp.up.weight", f, dim)
        p.linear(prefix + ".mlp.down.weight", dim, f)

    for i, kind in enumerate(g["layers"]):
        pre = "trunk.%d" % i
        if kind == "mamba":
            p.norm(pre + ".norm_mix.weight", H)
            p.linear(pre + ".ssm.in.weight", inner + conv + heads, H)
            p.rand(pre + ".ssm.conv1d.weight", (conv, g["kernel"]), 0.5)
            p.rand(pre + ".ssm.conv1d.bias", (conv,), 0.1)
            p.rand(pre + ".ssm.dt.bias", (heads,), 0.5)
            a = -torch.exp(torch.rand(heads, 1, generator=p.gen) * 2 - 1)
            p.t[pre + ".ssm.a"] = a.to(torch.float32).to(torch.float64)
            p.rand(pre + ".ssm.d", (heads,), 1.0)
            p.norm(pre + ".ssm.norm_gated.weight", inner)
            p.linear(pre + ".ssm.out.weight", H, inner)
        else:
            attn(pre, H, g["trunk"])
        mlp(pre, H, g["ffn"])
    VH, TH, E, NH = g["vad_hidden"], g["turn_hidden"], g["embed"], len(g["horizons"])
    p.norm("trunk.norm_out.weight", H)
    p.norm("head.vad.norm_in.weight", H)
    p.linear("head.vad.down.weight", VH, H)
    attn("head.vad.blk", VH, g["vad"])
    mlp("head.vad.blk", VH, g["vad_ffn"])
    p.norm("head.vad.norm_out.weight", VH)
    p.linear("head.vad.readout.weight", 1, VH)
    p.rand("head.vad.readout.bias", (1,), 0.5)
    p.linear("head.vad.readout_la.weight", 1, VH)
    p.rand("head.vad.readout_la.bias", (1,), 0.5)
    p.norm("head.turn.norm_in.weight", H)
    p.rand("head.turn.speech_embed.weight", (E,), 1.0)
    p.rand("head.turn.speech_embed.bias", (E,), 0.1)
    p.linear("head.turn.down.weight", TH, H + E)
    attn("head.turn.blk", TH, g["turn"])
    mlp("head.turn.blk", TH, g["turn_ffn"])
    p.norm("head.turn.norm_out.weight", TH)
    p.linear("head.turn.readout.weight", NH, TH)
    p.rand("head.turn.readout.bias", (NH,), 0.5)
    return p.t


def features(g, w, pcm):
    ctx = g["n_fft"] - g["hop"]
    padded = torch.cat([torch.zeros(ctx, dtype=pcm.dtype), pcm])
    window = torch.hann_window(g["n_fft"], periodic=True, dtype=pcm.dtype)
    spec = torch.stft(padded, g["n_fft"], hop_length=g["hop"], window=window, center=False, return_complex=True)
    power = spec.abs() ** 2                                   # [bins, sub-frames]
    mel = w["frontend.mel_filterbank"] @ power                 # [mels, sub-frames]
    logmel = (torch.log10(torch.clamp(mel, min=1e-10)) + 4.0) * 0.25
    frames = pcm.numel() // g["frame"]
    per = g["frame"] // g["hop"]
    logmel = logmel[:, : frames * per].T.reshape(frames, per * g["mels"])  # mel m of sub-frame i at m + mels * i
    x = pcm[: frames * g["frame"]].reshape(frames, g["frame"]).to(torch.float32).to(pcm.dtype)
    rms = torch.sqrt((x * x).mean(dim=1))
    energy = torch.log(torch.clamp(rms, min=1e-5))
    return torch.cat([logmel, energy[:, None]], dim=1)


def rms(x, weight, eps):
    return F.rms_norm(x, (x.shape[-1],), weight, eps)


def rope(x, w):
    # x [T, heads, hd]; rotate-half with the positions 0 .. T-1.
    T, half = x.shape[0], x.shape[-1] // 2
    ang = torch.arange(T, dtype=x.dtype)[:, None] * w["rope.freqs"][None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


def attention(g, w, prefix, a, x, fault, taps=None):
    T = x.shape[0]
    hd, nh, nkv = a["hd"], a["heads"], a["kv"]
    qkv = F.linear(rms(x, w[prefix + ".norm_attn.weight"], g["eps"]), w[prefix + ".attn.qkv.weight"])
    q = qkv[:, : nh * hd].reshape(T, nh, hd)
    k = qkv[:, nh * hd: (nh + nkv) * hd].reshape(T, nkv, hd)
    v = qkv[:, (nh + nkv) * hd:].reshape(T, nkv, hd)
    q = rope(rms(q, w[prefix + ".attn.q_norm.weight"], g["eps"]), w)
    k = rope(rms(k, w[prefix + ".attn.k_norm.weight"], g["eps"]), w)
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    reach = a["window"] + (1 if fault == "mask_shift" else 0)
    allowed = (j <= i) & (j > i - reach)
    rep = nh // nkv
    kk = k.repeat_interleave(rep, dim=1).transpose(0, 1)
    vv = v.repeat_interleave(rep, dim=1).transpose(0, 1)
    o = F.scaled_dot_product_attention(q.transpose(0, 1), kk, vv, attn_mask=allowed).transpose(0, 1)  # [T, nh, hd]
    if a["xsa"]:
        own = v.repeat_interleave(rep, dim=1)
        coef = (o * own).sum(-1, keepdim=True) / torch.clamp((own * own).sum(-1, keepdim=True), min=1e-12)
        o = o - coef * a["alpha"] * own
    return F.linear(o.reshape(T, nh * hd), w[prefix + ".attn.out.weight"])


def mlp(g, w, prefix, h):
    n = rms(h, w[prefix + ".norm_mlp.weight"], g["eps"])
    return h + F.linear(F.silu(F.linear(n, w[prefix + ".mlp.gate.weight"])) * F.linear(n, w[prefix + ".mlp.up.weight"]),
                        w[prefix + ".mlp.down.weight"])


def mamba(g, w, pre, x, fault, taps):
    T = x.shape[0]
    H = g["hidden"]
    inner = g["expand"] * H
    hd, S, G, k = g["mamba_hd"], g["state"], g["groups"], g["kernel"]
    heads = inner // hd
    conv = inner + 2 * G * S
    p = F.linear(rms(x, w[pre + ".norm_mix.weight"], g["eps"]), w[pre + ".ssm.in.weight"])
    z, xbc, dt = p[:, :inner], p[:, inner: inner + conv], p[:, inner + conv:]
    c = F.conv1d(F.pad(xbc.T[None], (k - 1, 0)), w[pre + ".ssm.conv1d.weight"][:, None, :],
                 w[pre + ".ssm.conv1d.bias"], groups=conv)[0].T          # causal depthwise, [T, conv]
    c = F.silu(c)
    xs = c[:, :inner].reshape(T, heads, hd)
    B = c[:, inner: inner + G * S].reshape(T, G, S)
    C = c[:, inner + G * S:].reshape(T, G, S)
    if fault == "swap_bc":
        B, C = C, B
    dt = F.softplus(dt + w[pre + ".ssm.dt.bias"])                        # [T, heads]
    A = w[pre + ".ssm.a"][:, 0]
    group = torch.arange(heads) // (heads // G)
    state = torch.zeros(heads, hd, S, dtype=x.dtype)
    ys = []
    for t in range(T):
        decay = torch.exp(dt[t] * A)[:, None, None]
        state = state * decay + (dt[t][:, None] * xs[t])[:, :, None] * B[t][group][:, None, :]
        ys.append((state * C[t][group][:, None, :]).sum(-1))
    y = torch.stack(ys)                                                   # [T, heads, hd]
    taps["ssm_scan"] = y.reshape(T, inner)
    y = y + xs * w[pre + ".ssm.d"][None, :, None]
    gated = (y.reshape(T, inner) * F.silu(z)).reshape(T, G, inner // G)
    gated = F.rms_norm(gated, (inner // G,), None, g["eps"]).reshape(T, inner) * w[pre + ".ssm.norm_gated.weight"]
    return F.linear(gated, w[pre + ".ssm.out.weight"])


def forward(g, w, pcm, fault):
    f = features(g, w, pcm)
    T = f.shape[0]
    prev = torch.cat([torch.zeros(1, f.shape[1]), f[:-1]])
    x = rms(F.linear(torch.cat([prev, f], dim=1), w["mixer.proj.weight"]), w["mixer.norm_out.weight"], g["eps"])
    taps = {}
    for i, kind in enumerate(g["layers"]):
        pre = "trunk.%d" % i
        if kind == "mamba":
            sub = mamba(g, w, pre, x, fault, taps)
        else:
            sub = attention(g, w, pre, g["trunk"], x, fault)
            taps["attn_out"] = sub
        x = mlp(g, w, pre, x + sub)
    t = rms(x, w["trunk.norm_out.weight"], g["eps"])
    v = F.linear(rms(t, w["head.vad.norm_in.weight"], g["eps"]), w["head.vad.down.weight"])
    v = v + attention(g, w, "head.vad.blk", g["vad"], v, fault)
    v = mlp(g, w, "head.vad.blk", v)
    vh = rms(v, w["head.vad.norm_out.weight"], g["eps"])
    online = F.linear(vh, w["head.vad.readout.weight"], w["head.vad.readout.bias"])[:, 0]
    late = F.linear(vh, w["head.vad.readout_la.weight"], w["head.vad.readout_la.bias"])[:, 0].clone()
    late[: g["lookahead"]] = g["no_speech"]
    sp = torch.cat([torch.zeros(1), torch.sigmoid(online)[:-1]])
    emb = w["head.turn.speech_embed.weight"][None, :] * sp[:, None] + w["head.turn.speech_embed.bias"][None, :]
    ti = torch.cat([rms(t, w["head.turn.norm_in.weight"], g["eps"]), emb], dim=1)
    u = F.linear(ti, w["head.turn.down.weight"])
    u = u + attention(g, w, "head.turn.blk", g["turn"], u, fault)
    u = mlp(g, w, "head.turn.blk", u)
    uh = rms(u, w["head.turn.norm_out.weight"], g["eps"])
    turn = F.linear(uh, w["head.turn.readout.weight"], w["head.turn.readout.bias"])
    return f, taps, online, late, turn


def write_model(g, w, path):
    out = GgufWriter()
    out.string("general.architecture", "sava")
    out.string("stt.variant", "reference-sava")
    u = out.u32
    u("stt.frontend.sample_rate", 16000)
    u("stt.frontend.n_fft", g["n_fft"])
    u("stt.frontend.hop_length", g["hop"])
    u("stt.frontend.num_mels", g["mels"])
    u("stt.sava.frame_samples", g["frame"])
    u("stt.sava.context_samples", g["n_fft"] - g["hop"])
    out.f32("stt.sava.mel_floor", 1e-10)
    out.f32("stt.sava.log_energy_floor", 1e-5)
    u("stt.sava.hidden_size", g["hidden"])
    u("stt.sava.ffn_size", g["ffn"])
    out.f32("stt.sava.rms_eps", g["eps"])
    out.strings("stt.sava.layers", g["layers"])
    u("stt.sava.mixer_context_frames", 2)
    u("stt.sava.mamba.expand", g["expand"])
    u("stt.sava.mamba.head_dim", g["mamba_hd"])
    u("stt.sava.mamba.state_size", g["state"])
    u("stt.sava.mamba.num_groups", g["groups"])
    u("stt.sava.mamba.conv_kernel", g["kernel"])
    for prefix, a in (("stt.sava.attention", g["trunk"]), ("stt.sava.vad_branch.attention", g["vad"]),
                      ("stt.sava.turn_branch.attention", g["turn"])):
        u(prefix + ".num_heads", a["heads"])
        u(prefix + ".num_kv_heads", a["kv"])
        u(prefix + ".head_dim", a["hd"])
        u(prefix + ".sliding_window", a["window"])
        out.f32(prefix + ".rope_theta", g["theta"])
        out.boolean(prefix + ".xsa", a["xsa"])
        out.f32(prefix + ".xsa_alpha", a["alpha"])
        if prefix == "stt.sava.attention":
            u("stt.sava.vad_branch.hidden_size", g["vad_hidden"])
            u("stt.sava.vad_branch.ffn_size", g["vad_ffn"])
        elif prefix == "stt.sava.vad_branch.attention":
            u("stt.sava.turn_branch.hidden_size", g["turn_hidden"])
            u("stt.sava.turn_branch.ffn_size", g["turn_ffn"])
    out.i32s("stt.sava.turn_horizons", g["horizons"])
    u("stt.sava.vad_embed_size", g["embed"])
    u("stt.sava.lookahead_frames", g["lookahead"])
    out.f32("stt.sava.no_speech_logit", g["no_speech"])
    out._kv.append(("stt.sava.threshold", 12, float(g["threshold"])))  # float64
    for name, value in w.items():
        out.tensor(name, value.numpy().astype(np.float32))
    out.write(path)


def main(argv):
    out_dir = argv[1]
    fault = argv[3] if len(argv) > 3 and argv[2] == "--fault" else None
    g = GEOM
    w = make_params(g)
    pcm = signal(g["frames"] * g["frame"])
    f, taps, online, late, turn = forward(g, w, pcm, fault)
    os.makedirs(out_dir, exist_ok=True)
    if fault is None:
        write_model(g, w, os.path.join(out_dir, "model.gguf"))
    gold = GgufWriter()
    gold.u32("frames", g["frames"])
    gold.tensor("pcm", pcm.numpy().astype(np.float32))
    gold.tensor("features", f.numpy().astype(np.float32))
    for name in ("ssm_scan", "attn_out"):
        gold.tensor(name, taps[name].numpy().astype(np.float32))
    gold.tensor("speech_logit", online.numpy().astype(np.float32))
    gold.tensor("speech_la_logit", late.numpy().astype(np.float32))
    gold.tensor("turn_logits", turn.numpy().astype(np.float32))
    gold.write(os.path.join(out_dir, "golden.gguf" if fault is None else "golden-%s.gguf" % fault))


if __name__ == "__main__":
    main(sys.argv)
