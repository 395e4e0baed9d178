"""The SAN-M encoder in PyTorch, written from the families' description, with the parameter names
of the maker's checkpoints ("encoder.encoders0.0.self_attn.linear_q_k_v.weight", ...): the
independent reference of the sensevoice and funasr_nano families, built on torch's own operators
(torchaudio.compliance.kaldi.fbank, nn.Linear, nn.LayerNorm, a depthwise nn.Conv1d for the FSMN
memory and softmax attention).

Activations are (frames, width) in numpy terms: the library's [width, frames]."""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F
import torchaudio

LN_EPS = 1e-12


def kaldi_fbank(audio, num_mels, win_length=400, hop_length=160, sample_rate=16000, dtype=torch.float64):
    """Log filter-bank energies (frames, num_mels) of float samples scaled to 16-bit range."""
    wav = torch.as_tensor(audio, dtype=dtype).unsqueeze(0) * 32768.0
    return torchaudio.compliance.kaldi.fbank(
        wav, num_mel_bins=num_mels, frame_length=win_length * 1000.0 / sample_rate,
        frame_shift=hop_length * 1000.0 / sample_rate, dither=0.0, energy_floor=0.0, window_type="hamming",
        sample_frequency=sample_rate, snip_edges=True)


def stack_lfr(feats, lfr_m, lfr_n):
    """Low-frame-rate rows: row r holds frames r*lfr_n - (lfr_m-1)/2 .. + lfr_m - 1, the clip's
    first and last frames repeated beyond its ends; ceil(T / lfr_n) rows of lfr_m * width."""
    t = feats.shape[0]
    rows = (t + lfr_n - 1) // lfr_n
    back = (lfr_m - 1) // 2
    idx = torch.arange(rows).unsqueeze(1) * lfr_n - back + torch.arange(lfr_m).unsqueeze(0)
    idx = idx.clamp(0, t - 1)
    return feats[idx.reshape(-1)].reshape(rows, lfr_m * feats.shape[1])


def sinusoids(n_positions, dim, dtype=torch.float64):
    """Positions 1 .. n: sin of the position times exp(-i ln(10000) / (dim/2 - 1)), then the cos."""
    half = dim // 2
    inv = torch.exp(torch.arange(half, dtype=dtype) * -(math.log(10000.0) / (half - 1)))
    pos = torch.arange(1, n_positions + 1, dtype=dtype).unsqueeze(1) * inv.unsqueeze(0)
    return torch.cat([torch.sin(pos), torch.cos(pos)], dim=1)


class SanmAttention(nn.Module):
    def __init__(self, d_in, d, heads, kernel):
        super().__init__()
        self.d, self.heads = d, heads
        self.linear_q_k_v = nn.Linear(d_in, 3 * d)
        self.linear_out = nn.Linear(d, d)
        self.fsmn_block = nn.Conv1d(d, d, kernel, groups=d, padding=(kernel - 1) // 2, bias=False)

    def forward(self, x, key_mask=None):
        """x (B, T, d_in); key_mask (B, T) true for valid frames, or None."""
        b, t, _ = x.shape
        q, k, v = torch.split(self.linear_q_k_v(x), self.d, dim=-1)
        vm = v if key_mask is None else v * key_mask.unsqueeze(-1).to(v.dtype)
        memory = self.fsmn_block(vm.transpose(1, 2)).transpose(1, 2) + vm
        dh = self.d // self.heads
        heads = lambda u: u.reshape(b, t, self.heads, dh).transpose(1, 2)  # noqa: E731
        scores = heads(q) @ heads(k).transpose(-1, -2) / math.sqrt(dh)
        if key_mask is not None:
            scores = scores.masked_fill(~key_mask[:, None, None, :], float("-inf"))
        att = torch.softmax(scores, dim=-1) @ heads(v)
        att = att.transpose(1, 2).reshape(b, t, self.d)
        return self.linear_out(att) + memory


class FeedForward(nn.Module):
    def __init__(self, d, d_ff):
        super().__init__()
        self.w_1 = nn.Linear(d, d_ff)
        self.w_2 = nn.Linear(d_ff, d)

    def forward(self, x):
        return self.w_2(F.relu(self.w_1(x)))


class SanmBlock(nn.Module):
    def __init__(self, d_in, d, heads, d_ff, kernel):
        super().__init__()
        self.residual = d_in == d
        self.norm1 = nn.LayerNorm(d_in, eps=LN_EPS)
        self.self_attn = SanmAttention(d_in, d, heads, kernel)
        self.norm2 = nn.LayerNorm(d, eps=LN_EPS)
        self.feed_forward = FeedForward(d, d_ff)

    def forward(self, x, key_mask=None):
        a = self.self_attn(self.norm1(x), key_mask)
        x = x + a if self.residual else a
        return x + self.feed_forward(self.norm2(x))


class SanmEncoder(nn.Module):
    """Projection block, n_blocks - 1 residual blocks, after norm, tp_blocks residual blocks, tp norm."""

    def __init__(self, d_input, d, heads, d_ff, kernel, n_blocks, tp_blocks):
        super().__init__()
        self.d = d
        self.encoders0 = nn.ModuleList([SanmBlock(d_input, d, heads, d_ff, kernel)])
        self.encoders = nn.ModuleList([SanmBlock(d, d, heads, d_ff, kernel) for _ in range(n_blocks - 1)])
        self.after_norm = nn.LayerNorm(d, eps=LN_EPS)
        self.tp_encoders = nn.ModuleList([SanmBlock(d, d, heads, d_ff, kernel) for _ in range(tp_blocks)])
        self.tp_norm = nn.LayerNorm(d, eps=LN_EPS)

    def forward(self, x, key_mask=None):
        """x (B, T, d_input) -> (B, T, d) and the named intermediates of the library's graph."""
        taps = {}
        x = x * math.sqrt(self.d) + sinusoids(x.shape[1], x.shape[2], x.dtype).unsqueeze(0)
        taps["enc.embed.out"] = x
        x = self.encoders0[0](x, key_mask)
        taps["enc.encoders0.0.out"] = x
        for i, blk in enumerate(self.encoders):
            x = blk(x, key_mask)
            if i == 0:
                taps["enc.encoders.0.out"] = x
        x = self.after_norm(x)
        taps["enc.after_norm.out"] = x
        for blk in self.tp_encoders:
            x = blk(x, key_mask)
        x = self.tp_norm(x)
        taps["enc.tp_norm.out"] = x
        return x, taps


def randomise(module, gen, spread=1.0):
    """Seeded weights: matrices scaled by their fan-in, norms near 1, biases small."""
    with torch.no_grad():
        for name, p in module.named_parameters():
            if p.dim() >= 2:
                fan_in = p.shape[1] * (p.shape[2] if p.dim() == 3 else 1)
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * spread * math.sqrt(3.0 / fan_in))
            elif "norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=gen))
            else:
                p.copy_(0.1 * torch.randn(p.shape, generator=gen))


# The seeded tiny encoder of the sensevoice and funasr_nano reference cases.
TINY_ENCODER = {"num_mels": 16, "lfr_m": 7, "lfr_n": 6, "d_input": 112, "d_model": 32, "heads": 4, "d_ff": 64,
                "kernel": 11, "n_blocks": 3, "tp_blocks": 2}


def write_conf_section(f, name, items):
    """One section of the maker's config.yaml: NAME: then an indented `key: value` line per item."""
    f.write(f"{name}:\n")
    for key, value in items:
        f.write(f"    {key}: {value}\n")


def encoder_conf(geo):
    """config.yaml's encoder_conf items of the encoder geometry geo."""
    return (("output_size", geo["d_model"]), ("attention_heads", geo["heads"]), ("linear_units", geo["d_ff"]),
            ("num_blocks", geo["n_blocks"]), ("tp_blocks", geo["tp_blocks"]), ("kernel_size", geo["kernel"]),
            ("sanm_shfit", 0))


def frontend_conf(geo):
    """config.yaml's frontend_conf items: the Kaldi filter bank and the frame stacking of geo."""
    return (("fs", 16000), ("window", "hamming"), ("n_mels", geo["num_mels"]), ("frame_length", 25),
            ("frame_shift", 10), ("lfr_m", geo["lfr_m"]), ("lfr_n", geo["lfr_n"]), ("dither", 0.0))
