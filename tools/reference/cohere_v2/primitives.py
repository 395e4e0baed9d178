"""Golden values of the cohere_v2 graphs' distinctive primitives, computed with torch's own operators
(no implementation of the architecture exists to compare against): RMS norm, rotate-half rotary
positions, SwiGLU, grouped-query attention with a causal mask, the depthwise convolution of the
convolution module, and the word-boundary head's one-group norm, exact GELU and dilated convolution.

    tools/reference/run tools/reference/cohere_v2/primitives.py OUT_DIR

Every array is written as raw little-endian float32 in row-major torch order (OUT_DIR/<name>.f32).
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
g = torch.Generator().manual_seed(7)


def rand(*shape):
    return torch.rand(*shape, generator=g, dtype=torch.float64).mul(2).sub(1).float()


def save(name, t):
    t.detach().to(torch.float32).contiguous().numpy().astype("<f4").tofile(os.path.join(out, name + ".f32"))


# RMS norm over the last dimension: x [5, 8].
x = rand(5, 8)
w = 1 + 0.1 * rand(8)
save("rms.x", x)
save("rms.w", w)
save("rms.out", F.rms_norm(x, (8,), w, eps=1e-5))

# Rotate-half rotary positions: x [tokens 5, heads 2, dim 8] at positions 3 .. 7, base 10000.
x = rand(5, 2, 8)
pos = torch.arange(3, 8, dtype=torch.float32)
inv = 1.0 / (10000.0 ** (torch.arange(0, 8, 2, dtype=torch.float32) / 8))
ang = torch.outer(pos, inv)
emb = torch.cat([ang, ang], dim=-1)
cos, sin = emb.cos()[:, None, :], emb.sin()[:, None, :]
rot = torch.cat([-x[..., 4:], x[..., :4]], dim=-1)
save("rope.x", x)
save("rope.out", x * cos + rot * sin)

# SwiGLU: silu(x Wg^T) * (x Wu^T), x [3, 8], Wg, Wu [12, 8].
x, wg, wu = rand(3, 8), rand(12, 8), rand(12, 8)
save("swiglu.x", x)
save("swiglu.wg", wg)
save("swiglu.wu", wu)
save("swiglu.out", F.silu(x @ wg.T) * (x @ wu.T))

# Grouped-query attention: 4 query heads over 2 key/value heads, 3 new queries after 3 cached
# positions (causal: query i sees keys 0 .. 3 + i), head width 4.
q, k, v = rand(1, 4, 3, 4), rand(1, 2, 6, 4), rand(1, 2, 6, 4)
mask = torch.zeros(3, 6)
for i in range(3):
    mask[i, 3 + i + 1:] = float("-inf")
save("gqa.q", q)
save("gqa.k", k)
save("gqa.v", v)
save("gqa.out", F.scaled_dot_product_attention(q, k, v, attn_mask=mask, enable_gqa=True))

# Depthwise convolution over time (kernel 5, "same" padding): x [channels 6, time 9].
x, kern = rand(1, 6, 9), rand(6, 1, 5)
save("dw.x", x)
save("dw.k", kern)
save("dw.out", F.conv1d(x, kern, padding=2, groups=6))

# One-group norm, exact GELU, dilated convolution: z [channels 4, time 10], kernel 3, dilation 2.
z, gw, gb = rand(1, 4, 10), 1 + 0.1 * rand(4), 0.1 * rand(4)
ck, cb = rand(4, 4, 3), 0.1 * rand(4)
n = F.group_norm(z, 1, gw, gb, eps=1e-5)
save("wbh.z", z)
save("wbh.gw", gw)
save("wbh.gb", gb)
save("wbh.ck", ck)
save("wbh.cb", cb)
save("wbh.norm", n)
save("wbh.out", F.gelu(F.conv1d(n, ck, cb, padding=2, dilation=2), approximate="none"))
