"""The nemotron3 diarizer's step network in torch, written from the same description as the library's
step graph (no implementation of the model exists in the reference environment): the stacked-mel
pre-encode, pre-norm transformer blocks with NEOX-paired rotary attention over speaker cache, FIFO and
window, the sub-pixel upsampling head with sigmoid speaker probabilities. Random weights; used by the
benchmark to time the same work per chunk."""
import math

import torch
import torch.nn.functional as F

GEOM = dict(layers=18, d=512, heads=8, ff=2048, head_d=192, mels=128, sub=8, up=2, speakers=4,
            chunk=340, rc=40, fifo=40, cache=264, period=300, hop=160, n_fft=512, win=400)


def make_weights(g, seed=1):
    gen = torch.Generator().manual_seed(seed)

    def r(*shape, scale=None):
        s = scale if scale is not None else 1.0 / math.sqrt(shape[-1])
        return (torch.rand(*shape, generator=gen) * 2 - 1) * s

    d, f, h = g["d"], g["ff"], g["head_d"]
    w = dict(pre=r(d, g["mels"] * g["sub"]), en_w=1 + 0.1 * r(d, scale=1), en_b=r(d, scale=0.1),
             fn_w=1 + 0.1 * r(d, scale=1), fn_b=r(d, scale=0.1), proj=r(h, d), proj_b=r(h, scale=0.1),
             conv=r(g["up"] * h, h, 3), conv_b=r(g["up"] * h, scale=0.1), fc1=r(h, h), fc1_b=r(h, scale=0.1),
             head=r(g["speakers"], h), head_b=torch.tensor([3.0] + [-3.0] * (g["speakers"] - 1)),
             fb=torch.rand(g["mels"], g["n_fft"] // 2 + 1, generator=gen) * 0.02,
             window=torch.hann_window(g["win"], periodic=False))
    w["blocks"] = [dict(n1_w=1 + 0.1 * r(d, scale=1), n1_b=r(d, scale=0.1), qkv=r(3 * d, d), out=r(d, d),
                        out_b=r(d, scale=0.1), n2_w=1 + 0.1 * r(d, scale=1), n2_b=r(d, scale=0.1), ff_in=r(f, d),
                        ff_in_b=r(f, scale=0.1), ff_out=r(d, f), ff_out_b=r(d, scale=0.1))
                   for _ in range(g["layers"])]
    return w


def log_mel(w, g, pcm):
    """[frames, mels]: a zero-padded centred STFT of the symmetric Hann window, power, mel, log."""
    win = torch.zeros(g["n_fft"])
    off = (g["n_fft"] - g["win"]) // 2
    win[off:off + g["win"]] = w["window"]
    spec = torch.stft(pcm, g["n_fft"], g["hop"], window=win, center=True, pad_mode="constant", return_complex=True)
    power = spec.real ** 2 + spec.imag ** 2
    return torch.log(w["fb"] @ power + 2 ** -24).T


def rope(x, base=10000.0):
    """x: [heads, T, hd]; the two halves of each head are rotated as pairs."""
    _, t, hd = x.shape
    inv = base ** (-torch.arange(0, hd // 2, dtype=torch.float32) * 2 / hd)
    ang = torch.arange(t, dtype=torch.float32)[:, None] * inv[None, :]
    cos, sin = ang.cos(), ang.sin()
    a, b = x[..., : hd // 2], x[..., hd // 2:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)


def step(w, g, stacked, prev):
    """stacked: [T_enc, mels * sub], prev: [P, d] -> (chunk embeddings [T_enc, d], probs [up T, speakers])."""
    d, nh = g["d"], g["heads"]
    hd = d // nh
    pre = stacked @ w["pre"].T
    x = torch.cat([prev, pre], dim=0)
    x = F.layer_norm(x, (d,), w["en_w"], w["en_b"], 1e-5)
    t = x.shape[0]
    for b in w["blocks"]:
        a = F.layer_norm(x, (d,), b["n1_w"], b["n1_b"], 1e-5)
        q, k, v = (a @ b["qkv"].T).split(d, dim=1)
        q, k, v = (z.reshape(t, nh, hd).transpose(0, 1) for z in (q, k, v))
        att = F.scaled_dot_product_attention(rope(q)[None], rope(k)[None], v[None])[0]
        x = x + att.transpose(0, 1).reshape(t, d) @ b["out"].T + b["out_b"]
        h = F.layer_norm(x, (d,), b["n2_w"], b["n2_b"], 1e-5)
        x = x + F.gelu(h @ b["ff_in"].T + b["ff_in_b"]) @ b["ff_out"].T + b["ff_out_b"]
    z = F.layer_norm(x, (d,), w["fn_w"], w["fn_b"], 1e-5)
    e = z @ w["proj"].T + w["proj_b"]
    c = F.conv1d(e.T[None], w["conv"], w["conv_b"], padding=1)[0]  # [up h, T]
    u = torch.relu(c.T.reshape(t * g["up"], g["head_d"]))
    u = torch.relu(u @ w["fc1"].T + w["fc1_b"])
    return pre, torch.sigmoid(u @ w["head"].T + w["head_b"])


def chunk_windows(g, frames):
    """(start, stop, previous frames) of each chunk of a clip: the chunk loop's windows with the cache
    and FIFO sizes they see (the cache compressed to its length, the FIFO to its own)."""
    out, c, cache, fifo = [], 0, 0, 0
    sub = g["sub"]
    while c < frames:
        f = min(frames, c + g["chunk"] * sub)
        stop = f + min(frames - f, g["rc"] * sub)
        out.append((c, stop, cache + fifo))
        fifo += (f - c + sub - 1) // sub
        if fifo > g["fifo"]:
            pop = min(fifo, max(g["period"], fifo - g["fifo"]))
            fifo -= pop
            cache = min(cache + pop, g["cache"])
        c = f
    return out


def diarize(w, g, pcm):
    mel = log_mel(w, g, pcm)[: pcm.shape[0] // g["hop"]]
    rows, d, sub = [], g["d"], g["sub"]
    for start, stop, p in chunk_windows(g, mel.shape[0]):
        t_enc = (stop - start + sub - 1) // sub
        win = torch.zeros(t_enc * sub, g["mels"])
        win[: stop - start] = mel[start:stop]
        _, probs = step(w, g, win.reshape(t_enc, sub * g["mels"]), torch.randn(p, d) * 0.1)
        rows.append(probs)
    return rows
