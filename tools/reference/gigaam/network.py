"""The gigaam arithmetic written from torch's own operators, as an independent reference: the log-mel
front end on torch.stft, the conformer encoder (two stride-2 Conv1d, macaron blocks with NEOX rotary
attention on F.scaled_dot_product_attention's softmax form, GLU convolution module with layer norm),
the zapformer encoder (causal Conv2d front end with a ConvNeXt block, gated-attention stages at full
and reduced frame rates, FiLM and language fusion) and greedy RNN-T and CTC decoding.

Weights are a dict of tensors under the names of our seeded checkpoint layout (torch module order:
Linear weights (out, in), Conv weights (out, in, k...), nn.LSTM's weight_ih_l0 / weight_hh_l0 /
bias_ih_l0 / bias_hh_l0)."""
import math

import torch
import torch.nn.functional as F

# Padded frames the zapformer's attention may see (0; make_case.py's "mask_shift" fault sets 1).
MASK_SHIFT = 0


def log_mel(pcm, window, fb, n_fft, hop):
    """pcm [n] -> [mels, frames]: frames straight from the samples, |STFT|^2, the bands, ln clamped."""
    win = window.shape[0]
    stft = torch.stft(pcm, n_fft=n_fft, hop_length=hop, win_length=win,
                      window=F.pad(window, (0, n_fft - win)), center=False, return_complex=True)
    power = stft.real ** 2 + stft.imag ** 2  # [bins, frames]
    return torch.log(torch.clamp(fb @ power, 1e-9, 1e9))


def layer_norm(x, w, b, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps)


def rms_norm(x, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)


def rotary_neox(x, base=5000.0):
    """x [T, H, hd]: element i pairs with i + hd/2, angle p * base^(-2i/hd)."""
    T, _, hd = x.shape
    half = hd // 2
    inv = base ** (-torch.arange(half, dtype=x.dtype) * 2.0 / hd)
    ang = torch.arange(T, dtype=x.dtype)[:, None] * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)


def attention(q, k, v, mask=None):
    """q, k [H, T, w], v [H, T, wv]; mask [T] additive over keys."""
    scores = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    if mask is not None:
        scores = scores + mask[None, None, :]
    return torch.softmax(scores, dim=-1) @ v


def conformer_encoder(w, mel, cfg, taps=None):
    """mel [mels, n] -> [T, d]."""
    k = cfg["subs_kernel"]
    pad = (k - 1) // 2
    x = F.relu(F.conv1d(mel[None], w["encoder.pre_encode.conv.0.weight"], w["encoder.pre_encode.conv.0.bias"],
                        stride=2, padding=pad))
    x = F.relu(F.conv1d(x, w["encoder.pre_encode.conv.2.weight"], w["encoder.pre_encode.conv.2.bias"],
                        stride=2, padding=pad))
    x = x[0].T  # [T, d]
    if taps is not None:
        taps["enc.subsample.out"] = x
    d, H = cfg["d_model"], cfg["n_heads"]
    hd = d // H
    for i in range(cfg["n_layers"]):
        p = f"encoder.layers.{i}."

        def lin(name, t):
            return F.linear(t, w[p + name + ".weight"], w[p + name + ".bias"])

        def ff(n, t):
            h = layer_norm(t, w[p + f"norm_ff{n}.weight"], w[p + f"norm_ff{n}.bias"])
            return t + 0.5 * lin(f"ff{n}.linear2", F.silu(lin(f"ff{n}.linear1", h)))

        y = ff(1, x)
        h = layer_norm(y, w[p + "norm_attn.weight"], w[p + "norm_attn.bias"])
        T = h.shape[0]
        r = rotary_neox(h.reshape(T, H, hd)).reshape(T, d)
        q = lin("attn.linear_q", r).reshape(T, H, hd).transpose(0, 1)
        kk = lin("attn.linear_k", r).reshape(T, H, hd).transpose(0, 1)
        v = lin("attn.linear_v", h).reshape(T, H, hd).transpose(0, 1)
        a = attention(q, kk, v).transpose(0, 1).reshape(T, d)
        y2 = y + lin("attn.linear_out", a)
        c = layer_norm(y2, w[p + "norm_conv.weight"], w[p + "norm_conv.bias"]).T[None]  # [1, d, T]
        c = F.glu(F.conv1d(c, w[p + "conv.pointwise1.weight"], w[p + "conv.pointwise1.bias"]), dim=1)
        kc = cfg["conv_kernel"]
        c = F.conv1d(c, w[p + "conv.depthwise.weight"], w[p + "conv.depthwise.bias"], padding=(kc - 1) // 2,
                     groups=d)
        c = F.silu(layer_norm(c[0].T, w[p + "conv.ln.weight"], w[p + "conv.ln.bias"])).T[None]
        c = F.conv1d(c, w[p + "conv.pointwise2.weight"], w[p + "conv.pointwise2.bias"])[0].T
        y3 = y2 + c
        y4 = ff(2, y3)
        x = layer_norm(y4, w[p + "norm_out.weight"], w[p + "norm_out.bias"])
        if taps is not None:
            taps[f"enc.block.{i}.out"] = x
    return x


def act1(v, swish):
    if not swish:
        return F.silu(v)
    return F.silu(0.68320286 * v - 0.31602) - 0.0128980065 * v + 0.13324858


def act2(v, swish):
    if not swish:
        return F.silu(v)
    return F.silu(0.6395216 * v - 2.0870407) - 0.021007253 * v + 0.23033164


def f16(t):
    return t.to(torch.float16).to(t.dtype)


def rope_pairs(x, base):
    """x [o, n, a]: adjacent pairs (2i, 2i+1) rotated by p * base^(-2i/a), sines and cosines in F16."""
    o, _, a = x.shape
    inv = 1.0 / (base ** (torch.arange(a // 2, dtype=torch.float32) * 2.0 / a))
    ang = torch.arange(o, dtype=torch.float32)[:, None] * inv[None, :]
    c, s = f16(torch.cos(ang)).to(x.dtype)[:, None, :], f16(torch.sin(ang)).to(x.dtype)[:, None, :]
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = c * x0 - s * x1
    out[..., 1::2] = s * x0 + c * x1
    return out


def zapformer_frontend(w, mel, swish):
    x = mel.T[None, None]  # [1, 1, time, mel]
    x = F.pad(x, (0, 0, 2, 0))
    x = act1(F.conv2d(x, w["encoder.frontend.conv.0.weight"], w["encoder.frontend.conv.0.bias"], padding=(0, 1)),
             swish)
    for i in (1, 2):
        x = act1(F.conv2d(x, w[f"encoder.frontend.conv.{i}.weight"], w[f"encoder.frontend.conv.{i}.bias"], stride=2,
                          padding=(1, 0)), swish)
    z = x
    c2 = z.shape[1]
    h = F.pad(z, (0, 0, 2, 0))
    h = F.conv2d(h, w["encoder.frontend.convnext.dw.weight"], w["encoder.frontend.convnext.dw.bias"], padding=(0, 1),
                 groups=c2)
    h = act2(F.conv2d(h, w["encoder.frontend.convnext.pw1.weight"], w["encoder.frontend.convnext.pw1.bias"]), swish)
    h = F.conv2d(h, w["encoder.frontend.convnext.pw2.weight"], w["encoder.frontend.convnext.pw2.bias"])
    z = z + h
    T, W2 = z.shape[2], z.shape[3]
    flat = z[0].permute(1, 0, 2).reshape(T, c2 * W2)
    return F.linear(flat, w["encoder.frontend.out.weight"], w["encoder.frontend.out.bias"])


def zapformer_layer(w, p, st, x, T, D, masked, conv_masked, n_real, lang, film, swish, base):
    dim, H, a, vd = st["dim"], st["heads"], st["qdim"], st["vdim"]
    o = x.shape[0]

    def lin(name, t, bias=True):
        return F.linear(t, w[p + name + ".weight"], w[p + name + ".bias"] if bias else None)

    u = x
    u1 = u + lin("ff1.out", act1(lin("ff1.in", u), swish))
    n = rms_norm(u, 1e-6) * w[p + "attn.in_norm.weight"]
    qk = rope_pairs(lin("attn.qk_in", n).reshape(o, 2 * H, a), base)
    q, k = qk[:, :H].transpose(0, 1), qk[:, H:].transpose(0, 1)
    vg = lin("attn.vg_in", u1)
    hv = H * vd
    value = (vg[:, :hv] * torch.sigmoid(vg[:, hv:2 * hv])).reshape(o, H, vd).transpose(0, 1)
    gate_b = torch.sigmoid(vg[:, 2 * hv:])
    mask = None
    if masked:
        mask = torch.zeros(o, dtype=x.dtype)
        mask[T + MASK_SHIFT:] = -math.inf
    att = attention(q, k, value, mask).transpose(0, 1).reshape(o, hv) * gate_b
    u2 = u1 + lin("attn.out", att)
    if st["conv_kernel"] > 0:
        c = lin("conv_in", u2)
        ca, cg = c[:, :dim], c[:, dim:]
        if conv_masked:
            valid = (torch.arange(o) < T).to(x.dtype)[:, None]
            ca = ca * valid
        m = ca.sum(0) / n_real * w[p + "conv.weighted_mean.weight"]
        kc = st["conv_kernel"]
        dconv = F.conv1d(ca.T[None], w[p + "conv.dw.weight"], w[p + "conv.dw.bias"], padding=(kc - 1) // 2,
                         groups=dim)[0].T
        qv = (dconv + m[None, :]) * torch.sigmoid(cg)
        u3 = u2 + lin("conv_out", act1(qv, swish))
        u4 = u3 + lin("ff2.out", act1(lin("ff2.in", u3), swish))
    else:
        u4 = u2
    r = u + 0.25 * (u4 - u)
    r = rms_norm(r, 1e-6) * w[p + "out_norm.weight"]
    if film is not None and lang is not None:
        g = F.linear(lang, w[film + ".weight"], w[film + ".bias"])
        r = r * (1.0 + g[:dim]) + g[dim:]
    return r


def zapformer_encoder(w, mel, cfg, slot=0, taps=None):
    swish = cfg["activation"] == "swish"
    x = zapformer_frontend(w, mel, swish)
    if taps is not None:
        taps["enc.subsample.out"] = x
    T, d = x.shape
    f = max(s["downsampling"] for s in cfg["stages"])
    D = T + (f - T % f) % f
    x = F.pad(x, (0, 0, 0, D - T))
    lang = w["lang.embed.weight"][slot] if "lang.embed.weight" in w else None
    g = 0
    for si, st in enumerate(cfg["stages"]):
        fs = st["downsampling"]
        o = D // fs
        x_in = x
        if fs > 1:
            x_in = (x * (torch.arange(D) < T).to(x.dtype)[:, None]).reshape(o, d * fs)
        y = F.linear(x_in, w[f"encoder.stages.{si}.proj.weight"])
        acc = y * st["residual_scales"][0]
        u = y * st["input_scale"]
        masked = fs == 1 and D > T
        n_real = T if fs == 1 else max(o, 1)
        for li in range(st["layers"]):
            film = f"lang.film.{g}" if g in cfg.get("film_layers", []) else None
            u = zapformer_layer(w, f"encoder.stages.{si}.layers.{li}.", st, u, T, D, masked, masked, n_real, lang,
                                film, swish, cfg["rope_base"])
            acc = acc + u * st["residual_scales"][li + 1]
            g += 1
        x = (x_in + F.linear(acc, w[f"encoder.stages.{si}.proj_out.weight"])).reshape(D, d)
        if taps is not None:
            taps[f"enc.stage.{si}.out"] = x
    x = x[:T]
    x = rms_norm(x, cfg["out_norm_eps"] ** 2) * cfg["out_norm_scale"]
    if lang is not None:
        z = F.relu(F.linear(lang, w["lang.fusion.0.emb.weight"]) + w["lang.fusion.0.bias"] +
                   F.linear(x, w["lang.fusion.0.weight"]))
        x = x + F.linear(z, w["lang.fusion.1.weight"], w["lang.fusion.1.bias"])
    return x


def rnnt_greedy(w, enc, max_symbols):
    """Frame-by-frame greedy RNN-T over enc [T, d] (blank = the last class): token ids and frames."""
    P = w["decoder.lstm.weight_hh_l0"].shape[1]
    V = w["joint.out.weight"].shape[0]
    blank = V - 1
    h = torch.zeros(P, dtype=enc.dtype)
    c = torch.zeros(P, dtype=enc.dtype)
    ids, frames = [], []

    def step(token, h, c):
        x = torch.zeros(P, dtype=enc.dtype) if token < 0 else w["decoder.embed.weight"][token]
        gates = (w["decoder.lstm.weight_ih_l0"] @ x + w["decoder.lstm.bias_ih_l0"] +
                 w["decoder.lstm.weight_hh_l0"] @ h + w["decoder.lstm.bias_hh_l0"])
        i, f, g, o = gates.chunk(4)
        c2 = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        return torch.sigmoid(o) * torch.tanh(c2), c2

    last = -1
    hp, cp = step(last, h, c)
    for t in range(enc.shape[0]):
        e = F.linear(enc[t], w["joint.enc.weight"], w["joint.enc.bias"])
        for _ in range(max_symbols):
            hid = F.relu(e + F.linear(hp, w["joint.pred.weight"], w["joint.pred.bias"]))
            k = int(torch.argmax(F.linear(hid, w["joint.out.weight"], w["joint.out.bias"])))
            if k == blank:
                break
            ids.append(k)
            frames.append(t)
            h, c, last = hp, cp, k
            hp, cp = step(last, h, c)
    return ids, frames


def ctc_greedy(w, enc):
    logits = F.conv1d(enc.T[None], w["head.ctc.weight"], w["head.ctc.bias"])[0].T
    best = torch.argmax(torch.log_softmax(logits, dim=-1), dim=-1).tolist()
    blank = logits.shape[1] - 1
    ids, frames, prev = [], [], -1
    for t, k in enumerate(best):
        if k != prev and k != blank:
            ids.append(k)
            frames.append(t)
        prev = k
    return ids, frames
