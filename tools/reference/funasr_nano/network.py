"""Fun-ASR-Nano in PyTorch, written from the family's description: the SAN-M encoder of
../sanm_network.py over the low-frame-rate filter-bank frames, the adaptor (linear, ReLU, linear,
then pre-norm transformer blocks with full softmax attention), and transformers' Qwen3ForCausalLM
as the decoder, its token embeddings with the audio rows in place of the placeholders. Parameter
names follow the maker's checkpoint ("audio_encoder.*", "audio_adaptor.*"; the decoder is a
transformers checkpoint of its own)."""
import math
import os
import sys

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import sanm_network as sanm  # noqa: E402


class AdaptorAttention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads = heads
        self.linear_q = nn.Linear(d, d)
        self.linear_k = nn.Linear(d, d)
        self.linear_v = nn.Linear(d, d)
        self.linear_out = nn.Linear(d, d)

    def forward(self, x):
        b, t, d = x.shape
        dh = d // self.heads
        heads = lambda u: u.reshape(b, t, self.heads, dh).transpose(1, 2)  # noqa: E731
        q, k, v = heads(self.linear_q(x)), heads(self.linear_k(x)), heads(self.linear_v(x))
        att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(dh), dim=-1) @ v
        return self.linear_out(att.transpose(1, 2).reshape(b, t, d))


class AdaptorBlock(nn.Module):
    def __init__(self, d, heads, d_ff, eps):
        super().__init__()
        self.norm1 = nn.LayerNorm(d, eps=eps)
        self.self_attn = AdaptorAttention(d, heads)
        self.norm2 = nn.LayerNorm(d, eps=eps)
        self.feed_forward = sanm.FeedForward(d, d_ff)

    def forward(self, x):
        x = x + self.self_attn(self.norm1(x))
        return x + self.feed_forward(self.norm2(x))


class Adaptor(nn.Module):
    def __init__(self, d_enc, d_pre, d_llm, n_blocks, heads, d_ff, eps):
        super().__init__()
        self.linear1 = nn.Linear(d_enc, d_pre)
        self.linear2 = nn.Linear(d_pre, d_llm)
        self.blocks = nn.ModuleList([AdaptorBlock(d_llm, heads, d_ff, eps) for _ in range(n_blocks)])

    def forward(self, x):
        y = self.linear2(F.relu(self.linear1(x)))
        for blk in self.blocks:
            y = blk(y)
        return y


def audio_tokens(frames, low_frame_rate=True):
    return (frames - 1) // 8 + 1 if low_frame_rate else frames
